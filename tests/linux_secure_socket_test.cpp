// The Linux provider's secure socket: the connects that must fail, with their texts, before
// and after the connect, the waits and the refusals that keep a connection without encryption
// from being reported as protected, and the negotiation it starts. What needs an ESP kernel
// runs in the lab (tests/lab).
#include "tests/linux_provider_fixture.h"
#include "tests/support/closing_peer.h"
#include "tests/support/loopback_host.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

namespace {

TEST_F(LinuxProviderRun, NoDaemonFailsWithItsOwnText)
{
    ViciFakeUseSocket("/nonexistent/charon.vici");

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_SERVICE_NOT_ACTIVE,
                  "does not answer on its VICI socket");
}

// The n-th descriptor number that is free, from 0.
int FreeDescriptor(int n)
{
    for (int fd = 0;; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && n-- == 0)
            return fd;
    }
}

TEST_F(LinuxProviderRun, NoDescriptorLeftIsTooManyOpenFilesNotNoRoute)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // Room for the tool's socket and nothing more: the route lookup's socket finds none.
    struct rlimit tight = before;
    tight.rlim_cur = (rlim_t)FreeDescriptor(1);
    ViciFakeUseSocket("/nonexistent/charon.vici");

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const RunOutput run = RunTool({L"-p", port, L"127.0.0.1"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ExpectFailure(run, WSAEMFILE, "Too many open sockets");
}

TEST_F(LinuxProviderRun, NoCoveringChildFailsWithItsOwnText)
{
    ViciFakeDaemon daemon(
        {{"list-conns",
          {"list-conn",
           {ConnEvent("elsewhere", "127.0.0.1", "10.0.0.2", "TRANSPORT", "dynamic", "dynamic"),
            // a tunnel to another subnet, and one whose local side holds no address of this host
            ConnEvent("subnet", "127.0.0.1", "127.0.0.1", "TUNNEL", "127.0.0.0/8", "10.1.0.0/16"),
            ConnEvent("elsewhere-site", "127.0.0.1", "127.0.0.1", "TUNNEL", "203.0.113.0/24",
                      "127.0.0.0/8")},
           ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());

    ExpectFailure(RunTool({L"-v", L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_NO_POLICY,
                  "no transport- or tunnel-mode child whose traffic selectors (local_ts, "
                  "remote_ts) cover this connection from an address of this host");
    // Nothing started, and with no candidate no IKE SA to rank it by.
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>{"list-conns"});
}

// Refused as such whatever the routing table says: a network namespace of its own has no route
// at all, and the answer is still the children's, not an unreachable network.
TEST_F(LinuxProviderRun, NoCoveringChildWithoutARouteIsStillNoCoveringChild)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace of its own needs root";
    ViciFakeDaemon daemon(
        {{"list-conns",
          {"list-conn",
           {ConnEvent("elsewhere", "127.0.0.1", "10.0.0.2", "TRANSPORT", "dynamic", "dynamic")},
           ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);

    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    const RunOutput run = RunTool({L"-p", port, L"192.0.2.1"});
    ASSERT_EQ(setns(home, CLONE_NEWNET), 0);
    close(home);
    ExpectFailure(run, ERROR_IPSEC_IKE_NO_POLICY, "traffic selectors (local_ts, remote_ts)");
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>{"list-conns"});
}

// A full tunnel would reroute the host once up: the run says so, and nothing is started.
TEST_F(LinuxProviderRun, OnlyAFullTunnelNotUpIsNeverStarted)
{
    ViciFakeDaemon daemon(
        {{"list-conns",
          {"list-conn",
           {ConnEvent("full", "127.0.0.1", "127.0.0.2", "TUNNEL", "127.0.0.0/8", "0.0.0.0/0")},
           ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_NO_POLICY,
                  "Only a tunnel child that would reroute all of this host's traffic");
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"list-conns", "list-sas"}));
    // The next run's refusal has the general text again.
    ViciFakeDaemon none({{"list-conns", {"list-conn", {}, ""}}});
    ViciFakeUseSocket(none.Path().c_str());
    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_NO_POLICY,
                  "no transport- or tunnel-mode child");
}

TEST_F(LinuxProviderRun, EnvironmentNamesTheSocketAndEveryCodeHasAText)
{
    setenv("KESTRAVA_VICI_SOCKET", "/nonexistent/from-environment.vici", 1);
    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_SERVICE_NOT_ACTIVE, "VICI");
    unsetenv("KESTRAVA_VICI_SOCKET");

    for (DWORD code :
         {ERROR_ACCESS_DENIED, ERROR_NOT_SUPPORTED, ERROR_NOT_FOUND, ERROR_SERVICE_NOT_ACTIVE,
          ERROR_IPSEC_IKE_AUTH_FAIL, ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR,
          ERROR_IPSEC_IKE_TIMED_OUT, ERROR_IPSEC_IKE_NO_POLICY, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
          ERROR_PRIVILEGE_NOT_HELD, ERROR_INVALID_DATA, ERROR_IPSEC_IKE_INVALID_MM_FOR_QM,
          ERROR_IO_DEVICE}) {
        // The plugin cuts a code line at 200 characters.
        char hex[16];
        snprintf(hex, sizeof(hex), "0x%lx - ", (unsigned long)code);
        const std::string text = SystemText(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_LT(strlen(hex) + text.find_last_not_of("\r\n") + 1, 200u) << text;
    }
    // The remedy for the daemon's socket that outlasts the daemon's restart, which remakes it.
    EXPECT_NE(SystemText(ERROR_PRIVILEGE_NOT_HELD)
                  .find("set charon { group = <group> } in strongswan.conf and join that group"),
              std::string::npos);
}

// Per-socket XFRM policies need CAP_NET_ADMIN; the build host's kernel has them but no ESP, so
// the SA never comes and what is tested is the wait and how it ends.
class LinuxProviderPolicyRun : public LinuxProviderRun {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "per-socket XFRM policies need root";
        LinuxProviderRun::SetUp();
        // One deadline covers the daemon's answers as well as the wait: room for them under
        // valgrind on a busy machine too, so that the wait is what it ends.
        ViciFakeUseTimeout(kWaitMs);
    }
    void TearDown() override
    {
        ViciFakeUseTimeout(0);
        LinuxProviderRun::TearDown();
    }
    static std::string Covering()
    {
        return ConnEvent("lo", "127.0.0.1", "127.0.0.1", "TRANSPORT", "127.0.0.1/32[tcp]",
                         "127.0.0.1/32[tcp]", "4242");
    }
    // A daemon whose covering child is trapped.
    static std::map<std::string, ViciFakeDaemon::Script> TrappedCovering()
    {
        const std::string trap = ViciMessage({{"lo/lo", {{"child", "lo"}}}});
        return {{"list-conns", {"list-conn", {Covering()}, ""}},
                {"list-policies", {"list-policy", {trap}, ""}}};
    }
};

TEST_F(LinuxProviderPolicyRun, TrappedChildWithoutSaTimesOut)
{
    ViciFakeDaemon daemon(TrappedCovering());
    ViciFakeUseSocket(daemon.Path().c_str());

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_TIMED_OUT,
                  "before the deadline");
    // The kernel negotiates a trapped child itself: nothing is started over VICI.
    const std::vector<std::string> commands = daemon.Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 3),
              (std::vector<std::string>{"list-conns", "list-sas", "list-policies"}));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "initiate"), 0);
}

