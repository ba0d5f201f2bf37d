// The torture sweep over the Linux provider: a verbose run over a fake kernel and a scripted
// daemon, with each fallible call of the run failing in turn, the provider's own among them
// (its engine memory, its netlink exchanges, its VICI commands).
#include "platform/linux/ipsec_linux.h"
#include "platform/linux/xfrm.h"
#include "tests/support/closing_peer.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/layer_test.h"
#include "tests/support/tool_run.h"
#include "tests/support/vici_builder.h"
#include "tests/support/vici_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Must stay equal to the spi-out in the daemon's list-sas reply, c46400e3, so that the kernel's SA
// and the daemon's child SA are the same one.
const uint32_t kSpi = 0xc46400e3;

LinuxAddress Loopback(void)
{
    LinuxAddress address;
    LinuxParseAddress("127.0.0.1", &address);
    return address;
}

// The installed SA names the reqid, so the connect asks the daemon nothing; a trap of the same
// child is among the policies.
int TrappedConnection(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    LinuxXfrmSelector sel;
    sel.family = kLinuxAfInet;
    sel.src = sel.dst = Loopback();
    sel.prefixSrc = sel.prefixDst = 32;
    sel.proto = kLinuxProtoTcp;
    // Either pointer may be NULL when the caller wants just the other list. A list is assigned,
    // not appended to, so repeated reads within a run see the same single entry.
    if (policies != NULL) {
        LinuxXfrmPolicy trap;
        trap.index = 0x100;
        trap.dir = LINUX_XFRM_DIR_OUT;
        trap.priority = 100;
        trap.sel = sel;
        // The reqid 4242 is the link between the trap, the SA below and both daemon replies;
        // change it in all of them together.
        trap.templates.push_back({kLinuxProtoEsp, 0, 4242, kLinuxAfInet, {}, {}});
        *policies = {trap};
    }
    if (sas != NULL) {
        LinuxXfrmSa sa;
        sa.family = kLinuxAfInet;
        sa.src = sa.dst = Loopback();
        sa.spi = kSpi;
        sa.proto = kLinuxProtoEsp;
        sa.reqid = 4242;
        sa.sel = sel;
        sa.encName = "cbc(aes)";
        // Agrees with the daemon's encr-keysize of 128. The 160 below is the HMAC-SHA1 key length,
        // not the 96 bits of HMAC_SHA1_96, which is the truncated tag.
        sa.encKeyBits = 128;
        sa.authName = "hmac(sha1)";
        sa.authKeyBits = 160;
        sa.hardAddExpires = 3960;
        *sas = {sa};
    }
    return 0;
}

std::map<std::string, ViciFakeDaemon::Script> Daemon(void)
{
    // The child's reqid and spi-out match what TrappedConnection installs. Its spi-in has no
    // counterpart there, because only one SA is installed.
    const std::string ikeSa = ViciMessage({{"lo",
                                            {{"uniqueid", "3"},
                                             {"local-host", "127.0.0.1"},
                                             {"remote-host", "127.0.0.1"},
                                             {"remote-id", "127.0.0.1"},
                                             {"initiator-spi", "78b2d866aece2b91"},
                                             {"responder-spi", "3cb28e856c256c8e"},
                                             {"encr-alg", "AES_CBC"},
                                             {"encr-keysize", "128"},
                                             {"integ-alg", "HMAC_SHA1_96"},
                                             {"dh-group", "MODP_2048"},
                                             {"child-sas",
                                              {{"lo-5",
                                                {{"name", "lo"},
                                                 {"uniqueid", "5"},
                                                 {"reqid", "4242"},
                                                 {"spi-in", "c6626175"},
                                                 {"spi-out", "c46400e3"}}}}}}}});
    const std::string conn =
        ViciMessage({{"lo",
                      {{"local_addrs", ViciList{"127.0.0.1"}},
                       {"remote_addrs", ViciList{"127.0.0.1"}},
                       {"rekey_time", "14400"},
                       {"local-1", {{"class", "pre-shared key"}}},
                       {"children",
                        {{"lo",
                          {{"mode", "TRANSPORT"},
                           {"reqid", "4242"},
                           {"local-ts", ViciList{"127.0.0.1/32[tcp]"}},
                           {"remote-ts", ViciList{"127.0.0.1/32[tcp]"}}}}}}}}});
    return {{"list-sas", {"list-sa", {ikeSa}, ""}}, {"list-conns", {"list-conn", {conn}, ""}}};
}

