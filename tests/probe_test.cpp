// The secured connect probe and the run around it, on loopback with the fake secure sockets.
#include "common/win32.h"
#include "common/common.h"
#include "probe/probe.h"
#include "tests/support/failure_steps.h"
#include "tests/support/layer_control.h"
#include "tests/support/layer_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Prefix of the trace the run adds when the probe fails; the tests append the code in hex and a
// newline. The tests that call SecureTcpConnect directly don't expect it, so it belongs to the run
// around the probe, not to the probe itself.
const char kProbeTrace[] =
    "ERROR: SecureTcpConnect( serverHostDnsName, serverPort, addrFamily, fVerbose, fSPN) - ";

// A loopback destination: listening, or bound only so that connects are refused; and secure
// sockets that take the demand.
class LoopbackTest : public LayerTest {
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        CompatSetIpsecProvider(CompatFakeSecureSocketProvider());
    }
    void TearDown() override
    {
        // By reference, so the stored listener itself is closed and not a copy. This comes before
        // the base tear-down.
        for (CompatListener &listener : listeners)
            CompatCloseListener(&listener);
        LayerTest::TearDown();
    }
    // Opens a loopback destination and returns its port as decimal text, the form the probe and
    // the -p option take. With fListen false the port is bound but not listening, so a connect to
    // it is refused.
    std::wstring Listen(int family, bool fListen = true)
    {
        CompatListener listener;
        // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function
        // returning void.
        EXPECT_TRUE(CompatOpenLoopbackListener(family, fListen, &listener));
        listeners.push_back(listener);
        return std::to_wstring(listener.port);
    }
    // The local port the probe connected from, read off the listener's backlog.
    std::string AcceptedPort()
    {
        SOCKADDR_STORAGE peer = {};
        int peerLen = sizeof(peer);
        // Takes the connection from the listener opened last, so Listen must have run first and
        // the probe must already have connected. The tests call this while building the expected
        // text, after the probe has returned.
        EXPECT_TRUE(CompatAcceptOne(&listeners.back(), 5000, &peer, &peerLen));
        // Reading the port through SOCKADDR_IN also works for an IPv6 peer: sin_port and sin6_port
        // lie at the same offset, and SOCKADDR_STORAGE has room for either address.
        return std::to_string(ntohs(((SOCKADDR_IN *)&peer)->sin_port));
    }
    std::vector<CompatListener> listeners;
};

// The probe alone, inside a Winsock start-up of the test's.
class ProbeTest : public LoopbackTest {
protected:
    // SecureTcpConnect is called here without the run around it, so the test has to start Winsock
    // itself. The RunTest cases must not do this, because they count the start-ups the run makes.
    void SetUp() override
    {
        LoopbackTest::SetUp();
        WSADATA wsaData = {};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsaData), 0);
    }
    void TearDown() override
    {
        WSACleanup();
        LoopbackTest::TearDown();
    }
    // Calls the probe and bundles its return code with the console text and traces it produced.
    // The call is finished before TakeOutput runs, so the output is complete.
    RunOutput Probe(const WCHAR *host, const std::wstring &port, INT family, DWORD fVerbose,
                    DWORD fSPN)
    {
        const DWORD result = SecureTcpConnect(host, port.c_str(), family, fVerbose, fSPN);
        return TakeOutput(result);
    }
};

TEST_F(ProbeTest, SuccessPrintsLocalThenRemoteAndTheTickDifference)
{
    const std::wstring port = Listen(AF_INET);
    const std::string p = Utf8(port);
    // The two tick readings around the connect: 1250 - 1000 = 250 ms, printed as 0.25s.
    CompatSetTicks({1000, 1250});

    const RunOutput run = Probe(L"127.0.0.1", port, AF_INET, 0, 0);

    EXPECT_EQ(run.result, 0u);
    EXPECT_EQ(run.console, "TCP over IPsec connect to dest: 127.0.0.1, addr 127.0.0.1:" + p +
                               "...\nTCP over IPSec WSAConnect: success, 0.25s from 127.0.0.1:" +
                               AcceptedPort() + " to 127.0.0.1:" + p + "\n");
    EXPECT_THAT(run.traces, IsEmpty());
    EXPECT_TRUE(CompatLedgerEmpty()) << ::testing::PrintToString(CompatLedgerOpenItems());

    const std::vector<CompatSecureSocketRecord> records = CompatSecureSocketRecords();
    // Fatal, because the lines below index the first record. Exactly one record also shows that
    // the probe secured a single socket.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].fSecurity);
    EXPECT_EQ(records[0].securityProtocol, SOCKET_SECURITY_PROTOCOL_DEFAULT);
    EXPECT_EQ(records[0].securityFlags, (ULONG)SOCKET_SETTINGS_GUARANTEE_ENCRYPTION);
    // SOCKET_SECURITY_SETTINGS is a 4-byte protocol enum followed by a 4-byte flags field, so the
    // probe must pass 8 bytes.
    EXPECT_EQ(records[0].securitySettingsLen, 8u);
    EXPECT_FALSE(records[0].fPeerTargetName);
}

