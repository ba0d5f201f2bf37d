// Every fallible call of a full verbose run failing in turn: what the run then prints, traces and
// returns, that nothing after the failing step ran, and that everything taken was given back in
// the order the clean run gives it back.
#include "common/win32.h"
#include "tests/support/failure_steps.h"
#include "tests/support/fake_engine.h"
#include "tests/support/layer_control.h"
#include "tests/support/tool_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using ::testing::ElementsAreArray;

namespace {

// One run of the tool as the sweep sees it.
struct SweepRun {
    DWORD result;
    std::string console;
    std::vector<std::string> traces;
    std::vector<std::string> calls;
    std::vector<std::string> events; // ledger events, items named by kind and acquisition rank
    bool fLedgerEmpty;
    std::vector<std::string> ledgerTrouble;
    int numStartups;
    int numCleanups;
    int numEngineOpens;
    std::string localPort; // the port the probe connected from, "" when it never connected
};

// A road through the tool: the arguments of a verbose run that succeeds, and how its addresses
// print.
struct Road {
    const char *name;
    INT family;
    const WCHAR *host;
    const char *hostText;
    const char *familyName;
    const char *addressText;   // "%P" is a port
    const char *saAddressText; // both ends, as the quick-mode line prints them
};

void PrintTo(const Road &road, std::ostream *os)
{
    *os << road.name;
}

const Road kRoads[] = {
    {"Ipv4WithSpn", AF_INET, L"127.0.0.1", "127.0.0.1", "AF_INET", "127.0.0.1:%P",
     "127.0.0.1, 127.0.0.1"},
    {"Ipv6WithSpn", AF_INET6, L"::1", "::1", "AF_INET6", "[::1]:%P",
     "[0:0:0:0:0:0:0:1], [0:0:0:0:0:0:0:1]"},
};

// Ledger events with each item named "<kind>#<rank>", its rank among the acquisitions of its
// kind in this run: runs that share a prefix of calls then name the same items alike.
std::vector<std::string> SymbolicEvents(const std::vector<std::string> &events)
{
    std::map<std::string, std::string> names;
    std::map<std::string, int> numAcquired;
    std::vector<std::string> symbolic;

    for (const std::string &event : events) {
        const bool fAcquire = event.rfind("acquire ", 0) == 0;
        const std::string item = event.substr(event.find(' ') + 1);
        const std::string kind = item.substr(0, item.rfind(' '));
        if (fAcquire)
            names[item] = kind + "#" + std::to_string(++numAcquired[kind]);
        const std::string name = names.count(item) != 0 ? names[item] : item + "?";
        symbolic.push_back((fAcquire ? "acquire " : "release ") + name);
    }
    return symbolic;
}

std::vector<std::string> Releases(const std::vector<std::string> &events)
{
    std::vector<std::string> releases;
    for (const std::string &event : events) {
        if (event.rfind("release ", 0) == 0)
            releases.push_back(event.substr(8));
    }
    return releases;
}

std::vector<std::string> Acquired(const std::vector<std::string> &events)
{
    std::vector<std::string> acquired;
    for (const std::string &event : events) {
        if (event.rfind("acquire ", 0) == 0)
            acquired.push_back(event.substr(8));
    }
    return acquired;
}

const char kProbeTrace[] =
    "SecureTcpConnect( serverHostDnsName, serverPort, addrFamily, fVerbose, fSPN)";
const char kLookupTrace[] = "MatchIPsecSAsForConnection( &localAddr, "
                            "(SOCKADDR_STORAGE*)addressList->Address[0].lpSockaddr, serverSPN)";

// The tool's last words for a failed run.
std::string FinalReport(DWORD code, bool fTextFails)
{
    char hex[32];
    snprintf(hex, sizeof(hex), "0x%x", code);
    const std::string text = fTextFails ? std::string() : SystemText(code);
    return std::string(" failed\n") + hex + (text.empty() ? "\n" : " - " + text);
}

// The engine has one SA pair for every connection: a transport filter whose context takes any
// remote port, between the two loopback ends of the road's family.
class SweepTest : public ::testing::TestWithParam<Road> {
  protected:
    void SetUp() override
    {
        CompatReset();
        ASSERT_TRUE(CompatOpenLoopbackListener(GetParam().family, true, &listener));
        port = std::to_string(listener.port);

        memset(&filter, 0, sizeof(filter));
        filter.filterId = 41;
        filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
        filter.action.calloutKey = GetParam().family == AF_INET
                                       ? FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4
                                       : FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6;
        memset(&outbound, 0, sizeof(outbound));
        outbound.transportFilter = &filter;
        if (GetParam().family == AF_INET) {
            outbound.traffic.ipVersion = FWP_IP_VERSION_V4;
            outbound.traffic.localV4Address = 0x7F000001;
            outbound.traffic.remoteV4Address = 0x7F000001;
        } else {
            outbound.traffic.ipVersion = FWP_IP_VERSION_V6;
            outbound.traffic.localV6Address[15] = 1;
            outbound.traffic.remoteV6Address[15] = 1;
        }
        outbound.traffic.trafficType = IPSEC_TRAFFIC_TYPE_TRANSPORT;
        outbound.saBundle.mmSaId = 7;
        outbound.saBundle.idleTimeoutSeconds = 60;
        memset(&context, 0, sizeof(context));
        context.outboundSa = &outbound;
        memset(&mmSa, 0, sizeof(mmSa));
        mmSa.saId = 7;
        mmSa.ikeTraffic.ipVersion = FWP_IP_VERSION_V4;
        mmSa.cookiePair.initiator = 0x1f;
        scenario.filters = {&filter};
        scenario.contexts = {&context};
        scenario.mmSas = {&mmSa};
    }
    void TearDown() override
    {
        CompatCloseListener(&listener);
        CompatReset();
    }