// What the kernel already holds for 127.0.0.1 before the connect, standing for its dumps.
int KernelTrapPolicy(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas);
int KernelInstalledSa(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas);
int KernelTunnelPolicyAndLarvalSa(std::vector<LinuxXfrmPolicy> *policies,
                                  std::vector<LinuxXfrmSa> *sas);

struct KernelViewCase {
    const char *name;
    FakeKernelState dump;
    std::vector<std::string> commands; // the first the daemon is asked; none at all when empty
};

void PrintTo(const KernelViewCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxProviderKernelView : public LinuxProviderPolicyRun,
                                public ::testing::WithParamInterface<KernelViewCase> {
  protected:
    void TearDown() override
    {
        FakeKernelUse(NULL);
        LinuxProviderPolicyRun::TearDown();
    }
};

// An installed or trapped child names its reqid in the kernel: the daemon's configuration is
// not read then, nor anything started; a tunnel policy or a larval SA names nothing.
TEST_P(LinuxProviderKernelView, TheDaemonIsAskedOnlyWhatTheKernelCannotTell)
{
    ViciFakeDaemon daemon(TrappedCovering());
    ViciFakeUseSocket(daemon.Path().c_str());
    FakeKernelUse(GetParam().dump);

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_TIMED_OUT,
                  "before the deadline");
    const std::vector<std::string> commands = daemon.Commands();
    const std::vector<std::string> &first = GetParam().commands;
    if (first.empty()) {
        EXPECT_TRUE(commands.empty());
    } else {
        ASSERT_GE(commands.size(), first.size());
        EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + first.size()),
                  first);
    }
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "initiate"), 0);
}

const KernelViewCase kKernelViewCases[] = {
    {"TrapPolicy", KernelTrapPolicy, {}},
    {"InstalledSa", KernelInstalledSa, {}},
    {"TunnelPolicyAndLarvalSa",
     KernelTunnelPolicyAndLarvalSa,
     {"list-conns", "list-sas", "list-policies"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxProviderKernelView, ::testing::ValuesIn(kKernelViewCases),
                         [](const ::testing::TestParamInfo<KernelViewCase> &info) {
                             return std::string(info.param.name);
                         });

// The daemon's answer to initiate, and its SAs, as the connect sees them while it waits.
struct StartCase {
    const char *name;
    bool fRefused;        // initiate answered "success = no"
    const char *ikeState; // the connection's IKE SA with the peer; NULL: none
    DWORD code;
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxProviderStart : public LinuxProviderPolicyRun,
                           public ::testing::WithParamInterface<StartCase> {};

TEST_P(LinuxProviderStart, FailureCountsOnlyWhenNoSaIsUnderWay)
{
    const StartCase &c = GetParam();
    const std::string answer =
        c.fRefused
            ? ViciMessage({{"success", "no"}, {"errmsg", "establishing CHILD_SA 'lo' failed"}})
            : std::string();
    std::vector<std::string> sas;
    if (c.ikeState != NULL)
        sas.push_back(ViciMessage({{"lo", {{"state", c.ikeState}, {"remote-host", "127.0.0.1"}}}}));
    ViciFakeDaemon daemon({{"list-conns", {"list-conn", {Covering()}, ""}},
                           {"list-sas", {"list-sa", sas, ""}},
                           {"initiate", {"", {}, answer}}});
    ViciFakeUseSocket(daemon.Path().c_str());

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), c.code,
                  c.code == ERROR_IPSEC_IKE_TIMED_OUT ? "before the deadline"
                                                      : "failed to negotiate");
    const std::vector<std::string> commands = daemon.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "initiate"), 1);
}

const StartCase kStartCases[] = {
    // A duplicate of a negotiation under way is answered as a failure: the SA still comes.
    {"RefusedWhileItsIkeSaIsUnderWay", true, "CONNECTING", ERROR_IPSEC_IKE_TIMED_OUT},
    {"RefusedWithNothingUnderWay", true, NULL, ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR},
    {"StartedAndStillNegotiating", false, "CONNECTING", ERROR_IPSEC_IKE_TIMED_OUT},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxProviderStart, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LinuxProviderPolicyRun, StartedChildWhoseIkeSaNeverShowsFailsAfterTheGrace)
{
    ViciFakeDaemon daemon({{"list-conns", {"list-conn", {Covering()}, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    // The grace ends the wait long before the deadline would.
    ViciFakeUseTimeout(5 * kWaitMs);

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR,
                  "failed to negotiate");
}

TEST_F(LinuxProviderPolicyRun, ChildSaThatCannotEncryptIsRefusedBeforeAnythingStarts)
{
    for (const char *protocol : {"AH", "ESP"}) {
        SCOPED_TRACE(protocol);
        std::vector<ViciElement> child = {
            {"name", "lo"}, {"state", "INSTALLED"}, {"protocol", protocol}};
        if (strcmp(protocol, "ESP") == 0)
            child.push_back({"encr-alg", "NULL"});
        const std::string m = ViciMessage({{"lo",
                                            {{"state", "ESTABLISHED"},
                                             {"remote-host", "127.0.0.1"},
                                             {"child-sas", {{"lo-1", child}}}}}});
        ViciFakeDaemon daemon(
            {{"list-conns", {"list-conn", {Covering()}, ""}}, {"list-sas", {"list-sa", {m}, ""}}});
        ViciFakeUseSocket(daemon.Path().c_str());

        ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
                      "does not encrypt");
        EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"list-conns", "list-sas"}));
    }
}

