// The Linux IPsec provider on the build host: the daemon's records (traffic selectors,
// list-conns, list-sas), the choice of the child that covers a connection, and the connects
// that must fail, with their texts, when no daemon answers or no child covers the peer. What
// needs an ESP kernel runs in the lab (tests/lab).
#include "platform/compat_internal.h"
#include "platform/linux/ike_state.h"
#include "platform/linux/ipsec_linux.h"
#include "platform/linux/sha1.h"
#include "platform/linux/vici.h"
#include "platform/linux/xfrm.h"
#include "tests/support/closing_peer.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/layer_test.h"
#include "tests/support/vici_builder.h"
#include "tests/support/vici_fake.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// A deadline that a run under valgrind on a busy two-core machine spends only in the step that
// is meant to end it.
const int kWaitMs = 4000;

LinuxAddress Address(const char *text)
{
    LinuxAddress address;
    EXPECT_TRUE(LinuxParseAddress(text, &address)) << text;
    return address;
}

struct CoverCase {
    const char *ts;
    const char *address;
    unsigned port; // 0: not known yet
    bool fCovers;
};

TEST(LinuxTrafficSelectors, ParseAndCover)
{
    const CoverCase cases[] = {
        {"10.99.0.2/32[tcp]", "10.99.0.2", 5001, true},
        {"10.99.0.2/32[tcp]", "10.99.0.3", 5001, false},
        {"10.99.0.0/24", "10.99.0.255", 80, true},
        {"10.99.0.0/23", "10.99.1.7", 80, true},
        {"10.99.0.0/24", "10.99.1.0", 80, false},
        {"10.99.0.0/24[udp]", "10.99.0.2", 80, false},
        {"0.0.0.0/0[tcp/445]", "192.0.2.1", 445, true},
        {"0.0.0.0/0[tcp/445]", "192.0.2.1", 446, false},
        {"0.0.0.0/0[tcp/445]", "192.0.2.1", 0, false}, // an unknown port is no port 445
        {"0.0.0.0/0[tcp/1000-2000]", "192.0.2.1", 2000, true},
        {"0.0.0.0/0[6]", "192.0.2.1", 1, true},
        {"10.0.0.5-10.0.0.9", "10.0.0.9", 1, true},
        {"10.0.0.5-10.0.0.9", "10.0.0.10", 1, false},
        {"fd00:99::/64[tcp]", "fd00:99::2", 5001, true},
        {"fd00:99::/64[tcp]", "fd00:98::2", 5001, false},
        {"::/0", "10.99.0.2", 1, false}, // families never mix
        {"fd00:99::1/128", "fd00:99::1", 0, true},
    };

    for (const CoverCase &c : cases) {
        LinuxTrafficSelector ts;
        ASSERT_TRUE(LinuxParseTrafficSelector(c.ts, &ts)) << c.ts;
        EXPECT_EQ(LinuxSelectorCovers(ts, Address(c.address), {}, 6, c.port), c.fCovers)
            << c.ts << " " << c.address << " port " << c.port;
    }
    for (const char *bad : {"10.99.0.0/33", "10.99.0.9-10.99.0.1", "nonsense", "10.0.0.1[tcp",
                            "10.0.0.1[tcp/70000]", "10.0.0.1-fd00::1", "10.0.0.1[bogus]"}) {
        LinuxTrafficSelector ts;
        EXPECT_FALSE(LinuxParseTrafficSelector(bad, &ts)) << bad;
    }
    // "dynamic" is the IKE SA's own address: the connection's addresses when it names them.
    LinuxTrafficSelector dynamic;
    ASSERT_TRUE(LinuxParseTrafficSelector("dynamic[tcp]", &dynamic));
    LinuxTrafficSelector host;
    ASSERT_TRUE(LinuxParseTrafficSelector("10.0.0.2", &host));
    EXPECT_TRUE(LinuxSelectorCovers(dynamic, Address("10.0.0.2"), {host}, 6, 1));
    EXPECT_FALSE(LinuxSelectorCovers(dynamic, Address("10.0.0.3"), {host}, 6, 1));
    EXPECT_TRUE(LinuxSelectorCovers(dynamic, Address("10.0.0.3"), {}, 6, 1));
    EXPECT_FALSE(LinuxSelectorCovers(dynamic, Address("10.0.0.2"), {host}, 17, 1));
}

TEST(LinuxRoute, SourceAddressComesFromTheRoutingTable)
{
    LinuxAddress local;
    ASSERT_TRUE(LinuxLocalAddressFor(Address("127.0.0.1"), &local));
    EXPECT_EQ(LinuxAddressText(local), "127.0.0.1");
    CompatListener listener6 = {};
    if (!CompatOpenLoopbackListener(AF_INET6, true, &listener6))
        GTEST_SKIP() << "no IPv6 loopback here";
    CompatCloseListener(&listener6);
    ASSERT_TRUE(LinuxLocalAddressFor(Address("::1"), &local));
    EXPECT_EQ(LinuxAddressText(local), "::1");
}

// One list-conn event as the daemon streams it.
std::string ConnEvent(const char *name, const char *local, const char *remote, const char *mode,
                      const char *localTs, const char *remoteTs, const char *reqid = NULL)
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

ViciNode Decode(const std::string &m)
{
    ViciNode node;
    EXPECT_TRUE(ViciDecodeMessage(m.data(), m.size(), &node));
    return node;
}

std::vector<LinuxConnConfig> ParseConns(const std::vector<ViciNode> &events)
{
    std::vector<LinuxConnConfig> conns;
    for (const ViciNode &event : events)
        EXPECT_TRUE(LinuxParseConnEvent(event, &conns));
    return conns;
}

std::vector<LinuxIkeSa> ParseSas(const std::vector<ViciNode> &events)
{
    std::vector<LinuxIkeSa> sas;
    for (const ViciNode &event : events)
        EXPECT_TRUE(LinuxParseSaEvent(event, &sas));
    return sas;
}

// An IKE SA with the peer, with one child SA in that state when child is set.
LinuxIkeSa IkeSa(const char *conn, const char *remote, const char *child = NULL,
                 const char *state = "INSTALLED")
{
    LinuxIkeSa sa;
    sa.name = conn;
    sa.state = "ESTABLISHED";
    sa.remoteHost = Address(remote);
    if (child != NULL) {
        LinuxChildSa c;
        c.name = child;
        c.state = state;
        sa.children.push_back(c);
    }
    return sa;
}

struct ChoiceCase {
    const char *name;
    const char *remote;
    unsigned port;
    std::vector<LinuxIkeSa> sas;
    const char *child; // NULL: none can carry it
};

void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxChildChoice : public ::testing::TestWithParam<ChoiceCase> {
  public:
    // In the daemon's order: roaming and name-addressed connections first, as a road-warrior
    // or L2TP server lists them, then the site connections.
    static std::vector<ViciNode> Events()
    {
        return {
            Decode(ConnEvent("roaming", "%any", "%any", "TRANSPORT", "dynamic", "0.0.0.0/0[tcp]")),
            Decode(
                ConnEvent("named", "10.0.0.1", "peer.example", "TRANSPORT", "dynamic", "dynamic")),
            Decode(ConnEvent("tunnel", "10.0.0.1", "10.0.0.2", "TUNNEL", "10.0.0.1/32",
                             "10.0.0.2/32")),
            Decode(ConnEvent("smb", "10.0.0.1", "10.0.0.2", "TRANSPORT", "dynamic[tcp]",
                             "dynamic[tcp/445]")),
            Decode(
                ConnEvent("other", "10.0.0.1", "10.0.0.3", "TRANSPORT", "0.0.0.0/0", "0.0.0.0/0")),
            Decode(ConnEvent("subnet", "%any", "10.0.0.0/8", "TRANSPORT", "dynamic", "dynamic")),
            Decode(ConnEvent("site", "10.0.0.1", "10.0.0.2", "TRANSPORT", "dynamic", "dynamic")),
        };
    }
    static std::vector<LinuxConnConfig> Conns()
    {
        return ParseConns(Events());
    }
};