    // One run of the road with the failures planned by plan (after the reset).
    template <typename Plan> SweepRun Run(Plan plan)
    {
        CompatReset();
        CompatInstallFakeEngine(&scenario);
        CompatSetTicks({0, 20});
        plan();
        const std::wstring wport(port.begin(), port.end());
        std::vector<std::wstring> args = {L"-v", L"-s"};
        if (GetParam().family == AF_INET6)
            args.push_back(L"-6");
        args.insert(args.end(), {L"-p", wport, GetParam().host});
        const RunOutput output = RunTool(args);

        SweepRun run;
        run.result = output.result;
        run.console = output.console;
        run.traces = output.traces;
        run.calls = CompatFallibleCalls();
        run.events = SymbolicEvents(CompatLedgerEvents());
        run.fLedgerEmpty = CompatLedgerEmpty();
        run.ledgerTrouble = CompatLedgerOpenItems();
        for (const std::string &error : CompatLedgerErrors())
            run.ledgerTrouble.push_back(error);
        run.numStartups = CompatWinsockStartups();
        run.numCleanups = CompatWinsockCleanups();
        run.numEngineOpens = CompatEngineRequestsMade().numOpens;
        // A loopback connect is in the backlog by the time it returns; the backlog is emptied
        // so that the next run's connection is the one read.
        SOCKADDR_STORAGE peer = {};
        int peerLen = sizeof(peer);
        while (CompatAcceptOne(&listener, 0, &peer, &peerLen))
            run.localPort = std::to_string(ntohs(((SOCKADDR_IN *)&peer)->sin_port));
        return run;
    }

    std::string Address(const std::string &p) const
    {
        return ReplaceAll(GetParam().addressText, "%P", p);
    }

    // The lines of the clean run, in order; a step's own lines follow the first few of them.
    std::vector<std::string> ProgressLines(const std::string &localPort) const
    {
        return {
            std::string("Create socket <") + GetParam().familyName +
                ", SOCK_STREAM, IPPROTO_TCP>, return code=0\n",
            std::string("TCP over IPsec connect to dest: ") + GetParam().hostText + ", addr " +
                Address(port) + "...\n",
            "TCP over IPSec WSAConnect: success, 0.02s from " + Address(localPort) + " to " +
                Address(port) + "\n",
        };
    }