// The listener and its port last for the whole test, so all runs connect to the same place; the
// provider, fake kernel and failure plan are set anew by Run.
class LinuxTorture : public LayerTest {
  protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        ASSERT_TRUE(CompatOpenLoopbackListener(AF_INET, true, &listener));
        port = std::to_wstring(listener.port);
    }
    void TearDown() override
    {
        CompatCloseListener(&listener);
        // The hooks outlive the test body, while the daemon whose path they were given is local to
        // it, so they are cleared here.
        FakeKernelUse(NULL);
        ViciFakeUseSocket(NULL);
        LayerTest::TearDown();
    }
    // A fresh layer and provider; the plan, when given, fails the n-th fallible call.
    RunOutput Run(const ViciFakeDaemon &daemon, int n)
    {
        CompatReset();
        CompatSetIpsecProvider(LinuxIpsecProvider());
        FakeKernelUse(TrappedConnection, true);
        ViciFakeUseSocket(daemon.Path().c_str());
        // Calls count from 1, which leaves 0 free to mean a run with no planned failure.
        if (n > 0)
            CompatFailCall(n, ERROR_NOT_ENOUGH_MEMORY);
        // Declared before the tool runs and destroyed after it returns, so the peer is there for
        // the whole connection.
        ClosingPeer peer(&listener);
        return RunTool({L"-v", L"-p", port, L"127.0.0.1"});
    }
    CompatListener listener = {};
    std::wstring port;
};

// A clean run records the names of its fallible calls, then one run per name fails that call. With
// three names, n goes 1, 2, 3 and calls[n - 1] labels the failure.
TEST_F(LinuxTorture, EachCallFailingInTurnEndsTheRunWholeOrFailedWithNothingLeftOpen)
{
    ViciFakeDaemon daemon(Daemon());
    const RunOutput clean = Run(daemon, 0);
    ASSERT_EQ(clean.result, 0u) << clean.console;
    ASSERT_NE(clean.console.find("IKEMM: "), std::string::npos) << clean.console;
    ASSERT_NE(clean.console.find("IKEQM: "), std::string::npos) << clean.console;
    // A copy taken before the sweep: later runs reset the layer, yet the loop's bound and labels
    // must stay those of the clean run.
    const std::vector<std::string> calls = CompatFallibleCalls();
    // Without this check, a sweep that never reached the provider's own calls would still pass.
    for (const char *own : {"engine memory", "netlink", "vici"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), own), calls.end()) << own;
    EXPECT_TRUE(CompatLedgerEmpty());

    for (size_t n = 1; n <= calls.size(); ++n) {
        const RunOutput run = Run(daemon, (int)n);
        if (run.result == 0) {
            // A failure the run may pass over (a daemon that cannot say who keyed the SA) still
            // leaves both lines whole.
            EXPECT_NE(run.console.find("IKEQM: "), std::string::npos) << calls[n - 1];
        } else {
            // A failed run has to say so and must not print the IKEQM line, which would look like
            // a complete result.
            EXPECT_NE(run.console.find(" failed\n"), std::string::npos) << calls[n - 1];
            EXPECT_EQ(run.console.find("IKEQM: "), std::string::npos) << calls[n - 1];
        }
        // This failure may not be passed over or turned into another error: a result of 0 fails
        // here too.
        if (calls[n - 1] == "engine memory") {
            EXPECT_EQ(run.result, (DWORD)ERROR_NOT_ENOUGH_MEMORY) << n;
        }
        // Checked inside the loop, before the next run's reset, so that a leak is reported against
        // the call that caused it.
        EXPECT_TRUE(CompatLedgerEmpty()) << calls[n - 1];
    }
}

} // namespace