TEST_P(LinuxChildChoice, TakesAChildThatCanReachThePeer)
{
    const ChoiceCase &c = GetParam();
    const std::vector<LinuxConnConfig> conns = Conns();
    const LinuxConnConfig *conn = NULL;
    const LinuxChildConfig *child =
        LinuxChooseChild(conns, c.sas, Address("10.0.0.1"), Address(c.remote), c.port, &conn);
    // Read as a stream, the same events leave only the connections that can carry the
    // connection, with only those children, and the choice among them is the same.
    LinuxChildSearch search;
    search.local = Address("10.0.0.1");
    search.remote = Address(c.remote);
    search.remotePort = c.port;
    for (const ViciNode &event : Events())
        ASSERT_TRUE(LinuxSearchChildInEvent(&search, event));
    const LinuxConnConfig *kept = NULL;
    const LinuxChildConfig *fromStream =
        LinuxChooseChild(search.candidates, c.sas, search.local, search.remote, c.port, &kept);
    EXPECT_LT(search.candidates.size(), conns.size());

    if (c.child == NULL) {
        EXPECT_EQ(child, nullptr) << child->name;
        EXPECT_EQ(fromStream, nullptr) << fromStream->name;
        return;
    }
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->name, c.child);
    EXPECT_EQ(conn->name, c.child);
    ASSERT_NE(fromStream, nullptr);
    EXPECT_EQ(fromStream->name, c.child);
    EXPECT_EQ(kept->name, c.child);
}

const ChoiceCase kChoiceCases[] = {
    {"RoamingAndNamedWithoutSaAreSkipped", "10.0.0.2", 445, {}, "smb"},
    {"TunnelAndPortMismatchAreSkipped", "10.0.0.2", 80, {}, "site"},
    {"FirstStartableInListOrder", "10.0.0.3", 80, {}, "other"},
    {"RoamingWithItsChildSaWithThePeer",
     "10.0.0.9",
     80,
     {IkeSa("roaming", "10.0.0.9", "roaming")},
     "roaming"},
    {"RoamingWithSaWithAnotherPeer",
     "10.0.0.9",
     80,
     {IkeSa("roaming", "10.0.0.8", "roaming")},
     NULL},
    {"RoamingWithIkeSaButNoChildSa", "10.0.0.9", 80, {IkeSa("roaming", "10.0.0.9")}, NULL},
    {"RoamingWithChildSaNotInstalled",
     "10.0.0.9",
     80,
     {IkeSa("roaming", "10.0.0.9", "roaming", "INSTALLING")},
     NULL},
    {"NamedWithItsChildSa", "10.0.0.5", 80, {IkeSa("named", "10.0.0.5", "named")}, "named"},
    {"SubnetCannotBeStarted", "10.0.0.4", 80, {}, NULL},
    {"SubnetWithItsChildSa", "10.0.0.4", 80, {IkeSa("subnet", "10.0.0.4", "subnet")}, "subnet"},
    {"IkeSaWithThePeerBeatsListOrder", "10.0.0.2", 445, {IkeSa("site", "10.0.0.2")}, "site"},
    {"InstalledChildBeatsIkeSa",
     "10.0.0.2",
     445,
     {IkeSa("site", "10.0.0.2"), IkeSa("smb", "10.0.0.2", "smb")},
     "smb"},
    {"InstalledChildSaOfRoamingBeatsStartable",
     "10.0.0.2",
     445,
     {IkeSa("roaming", "10.0.0.2", "roaming")},
     "roaming"},
    {"NoCoveringChild", "192.0.2.4", 445, {}, NULL},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxChildChoice, ::testing::ValuesIn(kChoiceCases),
                         [](const ::testing::TestParamInfo<ChoiceCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(LinuxIkeState, ConnectionRecords)
{
    const std::vector<LinuxConnConfig> conns = LinuxChildChoice::Conns();
    ASSERT_EQ(conns.size(), 7u);
    EXPECT_EQ(conns[3].rekeyTime, 14400u);
    EXPECT_EQ(conns[3].localAuthClasses, (std::vector<std::string>{"pre-shared key", "EAP"}));
    EXPECT_TRUE(conns[0].localAddrs.empty());  // "%any" makes the list any address
    EXPECT_TRUE(conns[1].remoteAddrs.empty()); // and so does a host name
    ASSERT_EQ(conns[5].remoteAddrs.size(), 1u);
    EXPECT_EQ(LinuxAddressText(conns[3].initiateTo), "10.0.0.2");
    for (int i : {0, 1, 5})
        EXPECT_EQ(conns[i].initiateTo.family, 0) << conns[i].name;
}

TEST(LinuxIkeState, AuthenticationRoundsRunFromOneWithoutAGap)
{
    std::string m;
    ViciAddSectionStart(&m, "c");
    const std::pair<const char *, const char *> rounds[] = {{"local-2", "second"},
                                                            {"local-01", "padded"},
                                                            {"local-1", "first"},
                                                            {"local-1", "duplicate"},
                                                            {"local-4", "after a gap"}};
    for (const auto &round : rounds) {
        ViciAddSectionStart(&m, round.first);
        ViciAddKeyValue(&m, "class", round.second);
        ViciAddSectionEnd(&m);
    }
    ViciAddSectionEnd(&m);
    std::vector<LinuxConnConfig> conns;

    ASSERT_TRUE(LinuxParseConnEvent(Decode(m), &conns));
    ASSERT_EQ(conns.size(), 1u);
    // The first section of each name counts; local-01 is not local-1, and local-3 is missing.
    EXPECT_EQ(conns[0].localAuthClasses, (std::vector<std::string>{"first", "second"}));
}

struct EncryptsCase {
    const char *protocol;
    const char *encrAlg;
    bool fEncrypts;
};

TEST(LinuxIkeState, ChildSaEncryptsUnlessAhNullOrGmac)
{
    const EncryptsCase cases[] = {
        {"ESP", "AES_CBC", true},        {"ESP", "AES_GCM_16", true}, {"ESP", "NULL", false},
        {"ESP", "NULL_AES_GMAC", false}, {"AH", "", false},           {"ESP", "", false},
    };
    for (const EncryptsCase &c : cases) {
        LinuxChildSa child;
        child.protocol = c.protocol;
        child.encrAlg = c.encrAlg;
        EXPECT_EQ(LinuxChildSaEncrypts(child), c.fEncrypts) << c.protocol << " " << c.encrAlg;
    }
}

TEST(LinuxIkeState, ListSasRecords)
{
    const std::string m = ViciMessage({{"tcp4",
                                        {{"uniqueid", "3"},
                                         {"state", "ESTABLISHED"},
                                         {"local-host", "10.99.0.1"},
                                         {"remote-host", "10.99.0.2"},
                                         {"remote-id", "@b.lab"},
                                         {"initiator-spi", "00c3a1f00d123456"},
                                         {"responder-spi", "8000000000000001"},
                                         {"encr-alg", "AES_CBC"},
                                         {"encr-keysize", "128"},
                                         {"child-sas",
                                          {{"tcp4-5",
                                            {{"name", "tcp4"},
                                             {"uniqueid", "5"},
                                             {"reqid", "40"},
                                             {"state", "INSTALLED"},
                                             {"spi-in", "c6626175"},
                                             {"spi-out", "c46400e3"}}}}}}}});

    const std::vector<LinuxIkeSa> sas = ParseSas({Decode(m)});
    ASSERT_EQ(sas.size(), 1u);
    EXPECT_EQ(sas[0].uniqueId, 3u);
    EXPECT_EQ(LinuxAddressText(sas[0].remoteHost), "10.99.0.2");
    EXPECT_EQ(sas[0].initiatorSpi, 0x00c3a1f00d123456ULL);
    EXPECT_EQ(sas[0].responderSpi, 0x8000000000000001ULL);
    ASSERT_EQ(sas[0].children.size(), 1u);
    EXPECT_EQ(sas[0].children[0].reqid, 40u);
    EXPECT_EQ(sas[0].children[0].spiIn, 0xc6626175u);
    EXPECT_EQ(sas[0].children[0].spiOut, 0xc46400e3u);
}

class LinuxProviderRun : public LayerTest {
  protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        CompatSetIpsecProvider(LinuxIpsecProvider(LinuxSystemKernel(), LinuxViciDaemon()));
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
            ConnEvent("tunnel", "127.0.0.1", "127.0.0.1", "TUNNEL", "127.0.0.0/8", "127.0.0.0/8")},
           ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());

    ExpectFailure(RunTool({L"-v", L"-p", port, L"127.0.0.1"}), ERROR_IPSEC_IKE_NO_POLICY,
                  "no transport-mode child whose traffic selectors cover this connection");
    // Nothing started, and with no candidate no IKE SA to rank it by.
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>{"list-conns"});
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
          ERROR_PRIVILEGE_NOT_HELD, ERROR_INVALID_DATA, ERROR_IPSEC_IKE_INVALID_MM_FOR_QM})
        EXPECT_FALSE(SystemText(code).empty()) << code;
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