// Two tick readings and the elapsed text they must produce.
struct TickCase {
    const char *name;
    DWORD start;
    DWORD end;
    const char *elapsed;
};

// Named cases read better than their bytes in test listings.
void PrintTo(const TickCase &c, std::ostream *os)
{
    *os << c.name;
}

// In the wrap case the counter passes zero between the readings: 0x00000010 - 0xFFFFFF00 in 32
// bits is 0x110, or 272 ms, hence 0.27s. A signed or wider subtraction would give a huge or
// negative time. The last case, 12345 ms, shows the two decimals are rounded and not cut off.
const TickCase kTickCases[] = {
    {"WithinOneTick", 5000, 5000, "0.00s"},
    {"CounterWraps", 0xFFFFFF00u, 0x00000010u, "0.27s"},
    {"Seconds", 0, 12345, "12.35s"},
};

class ProbeTicks : public ProbeTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(ProbeTicks, ElapsedTimeIsTheUnsignedDifference)
{
    const std::wstring port = Listen(AF_INET);
    CompatSetTicks({GetParam().start, GetParam().end});
    const RunOutput run = Probe(L"127.0.0.1", port, AF_INET, 0, 0);
    EXPECT_EQ(run.result, 0u);
    // Searching with the words on both sides pins the whole number, so 12.35s could not pass for
    // 2.35s.
    EXPECT_NE(run.console.find(std::string("success, ") + GetParam().elapsed + " from"),
              std::string::npos)
        << run.console;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeTicks, ::testing::ValuesIn(kTickCases),
                         [](const ::testing::TestParamInfo<TickCase> &info) {
                             // The case name becomes part of the test name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST_F(ProbeTest, Ipv6IsDualStackBeforeTheSecurityIsDemanded)
{
    const std::wstring port = Listen(AF_INET6);
    const std::string p = Utf8(port);
    CompatSetTicks({0, 0});

    const RunOutput run = Probe(L"::1", port, AF_INET6, 1, 0);

    // The fake has no engine, so the verbose lookup fails after the success line.
    EXPECT_EQ(run.console, "Create socket <AF_INET6, SOCK_STREAM, IPPROTO_TCP>, return code=0\n"
                           "TCP over IPsec connect to dest: ::1, addr [::1]:" +
                               p + "...\nTCP over IPSec WSAConnect: success, 0.00s from [::1]:" +
                               AcceptedPort() + " to [::1]:" + p + "\n");
    const std::vector<CompatSecureSocketRecord> records = CompatSecureSocketRecords();
    ASSERT_EQ(records.size(), 1u);
    // Windows opens IPv6 sockets with IPV6_V6ONLY set. A zero recorded at the moment of the
    // security call shows the probe had already cleared it by then.
    EXPECT_EQ(records[0].v6OnlyAtSecurity, 0);
    EXPECT_TRUE(records[0].fSecurity);
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(ProbeTest, SpnIsThePeerTargetNameWithoutItsTerminator)
{
    const std::wstring port = Listen(AF_INET);
    const RunOutput run = Probe(L"localhost", port, AF_INET, 0, 1);
    EXPECT_EQ(run.result, 0u);

    const std::vector<CompatSecureSocketRecord> records = CompatSecureSocketRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].fPeerTargetName);
    EXPECT_EQ(records[0].peerTargetName, L"host/localhost");
    // "host/localhost" is 4 + 1 + 9 = 14 characters, with no terminator counted.
    EXPECT_EQ(records[0].peerTargetNameStringLen, 14u);
    // The name follows the fixed structure in the same block, so the length is the structure plus
    // 14 * 2 = 28 bytes, again without a terminator.
    EXPECT_EQ(records[0].peerTargetNameLen, sizeof(SOCKET_PEER_TARGET_NAME) + 14 * sizeof(WCHAR));
    EXPECT_EQ(records[0].peerSecurityProtocol, SOCKET_SECURITY_PROTOCOL_DEFAULT);
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(ProbeTest, WithoutSpnNoPeerTargetNameAndNoBlockForIt)
{
    const std::wstring port = Listen(AF_INET);
    const RunOutput run = Probe(L"127.0.0.1", port, AF_INET, 0, 0);
    EXPECT_EQ(run.result, 0u);
    const std::vector<std::string> calls = CompatFallibleCalls();
    // The list block and its one entry; no SPN, no peer target name block.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "HeapAlloc"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DsMakeSpnW"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WSASetSocketPeerTargetName"), 0);
}

TEST_F(ProbeTest, AbsentHostConnectsToLoopbackAndPrintsNull)
{
    const std::wstring port = Listen(AF_INET);
    const RunOutput run = Probe(NULL, port, AF_INET, 0, 0);
    EXPECT_EQ(run.result, 0u);
    // rfind with position 0 can only match at the start, so this is a prefix test. The prefix ends
    // before the port.
    EXPECT_EQ(run.console.rfind("TCP over IPsec connect to dest: (null), addr 127.0.0.1:", 0), 0u)
        << run.console;
}

TEST_F(ProbeTest, AbsentHostWithSpnFailsWithoutAskingTheDirectory)
{
    // No listener is needed: the SPN is built before any socket is opened, so the probe stops
    // there and port 135 is not contacted.
    const RunOutput run = Probe(NULL, L"135", AF_INET, 0, 1);
    EXPECT_EQ(run.result, (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(run.console, "");
    // The trace names the DsMakeSpn step although the call was not made, as the counts below show.
    // 0x57 is 87, ERROR_INVALID_PARAMETER.
    EXPECT_THAT(run.traces, ElementsAre("ERROR: DsMakeSpn( L\"host\", serverHostDnsName, NULL, 0, "
                                        "NULL, &serverSPNLen, serverSPN) - 0x57\n"));
    const std::vector<std::string> calls = CompatFallibleCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DsMakeSpnW"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "WSASocketW"), 0);
}

TEST_F(ProbeTest, RefusedConnectIsTheWinsockCode)
{
    const std::wstring port = Listen(AF_INET, false);
    const RunOutput run = Probe(L"127.0.0.1", port, AF_INET, 1, 0);
    // 10061 is WSAECONNREFUSED. The refusal is an ordinary result for the probe: it goes to the
    // console and leaves no trace.
    EXPECT_EQ(run.result, 10061u);
    EXPECT_EQ(run.console, "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0\n"
                           "TCP over IPsec connect to dest: 127.0.0.1, addr 127.0.0.1:" +
                               Utf8(port) + "...\nWSAConnect returned error 10061\n");
    EXPECT_THAT(run.traces, IsEmpty());
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(ProbeTest, HonestDefaultRefusesToPretendProtection)
{
    CompatSetIpsecProvider(NULL);
    const std::wstring port = Listen(AF_INET);
    const RunOutput run = Probe(L"127.0.0.1", port, AF_INET, 0, 0);
    EXPECT_EQ(run.result, 10045u);
    EXPECT_EQ(run.console, "");
    EXPECT_THAT(run.traces,
                ElementsAre("ERROR: WSASetSocketSecurity ( sock, &securitySettings, "
                            "sizeof(securitySettings), NULL, NULL) - 0x273d\n"));
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(ProbeTest, PortIsReadAsDecimalWhateverTheResolverMadeOfIt)
{
    // Leading blanks and a plus sign are accepted, and a number too large for a port keeps its low
    // 16 bits: 99999 - 65536 = 34463.
    struct {
        const WCHAR *port;
        USHORT expected;
    } const cases[] = {{L"445", 445}, {L" 80", 80}, {L"+81", 81}, {L"99999", 34463}};
    for (const auto &c : cases) {
        SCOPED_TRACE(Utf8(c.port));
        SOCKET_ADDRESS_LIST *list = ResolveServerAddresses(L"127.0.0.1", c.port, AF_INET);
        ASSERT_NE(list, nullptr) << CompatTakeConsoleOutput();
        ASSERT_EQ(list->iAddressCount, 1);
        // 16 is the size of SOCKADDR_IN.
        EXPECT_EQ(list->Address[0].iSockaddrLength, 16);
        EXPECT_EQ(ntohs(((SOCKADDR_IN *)list->Address[0].lpSockaddr)->sin_port), c.expected);
        // The address is a block of its own that only the list points to, so it has to be freed
        // before the list. The caller owns both.
        FreeBlock(list->Address[0].lpSockaddr);
        FreeBlock(list);
    }
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(ProbeTest, HexadecimalPortNeverReachesThePortRule)
{
    // The resolver reads a service as a decimal number or a service name, and "0x50" is
    // neither.
    SOCKET_ADDRESS_LIST *list = ResolveServerAddresses(L"127.0.0.1", L"0x50", AF_INET);
    EXPECT_EQ(list, nullptr);
    // The resolver reports failure by returning null and leaving its cause as the last error. That
    // is read before the console output is fetched, so no later call can replace it.
    // WSATYPE_NOT_FOUND is the 10109 printed below.
    EXPECT_EQ(WSAGetLastError(), WSATYPE_NOT_FOUND);
    EXPECT_EQ(CompatTakeConsoleOutput(), "GetAddrInfo returned error 10109\n");
    EXPECT_TRUE(CompatLedgerEmpty());
}

// One failing call in each step of the probe: what it prints or traces (by the shared table of
// failing steps), and what it returns.
struct FailureCase {
    const char *name;
    const char *call;
    int occurrence;
    DWORD code;
    INT family;
    DWORD result;
};

// Named cases read better than their bytes in test listings.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

// Occurrences count calls of a probe with the SPN demanded: the first HeapAlloc is for the peer
// target name, the second for the address list, the third for its entry. A socket failure with
// code 0 must still return 0xFFFFFFFF, because 0 would read as success. Dual stack needs AF_INET6,
// since the option exists only on IPv6 sockets. Both address-to-text failures return 0xFFFFFFFF
// and not their 10014.
const FailureCase kFailureCases[] = {
    {"Spn", "DsMakeSpnW", 1, ERROR_BUFFER_OVERFLOW, AF_INET, ERROR_BUFFER_OVERFLOW},
    {"Socket", "WSASocketW", 1, 10055, AF_INET, 10055},
    {"SocketWithoutCause", "WSASocketW", 1, 0, AF_INET, 0xFFFFFFFF},
    {"DualStack", "setsockopt", 1, 10042, AF_INET6, 10042},
    {"Security", "WSASetSocketSecurity", 1, 10045, AF_INET, 10045},
    {"PeerTargetNameBlock", "HeapAlloc", 1, 0, AF_INET, WSA_NOT_ENOUGH_MEMORY},
    {"PeerTargetName", "WSASetSocketPeerTargetName", 1, 10022, AF_INET, 10022},
    {"Resolver", "GetAddrInfoW", 1, 11001, AF_INET, 11001},
    {"ListBlock", "HeapAlloc", 2, 0, AF_INET, WSA_NOT_ENOUGH_MEMORY},
    {"EntryBlock", "HeapAlloc", 3, 0, AF_INET, WSA_NOT_ENOUGH_MEMORY},
    {"RemoteText", "WSAAddressToStringW", 1, 10014, AF_INET, 0xFFFFFFFF},
    {"Connect", "WSAConnect", 1, 10060, AF_INET, 10060},
    {"LocalAddress", "getsockname", 1, 10022, AF_INET, 10022},
    {"LocalText", "WSAAddressToStringW", 2, 10014, AF_INET, 0xFFFFFFFF},
};

// The lines a verbose probe prints before the failing step's own.
std::string ProgressLines(int numLines, INT family, const std::string &port)
{
    const bool fIPv6 = family == AF_INET6;
    const std::string lines[] = {std::string("Create socket <") + (fIPv6 ? "AF_INET6" : "AF_INET") +
                                     ", SOCK_STREAM, IPPROTO_TCP>, return code=0\n",
                                 std::string("TCP over IPsec connect to dest: ") +
                                     (fIPv6 ? "::1, addr [::1]:" : "127.0.0.1, addr 127.0.0.1:") +
                                     port + "...\n"};
    std::string progress;
    // The lines appear in a fixed order, so a count is enough to say how far the probe got: 0 for
    // none, 1 for the socket line, 2 for the connect line as well. The caller checks that the
    // count is at most 2, the size of the array.
    for (int i = 0; i < numLines; ++i)
        progress += lines[i];
    return progress;
}

class ProbeFailures : public ProbeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProbeFailures, FailingStepReportsOnceAndReleasesEverything)
{
    const FailureCase &c = GetParam();
    const bool fIPv6 = c.family == AF_INET6;
    const FailureStep *step = FindFailureStep(c.call, c.occurrence);
    // A case whose step is absent from the shared table must stop here, because the step is
    // dereferenced next.
    ASSERT_NE(step, nullptr);
    ASSERT_LE(step->numProgressLines, 2);
    const std::wstring port = Listen(c.family);
    // Armed after the listener is open, so opening it cannot use up the failure meant for the
    // probe.
    CompatFailFunction(c.call, c.code, c.occurrence);

    // Verbose and with SPN, so that the optional steps run too and can be made to fail.
    const RunOutput run = Probe(fIPv6 ? L"::1" : L"127.0.0.1", port, c.family, 1, 1);

    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.console, ProgressLines(step->numProgressLines, c.family, Utf8(port)) +
                               FailureStepConsole(*step, c.code, fIPv6 ? "AF_INET6" : "AF_INET"));
    // A null trace marks a step that reports on the console alone. Otherwise exactly one trace is
    // expected, built from the failing code and the returned result.
    if (step->trace == NULL)
        EXPECT_THAT(run.traces, IsEmpty());
    else
        EXPECT_THAT(run.traces, ElementsAre(FailureStepTrace(*step, c.code, c.result)));
    // Whatever the probe had acquired before the failing step must have been released; a leftover
    // is listed by name.
    EXPECT_TRUE(CompatLedgerEmpty()) << ::testing::PrintToString(CompatLedgerOpenItems());
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeFailures, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                             return std::string(info.param.name);
                         });

// A failed socket's cause, when every console write leaves another last error behind: both
// verbose lines and the result name the cause the socket call left.
struct SocketCauseCase {
    const char *name;
    DWORD cause;
    const char *console;
    DWORD result;
};

void PrintTo(const SocketCauseCase &c, std::ostream *os)
{
    *os << c.name;
}

// The cause is printed as it was found, even when it is 0; only the returned value is replaced by
// 0xFFFFFFFF, so that the failure is not taken for success.
const SocketCauseCase kSocketCauseCases[] = {
    {"Cause", 10055,
     "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=10055\n"
     "WSASocket returned error 10055\n",
     10055},
    {"NoCause", 0,
     "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0\n"
     "WSASocket returned error 0\n",
     0xFFFFFFFF},
};

class SocketCause : public ProbeTest, public ::testing::WithParamInterface<SocketCauseCase> {};

TEST_P(SocketCause, ConsoleWritesDoNotChangeTheCode)
{
    const std::wstring port = Listen(AF_INET);
    CompatFailFunction("WSASocketW", GetParam().cause);
    // Winsock's error and the thread's last error are the same value on Windows, so the first
    // verbose line overwrites the cause. A probe that asked for it again after printing would show
    // 6, ERROR_INVALID_HANDLE, in its second line.
    CompatSetConsoleWriteLastError(ERROR_INVALID_HANDLE);

    const RunOutput run = Probe(L"127.0.0.1", port, AF_INET, 1, 0);

    EXPECT_EQ(run.result, GetParam().result);
    EXPECT_EQ(run.console, GetParam().console);
    EXPECT_THAT(run.traces, IsEmpty());
    EXPECT_TRUE(CompatLedgerEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketCause, ::testing::ValuesIn(kSocketCauseCases),
                         [](const ::testing::TestParamInfo<SocketCauseCase> &info) {
                             return std::string(info.param.name);
                         });

// The run around the probe: usage, Winsock start-up and the final report.
class RunTest : public LoopbackTest {};

TEST_F(RunTest, UsageTextExactAndWinsockNeverStarted)
{
    // Each list must lead to the usage text: no arguments, an unknown option, help after a host, a
    // capital V, a dash alone, and -p without its value.
    for (const std::vector<std::wstring> &args : std::vector<std::vector<std::wstring>>{
             {}, {L"-x"}, {L"host", L"/?"}, {L"-V", L"host"}, {L"-"}, {L"host", L"-p"}}) {
        SCOPED_TRACE(::testing::PrintToString(args.size()));
        const RunOutput run = RunTool(args);
        EXPECT_EQ(run.result, 0u);
        EXPECT_EQ(run.console, kUsage);
        EXPECT_THAT(run.traces, IsEmpty());
    }
    // Usage is decided from the arguments alone, before Winsock or any other call that can fail.
    EXPECT_EQ(CompatWinsockStartups(), 0);
    EXPECT_EQ(CompatFallibleCallCount(), 0);
}

TEST_F(RunTest, SuccessAddsNothingAndStopsWinsockOnce)
{
    const std::wstring port = Listen(AF_INET);
    const RunOutput run = RunTool({L"-p", port, L"127.0.0.1"});
    EXPECT_EQ(run.result, 0u);
    EXPECT_EQ(run.console.find(" failed"), std::string::npos);
    // This fixture does not start Winsock itself, so both counts belong to the run: one start-up,
    // matched by one clean-up.
    EXPECT_EQ(CompatWinsockStartups(), 1);
    EXPECT_EQ(CompatWinsockCleanups(), 1);
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(RunTest, RefusedEndsWithTheSystemTextAndTheCode)
{
    const std::string text = SystemText(10061);
    // Without this check an empty system text would leave the comparison below with nothing after
    // the dash.
    ASSERT_FALSE(text.empty());
    const std::wstring port = Listen(AF_INET, false);

    const RunOutput run = RunTool({L"-p", port, L"127.0.0.1"});

    EXPECT_EQ(run.result, 10061u);
    // The probe's own lines come first, then the run's report: " failed", the code in hex (10061
    // is 0x274d) and the system text. No newline is added here, because the system text brings its
    // own.
    EXPECT_EQ(run.console, "TCP over IPsec connect to dest: 127.0.0.1, addr 127.0.0.1:" +
                               Utf8(port) + "...\nWSAConnect returned error 10061\n failed\n" +
                               "0x274d - " + text);
    EXPECT_THAT(run.traces, ElementsAre(std::string(kProbeTrace) + "0x274d\n"));
    EXPECT_EQ(CompatWinsockCleanups(), 1);
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(RunTest, CodeWithoutSystemTextEndsWithTheCodeAlone)
{
    // The test depends on a code the system has no text for, so that is checked first.
    ASSERT_EQ(SystemText(0xFFFFFFFF), "");
    const std::wstring port = Listen(AF_INET);
    CompatFailFunction("WSAAddressToStringW", 10014);

    const RunOutput run = RunTool({L"-p", port, L"127.0.0.1"});

    EXPECT_EQ(run.result, 0xFFFFFFFFu);
    // The remote address could not be turned into text, so the connect line is missing. Without a
    // system text the report ends after the code, with no dash.
    EXPECT_EQ(run.console, " failed\n0xffffffff\n");
    // The failing step leaves the first trace and the run adds the second, with the returned code
    // instead of the 10014 the call left. The size is checked first because the next line indexes
    // the second trace.
    ASSERT_EQ(run.traces.size(), 2u);
    EXPECT_EQ(run.traces[1], std::string(kProbeTrace) + "0xffffffff\n");
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(RunTest, WinsockStartFailureIsReportedAndNotCleanedUp)
{
    CompatFailFunction("WSAStartup", 10091);

    const RunOutput run = RunTool({L"host"});
    EXPECT_EQ(CompatFallibleCalls().front(), "WSAStartup");
    const std::string text = SystemText(10091);

    EXPECT_EQ(run.result, 10091u);
    // Whether the system has a text for 10091 (0x276b) is left open, so either ending of the
    // report is accepted.
    EXPECT_EQ(run.console, "WSAStartup returned error 10091\n failed\n0x276b" +
                               (text.empty() ? std::string("\n") : " - " + text));
    EXPECT_THAT(run.traces, IsEmpty());
    // Only a successful WSAStartup may be paired with WSACleanup, so a failed start must not be
    // followed by one.
    EXPECT_EQ(CompatWinsockCleanups(), 0);
}

TEST_F(RunTest, VerboseRunWithoutHostStillProbes)
{
    // An option alone is enough to probe, while no arguments at all give the usage text. The
    // missing host becomes loopback and the missing port 135. No listener is opened, so whether
    // the connect succeeds depends on the machine; the result is therefore not checked, only the
    // connect line and the release of resources.
    const RunOutput run = RunTool({L"-v"});
    EXPECT_EQ(CompatWinsockStartups(), 1);
    EXPECT_EQ(run.console.find("Usage"), std::string::npos);
    EXPECT_NE(run.console.find("TCP over IPsec connect to dest: (null), addr 127.0.0.1:135..."),
              std::string::npos)
        << run.console;
    EXPECT_TRUE(CompatLedgerEmpty());
}

} // namespace