// The peer narrowed the child's selectors to another port: nothing is started again, and the
// run ends at once.
TEST_F(LinuxProviderPolicyRun, NarrowedInstalledChildIsNoCoveringChild)
{
    const std::string m = ViciMessage({{"lo",
                                        {{"state", "ESTABLISHED"},
                                         {"remote-host", "127.0.0.1"},
                                         {"child-sas",
                                          {{"lo-1",
                                            {{"name", "lo"},
                                             {"state", "INSTALLED"},
                                             {"protocol", "ESP"},
                                             {"encr-alg", "AES_CBC"},
                                             {"local-ts", ViciList{"127.0.0.1/32[tcp]"}},
                                             {"remote-ts", ViciList{"127.0.0.1/32[tcp/1]"}}}}}}}}});
    ViciFakeDaemon daemon(
        {{"list-conns", {"list-conn", {Covering()}, ""}}, {"list-sas", {"list-sa", {m}, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_NO_POLICY,
                  "cover this connection");
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"list-conns", "list-sas"}));
}

// A child started here whose SA the daemon then shows installed without encryption is refused
// at that sighting, not waited for until the deadline.
TEST_F(LinuxProviderPolicyRun, StartedChildInstalledWithoutEncryptionIsRefusedWhenSeen)
{
    const std::string installed = ViciMessage({{"lo",
                                                {{"state", "ESTABLISHED"},
                                                 {"remote-host", "127.0.0.1"},
                                                 {"child-sas",
                                                  {{"lo-1",
                                                    {{"name", "lo"},
                                                     {"reqid", "4242"},
                                                     {"state", "INSTALLED"},
                                                     {"protocol", "ESP"},
                                                     {"encr-alg", "NULL"}}}}}}}});
    ViciFakeDaemon::Script listSas("list-sa");
    listSas.eventsByAsk = {{}, {installed}};
    // Without a reqid of its own the child's comes from its SA.
    ViciFakeDaemon daemon({{"list-conns",
                            {"list-conn",
                             {ConnEvent("lo", "127.0.0.1", "127.0.0.1", "TRANSPORT",
                                        "127.0.0.1/32[tcp]", "127.0.0.1/32[tcp]")},
                             ""}},
                           {"list-sas", listSas}});
    ViciFakeUseSocket(daemon.Path().c_str());
    ViciFakeUseTimeout(5 * kWaitMs);

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
                  "does not encrypt");
    EXPECT_EQ(daemon.Commands(),
              (std::vector<std::string>{"list-conns", "list-sas", "initiate", "list-sas"}));
}

TEST_F(LinuxProviderPolicyRun, WithoutCapNetAdminFailsWithTheAccessText)
{
    ViciFakeDaemon daemon({{"list-conns", {"list-conn", {Covering()}, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());

    // The run gives up the effective root, and with it every effective capability, for its
    // own length only; the saved root brings them back for the tests after it.
    ASSERT_EQ(seteuid(65534), 0);
    const RunOutput run = RunTool({L"-p", port, L"127.0.0.1"});
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(run.result, (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_NE(run.console.find("CAP_NET_ADMIN"), std::string::npos) << run.console;
    EXPECT_EQ(run.console.find("success"), std::string::npos) << run.console;
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"list-conns", "list-sas"}));
}

TEST_F(LinuxProviderRun, PlainSocketsAreLeftAlone)
{
    // Without a demand for protection the provider does not touch the connect.
    ViciFakeUseSocket("/nonexistent/charon.vici");
    const SOCKET s = ConnectToListener();
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0);
    WSACleanup();
}

// One list-sa event: an IKE SA between local and remote with one child.
int KernelTrapPolicy(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL)
        *policies = {
            Policy(0x100, LINUX_XFRM_DIR_OUT, 100, Selector("127.0.0.1", 32, "127.0.0.1", 32), 0,
                   4242),
        };
    if (sas != NULL)
        sas->clear();
    return 0;
}

// The installed child's policy names the SA's reqid; its SA's selector has no ports.
int KernelInstalledSa(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL)
        *policies = {LoopbackTrap(100, 50)};
    if (sas != NULL) {
        *sas = {Sa("127.0.0.1", "127.0.0.1", 0xc46400e3, 4242)};
        (*sas)[0].sel = Selector("127.0.0.1", 32, "127.0.0.1", 32);
    }
    return 0;
}

int KernelTunnelPolicyAndLarvalSa(std::vector<LinuxXfrmPolicy> *policies,
                                  std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL)
        *policies = {
            Policy(0x100, LINUX_XFRM_DIR_OUT, 100, Selector("127.0.0.1", 32, "127.0.0.1", 32), 1,
                   50),
        };
    if (sas != NULL) {
        // The kernel's acquire: no SPI and no algorithms yet.
        LinuxXfrmSa larval = Sa("127.0.0.1", "127.0.0.1", 0, 4242);
        larval.encName.clear();
        larval.authName.clear();
        larval.encKeyBits = larval.authKeyBits = 0;
        *sas = {larval};
    }
    return 0;
}

// The refusals that keep a connection without encryption from being reported as protected,
// each over a kernel of the test's making on loopback.
unsigned gListenerPort = 0; // for the selectors that name the connection's port

// The policy of a child for one destination port.
LinuxXfrmPolicy LoopbackPolicyOfPort(unsigned port)
{
    LinuxXfrmPolicy p = LoopbackTrap(100, 50);
    p.sel.dport = port;
    p.sel.dportMask = 0xffff;
    return p;
}

LinuxXfrmSa NullCipher(LinuxXfrmSa sa)
{
    sa.encName = "ecb(cipher_null)";
    sa.encKeyBits = 0;
    return sa;
}

LinuxXfrmSa GmacOnly(LinuxXfrmSa sa)
{
    sa.encName.clear();
    sa.authName.clear();
    sa.aeadName = "rfc4543(gcm(aes))";
    sa.aeadKeyBits = 160;
    return sa;
}

LinuxXfrmSa AhOnly(LinuxXfrmSa sa)
{
    sa.proto = 51;
    sa.encName.clear();
    sa.encKeyBits = 0;
    return sa;
}

// What the kernel holds for the connection before it is made.
#define KERNEL_STATE(name, policyList, saList)                                                     \
    int name(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)                \
    {                                                                                              \
        if (policies != NULL)                                                                      \
            *policies = policyList;                                                                \
        if (sas != NULL)                                                                           \
            *sas = saList;                                                                         \
        return 0;                                                                                  \
    }
typedef std::vector<LinuxXfrmPolicy> Policies;
typedef std::vector<LinuxXfrmSa> Sas;
// An installed child: its policy and its SA, whose selector names no ports.
KERNEL_STATE(InstalledNullCipherSa, Policies{LoopbackTrap(100, 50)},
             Sas{NullCipher(LoopbackSa(4242))})
