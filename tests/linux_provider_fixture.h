// What the Linux provider's test files share: the runs of the tool over a scripted daemon,
// the engine over a kernel of the test's making, and the builders of their records.
#pragma once
#include "platform/compat_internal.h"
#include "platform/linux/ipsec_linux.h"
#include "platform/linux/vici.h"
#include "platform/linux/xfrm.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/layer_test.h"
#include "tests/support/linux_records.h"
#include "tests/support/vici_builder.h"
#include "tests/support/vici_fake.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

// A deadline that a run under valgrind on a busy two-core machine spends only in the step that
// is meant to end it.
const int kWaitMs = 4000;

inline LinuxAddress Address(const char *text)
{
    LinuxAddress address;
    EXPECT_TRUE(LinuxParseAddress(text, &address)) << text;
    return address;
}

// One list-conn event as the daemon streams it.
inline std::string ConnEvent(const char *name, const char *local, const char *remote,
                             const char *mode, const char *localTs, const char *remoteTs,
                             const char *reqid = NULL)
{
    std::vector<ViciElement> child = {{"mode", mode}};
    if (reqid != NULL)
        child.push_back({"reqid", reqid});
    child.push_back({"local-ts", ViciList{localTs}});
    child.push_back({"remote-ts", ViciList{remoteTs}});
    return ViciMessage({{name,
                         {{"local_addrs", ViciList{local}},
                          {"remote_addrs", ViciList{remote}},
                          {"rekey_time", "14400"},
                          {"local-1", {{"class", "pre-shared key"}}},
                          {"local-2", {{"class", "EAP"}}},
                          {"children", {{name, child}}}}}});
}

class LinuxProviderRun : public LayerTest {
  protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        FakeKernelUse(NULL);
        CompatSetIpsecProvider(LinuxIpsecProvider());
        ASSERT_TRUE(CompatOpenLoopbackListener(AF_INET, true, &listener));
        port = std::to_wstring(listener.port);
    }
    void TearDown() override
    {
        CompatCloseListener(&listener);
        ViciFakeUseSocket(NULL);
        LayerTest::TearDown();
    }
    // The run fails with code, prints its text, and never claims success or reaches the peer.
    void ExpectFailure(const RunOutput &run, DWORD code, const char *text)
    {
        EXPECT_EQ(run.result, code);
        EXPECT_NE(run.console.find("WSAConnect returned error " + std::to_string(code)),
                  std::string::npos)
            << run.console;
        EXPECT_NE(run.console.find(text), std::string::npos) << run.console;
        EXPECT_EQ(run.console.find("success"), std::string::npos) << run.console;
        SOCKADDR_STORAGE peer;
        int peerLen = sizeof(peer);
        EXPECT_FALSE(CompatAcceptOne(&listener, 100, &peer, &peerLen));
        EXPECT_TRUE(CompatLedgerEmpty());
    }
    // A plain socket connected to the listener, with Winsock started; INVALID_SOCKET on failure.
    SOCKET ConnectToListener()
    {
        WSADATA data;
        SOCKADDR_IN to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.port);
        to.sin_addr.s_addr = htonl(0x7f000001);
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
        if (s != INVALID_SOCKET &&
            WSAConnect(s, (SOCKADDR *)&to, sizeof(to), NULL, NULL, NULL, NULL) != 0) {
            closesocket(s);
            return INVALID_SOCKET;
        }
        return s;
    }
    CompatListener listener = {};
    std::wstring port;
};

// A daemon that answers what cannot be read, too much, too deep or too late: every run ends
// with its code at the step under test, by its deadline plus a margin that holds on a busy
// machine under valgrind, and leaves nothing open. A stalled step holds its answer until the
// client hangs up; a row whose deadline is not the point gets the default one.
const int kStallMs = 60000;
const int kMarginMs = 5000;
const int kNoDeadlineMs = 20000;

inline std::string Nested(int depth)
{
    std::string m;
    for (int i = 0; i < depth; ++i)
        ViciAddSectionStart(&m, "n");
    for (int i = 0; i < depth; ++i)
        ViciAddSectionEnd(&m);
    return m;
}

// The loopback connection's child, with the values a hostile daemon chooses.
inline std::string LoopbackConn(const std::string &reqid,
                                const std::string &remoteTs = "127.0.0.1/32",
                                const std::string &extra = std::string())
{
    std::vector<ViciElement> child = {{"mode", "TRANSPORT"}};
    if (!reqid.empty())
        child.push_back({"reqid", reqid});
    child.push_back({"local-ts", ViciList{"127.0.0.1/32"}});
    child.push_back({"remote-ts", ViciList{remoteTs}});
    // The extra elements go in as raw bytes between the addresses and the children.
    std::string m;
    ViciAddSectionStart(&m, "lo");
    m += ViciMessage(
        {{"local_addrs", ViciList{"127.0.0.1"}}, {"remote_addrs", ViciList{"127.0.0.1"}}});
    m += extra;
    m += ViciMessage({{"children", {{"lo", child}}}});
    ViciAddSectionEnd(&m);
    return m;
}

inline ViciFakeDaemon::Script Conns(const std::vector<std::string> &events, int repeat = 1)
{
    ViciFakeDaemon::Script script("list-conn", events);
    script.repeatEvents = repeat;
    return script;
}

inline ViciFakeDaemon::Script Late(ViciFakeDaemon::Script script)
{
    script.delayMs = kStallMs;
    return script;
}

inline ViciFakeDaemon::Script Raw(const std::string &bytes)
{
    ViciFakeDaemon::Script script;
    script.raw = bytes;
    return script;
}

inline std::string Trap(void)
{
    return ViciMessage({{"lo/lo", {{"child", "lo"}}}});
}