// A daemon that answers what cannot be read, too much, too deep or too late: every run ends
// with its code at the step under test, by its deadline plus a margin that holds on a busy
// machine under valgrind, and leaves nothing open. A stalled step holds its answer until the
// client hangs up; a row whose deadline is not the point gets the default one.
const int kStallMs = 60000;
const int kMarginMs = 5000;
const int kNoDeadlineMs = 20000;

std::string Nested(int depth)
{
    std::string m;
    for (int i = 0; i < depth; ++i)
        ViciAddSectionStart(&m, "n");
    for (int i = 0; i < depth; ++i)
        ViciAddSectionEnd(&m);
    return m;
}

// The loopback connection's child, with the values a hostile daemon chooses.
std::string LoopbackConn(const std::string &reqid, const std::string &remoteTs = "127.0.0.1/32",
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

// Authentication rounds local-1, local-2, ... until the event holds about bytes of them.
std::string Rounds(size_t bytes)
{
    std::string m;
    for (int round = 1; m.size() < bytes; ++round) {
        ViciAddSectionStart(&m, "local-" + std::to_string(round));
        ViciAddKeyValue(&m, "class", "pubkey");
        ViciAddSectionEnd(&m);
    }
    return m;
}

std::string Padding(size_t bytes)
{
    std::string m;
    for (; bytes > 0; bytes -= std::min<size_t>(bytes, 60000))
        ViciAddKeyValue(&m, "pad", std::string(std::min<size_t>(bytes, 60000), 'x'));
    return m;
}

typedef std::map<std::string, ViciFakeDaemon::Script> Scripts;

ViciFakeDaemon::Script Conns(const std::vector<std::string> &events, int repeat = 1)
{
    ViciFakeDaemon::Script script("list-conn", events);
    script.repeatEvents = repeat;
    return script;
}

ViciFakeDaemon::Script Late(ViciFakeDaemon::Script script)
{
    script.delayMs = kStallMs;
    return script;
}

ViciFakeDaemon::Script Raw(const std::string &bytes)
{
    ViciFakeDaemon::Script script;
    script.raw = bytes;
    return script;
}

// Events of a name nobody registered for, until well past the limit of one command's stream.
ViciFakeDaemon::Script Flood(void)
{
    ViciFakeDaemon::Script script("list-conns-of-someone-else", {Padding(450000)});
    script.repeatEvents = VICI_MAX_STREAM_BYTES / 450000 + 8;
    return script;
}

std::string Trap(void)
{
    return ViciMessage({{"lo/lo", {{"child", "lo"}}}});
}

// The loopback connection's IKE SA, standing, without a child SA.
std::string LoopbackIkeSa(void)
{
    std::string m;
    ViciAddSectionStart(&m, "lo");
    ViciAddKeyValue(&m, "uniqueid", "1");
    ViciAddKeyValue(&m, "state", "ESTABLISHED");
    ViciAddKeyValue(&m, "local-host", "127.0.0.1");
    ViciAddKeyValue(&m, "remote-host", "127.0.0.1");
    ViciAddSectionEnd(&m);
    return m;
}

std::string Succeeded(void)
{
    std::string m;
    ViciAddKeyValue(&m, "success", "yes");
    return m;
}

enum {
    NEEDS_ROOT = 1, // the row reaches the socket's XFRM policies
    MAPPED_V6 = 2,  // -6 with the IPv4-mapped loopback address
    AS_NOBODY = 4,  // runs as nobody against a socket only root may open
};

struct HostileCase {
    const char *label;
    DWORD code;
    int timeoutMs;
    int flags;
    ViciFakeDaemon::Behaviour behaviour;
    Scripts scripts;
    // The command the run ends at: the last one the daemon is asked ("" for none); NULL where the
    // row does not say.
    const char *lastCommand = NULL;
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.label;
}

const ViciFakeDaemon::Behaviour kPlain = {};
const ViciFakeDaemon::Behaviour kLateUnregister = {kStallMs, false};
const ViciFakeDaemon::Behaviour kFullQueue = {0, true};

std::vector<HostileCase> HostileCases(void)
{
    const std::string nul("\0", 1);
    const ViciFakeDaemon::Script covering = Conns({LoopbackConn("4242")});
    return {
        {"nesting_far_beyond_the_limit", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({Nested(100000)})}}},
        {"nesting_at_the_limit_is_read", ERROR_IPSEC_IKE_NO_POLICY, kNoDeadlineMs, 0, kPlain,
         Scripts{
             {"list-conns", Conns({LoopbackConn("", "10.0.0.1/32", Nested(VICI_MAX_DEPTH - 1))})}}},
        // A reader keeps the connections that can carry the connection, and only so many.
        {"covering_events_beyond_what_is_kept", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("4242", "127.0.0.1/32", Padding(400000))},
                                      VICI_MAX_KEPT_BYTES / 400000 + 2)}}},
        {"flood_of_unregistered_events", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Flood()}}},
        {"broken_framing", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Raw(std::string("\0\0\0\0", 4))}}},
        {"list_conns_stalled", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, 0, kPlain,
         Scripts{{"list-conns", Late(covering)}}, "list-conns"},
        {"list_sas_stalled", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("")})},
                 {"list-sas", Late(ViciFakeDaemon::Script("list-sa"))}},
         "list-sas"},
        // The unregistration after list-conns takes the deadline; list-sas comes too late.
        {"unregistration_stalled", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, 0, kLateUnregister,
         Scripts{{"list-conns", Conns({LoopbackConn("")})}}, "list-conns"},
        {"accept_queue_full", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, 0, kFullQueue, Scripts{}, ""},
        {"list_policies_stalled", ERROR_IPSEC_IKE_TIMED_OUT, kWaitMs, NEEDS_ROOT, kPlain,
         Scripts{{"list-conns", covering},
                 {"list-policies", Late(ViciFakeDaemon::Script("list-policy"))}},
         "list-policies"},
        {"initiate_stalled", ERROR_IPSEC_IKE_TIMED_OUT, kWaitMs, NEEDS_ROOT, kPlain,
         Scripts{{"list-conns", covering},
                 {"initiate", Late(ViciFakeDaemon::Script("control-log"))}},
         "initiate"},
        {"every_step_stalled", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, NEEDS_ROOT, kLateUnregister,
         Scripts{{"list-conns", Late(covering)},
                 {"list-policies", Late(ViciFakeDaemon::Script("list-policy"))},
                 {"initiate", Late(ViciFakeDaemon::Script("control-log"))}},
         "list-conns"},
        // Read in one pass: a search by name for each round took seconds of CPU.
        {"tens_of_thousands_of_authentication_rounds", ERROR_IPSEC_IKE_NO_POLICY, kNoDeadlineMs, 0,
         kPlain, Scripts{{"list-conns", Conns({LoopbackConn("", "10.0.0.1/32", Rounds(500000))})}},
         "list-conns"},
        // The daemon answers every poll at once, but the child never comes: the deadline is
        // ours, and the last question, a poll, was asked before it.
        {"child_without_reqid_never_comes", ERROR_IPSEC_IKE_TIMED_OUT, kWaitMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("")})},
                 {"list-sas", ViciFakeDaemon::Script("list-sa", {LoopbackIkeSa()})},
                 {"initiate", ViciFakeDaemon::Script("control-log", {}, Succeeded())}},
         "list-sas"},
        {"reqid_out_of_range", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("4294967338")})}}},
        {"reqid_with_a_sign", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("-4294967254")})}}},
        {"reqid_with_trailing_junk", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("42abc")})}}},
        {"reqid_with_a_space", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn(" 42")})}}},
        {"selector_with_a_nul", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("42", "127.0.0.1" + nul + "junk")})}}},
        {"mapped_destination_under_dash_6", ERROR_IPSEC_IKE_TIMED_OUT, kWaitMs,
         NEEDS_ROOT | MAPPED_V6, kPlain,
         Scripts{{"list-conns", covering},
                 {"list-policies", ViciFakeDaemon::Script("list-policy", {Trap()})}}},
        {"socket_only_root_may_open", ERROR_PRIVILEGE_NOT_HELD, kNoDeadlineMs,
         NEEDS_ROOT | AS_NOBODY, kPlain, Scripts{{"list-conns", covering}}},
    };
}