KERNEL_STATE(InstalledGmacOnlySa, Policies{LoopbackTrap(100, 50)}, Sas{GmacOnly(LoopbackSa(4242))})
KERNEL_STATE(InstalledAhSa, Policies{LoopbackTrap(100, 51)}, Sas{AhOnly(LoopbackSa(4242))})
KERNEL_STATE(NullCipherSaOfThisPort, Policies{LoopbackPolicyOfPort(gListenerPort)},
             Sas{NullCipher(LoopbackSa(4242))})
// Two children of one peer on different ports: another port's SA is no SA of this connection,
// even though its selector (no ports) admits it.
KERNEL_STATE(NullCipherSaOfAnotherPort, Policies{LoopbackPolicyOfPort(22)},
             Sas{NullCipher(LoopbackSa(4242))})
// The child asked for any port and the peer narrowed it to port 22: its policy comes before the
// trap that still stands for what it asked for, and its SA holds port 22 alone.
KERNEL_STATE(TrapBesideItsNarrowedChild,
             (Policies{LoopbackPolicyOfPort(22), LoopbackTrap(200, 50)}), Sas{LoopbackSa(4242)})
KERNEL_STATE(TrapForAhAlone, Policies{LoopbackTrap(100, 51)}, Sas())
// The trap's child has no SA after the connect; another child's, between the same two ends,
// carries none of it.
KERNEL_STATE(TrapThenAnotherChildsSa, Policies{LoopbackTrap(100, 50)}, Sas{LoopbackSa(77)})
// A trap for UDP alone covers no TCP connection.
LinuxXfrmPolicy UdpOnly(LinuxXfrmPolicy p)
{
    p.sel.proto = 17;
    return p;
}
KERNEL_STATE(UdpTrapForAhAlone, Policies{UdpOnly(LoopbackTrap(100, 51))}, Sas())
// Of two traps the one of the lower priority value applies, whichever is listed first.
KERNEL_STATE(AhTrapTakesPrecedence, (Policies{LoopbackTrap(200, 50), LoopbackTrap(100, 51)}), Sas())
KERNEL_STATE(EspTrapTakesPrecedence, (Policies{LoopbackTrap(200, 51), LoopbackTrap(100, 50)}),
             Sas())
// A trap whose SA the kernel shows only once the connect waits for it (its selector is
// another port's, so the view before the connect does not take it).
KERNEL_STATE(TrapThenNullCipherSa, Policies{LoopbackTrap(100, 50)},
             Sas{NullCipher(LoopbackSa(4242, 22))})
KERNEL_STATE(TrapThenAhSa, Policies{LoopbackTrap(100, 50)}, Sas{AhOnly(LoopbackSa(4242, 22))})
// The SA of a connection made without the provider's connect: reqid 0, any port.
KERNEL_STATE(ConnectedEncryptingSa, Policies(), Sas{LoopbackSa(0)})
KERNEL_STATE(ConnectedNullCipherSa, Policies(), Sas{NullCipher(LoopbackSa(0))})
KERNEL_STATE(ConnectedGmacOnlySa, Policies(), Sas{GmacOnly(LoopbackSa(0))})
KERNEL_STATE(ConnectedAhSa, Policies(), Sas{AhOnly(LoopbackSa(0))})

struct RefusalCase {
    const char *name;
    FakeKernelState state;
    DWORD code;
    bool fDaemonAsked; // the kernel could not tell, so the daemon was asked (and had no child)
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string CaseName(const ::testing::TestParamInfo<RefusalCase> &info)
{
    return info.param.name;
}

class LinuxKernelRefusal : public LinuxProviderRun,
                           public ::testing::WithParamInterface<RefusalCase> {
  protected:
    void SetUp() override
    {
        LinuxProviderRun::SetUp();
        gListenerPort = listener.port;
        // Socket policies stay in the fake: no connect is held back, and none needs root.
        FakeKernelUse(GetParam().state, true);
    }
    void TearDown() override
    {
        FakeKernelUse(NULL);
        LinuxProviderRun::TearDown();
    }
};

// Before anything is negotiated or sent: the fake kernel holds no SYN back, so a refusal that
// came only after the connect would let the listener see it.
TEST_P(LinuxKernelRefusal, BeforeTheConnect)
{
    ViciFakeDaemon daemon({{"list-conns", Conns({})}});
    ViciFakeUseSocket(daemon.Path().c_str());
    ClosingPeer peer(&listener);

    const RunOutput run = RunTool({L"-p", port, L"127.0.0.1"});
    EXPECT_EQ(run.result, GetParam().code) << run.console;
    EXPECT_EQ(run.console.find("success"), std::string::npos) << run.console;
    EXPECT_EQ(daemon.Commands(), GetParam().fDaemonAsked ? std::vector<std::string>{"list-conns"}
                                                         : std::vector<std::string>());
    const int numSent = GetParam().code == ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR ? 1 : 0;
    EXPECT_EQ(peer.AcceptedWithin(numSent, 5000), numSent);
}

const RefusalCase kRefusalCases[] = {
    {"installed_null_cipher_sa", InstalledNullCipherSa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"installed_gmac_only_sa", InstalledGmacOnlySa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"installed_ah_sa", InstalledAhSa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"null_cipher_sa_of_this_port", NullCipherSaOfThisPort, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
     false},
    {"null_cipher_sa_of_another_port_is_not_this_connections", NullCipherSaOfAnotherPort,
     ERROR_IPSEC_IKE_NO_POLICY, true},
    {"trap_beside_its_narrowed_child", TrapBesideItsNarrowedChild, ERROR_IPSEC_IKE_NO_POLICY, true},
    {"trap_for_ah_alone", TrapForAhAlone, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"udp_trap_for_ah_alone_is_not_this_connections", UdpTrapForAhAlone, ERROR_IPSEC_IKE_NO_POLICY,
     true},
    {"ah_trap_of_lower_priority_value", AhTrapTakesPrecedence, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
     false},
    // The ESP trap applies; its SA is missing after the connect, which fails the run.
    {"esp_trap_of_lower_priority_value", EspTrapTakesPrecedence,
     ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR, false},
    {"another_childs_sa_after_the_connect", TrapThenAnotherChildsSa,
     ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR, false},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxKernelRefusal, ::testing::ValuesIn(kRefusalCases), CaseName);

// After the connect, over the kernel's SAs between its two ends.
class LinuxAfterConnectRefusal : public LinuxKernelRefusal {};

TEST_P(LinuxAfterConnectRefusal, OfTheConnectionsOwnSas)
{
    // Connected first, so that only the check after the connect runs.
    const SOCKET s = ConnectToListener();
    ASSERT_NE(s, INVALID_SOCKET);
    SOCKET_SECURITY_SETTINGS settings = {};
    settings.SecurityProtocol = SOCKET_SECURITY_PROTOCOL_IPSEC;
    settings.SecurityFlags = SOCKET_SETTINGS_GUARANTEE_ENCRYPTION;
    ASSERT_EQ(WSASetSocketSecurity(s, &settings, sizeof(settings), NULL, NULL), 0);

    EXPECT_EQ((DWORD)CompatCurrentIpsecProvider()->afterConnect(s, CompatSocketHostFd(s)),
              GetParam().code);
    EXPECT_EQ(closesocket(s), 0);
    WSACleanup();
}

const RefusalCase kAfterConnectCases[] = {
    {"encrypting_sa", ConnectedEncryptingSa, 0, false},
    {"null_cipher_sa", ConnectedNullCipherSa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"gmac_only_sa", ConnectedGmacOnlySa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    // The check reads ESP alone: an AH SA is none, and the connection has no SA then.
    {"ah_sa", ConnectedAhSa, ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR, false},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxAfterConnectRefusal, ::testing::ValuesIn(kAfterConnectCases),
                         CaseName);

// While the connect waits: the kernel's own socket policies hold the SYN back (root), and the
// SA that comes must encrypt.
class LinuxWaitRefusal : public LinuxProviderPolicyRun,
                         public ::testing::WithParamInterface<RefusalCase> {
  protected:
    void SetUp() override
    {
        LinuxProviderPolicyRun::SetUp();
        if (!IsSkipped())
            FakeKernelUse(GetParam().state);
    }
    void TearDown() override
    {
        FakeKernelUse(NULL);
        LinuxProviderPolicyRun::TearDown();
    }
};

TEST_P(LinuxWaitRefusal, OfTheSaThatComes)
{
    ViciFakeDaemon daemon({});
    ViciFakeUseSocket(daemon.Path().c_str());

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), GetParam().code, "does not encrypt");
    // The trap named the reqid: the daemon had nothing to add.
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>());
}