// The engine over a kernel dump of the test's making and a scripted daemon.
inline LinuxXfrmSelector Selector(const char *src, int prefixSrc, const char *dst, int prefixDst)
{
    LinuxXfrmSelector sel;
    sel.family = 2;
    sel.src = Address(src);
    sel.dst = Address(dst);
    sel.prefixSrc = prefixSrc;
    sel.prefixDst = prefixDst;
    sel.proto = 6;
    return sel;
}

inline LinuxXfrmPolicy Policy(unsigned index, int dir, unsigned priority, LinuxXfrmSelector sel,
                              int mode, unsigned reqid)
{
    LinuxXfrmPolicy p;
    p.index = index;
    p.dir = dir;
    p.priority = priority;
    p.sel = sel;
    if (mode >= 0) {
        LinuxXfrmTemplate t;
        t.proto = 50;
        t.mode = mode;
        t.reqid = reqid;
        t.family = 2;
        p.templates.push_back(t);
    }
    return p;
}

inline LinuxXfrmSa Sa(const char *src, const char *dst, uint32_t spi, unsigned reqid)
{
    LinuxXfrmSa sa;
    sa.family = 2;
    sa.src = Address(src);
    sa.dst = Address(dst);
    sa.spi = spi;
    sa.proto = 50;
    sa.reqid = reqid;
    sa.encName = "cbc(aes)";
    sa.encKeyBits = 128;
    sa.authName = "hmac(sha1)";
    sa.authKeyBits = 160;
    sa.hardAddExpires = 3960;
    return sa;
}

inline int ScenarioDump(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL) {
        *policies = {
            Policy(0x100, LINUX_XFRM_DIR_OUT, 200, Selector("127.0.0.1", 32, "127.0.0.2", 32), 0,
                   40),
            Policy(0x108, LINUX_XFRM_DIR_OUT, 100, Selector("0.0.0.0", 0, "0.0.0.0", 0), 1, 50),
            Policy(0x110, LINUX_XFRM_DIR_OUT, 50, Selector("0.0.0.0", 0, "192.0.2.0", 24), 0, 60),
            Policy(0x118, LINUX_XFRM_DIR_OUT, 10, Selector("127.0.0.0", 8, "127.0.0.0", 8), -1, 0),
            Policy(0x120, LINUX_XFRM_DIR_IN, 1, Selector("127.0.0.2", 32, "127.0.0.1", 32), 0, 40),
            Policy(0x7c, LINUX_XFRM_DIR_SOCKET_OUT, 0, LinuxXfrmSelector(), 0, 40), // not ours
        };
    }
    if (sas != NULL) {
        // The larval SA has a local source: only its SPI 0 tells it is no SA yet.
        *sas = {Sa("127.0.0.1", "127.0.0.2", 0, 40), Sa("127.0.0.2", "127.0.0.1", 0xc6626175, 40),
                Sa("127.0.0.1", "127.0.0.2", 0xc46400e3, 40)};
    }
    return 0;
}

// One list-sa event: the IKE SA tcp4 between local and remote with its child tcp4; with mode
// set, the child is an installed ESP SA of that mode.
inline std::string IkeSaEvent(const char *uniqueId = "3", const char *local = "127.0.0.1",
                              const char *remote = "127.0.0.2", const char *remoteId = "@b.lab",
                              const char *spiOut = "c46400e3", const char *reqid = "40",
                              const char *mode = NULL)
{
    std::vector<ViciElement> child = {{"name", "tcp4"},
                                      {"uniqueid", "5"},
                                      {"reqid", reqid},
                                      {"spi-in", "c6626175"},
                                      {"spi-out", spiOut}};
    if (mode != NULL) {
        child.push_back({"state", "INSTALLED"});
        child.push_back({"mode", mode});
        child.push_back({"protocol", "ESP"});
        child.push_back({"encr-alg", "AES_CBC"});
    }
    return ViciMessage({{"tcp4",
                         {{"uniqueid", uniqueId},
                          {"state", "ESTABLISHED"},
                          {"local-host", local},
                          {"remote-host", remote},
                          {"remote-id", remoteId},
                          {"initiator-spi", "78b2d866aece2b91"},
                          {"responder-spi", "3cb28e856c256c8e"},
                          {"encr-alg", "AES_CBC"},
                          {"encr-keysize", "128"},
                          {"integ-alg", "HMAC_SHA1_96"},
                          {"dh-group", "MODP_2048"},
                          {"child-sas", {{"tcp4-5", child}}}}}});
}

class LinuxEngine : public LayerTest {
  protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        CompatSetIpsecProvider(LinuxIpsecProvider());
        FakeKernelUse(ScenarioDump);
    }
    void TearDown() override
    {
        FakeKernelUse(NULL);
        ViciFakeUseSocket(NULL);
        LayerTest::TearDown();
    }
};

const uint32_t kConnectionSpi = 0xc46400e3;

inline LinuxXfrmSa LoopbackSa(unsigned reqid, unsigned dport = 0)
{
    LinuxXfrmSa sa = Sa("127.0.0.1", "127.0.0.1", kConnectionSpi, reqid);
    sa.sel = Selector("127.0.0.1", 32, "127.0.0.1", 32);
    if (dport != 0) {
        sa.sel.dport = dport;
        sa.sel.dportMask = 0xffff;
    }
    return sa;
}

inline LinuxXfrmPolicy LoopbackTrap(unsigned priority, int proto)
{
    LinuxXfrmPolicy p = Policy(0x100 + priority, LINUX_XFRM_DIR_OUT, priority,
                               Selector("127.0.0.1", 32, "127.0.0.1", 32), 0, 4242);
    p.templates[0].proto = proto;
    return p;
}