    // Everything a run must show when its n-th fallible call failed with code, and, when
    // fTextFails, the system text of the final report could not be had either.
    void ExpectFailedStep(const SweepRun &clean, int n, DWORD code, const SweepRun &run,
                          bool fTextFails)
    {
        const std::string &call = clean.calls[n - 1];
        int occurrence = 0;
        for (int i = 0; i < n; ++i)
            occurrence += clean.calls[i] == call ? 1 : 0;
        SCOPED_TRACE(call + " #" + std::to_string(occurrence));

        // No later step ran: the calls are the clean run's up to the failing one, then only the
        // final report's.
        ASSERT_GE(run.calls.size(), (size_t)n);
        EXPECT_EQ(std::vector<std::string>(run.calls.begin(), run.calls.begin() + n),
                  std::vector<std::string>(clean.calls.begin(), clean.calls.begin() + n));
        EXPECT_THAT(std::vector<std::string>(run.calls.begin() + n, run.calls.end()),
                    ElementsAreArray({"FormatMessageW"}));

        // The code: non-zero, the exit code, and the probe's as traced.
        EXPECT_NE(run.result, 0u);
        EXPECT_EQ(run.console.find("Disconnecting"), std::string::npos);
        EXPECT_EQ(run.console.find("IKEMM: "), std::string::npos);
        EXPECT_EQ(run.console.find("IKEQM: "), std::string::npos);
        const bool fStartup = call == "WSAStartup";
        EXPECT_EQ(run.numStartups, fStartup ? 0 : 1);
        EXPECT_EQ(run.numCleanups, fStartup ? 0 : 1);
        if (!fStartup) {
            ASSERT_FALSE(run.traces.empty());
            EXPECT_EQ(run.traces.back(), TraceLine(kProbeTrace, run.result));
        }
        EXPECT_GE(run.console.size(), FinalReport(run.result, fTextFails).size());
        EXPECT_EQ(run.console.substr(
                      run.console.size() -
                      std::min(run.console.size(), FinalReport(run.result, fTextFails).size())),
                  FinalReport(run.result, fTextFails));

        // Given back: all of it, in the order the clean run gives the same items back, and the
        // message text last.
        EXPECT_TRUE(run.fLedgerEmpty) << ::testing::PrintToString(run.ledgerTrouble);
        const std::vector<std::string> acquired = Acquired(run.events);
        const std::set<std::string> taken(acquired.begin(), acquired.end());
        std::vector<std::string> expectedReleases;
        for (const std::string &item : Releases(clean.events)) {
            if (taken.count(item) != 0)
                expectedReleases.push_back(item);
        }
        if (taken.count("local#1") != 0)
            expectedReleases.push_back("local#1");
        EXPECT_EQ(Releases(run.events), expectedReleases);
        // The engine is opened by the sixth call from the end of the clean run.
        EXPECT_EQ(run.numEngineOpens, n > (int)clean.calls.size() - 5 ? 1 : 0);

        const FailureStep *row = FindFailureStep(call, occurrence);
        if (row == NULL)
            return; // a call site without a row is swept by the checks above
        DWORD expected = code;
        if (row->rule == kInjectedOrAllOnes && code == 0)
            expected = 0xFFFFFFFF;
        else if (row->rule == kNoMemory)
            expected = WSA_NOT_ENOUGH_MEMORY;
        else if (row->rule == kAllOnes)
            expected = 0xFFFFFFFF;
        EXPECT_EQ(run.result, expected);

        const std::vector<std::string> progress = ProgressLines(run.localPort);
        std::string console;
        for (int i = 0; i < row->numProgressLines; ++i)
            console += progress[i];
        console += FailureStepConsole(*row, code, GetParam().familyName);
        EXPECT_EQ(run.console, console + FinalReport(expected, fTextFails));

        std::vector<std::string> traces;
        if (row->trace != NULL)
            traces.push_back(FailureStepTrace(*row, code, expected));
        if (row->fLookupStep)
            traces.push_back(TraceLine(kLookupTrace, expected));
        if (!fStartup)
            traces.push_back(TraceLine(kProbeTrace, expected));
        EXPECT_EQ(run.traces, traces);
    }