const RefusalCase kWaitCases[] = {
    {"null_cipher_sa", TrapThenNullCipherSa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"ah_sa", TrapThenAhSa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxWaitRefusal, ::testing::ValuesIn(kWaitCases), CaseName);

// A tunnel child through the gateway 10.0.0.2, installed: its SAs are between the gateways,
// and only the daemon knows it covers the connection.
LinuxXfrmSa TunnelSa(const char *src, const char *dst, uint32_t spi, unsigned ifId)
{
    LinuxXfrmSa sa = Sa(src, dst, spi, 4242);
    sa.mode = LINUX_XFRM_MODE_TUNNEL;
    sa.ifId = ifId;
    sa.sel = Selector("127.0.0.0", 8, "127.0.0.0", 8);
    return sa;
}

KERNEL_STATE(InstalledTunnel, Policies(),
             (Sas{TunnelSa("10.0.0.1", "10.0.0.2", kConnectionSpi, 0),
                  TunnelSa("10.0.0.2", "10.0.0.1", 0xc6626175, 0)}))
// A route-based child's SA, of an interface id no interface of this host has.
KERNEL_STATE(RouteBasedTunnel, Policies(),
             (Sas{TunnelSa("10.0.0.1", "10.0.0.2", kConnectionSpi, 0x7ffffff1)}))

class LinuxTunnelRun : public LinuxProviderRun {
  protected:
    void TearDown() override
    {
        ViciFakeUseTimeout(0);
        FakeKernelUse(NULL);
        LinuxProviderRun::TearDown();
    }
    // The daemon of a tunnel connection named as IkeSaEvent names its IKE SA, with the child's
    // local selectors and the daemon's answers to list-sas.
    static std::map<std::string, ViciFakeDaemon::Script>
    Tunnel(const char *localTs = "127.0.0.0/8",
           ViciFakeDaemon::Script listSas = {
               "list-sa",
               {IkeSaEvent("3", "10.0.0.1", "10.0.0.2", "@b.lab", "c46400e3", "4242", "TUNNEL")}})
    {
        return {{"list-conns",
                 {"list-conn",
                  {ConnEvent("tcp4", "10.0.0.1", "10.0.0.2", "TUNNEL", localTs, "127.0.0.0/8")},
                  ""}},
                {"list-sas", listSas}};
    }
    // The socket policies the run put in place, as the fake kernel keeps them.
    static std::vector<LinuxXfrmPolicy> SocketPolicies(void)
    {
        std::vector<LinuxXfrmPolicy> kept;
        EXPECT_EQ(LinuxXfrmReadPolicies([&](const LinuxXfrmPolicy &p) {
                      if (p.dir >= 3)
                          kept.push_back(p);
                  }),
                  0);
        return kept;
    }
    // Out from this host's gateway to the peer's, and in the other way; both the child's.
    static void ExpectTemplatesBetweenTheGateways(void)
    {
        const std::vector<LinuxXfrmPolicy> policies = SocketPolicies();
        ASSERT_EQ(policies.size(), 2u);
        for (const LinuxXfrmPolicy &p : policies) {
            ASSERT_EQ(p.templates.size(), 1u);
            const LinuxXfrmTemplate &t = p.templates[0];
            const bool fOut = p.dir == LINUX_XFRM_DIR_SOCKET_OUT;
            EXPECT_EQ(t.mode, LINUX_XFRM_MODE_TUNNEL);
            EXPECT_EQ(t.reqid, 4242u);
            EXPECT_EQ(LinuxAddressText(t.src), fOut ? "10.0.0.1" : "10.0.0.2");
            EXPECT_EQ(LinuxAddressText(t.dst), fOut ? "10.0.0.2" : "10.0.0.1");
        }
    }
    // A road warrior's IKE SA with the gateway, its virtual IP 127.0.0.2 and its child installed.
    static std::string RoadWarriorSa(void)
    {
        return ViciMessage({{"tcp4",
                             {{"uniqueid", "3"},
                              {"state", "ESTABLISHED"},
                              {"local-host", "10.0.0.1"},
                              {"remote-host", "10.0.0.2"},
                              {"remote-id", "@b.lab"},
                              {"local-vips", ViciList{"127.0.0.2"}},
                              {"child-sas",
                               {{"tcp4-5",
                                 {{"name", "tcp4"},
                                  {"uniqueid", "5"},
                                  {"reqid", "4242"},
                                  {"spi-in", "c6626175"},
                                  {"spi-out", "c46400e3"},
                                  {"state", "INSTALLED"},
                                  {"mode", "TUNNEL"},
                                  {"protocol", "ESP"},
                                  {"encr-alg", "AES_CBC"}}}}}}}});
    }
};

TEST_F(LinuxTunnelRun, TemplatesGoBetweenTheGatewaysAndTheLinesSayTunnel)
{
    FakeKernelUse(InstalledTunnel, true);
    ViciFakeDaemon daemon(Tunnel());
    ViciFakeUseSocket(daemon.Path().c_str());
    ClosingPeer peer(&listener);

    const RunOutput run = RunTool({L"-v", L"-p", port, L"127.0.0.1"});
    EXPECT_EQ(run.result, 0u) << run.console;
    EXPECT_NE(run.console.find("IKEMM: AES-128, SHA1, DH_14, Preshared Key, EAP, 14400s, 10.0.0.1, "
                               "10.0.0.2, "),
              std::string::npos)
        << run.console;
    EXPECT_NE(run.console.find(
                  "IKEQM: tunnel, SHA1, AES-128, 0kb, 3960s, 10.0.0.1, 10.0.0.2, idletime=0s\n"),
              std::string::npos)
        << run.console;
    ExpectTemplatesBetweenTheGateways();
}

// The identity a tunnel's IKE SA authenticated is the gateway's, not the target host's.
TEST_F(LinuxTunnelRun, TargetNameThatIsNotTheGatewaysIdentityIsRefused)
{
    FakeKernelUse(InstalledTunnel, true);
    ViciFakeDaemon daemon(Tunnel());
    ViciFakeUseSocket(daemon.Path().c_str());
    ClosingPeer peer(&listener);

    ExpectFailure(RunTool({L"-s", L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_AUTH_FAIL,
                  "not the host name of the target name");
}

// A road warrior's tunnel carries only what leaves from its virtual IP.
TEST_F(LinuxTunnelRun, SocketLeavesFromTheTunnelsSourceAddress)
{
    FakeKernelUse(InstalledTunnel, true);
    ViciFakeDaemon daemon(Tunnel("dynamic", {"list-sa", {RoadWarriorSa()}}));
    ViciFakeUseSocket(daemon.Path().c_str());
    ClosingPeer peer(&listener);

    const RunOutput run = RunTool({L"-p", port, L"127.0.0.1"});
    EXPECT_EQ(run.result, 0u) << run.console;
    EXPECT_EQ(peer.AcceptedWithin(1, 5000), 1);
    EXPECT_EQ(peer.LastSource(), 0x7f000002u);
}

// A child not started yet is started, waited for until the daemon shows it installed, and the
// socket leaves from the source its IKE SA gives: the virtual IP, whether the child's local
// selectors are the virtual IP's alone or a range that holds this host's own address too.
class LinuxStartedTunnelRun : public LinuxTunnelRun,
                              public ::testing::WithParamInterface<const char *> {};

TEST_P(LinuxStartedTunnelRun, LeavesFromTheVirtualIpItGets)
{
    FakeKernelUse(InstalledTunnel, true);
    ViciFakeDaemon::Script listSas("list-sa");
    listSas.eventsByAsk = {{}, {RoadWarriorSa()}};
    ViciFakeDaemon daemon(Tunnel(GetParam(), listSas));
    ViciFakeUseSocket(daemon.Path().c_str());
    ViciFakeUseTimeout(kWaitMs);
    ClosingPeer peer(&listener);

    const RunOutput run = RunTool({L"-v", L"-p", port, L"127.0.0.1"});
    EXPECT_EQ(run.result, 0u) << run.console;
    EXPECT_NE(run.console.find("IKEQM: tunnel, "), std::string::npos) << run.console;
    EXPECT_EQ(peer.AcceptedWithin(1, 5000), 1);
    EXPECT_EQ(peer.LastSource(), 0x7f000002u);
    const std::vector<std::string> commands = daemon.Commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 4),
              (std::vector<std::string>{"list-conns", "list-sas", "initiate", "list-sas"}));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "initiate"), 1);
    ExpectTemplatesBetweenTheGateways();
}