// What the text of each code must say.
const char *TextOf(DWORD code)
{
    switch (code) {
    case ERROR_INVALID_DATA:
        return "answer on its VICI socket could not be read";
    case ERROR_SERVICE_NOT_ACTIVE:
        return "does not answer on its VICI socket";
    case ERROR_PRIVILEGE_NOT_HELD:
        return "VICI socket refuses this user";
    case ERROR_IPSEC_IKE_TIMED_OUT:
        return "before the deadline";
    case ERROR_IPSEC_IKE_NO_POLICY:
        return "no transport-mode child";
    default:
        return "?";
    }
}

size_t OpenDescriptors(void)
{
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != NULL && readdir(dir) != NULL)
        ++n;
    if (dir != NULL)
        closedir(dir);
    return n;
}

class LinuxHostileDaemon : public LinuxProviderRun,
                           public ::testing::WithParamInterface<HostileCase> {
  protected:
    void TearDown() override
    {
        ViciFakeUseTimeout(0);
        LinuxProviderRun::TearDown();
    }
};

TEST_P(LinuxHostileDaemon, EndsWithItsCodeByTheDeadlineAndLeavesNothingOpen)
{
    const HostileCase &c = GetParam();
    if ((c.flags & NEEDS_ROOT) != 0 && geteuid() != 0)
        GTEST_SKIP() << "per-socket XFRM policies need root";
    ViciFakeDaemon daemon(c.scripts, c.behaviour);
    ViciFakeUseSocket(daemon.Path().c_str());
    ViciFakeUseTimeout(c.timeoutMs);
    if ((c.flags & AS_NOBODY) != 0) {
        ASSERT_EQ(chmod(daemon.Path().c_str(), 0600), 0);
    }
    const size_t descriptors = OpenDescriptors();

    const long long startMs = LinuxNowMs();
    if ((c.flags & AS_NOBODY) != 0) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    const RunOutput run = (c.flags & MAPPED_V6) != 0
                              ? RunTool({L"-6", L"-p", port, L"::ffff:127.0.0.1"})
                              : RunTool({L"-p", port, L"127.0.0.1"});
    if ((c.flags & AS_NOBODY) != 0) {
        ASSERT_EQ(seteuid(0), 0);
    }
    const long long elapsedMs = LinuxNowMs() - startMs;

    ExpectFailure(run, c.code, TextOf(c.code));
    if (c.lastCommand != NULL) {
        const std::vector<std::string> commands = daemon.Commands();
        EXPECT_EQ(commands.empty() ? "" : commands.back(), c.lastCommand);
    }
    EXPECT_LE(elapsedMs, c.timeoutMs + kMarginMs);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Table, LinuxHostileDaemon, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(LinuxProviderRun, PlainSocketsAreLeftAlone)
{
    // Without a demand for protection the provider does not touch the connect.
    ViciFakeUseSocket("/nonexistent/charon.vici");
    const SOCKET s = ConnectToListener();
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(closesocket(s), 0);
    WSACleanup();
}

// The engine over a kernel dump of the test's making and a scripted daemon.
LinuxXfrmSelector Selector(const char *src, int prefixSrc, const char *dst, int prefixDst)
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

LinuxXfrmPolicy Policy(unsigned index, int dir, unsigned priority, LinuxXfrmSelector sel, int mode,
                       unsigned reqid)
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

LinuxXfrmSa Sa(const char *src, const char *dst, uint32_t spi, unsigned reqid)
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

int ScenarioDump(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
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

int KernelInstalledSa(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL)
        policies->clear();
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
    if (sas != NULL)
        *sas = {Sa("127.0.0.1", "127.0.0.1", 0, 4242)};
    return 0;
}

std::string IkeSaEvent(const char *uniqueId = "3", const char *local = "127.0.0.1",
                       const char *remote = "127.0.0.2", const char *remoteId = "@b.lab",
                       const char *spiOut = "c46400e3", const char *reqid = "40")
{
    return ViciMessage({{"tcp4",
                         {{"uniqueid", uniqueId},
                          {"local-host", local},
                          {"remote-host", remote},
                          {"remote-id", remoteId},
                          {"initiator-spi", "78b2d866aece2b91"},
                          {"responder-spi", "3cb28e856c256c8e"},
                          {"encr-alg", "AES_CBC"},
                          {"encr-keysize", "128"},
                          {"integ-alg", "HMAC_SHA1_96"},
                          {"dh-group", "MODP_2048"},
                          {"child-sas",
                           {{"tcp4-5",
                             {{"name", "tcp4"},
                              {"uniqueid", "5"},
                              {"reqid", reqid},
                              {"spi-in", "c6626175"},
                              {"spi-out", spiOut}}}}}}}});
}

class LinuxEngine : public LayerTest {
  protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        CompatSetIpsecProvider(LinuxIpsecProvider(LinuxSystemKernel(), LinuxViciDaemon()));
        FakeKernelUse(ScenarioDump);
    }
    void TearDown() override
    {
        FakeKernelUse(NULL);
        ViciFakeUseSocket(NULL);
        LayerTest::TearDown();
    }
};