    CompatListener listener = {-1, 0, 0};
    std::string port;
    FWPM_FILTER0 filter;
    IPSEC_SA_DETAILS0 outbound;
    IPSEC_SA_CONTEXT0 context;
    IKEEXT_SA_DETAILS0 mmSa;
    CompatEngineScenario scenario;
};

const DWORD kCode = WSAENOBUFS;

TEST_P(SweepTest, CleanRunPrintsEveryLineAndGivesEverythingBack)
{
    const SweepRun clean = Run([] {});

    ASSERT_EQ(clean.result, 0u) << clean.console;
    std::string expected;
    for (const std::string &line : ProgressLines(clean.localPort))
        expected += line;
    expected += std::string("IKEMM: DES, MD5, None, 0s, 0.0.0.0, 0.0.0.0, icookie=0x1f, "
                            "rcookie=0x0\nIKEQM: transport, 0kb, 0s, ") +
                GetParam().saAddressText + ", idletime=60s\nDisconnecting, IKE MM and QM deleted\n";
    EXPECT_EQ(clean.console, expected);
    EXPECT_TRUE(clean.traces.empty());
    EXPECT_TRUE(clean.fLedgerEmpty) << ::testing::PrintToString(clean.ledgerTrouble);
    // The engine is the last thing the run asks for, in seven calls from its opening.
    ASSERT_GE(clean.calls.size(), 7u);
    EXPECT_EQ(clean.calls[clean.calls.size() - 7], "WSAAddressToStringW");
    EXPECT_EQ(clean.calls[clean.calls.size() - 6], "FwpmEngineOpen0");
}

TEST_P(SweepTest, EachCallFailingInTurnEndsTheRunAtItsStep)
{
    const SweepRun clean = Run([] {});
    ASSERT_EQ(clean.result, 0u);
    const int numCalls = (int)clean.calls.size();

    for (int n = 1; n <= numCalls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(numCalls));
        const SweepRun run = Run([n] { CompatFailCall(n, kCode); });
        ExpectFailedStep(clean, n, kCode, run, false);
    }
    RecordProperty("FailurePoints", numCalls);
}

// A failure that leaves no cause (last error 0) must not read as success anywhere.
TEST_P(SweepTest, EachCallFailingWithoutCauseStillFails)
{
    const SweepRun clean = Run([] {});
    ASSERT_EQ(clean.result, 0u);
    const int numCalls = (int)clean.calls.size();
    int numSwept = 0;

    for (int n = 1; n <= numCalls; ++n) {
        int occurrence = 0;
        for (int i = 0; i < n; ++i)
            occurrence += clean.calls[i] == clean.calls[n - 1] ? 1 : 0;
        const FailureStep *row = FindFailureStep(clean.calls[n - 1], occurrence);
        // A call whose failure is the code it returns cannot fail with 0.
        if (row != NULL && row->fCodeOnlyResult)
            continue;
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(numCalls));
        const SweepRun run = Run([n] { CompatFailCall(n, 0); });
        ExpectFailedStep(clean, n, 0, run, false);
        ++numSwept;
    }
    RecordProperty("FailurePoints", numSwept);
}

// The final report's own call failing as well: the code alone, and still nothing left open.
TEST_P(SweepTest, EachFailureWithoutSystemTextEndsWithTheCodeAlone)
{
    const SweepRun clean = Run([] {});
    ASSERT_EQ(clean.result, 0u);
    const int numCalls = (int)clean.calls.size();

    for (int n = 1; n <= numCalls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(numCalls));
        // The report's FormatMessageW is the call right after the failing one.
        const SweepRun run = Run([n] {
            CompatFailCall(n, kCode);
            CompatFailCall(n + 1, ERROR_MR_MID_NOT_FOUND);
        });
        ExpectFailedStep(clean, n, kCode, run, true);
    }
    RecordProperty("FailurePoints", numCalls);
}

INSTANTIATE_TEST_SUITE_P(Roads, SweepTest, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