INSTANTIATE_TEST_SUITE_P(LocalSelectors, LinuxStartedTunnelRun,
                         ::testing::Values("dynamic", "127.0.0.0/8"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(strcmp(info.param, "dynamic") == 0 ? "VirtualIpOnly"
                                                                                   : "Range");
                         });

// The trap of a tunnel child through the gateway 10.0.0.2 stands, and its SA only once the
// connect's own acquire has had it negotiated: from the third dump of SAs on, after the view
// before the connect and the connect's first look.
std::atomic<int> gTrappedTunnelSaDumps(0);

int TrappedTunnel(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL) {
        LinuxXfrmPolicy trap =
            Policy(0x100, LINUX_XFRM_DIR_OUT, 100, Selector("127.0.0.0", 8, "127.0.0.0", 8),
                   LINUX_XFRM_MODE_TUNNEL, 4242);
        trap.templates[0].src = Address("10.0.0.1");
        trap.templates[0].dst = Address("10.0.0.2");
        *policies = {trap};
    }
    if (sas != NULL) {
        sas->clear();
        if (gTrappedTunnelSaDumps.fetch_add(1) >= 2)
            *sas = {TunnelSa("10.0.0.1", "10.0.0.2", kConnectionSpi, 0),
                    TunnelSa("10.0.0.2", "10.0.0.1", 0xc6626175, 0)};
    }
    return 0;
}

// The connect's acquire negotiates a trapped tunnel child: nothing is started, the connect is
// held until the tunnel SA stands, and the connection goes through it, between the gateways.
TEST_F(LinuxTunnelRun, TrappedChildIsNegotiatedByTheConnectAndCarriesIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "holding the connect back takes a socket policy of the system's kernel";
    gTrappedTunnelSaDumps = 0;
    FakeKernelUse(TrappedTunnel, true);
    FakeKernelHoldConnects();
    // The daemon shows the child once the acquire has had it negotiated.
    ViciFakeDaemon::Script listSas("list-sa");
    listSas.eventsByAsk = {
        {}, {IkeSaEvent("3", "10.0.0.1", "10.0.0.2", "@b.lab", "c46400e3", "4242", "TUNNEL")}};
    ViciFakeDaemon daemon(Tunnel("127.0.0.0/8", listSas));
    ViciFakeUseSocket(daemon.Path().c_str());
    ViciFakeUseTimeout(kWaitMs);
    ClosingPeer peer(&listener);

    const RunOutput run = RunTool({L"-v", L"-p", port, L"127.0.0.1"});
    EXPECT_EQ(run.result, 0u) << run.console;
    EXPECT_NE(run.console.find(
                  "IKEQM: tunnel, SHA1, AES-128, 0kb, 3960s, 10.0.0.1, 10.0.0.2, idletime=0s\n"),
              std::string::npos)
        << run.console;
    EXPECT_EQ(peer.AcceptedWithin(1, 5000), 1);
    // The connect waited: the SA came only at its second look. The daemon was asked which
    // child the trap is (a road warrior's would have to wait for its virtual IP first) and
    // watched while the connect waited, but nothing was started.
    EXPECT_GE(gTrappedTunnelSaDumps.load(), 3);
    const std::vector<std::string> commands = daemon.Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 3),
              (std::vector<std::string>{"list-conns", "list-sas", "list-sas"}));
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "initiate"), 0);
    ExpectTemplatesBetweenTheGateways();
}