TEST_F(LinuxEngine, FiltersAreTheApplicablePoliciesInPrecedenceOrder)
{
    HANDLE engine = NULL;
    HANDLE filters = NULL;
    FWPM_FILTER0 **entries = NULL;
    UINT32 n = 0;
    FWPM_FILTER_CONDITION0 c[4] = {};
    c[0].fieldKey = FWPM_CONDITION_IP_LOCAL_ADDRESS;
    c[0].conditionValue.type = FWP_UINT32;
    c[0].conditionValue.uint32 = 0x7f000001;
    c[1].fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    c[1].conditionValue.type = FWP_UINT32;
    c[1].conditionValue.uint32 = 0x7f000002;
    c[2].fieldKey = FWPM_CONDITION_IP_LOCAL_PORT;
    c[2].conditionValue.type = FWP_UINT16;
    c[2].conditionValue.uint16 = 40000;
    c[3].fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
    c[3].conditionValue.type = FWP_UINT16;
    c[3].conditionValue.uint16 = 445;
    FWPM_FILTER_ENUM_TEMPLATE0 t = {};
    t.numFilterConditions = 4;
    t.filterCondition = c;

    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, &t, &filters), 0u);
    ASSERT_EQ(FwpmFilterEnum0(engine, filters, 2, &entries, &n), 0u);
    ASSERT_EQ(n, 2u);                        // no more than asked for
    EXPECT_EQ(entries[0]->filterId, 0x118u); // bypass, priority 10
    EXPECT_EQ(entries[0]->action.type, (UINT32)FWP_ACTION_PERMIT);
    EXPECT_EQ(entries[1]->filterId, 0x108u); // tunnel template, priority 100
    EXPECT_EQ(entries[1]->action.type, (UINT32)FWP_ACTION_CALLOUT_TERMINATING);
    EXPECT_EQ(memcmp(&entries[1]->action.calloutKey, &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4,
                     sizeof(GUID)),
              0);
    FwpmFreeMemory0((void **)&entries);
    EXPECT_EQ(entries, nullptr);
    ASSERT_EQ(FwpmFilterEnum0(engine, filters, 256, &entries, &n), 0u);
    ASSERT_EQ(n, 1u); // the policies for 192.0.2.0/24, inbound and other sockets stay out
    EXPECT_EQ(entries[0]->filterId, 0x100u);
    EXPECT_EQ(memcmp(&entries[0]->action.calloutKey, &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4,
                     sizeof(GUID)),
              0);
    FwpmFreeMemory0((void **)&entries);
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, filters), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(LinuxEngine, ContextsPairTheSasAndNameTheirPolicyAndIkeSa)
{
    std::string conn =
        ConnEvent("tcp4", "127.0.0.1", "127.0.0.2", "TRANSPORT", "dynamic", "dynamic");
    // Another IKE SA that the peer gave the same outbound SPI, from another local address: it
    // does not own the kernel's SA.
    ViciFakeDaemon daemon(
        {{"list-sas", {"list-sa", {IkeSaEvent(), IkeSaEvent("9", "127.0.0.5")}, ""}},
         {"list-conns", {"list-conn", {conn}, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    HANDLE engine = NULL;
    HANDLE sas = NULL;
    IPSEC_SA_CONTEXT0 **contexts = NULL;
    UINT32 n = 0;
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 t = {};

    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(IPsecSaContextCreateEnumHandle0(engine, &t, &sas), 0u);
    ASSERT_EQ(IPsecSaContextEnum0(engine, sas, 0xFFFFFFFF, &contexts, &n), 0u);
    ASSERT_EQ(n, 1u); // the larval SA is none, the inbound one is paired
    const IPSEC_SA_DETAILS0 *out = contexts[0]->outboundSa;
    ASSERT_NE(out, nullptr);
    ASSERT_NE(contexts[0]->inboundSa, nullptr);
    EXPECT_EQ(contexts[0]->inboundSa->saBundle.saList[0].spi, 0xc6626175u);
    EXPECT_EQ(out->saBundle.saList[0].spi, 0xc46400e3u);
    // reqid 40 is asked for by the transport policy; the tunnel policy asks for 50.
    ASSERT_NE(out->transportFilter, nullptr);
    EXPECT_EQ(out->transportFilter->filterId, 0x100u);
    EXPECT_EQ(out->traffic.ipsecFilterId, 0x100u);
    EXPECT_EQ(out->traffic.localV4Address, 0x7f000001u);
    EXPECT_EQ(out->traffic.remoteV4Address, 0x7f000002u);
    EXPECT_EQ(out->traffic.trafficType, IPSEC_TRAFFIC_TYPE_TRANSPORT);
    EXPECT_EQ(out->saBundle.mmSaId, 3u);
    EXPECT_EQ(out->saBundle.lifetime.lifetimeSeconds, 3960u);
    EXPECT_EQ(out->saBundle.lifetime.lifetimeKilobytes, 0u);
    EXPECT_EQ(out->saBundle.saList[0].saTransformType, IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER);
    const IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0 *both =
        out->saBundle.saList[0].espAuthAndCipherInformation;
    EXPECT_EQ(both->saCipherInformation.cipherTransform.cipherTransformId.cipherType,
              IPSEC_CIPHER_TYPE_AES_128);
    EXPECT_EQ(both->saAuthInformation.authTransform.authTransformId.authType, IPSEC_AUTH_SHA_1);

    IKEEXT_SA_DETAILS0 *mm = NULL;
    ASSERT_EQ(IkeextSaGetById0(engine, out->saBundle.mmSaId, &mm), 0u);
    EXPECT_EQ(mm->cookiePair.initiator, 0x78b2d866aece2b91ULL);
    EXPECT_EQ(mm->cookiePair.responder, 0x3cb28e856c256c8eULL);
    EXPECT_EQ(mm->ikeProposal.cipherAlgorithm.algoIdentifier, IKEEXT_CIPHER_AES_128);
    EXPECT_EQ(mm->ikeProposal.integrityAlgorithm.algoIdentifier, IKEEXT_INTEGRITY_SHA1);
    EXPECT_EQ(mm->ikeProposal.dhGroup, IKEEXT_DH_GROUP_14);
    EXPECT_EQ(mm->ikeProposal.maxLifetimeSeconds, 14400u);
    ASSERT_EQ(mm->ikeCredentials.numCredentials, 2u);
    EXPECT_EQ(mm->ikeCredentials.credentials[0].localCredentials.authenticationMethodType,
              IKEEXT_PRESHARED_KEY);
    EXPECT_EQ(mm->ikeCredentials.credentials[1].localCredentials.authenticationMethodType,
              IKEEXT_EAP);
    EXPECT_EQ(mm->ikeTraffic.localV4Address, 0x7f000001u);
    IKEEXT_SA_DETAILS0 *none = NULL;
    EXPECT_EQ(IkeextSaGetById0(engine, 4, &none), (DWORD)ERROR_NOT_FOUND);
    // The IKE SA the contexts named is not read again; an unknown id is asked for by itself.
    EXPECT_EQ(daemon.Commands(), (std::vector<std::string>{"list-sas", "list-conns", "list-sas"}));

    FwpmFreeMemory0((void **)&mm);
    FwpmFreeMemory0((void **)&contexts);
    EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, sas), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_TRUE(CompatLedgerEmpty());
}

// What one verbose lookup asks the engine for, each allocation of the engine failing in turn:
// the call that meets the failure ends with 8 and hands out nothing, every answer handed out is
// whole, and everything goes back.
struct LookupRun {
    bool fFailed = false; // some call ended with ERROR_NOT_ENOUGH_MEMORY
    bool fWhole = true;   // every answer handed out was complete
};

LookupRun RunLookup(void)
{
    LookupRun run;
    HANDLE engine = NULL, filters = NULL, sas = NULL;
    FWPM_FILTER0 **entries = NULL;
    IPSEC_SA_CONTEXT0 **contexts = NULL;
    IKEEXT_SA_DETAILS0 *mm = NULL;
    UINT32 n = 0;
    FWPM_FILTER_ENUM_TEMPLATE0 ft = {};
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 st = {};
    DWORD code = 0;

    EXPECT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    EXPECT_EQ(FwpmFilterCreateEnumHandle0(engine, &ft, &filters), 0u);
    code = FwpmFilterEnum0(engine, filters, 256, &entries, &n);
    run.fFailed = code == ERROR_NOT_ENOUGH_MEMORY;
    if (code == 0)
        FwpmFreeMemory0((void **)&entries);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(IPsecSaContextCreateEnumHandle0(engine, &st, &sas), 0u);
    code = run.fFailed ? 0 : IPsecSaContextEnum0(engine, sas, 0xFFFFFFFF, &contexts, &n);
    run.fFailed = run.fFailed || code == ERROR_NOT_ENOUGH_MEMORY;
    if (contexts != NULL) {
        // One context, both of its SAs with their cipher and integrity records.
        run.fWhole =
            n == 1 && contexts[0]->outboundSa != NULL && contexts[0]->inboundSa != NULL &&
            contexts[0]->outboundSa->saBundle.saList[0].espAuthAndCipherInformation != NULL &&
            contexts[0]->inboundSa->saBundle.saList[0].espAuthAndCipherInformation != NULL &&
            contexts[0]->outboundSa->transportFilter != NULL;
        code = IkeextSaGetById0(engine, contexts[0]->outboundSa->saBundle.mmSaId, &mm);
        run.fFailed = run.fFailed || code == ERROR_NOT_ENOUGH_MEMORY;
        if (mm != NULL)
            run.fWhole = run.fWhole && mm->ikeCredentials.numCredentials == 2 &&
                         mm->ikeCredentials.credentials != NULL;
        FwpmFreeMemory0((void **)&mm);
        FwpmFreeMemory0((void **)&contexts);
    }
    EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, sas), 0u);
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, filters), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    return run;
}

TEST_F(LinuxEngine, EachAllocationFailingEndsItsCallWithEightAndLeavesNoRecordHalfBuilt)
{
    std::string conn =
        ConnEvent("tcp4", "127.0.0.1", "127.0.0.2", "TRANSPORT", "dynamic", "dynamic");
    ViciFakeDaemon daemon(
        {{"list-sas", {"list-sa", {IkeSaEvent()}, ""}}, {"list-conns", {"list-conn", {conn}, ""}}});
    int numFailures = 0;

    for (int n = 1;; ++n) {
        CompatReset();
        CompatSetIpsecProvider(LinuxIpsecProvider(LinuxSystemKernel(), LinuxViciDaemon()));
        FakeKernelUse(ScenarioDump);
        ViciFakeUseSocket(daemon.Path().c_str());
        CompatFailFunction("engine memory", ERROR_NOT_ENOUGH_MEMORY, n);
        const LookupRun run = RunLookup();
        EXPECT_TRUE(run.fWhole) << "allocation " << n;
        EXPECT_TRUE(CompatLedgerEmpty()) << "allocation " << n;
        if (!run.fFailed)
            break;
        ++numFailures;
    }
    // Filters, contexts with their two SAs, and the IKE SA's details were all reached.
    EXPECT_GE(numFailures, 8);
}