TEST_F(LinuxTunnelRun, RouteBasedChildWithoutItsInterfaceIsRefusedBeforeTheConnect)
{
    FakeKernelUse(RouteBasedTunnel, true);
    ViciFakeDaemon daemon(Tunnel());
    ViciFakeUseSocket(daemon.Path().c_str());
    ClosingPeer peer(&listener);

    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_NO_POLICY,
                  "or its XFRM interface is missing");
    EXPECT_EQ(peer.Accepted(), 0);
    EXPECT_TRUE(SocketPolicies().empty());
}

// A protected connect over an installed transport child whose policies the fake kernel keeps,
// so that nothing holds the connect on loopback back.
class LinuxConnectedRun : public LinuxProviderRun {
  protected:
    void SetUp() override
    {
        LinuxProviderRun::SetUp();
        FakeKernelUse(KernelInstalledSa, true);
        ViciFakeUseSocket(daemon.Path().c_str());
        ViciFakeUseTimeout(kWaitMs);
    }
    void TearDown() override
    {
        ViciFakeUseTimeout(0);
        FakeKernelUse(NULL);
        LinuxProviderRun::TearDown();
    }
    // Winsock started and the socket connected, as the probe makes it; INVALID_SOCKET on failure.
    SOCKET ConnectProtected(USHORT toPort)
    {
        WSADATA data;
        SOCKADDR_IN to = {};
        SOCKET_SECURITY_SETTINGS settings = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(toPort);
        to.sin_addr.s_addr = htonl(0x7f000001);
        settings.SecurityProtocol = SOCKET_SECURITY_PROTOCOL_IPSEC;
        settings.SecurityFlags = SOCKET_SETTINGS_GUARANTEE_ENCRYPTION;
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
        if (s != INVALID_SOCKET &&
            (WSASetSocketSecurity(s, &settings, sizeof(settings), NULL, NULL) != 0 ||
             WSAConnect(s, (SOCKADDR *)&to, sizeof(to), NULL, NULL, NULL, NULL) != 0)) {
            ADD_FAILURE() << WSAGetLastError();
            closesocket(s);
            return INVALID_SOCKET;
        }
        return s;
    }
    ViciFakeDaemon daemon{{}};
};

// The run may end anywhere between the connect and the close, by SIGKILL too: from the connect
// on, a policy for the connection's own ports asks for the child's SA, so that its TIME_WAIT
// answers under ESP, and it outlasts the run's deadline by twice the TIME_WAIT.
TEST_F(LinuxConnectedRun, PortsAreHeldUnderEspFromTheConnectOn)
{
    ClosingPeer peer(&listener);

    const SOCKET s = ConnectProtected(listener.port);
    ASSERT_NE(s, INVALID_SOCKET);
    const int fd = CompatSocketHostFd(s);
    LinuxAddress local, remote;
    unsigned localPort = 0, remotePort = 0;
    ASSERT_TRUE(LinuxSocketEndpoints(fd, &local, &localPort, &remote, &remotePort));
    const std::vector<FakeHeldPolicy> held = FakeKernelHeldPolicies();
    ASSERT_EQ(held.size(), 1u);
    const LinuxXfrmPolicy &p = held[0].policy;
    EXPECT_EQ(p.dir, LINUX_XFRM_DIR_OUT);
    EXPECT_EQ(p.priority, 0u);
    EXPECT_EQ(p.sel.proto, 6);
    EXPECT_EQ(LinuxAddressText(p.sel.src) + ":" + std::to_string(p.sel.sport) + "/" +
                  std::to_string(p.sel.sportMask),
              LinuxAddressText(local) + ":" + std::to_string(localPort) + "/65535");
    EXPECT_EQ(LinuxAddressText(p.sel.dst) + ":" + std::to_string(p.sel.dport) + "/" +
                  std::to_string(p.sel.dportMask),
              LinuxAddressText(remote) + ":" + std::to_string(remotePort) + "/65535");
    ASSERT_EQ(p.templates.size(), 1u);
    EXPECT_EQ(p.templates[0].proto, 50);
    EXPECT_EQ(p.templates[0].mode, LINUX_XFRM_MODE_TRANSPORT);
    EXPECT_EQ(p.templates[0].reqid, 4242u);
    EXPECT_GT(held[0].hardAddExpires, 120u);
    EXPECT_LE(held[0].hardAddExpires, 120u + kWaitMs / 1000);
    // The core sees the blocking socket it made.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(FakeKernelHeldPolicies().size(), 1u);
    WSACleanup();
}

// An earlier run's hold for its own ports is no child narrowed to them: the next run is settled
// by the kernel as the first was, without the daemon, which the capability copy may not reach.
TEST_F(LinuxConnectedRun, AnEarlierRunsHoldLeavesTheNextRunToTheKernel)
{
    ClosingPeer peer(&listener);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const SOCKET s = ConnectProtected(listener.port);
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_EQ(closesocket(s), 0);
        WSACleanup();
    }
    EXPECT_EQ(FakeKernelHeldPolicies().size(), 2u);
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>());
}

// A peer that never answers (ESP or the port dropped on the way) ends the connect at the
// run's deadline, not after the kernel's SYN retries, and nothing is held for it.
TEST_F(LinuxConnectedRun, SilentPeerEndsAtTheDeadlineWithTimedOut)
{
    int listenerFd = -1, fillerFd = -1;
    unsigned short silentPort = 0;
    ASSERT_EQ(LoopbackHostSilentListener(&listenerFd, &fillerFd, &silentPort), 0);
    const int deadlineMs = 1000;
    ViciFakeUseTimeout(deadlineMs);

    const long long startedMs = LinuxNowMs();
    const RunOutput run = RunTool({L"-p", std::to_wstring(silentPort), L"127.0.0.1"});
    const long long tookMs = LinuxNowMs() - startedMs;
    close(fillerFd);
    close(listenerFd);
    EXPECT_EQ(run.result, (DWORD)WSAETIMEDOUT) << run.console;
    EXPECT_NE(run.console.find("WSAConnect returned error 10060"), std::string::npos)
        << run.console;
    EXPECT_GE(tookMs, deadlineMs / 2);
    EXPECT_LT(tookMs, deadlineMs + kMarginMs);
    EXPECT_TRUE(FakeKernelHeldPolicies().empty());
    EXPECT_TRUE(CompatLedgerEmpty());
}

} // namespace