// The refusals that keep a connection without encryption from being reported as protected,
// each over a kernel of the test's making on loopback.
unsigned gListenerPort = 0; // for the selectors that name the connection's port
const uint32_t kConnectionSpi = 0xc46400e3;

LinuxXfrmSa LoopbackSa(unsigned reqid, unsigned dport = 0)
{
    LinuxXfrmSa sa = Sa("127.0.0.1", "127.0.0.1", kConnectionSpi, reqid);
    sa.sel = Selector("127.0.0.1", 32, "127.0.0.1", 32);
    if (dport != 0) {
        sa.sel.dport = dport;
        sa.sel.dportMask = 0xffff;
    }
    return sa;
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

LinuxXfrmPolicy LoopbackTrap(unsigned priority, int proto)
{
    LinuxXfrmPolicy p = Policy(0x100 + priority, LINUX_XFRM_DIR_OUT, priority,
                               Selector("127.0.0.1", 32, "127.0.0.1", 32), 0, 4242);
    p.templates[0].proto = proto;
    return p;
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
KERNEL_STATE(InstalledNullCipherSa, Policies(), Sas{NullCipher(LoopbackSa(4242))})
KERNEL_STATE(InstalledGmacOnlySa, Policies(), Sas{GmacOnly(LoopbackSa(4242))})
KERNEL_STATE(InstalledAhSa, Policies(), Sas{AhOnly(LoopbackSa(4242))})
KERNEL_STATE(NullCipherSaOfThisPort, Policies(), Sas{NullCipher(LoopbackSa(4242, gListenerPort))})
KERNEL_STATE(NullCipherSaOfAnotherPort, Policies(), Sas{NullCipher(LoopbackSa(4242, 22))})
KERNEL_STATE(TrapForAhAlone, Policies{LoopbackTrap(100, 51)}, Sas())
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
    EXPECT_EQ(peer.Accepted(), GetParam().code == ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR ? 1 : 0);
}

const RefusalCase kRefusalCases[] = {
    {"installed_null_cipher_sa", InstalledNullCipherSa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"installed_gmac_only_sa", InstalledGmacOnlySa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"installed_ah_sa", InstalledAhSa, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"null_cipher_sa_of_this_port", NullCipherSaOfThisPort, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
     false},
    {"null_cipher_sa_of_another_port_is_not_this_connections", NullCipherSaOfAnotherPort,
     ERROR_IPSEC_IKE_NO_POLICY, true},
    {"trap_for_ah_alone", TrapForAhAlone, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG, false},
    {"ah_trap_of_lower_priority_value", AhTrapTakesPrecedence, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
     false},
    // The ESP trap applies; its SA is missing after the connect, which fails the run.
    {"esp_trap_of_lower_priority_value", EspTrapTakesPrecedence,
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

// The lookup of a connection the provider made: its own socket policy comes first and another
// process's of the same reqid is not among the filters; the SA contexts are the connection's,
// and a daemon that answers what cannot be read fails the lookup while one that is not there
// does not.
int ConnectionUnderTrap(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL) {
        LinuxXfrmPolicy others = Policy(0x7c, LINUX_XFRM_DIR_SOCKET_OUT, 0, LinuxXfrmSelector(), 0,
                                        4242); // put in place before the connect looked
        *policies = {LoopbackTrap(100, 50), others};
    }
    if (sas != NULL)
        *sas = {LoopbackSa(4242, 22)};
    return 0;
}

struct LookupCase {
    const char *name;
    bool fDaemon;   // a daemon answers at all
    DWORD enumCode; // of the SA context enumeration
};

void PrintTo(const LookupCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxConnectedLookup : public LinuxProviderRun,
                             public ::testing::WithParamInterface<LookupCase> {
  protected:
    void SetUp() override
    {
        LinuxProviderRun::SetUp();
        FakeKernelUse(ConnectionUnderTrap, true);
    }
    void TearDown() override
    {
        FakeKernelUse(NULL);
        LinuxProviderRun::TearDown();
    }
};

TEST_P(LinuxConnectedLookup, SeesTheConnectionsOwnPoliciesAndSas)
{
    ViciFakeDaemon daemon({{"list-sas", Raw(std::string("\0\0\0\0", 4))}});
    ViciFakeUseSocket(GetParam().fDaemon ? daemon.Path().c_str() : "/nonexistent/c.vici");
    ClosingPeer peer(&listener);
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    SOCKET_SECURITY_SETTINGS settings = {};
    settings.SecurityProtocol = SOCKET_SECURITY_PROTOCOL_IPSEC;
    settings.SecurityFlags = SOCKET_SETTINGS_GUARANTEE_ENCRYPTION;
    ASSERT_EQ(WSASetSocketSecurity(s, &settings, sizeof(settings), NULL, NULL), 0);
    SOCKADDR_IN to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port);
    to.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(WSAConnect(s, (SOCKADDR *)&to, sizeof(to), NULL, NULL, NULL, NULL), 0);

    HANDLE engine = NULL, filters = NULL, contexts = NULL;
    FWPM_FILTER0 **entries = NULL;
    UINT32 n = 0;
    FWPM_FILTER_CONDITION0 c[3] = {};
    c[0].fieldKey = FWPM_CONDITION_IP_LOCAL_ADDRESS;
    c[0].conditionValue.type = FWP_UINT32;
    c[0].conditionValue.uint32 = 0x7f000001;
    c[1].fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    c[1].conditionValue.type = FWP_UINT32;
    c[1].conditionValue.uint32 = 0x7f000001;
    c[2].fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
    c[2].conditionValue.type = FWP_UINT16;
    c[2].conditionValue.uint16 = (UINT16)listener.port;
    FWPM_FILTER_ENUM_TEMPLATE0 t = {};
    t.numFilterConditions = 3;
    t.filterCondition = c;
    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, &t, &filters), 0u);
    ASSERT_EQ(FwpmFilterEnum0(engine, filters, 256, &entries, &n), 0u);
    std::vector<UINT64> ids;
    for (UINT32 i = 0; i < n; ++i)
        ids.push_back(entries[i]->filterId);
    // The fake kernel numbers the socket policies it keeps from 0x1000, out in direction 4.
    EXPECT_EQ(ids, (std::vector<UINT64>{0x1004, 0x164}));
    FwpmFreeMemory0((void **)&entries);
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, filters), 0u);

    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 st = {};
    const DWORD code = IPsecSaContextCreateEnumHandle0(engine, &st, &contexts);
    EXPECT_EQ(code, GetParam().enumCode);
    if (code == 0) {
        IPSEC_SA_CONTEXT0 **list = NULL;
        ASSERT_EQ(IPsecSaContextEnum0(engine, contexts, 0xFFFFFFFF, &list, &n), 0u);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(list[0]->outboundSa->saBundle.saList[0].spi, kConnectionSpi);
        ASSERT_NE(list[0]->outboundSa->transportFilter, nullptr);
        EXPECT_EQ(list[0]->outboundSa->transportFilter->filterId, 0x1004u);
        FwpmFreeMemory0((void **)&list);
        EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, contexts), 0u);
    }
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_EQ(closesocket(s), 0);
    WSACleanup();
    EXPECT_TRUE(CompatLedgerEmpty());
}

const LookupCase kLookupCases[] = {
    {"without_a_daemon_the_sas_still_show", false, 0},
    {"a_daemon_answer_that_cannot_be_read_fails_it", true, ERROR_INVALID_DATA},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxConnectedLookup, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase> &info) {
                             return std::string(info.param.name);
                         });

// The kernel's refusal of a caller without CAP_NET_ADMIN has its own code and text.
int KernelRefusesEveryone(std::vector<LinuxXfrmPolicy> *, std::vector<LinuxXfrmSa> *)
{
    return EPERM;
}

int KernelWithoutXfrm(std::vector<LinuxXfrmPolicy> *, std::vector<LinuxXfrmSa> *)
{
    return EOPNOTSUPP;
}

TEST_F(LinuxEngine, KernelErrorsHaveTheirCodes)
{
    HANDLE engine = NULL;

    FakeKernelUse(KernelRefusesEveryone);
    EXPECT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine),
              (DWORD)ERROR_ACCESS_DENIED);
    FakeKernelUse(KernelWithoutXfrm);
    EXPECT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine),
              (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(engine, nullptr);
}

// An SA root keyed by hand (ip xfrm state add) has no IKE SA to vouch for its keys: its
// context names none, and the details of none say so rather than "no such IKE SA".
TEST_F(LinuxEngine, AnSaNoIkeSaKeyedSaysSo)
{
    ViciFakeDaemon daemon({{"list-sas", {"list-sa", {IkeSaEvent("9", "127.0.0.5")}, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    HANDLE engine = NULL;
    HANDLE sas = NULL;
    IPSEC_SA_CONTEXT0 **contexts = NULL;
    UINT32 n = 0;
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 t = {};
    IKEEXT_SA_DETAILS0 *mm = NULL;

    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(IPsecSaContextCreateEnumHandle0(engine, &t, &sas), 0u);
    ASSERT_EQ(IPsecSaContextEnum0(engine, sas, 0xFFFFFFFF, &contexts, &n), 0u);
    ASSERT_GE(n, 1u);
    const UINT64 id = contexts[0]->outboundSa->saBundle.mmSaId;
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(IkeextSaGetById0(engine, id, &mm), (DWORD)ERROR_IPSEC_IKE_INVALID_MM_FOR_QM);
    EXPECT_NE(SystemText(ERROR_IPSEC_IKE_INVALID_MM_FOR_QM).find("keyed by hand"),
              std::string::npos);
    FwpmFreeMemory0((void **)&contexts);
    EXPECT_EQ(IPsecSaContextDestroyEnumHandle0(engine, sas), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_TRUE(CompatLedgerEmpty());
}

std::string Hex(const std::string &bytes)
{
    std::string hex;
    char two[3];
    for (unsigned char b : bytes) {
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

TEST(LinuxSha1, KnownDigests)
{
    // The FIPS 180 examples, and lengths around the padding's block boundary.
    EXPECT_EQ(Hex(LinuxSha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Hex(LinuxSha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Hex(LinuxSha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Hex(LinuxSha1(std::string(1000000, 'a'))),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(Hex(LinuxSha1(std::string(64, 'a'))), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

// A connection whose first round authenticates with the certificate of that subject.
std::string CertConnEvent(const std::vector<std::string> &certs)
{
    return ViciMessage(
        {{"tcp4", {{"local-1", {{"class", "public key"}, {"certs", ViciList(certs)}}}}}});
}

std::string CertEvent(const std::string &der, const char *hasPrivateKey)
{
    return ViciMessage({{"type", "X509"}, {"has_privkey", hasPrivateKey}, {"data", der}});
}

struct CertCase {
    const char *name;
    std::vector<std::string> certs;   // the round's configured certificate subjects
    ViciFakeDaemon::Script listCerts; // the daemon's answer to list-certs
    std::string hash;                 // empty: the brackets stay empty
    DWORD code;                       // of the lookup
};

void PrintTo(const CertCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxCertificateHash : public LinuxEngine, public ::testing::WithParamInterface<CertCase> {
  protected:
    void TearDown() override
    {
        ViciFakeUseTimeout(0);
        LinuxEngine::TearDown();
    }
};

TEST_P(LinuxCertificateHash, IsTheSha1OfTheRoundsOneCertificate)
{
    const CertCase &c = GetParam();
    ViciFakeDaemon daemon({{"list-sas", {"list-sa", {IkeSaEvent()}, ""}},
                           {"list-conns", {"list-conn", {CertConnEvent(c.certs)}, ""}},
                           {"list-certs", c.listCerts}});
    ViciFakeUseSocket(daemon.Path().c_str());
    ViciFakeUseTimeout(2000);
    HANDLE engine = NULL;
    IKEEXT_SA_DETAILS0 *mm = NULL;

    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    ASSERT_EQ(IkeextSaGetById0(engine, 3, &mm), c.code);
    if (c.code == 0) {
        ASSERT_EQ(mm->ikeCredentials.numCredentials, 1u);
        const IKEEXT_CREDENTIAL0 &local = mm->ikeCredentials.credentials[0].localCredentials;
        EXPECT_EQ(local.authenticationMethodType, IKEEXT_CERTIFICATE);
        ASSERT_NE(local.certificate, nullptr);
        const FWP_BYTE_BLOB &hash = local.certificate->certHash;
        EXPECT_EQ(Hex(std::string((const char *)hash.data, hash.size)), c.hash);
        FwpmFreeMemory0((void **)&mm);
    }
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    EXPECT_TRUE(CompatLedgerEmpty());
}

ViciFakeDaemon::Script Certs(const std::vector<std::string> &events, int repeat = 1)
{
    ViciFakeDaemon::Script script("list-cert", events);
    script.repeatEvents = repeat;
    return script;
}

const std::string kOneCertHash = "a9993e364706816aba3e25717850c26c9cd0d89d";

const CertCase kCertCases[] = {
    {"OneCertificate", {"CN=a.lab"}, Certs({CertEvent("abc", "yes")}), kOneCertHash, 0},
    {"NoneConfigured", {}, Certs({CertEvent("abc", "yes")}), "", 0},
    {"TwoConfigured", {"CN=a.lab", "CN=b.lab"}, Certs({CertEvent("abc", "yes")}), "", 0},
    {"TwoListedForTheSubject",
     {"CN=a.lab"},
     Certs({CertEvent("abc", "yes"), CertEvent("abd", "yes")}),
     "",
     0},
    {"OnlyWithoutPrivateKey", {"CN=a.lab"}, Certs({CertEvent("abc", "no")}), "", 0},
    {"DaemonListsNone", {"CN=a.lab"}, Certs({}), "", 0},
    // The same certificate listed again and again is still one, up to what a reader keeps.
    {"OneCertificateListedTwice",
     {"CN=a.lab"},
     Certs({CertEvent("abc", "yes")}, 2),
     kOneCertHash,
     0},
    {"ListCertsMalformed", {"CN=a.lab"}, Raw(std::string("\0\0\0\0", 4)), "", ERROR_INVALID_DATA},
    {"CertificatesPastWhatIsKept",
     {"CN=a.lab"},
     Certs({CertEvent(std::string(60000, 'c'), "yes")}, 300),
     "",
     ERROR_INVALID_DATA},
    {"ListCertsNeverAnswers",
     {"CN=a.lab"},
     Late(Certs({CertEvent("abc", "yes")})),
     "",
     ERROR_SERVICE_NOT_ACTIVE},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxCertificateHash, ::testing::ValuesIn(kCertCases),
                         [](const ::testing::TestParamInfo<CertCase> &info) {
                             return std::string(info.param.name);
                         });

// -s holds only when the IKE SA that owns the connection's outbound SA authenticated the SPN's
// host. The peer chooses the SPI: another peer's IKE SA may carry the same one.
const uint32_t kOwnSpi = 0xc46400e3;

int ConnectionSaDump(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL)
        policies->clear();
    if (sas != NULL)
        *sas = {Sa("127.0.0.1", "127.0.0.1", kOwnSpi, 0)};
    return 0;
}

struct IdentityCase {
    const char *label;
    std::vector<std::string> ikeSas; // in list-sas order
    DWORD code;
};

const IdentityCase kIdentityCases[] = {
    {"own_ike_sa_with_the_spn_host",
     {IkeSaEvent("3", "127.0.0.1", "127.0.0.1", "@host.lab", "c46400e3", "0")},
     0},
    {"other_peer_first_with_the_same_spi_and_the_spn_host",
     {IkeSaEvent("8", "127.0.0.1", "127.0.0.8", "@host.lab", "c46400e3", "0"),
      IkeSaEvent("3", "127.0.0.1", "127.0.0.1", "@wrong.lab", "c46400e3", "0")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
    {"only_another_peer_has_the_spi",
     {IkeSaEvent("8", "127.0.0.1", "127.0.0.8", "@host.lab", "c46400e3", "0")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
    {"same_spi_and_hosts_for_another_reqid",
     {IkeSaEvent("3", "127.0.0.1", "127.0.0.1", "@host.lab", "c46400e3", "7")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
    {"same_spi_from_another_local_address",
     {IkeSaEvent("3", "127.0.0.6", "127.0.0.1", "@host.lab", "c46400e3", "0")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
};

void PrintTo(const IdentityCase &c, std::ostream *os)
{
    *os << c.label;
}

class LinuxPeerIdentity : public LinuxProviderRun,
                          public ::testing::WithParamInterface<IdentityCase> {
  protected:
    void TearDown() override
    {
        FakeKernelUse(NULL);
        LinuxProviderRun::TearDown();
    }
};

TEST_P(LinuxPeerIdentity, IsThatOfTheIkeSaOwningTheConnectionsSa)
{
    ViciFakeDaemon daemon({{"list-sas", {"list-sa", GetParam().ikeSas, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    FakeKernelUse(ConnectionSaDump);
    // Connected first, so that only the check after the connect runs, over the dump above.
    const SOCKET s = ConnectToListener();
    ASSERT_NE(s, INVALID_SOCKET);
    SOCKET_SECURITY_SETTINGS settings = {};
    settings.SecurityProtocol = SOCKET_SECURITY_PROTOCOL_IPSEC;
    settings.SecurityFlags = SOCKET_SETTINGS_GUARANTEE_ENCRYPTION;
    ASSERT_EQ(WSASetSocketSecurity(s, &settings, sizeof(settings), NULL, NULL), 0);
    const std::wstring spn = L"host/host.lab";
    std::vector<char> name(offsetof(SOCKET_PEER_TARGET_NAME, AllStrings) +
                           spn.size() * sizeof(WCHAR));
    SOCKET_PEER_TARGET_NAME *target = (SOCKET_PEER_TARGET_NAME *)name.data();
    target->PeerTargetNameStringLen = (ULONG)spn.size();
    memcpy(target->AllStrings, spn.data(), spn.size() * sizeof(WCHAR));
    ASSERT_EQ(WSASetSocketPeerTargetName(s, target, (ULONG)name.size(), NULL, NULL), 0);

    EXPECT_EQ((DWORD)CompatCurrentIpsecProvider()->afterConnect(s, CompatSocketHostFd(s)),
              GetParam().code);
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>{"list-sas"});
    EXPECT_EQ(closesocket(s), 0);
    WSACleanup();
}

INSTANTIATE_TEST_SUITE_P(Table, LinuxPeerIdentity, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase> &info) {
                             return std::string(info.param.label);
                         });

#ifdef KESTRAVA_BINARY
// The host executable as a user runs it, its output going to files as to any pipe or file.
struct ProcessRun {
    int status = -1; // the exit status, or 128 + the signal
    std::string out;
    std::string err;
    long long elapsedMs = 0;
};

std::string ReadFile(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    char buffer[4096];
    size_t n = 0;
    while (f != NULL && (n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, n);
    if (f != NULL)
        fclose(f);
    return text;
}

// closed: standard descriptors the run starts without.
ProcessRun RunBinary(const std::vector<std::string> &args, const std::vector<std::string> &env,
                     const std::vector<int> &closed = {})
{
    char folder[] = "/tmp/kestrava-run-XXXXXX";
    ProcessRun run;
    if (mkdtemp(folder) == NULL)
        return run;
    const std::string out = std::string(folder) + "/out";
    const std::string err = std::string(folder) + "/err";
    std::vector<std::string> argStorage = {KESTRAVA_BINARY};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : argStorage)
        argv.push_back(&a[0]);
    argv.push_back(NULL);
    std::vector<std::string> envStorage = env;
    envStorage.push_back("PATH=/usr/bin:/bin");
    // A sanitizer build's own settings (suppressions, unwinder) hold for the executable too.
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (getenv(name) != NULL)
            envStorage.push_back(std::string(name) + "=" + getenv(name));
    }
    for (std::string &e : envStorage)
        envp.push_back(&e[0]);
    envp.push_back(NULL);

    const long long startMs = LinuxNowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        close(o);
        close(e);
        for (int fd : closed)
            close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.elapsedMs = LinuxNowMs() - startMs;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(folder);
    return run;
}

TEST_F(LinuxProviderRun, DeepReplyEndsTheProcessCleanlyWithWhatItPrinted)
{
    ViciFakeDaemon daemon({{"list-conns", Conns({Nested(100000)})}});
    const std::string portText = Utf8(port);

    const ProcessRun run =
        RunBinary({"-v", "-p", portText, "127.0.0.1"}, {"KESTRAVA_VICI_SOCKET=" + daemon.Path()});
    EXPECT_EQ(run.status, ERROR_INVALID_DATA); // no signal
    EXPECT_EQ(run.out, "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0\n"
                       "TCP over IPsec connect to dest: 127.0.0.1, addr 127.0.0.1:" +
                           portText +
                           "...\n"
                           "WSAConnect returned error 13\n"
                           " failed\n"
                           "0xd - " +
                           SystemText(ERROR_INVALID_DATA));
    EXPECT_EQ(run.err, "");
}

// A caller may start the tool with standard descriptors closed. Its sockets must not take
// them: its output would go into the connection, or kill it with SIGPIPE before it connects.
struct ClosedCase {
    const char *name;
    std::vector<int> closed;
};

void PrintTo(const ClosedCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxClosedDescriptors : public LinuxProviderRun,
                               public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(LinuxClosedDescriptors, EndWithTheStatusTheRunEarned)
{
    const ClosedCase &c = GetParam();
    ViciFakeDaemon daemon({{"list-conns", Raw(std::string("\0\0\0\0", 4))}});

    const ProcessRun run = RunBinary({"-p", Utf8(port), "127.0.0.1"},
                                     {"KESTRAVA_VICI_SOCKET=" + daemon.Path()}, c.closed);
    EXPECT_EQ(run.status, ERROR_INVALID_DATA);
    if (std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end()) {
        EXPECT_NE(run.out.find("WSAConnect returned error 13\n"), std::string::npos) << run.out;
    }
    SOCKADDR_STORAGE peer;
    int peerLen = sizeof(peer);
    EXPECT_FALSE(CompatAcceptOne(&listener, 100, &peer, &peerLen));
}

const ClosedCase kClosedCases[] = {
    {"StandardInput", {0}},
    {"StandardOutput", {1}},
    {"StandardError", {2}},
    {"AllThree", {0, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxClosedDescriptors, ::testing::ValuesIn(kClosedCases),
                         [](const ::testing::TestParamInfo<ClosedCase> &info) {
                             return std::string(info.param.name);
                         });

// Debug settings of the kind netlink libraries read from the environment make the tool print
// nothing of what it reads from the kernel.
TEST_F(LinuxProviderRun, NetlinkDebugSettingsOfTheCallerPrintNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the kernel's XFRM dumps need root";
    ViciFakeDaemon daemon({{"list-conns", Conns({LoopbackConn("4242")})},
                           {"list-policies", ViciFakeDaemon::Script("list-policy", {Trap()})}});

    const ProcessRun run = RunBinary({"-p", Utf8(port), "127.0.0.1"},
                                     {"KESTRAVA_VICI_SOCKET=" + daemon.Path(),
                                      "KESTRAVA_IPSEC_TIMEOUT_MS=" + std::to_string(kWaitMs),
                                      "NLCB=debug", "NLDBG=7"});
    EXPECT_EQ(run.status, ERROR_IPSEC_IKE_TIMED_OUT % 256);
    // A sanitizer build may add its own report; nothing else is added.
    for (const char *debugOutput : {"DBG<", "NETLINK", "-- Debug:"}) {
        EXPECT_EQ(run.err.find(debugOutput), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(debugOutput), std::string::npos) << run.out;
    }
    EXPECT_LE(run.elapsedMs, kWaitMs + kMarginMs);
}
#endif

} // namespace