namespace {

// A route-based tunnel through the XFRM interface of id 44 (standing for "lo", so the socket can
// bind to it): the AES child for the whole of 127/8 is installed, and the kernel may hold a
// child of its own for the listener's port. Only the interface's policies name that child; its
// selector takes only the source ports a bound socket gets, not the port 0 of the view before
// the bind.
const unsigned kInterfaceId = 44;

LinuxXfrmPolicy InterfacePolicy(unsigned priority, unsigned reqid, unsigned dport, int proto)
{
    LinuxXfrmPolicy p = Policy(0x200 + priority, LINUX_XFRM_DIR_OUT, priority,
                               Selector("127.0.0.0", 8, "127.0.0.0", 8), 1, reqid);
    p.ifId = kInterfaceId;
    p.templates[0].proto = proto;
    p.templates[0].src = Address("10.0.0.1");
    p.templates[0].dst = Address("10.0.0.2");
    if (dport != 0) {
        p.sel.sport = 0x8000;
        p.sel.sportMask = 0x8000;
        p.sel.dport = dport;
        p.sel.dportMask = 0xffff;
    }
    return p;
}

LinuxXfrmSa InterfaceSa(uint32_t spi, unsigned reqid)
{
    LinuxXfrmSa sa = TunnelSa("10.0.0.1", "10.0.0.2", spi, kInterfaceId);
    sa.reqid = reqid;
    return sa;
}

const Sas kAesChild = {InterfaceSa(kConnectionSpi, 4242),
                       TunnelSa("10.0.0.2", "10.0.0.1", 0xc6626175, kInterfaceId)};

Sas WithSa(Sas sas, const LinuxXfrmSa &sa)
{
    sas.push_back(sa);
    return sas;
}

KERNEL_STATE(AesChildAlone, Policies{InterfacePolicy(200, 4242, 0, 50)}, kAesChild)
KERNEL_STATE(NullChildOfThePortInstalled,
             (Policies{InterfacePolicy(200, 4242, 0, 50),
                       InterfacePolicy(100, 4343, gListenerPort, 50)}),
             WithSa(kAesChild, NullCipher(InterfaceSa(0xc0000001, 4343))))
KERNEL_STATE(NullChildOfThePortTrapped,
             (Policies{InterfacePolicy(200, 4242, 0, 50),
                       InterfacePolicy(100, 4343, gListenerPort, 50)}),
             kAesChild)
KERNEL_STATE(AhChildOfThePort,
             (Policies{InterfacePolicy(200, 4242, 0, 50),
                       InterfacePolicy(100, 4343, gListenerPort, 51)}),
             kAesChild)
// An encrypting child of the port beside it is no less the one that carries the connection.
KERNEL_STATE(AesChildOfThePort,
             (Policies{InterfacePolicy(200, 4242, 0, 50),
                       InterfacePolicy(100, 4343, gListenerPort, 50)}),
             WithSa(kAesChild, InterfaceSa(0xc0000001, 4343)))
KERNEL_STATE(NoPolicyOfTheInterface, Policies(), kAesChild)

struct InterfaceCase {
    const char *name;
    FakeKernelState state;
    DWORD code;
    bool fConnects; // the refusal comes only after the connect, when no SA was there to judge
};

void PrintTo(const InterfaceCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxRouteBasedRun : public LinuxTunnelRun,
                           public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(LinuxRouteBasedRun, TheSaOfTheInterfacesPolicyIsJudged)
{
    const InterfaceCase &c = GetParam();
    gListenerPort = listener.port;
    FakeKernelUse(c.state, true);
    FakeKernelUseLinks({{"lo", kInterfaceId, -1}});
    ViciFakeDaemon daemon(Tunnel());
    ViciFakeUseSocket(daemon.Path().c_str());
    ClosingPeer peer(&listener);

    const RunOutput run = RunTool({L"-v", L"-p", port, L"127.0.0.1"});
    EXPECT_EQ(run.result, c.code) << run.console;
    EXPECT_EQ(run.console.find("success") != std::string::npos, c.code == 0) << run.console;
    // A route-based connection has no socket policies: the interface's own choose its SA.
    EXPECT_TRUE(SocketPolicies().empty());
    if (!c.fConnects) {
        EXPECT_EQ(peer.Accepted(), c.code == 0 ? 1 : 0);
    }
    EXPECT_TRUE(CompatLedgerEmpty());
}

// Of two interfaces of the id, the one whose link is in another namespace (listed first, with
// the lower index) carries nothing of this namespace's SAs.
TEST_F(LinuxTunnelRun, InterfaceOfAnotherNamespaceIsPassedOver)
{
    ViciFakeDaemon daemon(Tunnel());
    ViciFakeUseSocket(daemon.Path().c_str());
    ClosingPeer peer(&listener);
    FakeKernelUse(AesChildAlone, true);

    FakeKernelUseLinks({{"nosuchlink0", kInterfaceId, 2}, {"lo", kInterfaceId, -1}});
    const RunOutput run = RunTool({L"-p", port, L"127.0.0.1"});
    EXPECT_EQ(run.result, 0u) << run.console;
    FakeKernelUseLinks({{"lo", kInterfaceId, 2}});
    ExpectFailure(RunTool({L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_NO_POLICY,
                  "or its XFRM interface is missing");
}

const InterfaceCase kInterfaceCases[] = {
    {"aes_child_alone", AesChildAlone, 0, false},
    {"null_child_of_the_port_installed", NullChildOfThePortInstalled,
     ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"ah_child_of_the_port", AhChildOfThePort, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    // Its SA comes with the connect's own acquire; until it stands the AES child's is no proof.
    {"null_child_of_the_port_trapped", NullChildOfThePortTrapped,
     ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR, true},
    {"aes_child_of_the_port", AesChildOfThePort, 0, false},
    {"no_policy_of_the_interface", NoPolicyOfTheInterface, ERROR_IPSEC_IKE_NO_POLICY, false},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxRouteBasedRun, ::testing::ValuesIn(kInterfaceCases),
                         [](const ::testing::TestParamInfo<InterfaceCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
