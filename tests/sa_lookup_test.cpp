// Which SAs the lookup finds for a connection, what it asks the engine, and what it releases.
#include "common/win32.h"
#include "probe/probe.h"
#include "sa/sa.h"
#include "tests/support/failure_steps.h"
#include "tests/support/fake_engine.h"
#include "tests/support/layer_control.h"
#include "tests/support/layer_test.h"
#include "tests/support/sa_traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Stands for a callout that is not one of the IPsec ones. ForeignCalloutIsSkipped gives it to a
// filter that would otherwise qualify, so the callout key alone decides that case.
const GUID kForeignCallout = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

// The lookup's connection runs from host 1 to host 2.
const UINT8 kLocalHost = 1;
const UINT8 kRemoteHost = 2;

// An engine's worth of records: filters, quick-mode contexts and main-mode SAs, kept alive
// for the run. Each context's idle time and each main-mode SA's cookies are its id, so the
// printed lines tell which records the lookup chose.
class Engine {
public:
    // The defaults make a filter that qualifies, so a case passes an action or a callout only to
    // spoil it or to try another callout. Filters reach the lookup in the order of these calls,
    // which is what the "earliest filter" cases depend on.
    FWPM_FILTER0 *AddFilter(UINT64 filterId, FWP_ACTION_TYPE type = FWP_ACTION_CALLOUT_TERMINATING,
                            const GUID &callout = FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4)
    {
        // Appending to a deque leaves references to its existing elements valid. The pointers
        // already stored in scenario therefore survive later additions; a vector could move the
        // records when it grows.
        filters.emplace_back();
        FWPM_FILTER0 *filter = &filters.back();
        memset(filter, 0, sizeof(*filter));
        filter->filterId = filterId;
        filter->action.type = type;
        filter->action.calloutKey = callout;
        scenario.filters.push_back(filter);
        return filter;
    }
    // A context whose outbound SA names filterId as its transport filter (0: none) and carries
    // the connection's traffic.
    IPSEC_SA_CONTEXT0 *AddContext(UINT64 filterId, UINT16 remotePort, UINT32 id,
                                  bool fOutbound = true)
    {
        // Copies connection as it is at this moment. A test that wants another family or other
        // addresses must change connection before it adds contexts.
        return AddContextWithTraffic(filterId, remotePort, id, connection, fOutbound);
    }
    // Builds one SA, hangs it on one side of a new context and adds the main-mode SA that goes
    // with it. The same id goes into the idle time, mmSaId, the context id and the cookies, so ids
    // should differ within a case for the output to identify the context.
    IPSEC_SA_CONTEXT0 *AddContextWithTraffic(UINT64 filterId, UINT16 remotePort, UINT32 id,
                                             const IPSEC_TRAFFIC0 &traffic, bool fOutbound = true)
    {
        details.emplace_back();
        IPSEC_SA_DETAILS0 *sa = &details.back();
        memset(sa, 0, sizeof(*sa));
        // With filterId 0 the transportFilter pointer keeps the NULL from the memset, which is
        // what NoTransportFilterNeverMatches needs.
        if (filterId != 0) {
            // This is a separate record from the one AddFilter made, even when the ids agree. A
            // lookup that compared filter pointers instead of filter ids would find no match.
            transportFilters.emplace_back();
            memset(&transportFilters.back(), 0, sizeof(FWPM_FILTER0));
            transportFilters.back().filterId = filterId;
            sa->transportFilter = &transportFilters.back();
        }
        sa->traffic = traffic;
        // The port argument replaces whatever port the given traffic carried, so it must be set
        // after the copy.
        sa->traffic.remotePort = remotePort;
        sa->saBundle.idleTimeoutSeconds = id;
        // Links the context to the main-mode SA that AddMmSa(id) adds below. It is the id the
        // tests expect to see in mmSaIdsAsked.
        sa->saBundle.mmSaId = id;
        contexts.emplace_back();
        IPSEC_SA_CONTEXT0 *context = &contexts.back();
        memset(context, 0, sizeof(*context));
        context->saContextId = id;
        // Only one direction is filled in; the other stays NULL. With fOutbound false the SA has
        // the right filter and traffic but sits on the inbound side, where the lookup must not
        // find it.
        if (fOutbound)
            context->outboundSa = sa;
        else
            context->inboundSa = sa;
        scenario.contexts.push_back(context);
        AddMmSa(id);
        return context;
    }
    // Leaves the proposal zeroed and gives no credentials. That is why the main-mode half of
    // MatchedLines reads "DES, MD5, None, 0s": zero is the value of each of those first labels.
    void AddMmSa(UINT64 saId)
    {
        mmSas.emplace_back();
        IKEEXT_SA_DETAILS0 *mmSa = &mmSas.back();
        memset(mmSa, 0, sizeof(*mmSa));
        mmSa->saId = saId;
        mmSa->ikeTraffic.ipVersion = FWP_IP_VERSION_V4;
        mmSa->cookiePair.initiator = saId;
        mmSa->cookiePair.responder = saId;
        scenario.mmSas.push_back(mmSa);
    }
    // Call this after the records are added. The scenario refers to them by pointer, so this
    // object has to outlive the run that reads them.
    void Install()
    {
        CompatInstallFakeEngine(&scenario);
    }
    // Traffic between two hosts in the family of the connection.
    IPSEC_TRAFFIC0 Between(UINT8 local, UINT8 remote,
                           IPSEC_TRAFFIC_TYPE type = IPSEC_TRAFFIC_TYPE_TRANSPORT) const
    {
        // Takes the family from connection at the time of the call, so the same case code yields
        // IPv6 traffic once the test has switched connection to IPv6.
        return Traffic(connection.ipVersion, local, remote, type);
    }
    // Holds pointers into the private deques below. A copied Engine would still point at the
    // records of the original, so pass it by reference, as the build functions do.
    CompatEngineScenario scenario;
    // The template for AddContext. The IPv6 cases and the VerboseRunTest constructor change it
    // before they add a context; contexts added earlier would keep the old values.
    IPSEC_TRAFFIC0 connection = Traffic(FWP_IP_VERSION_V4, kLocalHost, kRemoteHost);

private:
    std::deque<FWPM_FILTER0> filters;
    // Kept apart from filters because these are only reached through an SA. They are not put in
    // scenario.filters, so a context naming filter 1 does not make filter 1 show up in the
    // enumeration.
    std::deque<FWPM_FILTER0> transportFilters;
    std::deque<IPSEC_SA_DETAILS0> details;
    std::deque<IPSEC_SA_CONTEXT0> contexts;
    std::deque<IKEEXT_SA_DETAILS0> mmSas;
};

SOCKADDR_STORAGE V4(const char *dotted, USHORT port)
{
    SOCKADDR_STORAGE storage = {};
    SOCKADDR_IN *address = (SOCKADDR_IN *)&storage;
    unsigned a, b, c, d;
    sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    return storage;
}

const USHORT kLocalPort = 50123;
// Contexts use this port for an exact match, this port plus one (446) for a port that must not
// match, or 0 for any port.
const USHORT kRemotePort = 445;

SOCKADDR_STORAGE V6(const IN6_ADDR &address, USHORT port)
{
    SOCKADDR_STORAGE storage = {};
    SOCKADDR_IN6 *address6 = (SOCKADDR_IN6 *)&storage;
    address6->sin6_family = AF_INET6;
    address6->sin6_port = htons(port);
    // Needs no byte swap, unlike the port: an IN6_ADDR is a byte array that is already in network
    // order.
    address6->sin6_addr = address;
    return storage;
}

class LookupTest : public LayerTest {
protected:
    // Installs the records and runs the lookup directly, without a socket. The flag selects only
    // the two socket addresses passed in; for IPv6 the caller must also set engine.connection, and
    // must do so before adding contexts.
    RunOutput Lookup(bool fIPv6 = false)
    {
        engine.Install();
        const SOCKADDR_STORAGE local =
            fIPv6 ? V6(HostV6(kLocalHost), kLocalPort) : V4("10.0.0.1", kLocalPort);
        const SOCKADDR_STORAGE remote =
            fIPv6 ? V6(HostV6(kRemoteHost), kRemotePort) : V4("10.0.0.2", kRemotePort);
        const DWORD result = MatchIPsecSAsForConnection(&local, &remote, L"");
        // Bundles the result with the console text and the traces, so one RunOutput holds all that
        // a test compares.
        return TakeOutput(result);
    }
    Engine engine;
};

const char kAddressesV4[] = "10.0.0.1, 10.0.0.2";
const char kAddressesLoopback[] = "127.0.0.1, 127.0.0.1";
// Groups are printed without leading zeros, and a run of zero groups is not shortened to "::".
const char kAddressesV6[] = "[2001:db8:0:0:0:0:0:1], [2001:db8:0:0:0:0:0:2]";

// The two lines of the context with this id; addresses as its quick-mode line prints them.
std::string MatchedLines(UINT32 id, const char *addresses = kAddressesV4,
                         const char *trafficType = "transport")
{
    // The id appears in hex in the cookies and in decimal in the idle time: 60 gives icookie=0x3c
    // and idletime=60s. The zero values come from the memsets in AddContextWithTraffic and
    // AddMmSa, so filling in more fields there changes this text.
    char text[256];
    snprintf(text, sizeof(text),
             "IKEMM: DES, MD5, None, 0s, 0.0.0.0, 0.0.0.0, icookie=0x%x, rcookie=0x%x\n"
             "IKEQM: %s, 0kb, 0s, %s, idletime=%us\n",
             id, id, trafficType, addresses, id);
    return text;
}

// Expected when the context enumeration comes back empty, even if a qualifying filter exists.
const char kNoSas[] = "IPsecSaContextEnum0 didn't return any SAs\n";
// Expected both when no filter qualifies and when filters qualify but no context matches any of
// them.
const char kNoMatch[] = "FwpmFilterEnum0 didn't return any matching filters\n";

// One search: the records the engine has, and which context (by id) the lookup must report.
struct SearchCase {
    const char *name;
    // A plain function pointer; the lambdas in the table capture nothing and so convert to it. It
    // runs after the test has chosen the family.
    void (*build)(Engine &engine);
    UINT32 matchedId; // 0: no match
    // Read only when matchedId is 0, so the matching cases leave it NULL.
    const char *noMatchLine;
    // Switches both the engine's connection and the socket addresses to IPv6. It and the fields
    // after it have defaults, so most cases list only the first four values.
    bool fIPv6 = false;
    const char *addresses = kAddressesV4; // as the matched quick-mode line prints them
    const char *trafficType = "transport";
};

// Named cases read better than their bytes in test listings.
void PrintTo(const SearchCase &c, std::ostream *os)
{
    *os << c.name;
}

const SearchCase kSearchCases[] = {
    {"NoContextAtAll",
     [](Engine &e) {
         e.AddFilter(1);
     },
     0, kNoSas},
    {"ContextsButNoFilter",
     [](Engine &e) {
         // The context names filter 1, but no filter is enumerated. A context alone is not enough
         // for a match.
         e.AddContext(1, 0, 7);
     },
     0, kNoMatch},
    {"MatchOnTheOnlyFilter",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddContext(1, kRemotePort, 7);
     },
     7, NULL},
    {"PermitActionIsSkipped",
     [](Engine &e) {
         // Apart from the action this is the setup that matches in RemotePortZeroIsAnyPort, so the
         // action alone must rule the filter out.
         e.AddFilter(1, FWP_ACTION_PERMIT);
         e.AddContext(1, 0, 7);
     },
     0, kNoMatch},
    {"ForeignCalloutIsSkipped",
     [](Engine &e) {
         e.AddFilter(1, FWP_ACTION_CALLOUT_TERMINATING, kForeignCallout);
         e.AddContext(1, 0, 7);
     },
     0, kNoMatch},
    {"TunnelCalloutQualifies",
     [](Engine &e) {
         // Only the callout differs from the default; the SA still carries transport traffic
         // between the connection's own hosts.
         e.AddFilter(1, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4);
         e.AddContext(1, 0, 7);
     },
     7, NULL},
    {"Ipv6CalloutsQualifyWhateverTheFamily",
     [](Engine &e) {
         e.AddFilter(1, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6);
         // No context names filter 1, so the match has to come through filter 2 and its IPv6
         // tunnel callout, although the connection is IPv4.
         e.AddFilter(2, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V6);
         e.AddContext(2, 0, 8);
     },
     8, NULL},
    {"SkippedFilterDoesNotShadowALaterOne",
     [](Engine &e) {
         e.AddFilter(5, FWP_ACTION_PERMIT);
         e.AddFilter(6);
         // This context comes first and names the skipped filter. Reporting 50 would mean that the
         // permit filter had taken part in the search.
         e.AddContext(5, 0, 50);
         e.AddContext(6, 0, 60);
     },
     60, NULL},
    {"InboundOnlyNeverMatches",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddContext(1, 0, 7, false);
     },
     0, kNoMatch},
    {"NoTransportFilterNeverMatches",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddContext(0, 0, 7);
     },
     0, kNoMatch},
    {"RemotePortZeroIsAnyPort",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddContext(1, 0, 7);
     },
     7, NULL},
    {"OtherRemotePortDoesNotMatch",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddContext(1, kRemotePort + 1, 7);
     },
     0, kNoMatch},
    {"EarliestQualifyingFilterWins",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddFilter(2);
         // Context 20 is enumerated before context 10, yet 10 must win because its filter comes
         // first. Filter order counts before context order.
         e.AddContext(2, 0, 20);
         e.AddContext(1, 0, 10);
     },
     10, NULL},
    {"EarliestContextOfTheFilterWins",
     [](Engine &e) {
         e.AddFilter(1);
         // Context 9 has the wrong port and must be passed over. Of the two that fit, 11 wins over
         // 12 because it comes earlier; an exact port does not beat "any port".
         e.AddContext(1, kRemotePort + 1, 9);
         e.AddContext(1, 0, 11);
         e.AddContext(1, kRemotePort, 12);
     },
     11, NULL},
    {"MatchOnTheLastCandidate",
     [](Engine &e) {
         // Filters 1 to 255 are permits and only the 256th qualifies, so the search must reach the
         // very last filter of the 256 it asks for.
         for (UINT64 id = 1; id <= 256; ++id)
             e.AddFilter(id, id == 256 ? FWP_ACTION_CALLOUT_TERMINATING : FWP_ACTION_PERMIT);
         e.AddContext(256, 0, 99);
     },
     99, NULL},
    {"OnlyTheFirst256FiltersAreSearched",
     [](Engine &e) {
         // All 300 filters qualify, but the only context names filter 300, which lies beyond the
         // 256 requested. The result must be no match, not a second request.
         for (UINT64 id = 1; id <= 300; ++id)
             e.AddFilter(id);
         e.AddContext(300, 0, 99);
     },
     0, kNoMatch},
    // One rule for many peers: every peer's SA names the same filter and any remote port.
    {"OtherPeersTransportSaFirstV4",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddContextWithTraffic(1, 0, 8, e.Between(kLocalHost, 3));
         e.AddContext(1, 0, 9);
     },
     9, NULL},
    {"OtherPeersTransportSaFirstV6",
     [](Engine &e) {
         e.AddFilter(1, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6);
         // The test sets an IPv6 connection before build runs, so Between() yields IPv6 traffic
         // here and the sixteen-byte addresses are what must differ.
         e.AddContextWithTraffic(1, 0, 8, e.Between(kLocalHost, 3));
         e.AddContext(1, 0, 9);
     },
     9, NULL, true, kAddressesV6},
    {"OnlyOtherPeersTransportSa",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddContextWithTraffic(1, 0, 8, e.Between(kLocalHost, 3));
     },
     0, kNoMatch},
    {"OtherPeersSaDoesNotLetItsFilterWin",
     [](Engine &e) {
         e.AddFilter(1);
         e.AddFilter(2);
         // Filter 1 comes first and an SA names it, but that SA belongs to host 3. The search must
         // go on to filter 2 instead of stopping at the first filter with any SA.
         e.AddContextWithTraffic(1, 0, 8, e.Between(kLocalHost, 3));
         e.AddContext(2, 0, 9);
     },
     9, NULL},
    {"OtherLocalAddressV4",
     [](Engine &e) {
         e.AddFilter(1);
         // Here the remote host is right and the local one is wrong, so comparing only the peer's
         // address would wrongly match.
         e.AddContextWithTraffic(1, 0, 8, e.Between(3, kRemoteHost));
     },
     0, kNoMatch},
    {"OtherLocalAddressV6",
     [](Engine &e) {
         e.AddFilter(1, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6);
         e.AddContextWithTraffic(1, 0, 8, e.Between(3, kRemoteHost));
     },
     0, kNoMatch, true},
    {"TunnelSaBetweenOtherAddressesMatches",
     [](Engine &e) {
         e.AddFilter(1, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4);
         // Tunnel endpoints need not be the connection's own addresses. Hosts 5 and 6 would rule
         // out a transport SA, but for a tunnel SA they must not be compared.
         e.AddContextWithTraffic(1, 0, 8, e.Between(5, 6, IPSEC_TRAFFIC_TYPE_TUNNEL));
     },
     8, NULL, false, "10.0.0.5, 10.0.0.6", "tunnel"},
    // A dual-stack socket's IPv4 traffic has no IPv6 addresses to compare.
    {"TrafficOfTheOtherIpVersionIsNotCompared",
     [](Engine &e) {
         e.AddFilter(1, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6);
         // Calls Traffic directly because Between() would use the connection's family, which is
         // IPv6 in this case. The matched line still prints the SA's IPv4 addresses.
         e.AddContextWithTraffic(1, 0, 8, Traffic(FWP_IP_VERSION_V4, 5, 6));
     },
     8, NULL, true, "10.0.0.5, 10.0.0.6"},
};

class LookupSearch : public LookupTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(LookupSearch, ReportsTheEarliestMatchOrSaysWhyNone)
{
    // Must come before build, since AddContext and Between() read connection when they are called.
    if (GetParam().fIPv6)
        engine.connection = Traffic(FWP_IP_VERSION_V6, kLocalHost, kRemoteHost);
    GetParam().build(engine);
    const RunOutput run = Lookup(GetParam().fIPv6);

    if (GetParam().matchedId != 0) {
        EXPECT_EQ(run.result, 0u);
        EXPECT_EQ(run.console, MatchedLines(GetParam().matchedId, GetParam().addresses,
                                            GetParam().trafficType));
        // The main-mode SA is requested once, by the id of the chosen context. Asking for the SAs
        // of rejected contexts would add entries here.
        EXPECT_THAT(CompatEngineRequestsMade().mmSaIdsAsked, ElementsAre(GetParam().matchedId));
    } else {
        EXPECT_EQ(run.result, (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(run.console, GetParam().noMatchLine);
        // Without a matching context there is no main-mode SA to ask for, so the engine must not
        // be asked.
        EXPECT_THAT(CompatEngineRequestsMade().mmSaIdsAsked, IsEmpty());
    }
    EXPECT_THAT(run.traces, IsEmpty());
    // One request for 256 filters and one for UINT_MAX contexts, whatever the outcome. Even
    // NoContextAtAll enumerates both.
    EXPECT_THAT(CompatEngineRequestsMade().filterEnumRequests, ElementsAre(256u));
    EXPECT_THAT(CompatEngineRequestsMade().saEnumRequests, ElementsAre(UINT_MAX));
    EXPECT_TRUE(CompatLedgerEmpty()) << ::testing::PrintToString(CompatLedgerOpenItems());
}

// Names become part of the test names, so each must be unique and consist of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, LookupSearch, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(QmSaMatchesFilter, ComparesTheWholeFilterIdAndTheRemotePort)
{
    FWPM_FILTER0 candidate = {};
    // The low 32 bits of this id are 1, so the value tells a full 64-bit comparison from a
    // truncated one.
    candidate.filterId = 0x100000001ULL;
    FWPM_FILTER0 transport = {};
    transport.filterId = 0x100000001ULL;
    IPSEC_SA_DETAILS0 outbound = {};
    outbound.transportFilter = &transport;
    outbound.traffic = Traffic(FWP_IP_VERSION_V4, kLocalHost, kRemoteHost);
    outbound.traffic.remotePort = 445;
    IPSEC_SA_CONTEXT0 context = {};
    context.outboundSa = &outbound;
    IPSEC_TRAFFIC0 connection = Traffic(FWP_IP_VERSION_V4, kLocalHost, kRemoteHost);

    connection.remotePort = 445;
    EXPECT_TRUE(QmSaMatchesFilter(&context, &candidate, &connection));
    connection.remotePort = 446;
    EXPECT_FALSE(QmSaMatchesFilter(&context, &candidate, &connection));
    // Restores the matching port, so that the next check can fail only because of the filter id.
    connection.remotePort = 445;
    transport.filterId = 1; // the low 32 bits alone must not do
    EXPECT_FALSE(QmSaMatchesFilter(&context, &candidate, &connection));
}

// The release steps, in their order, for what a run acquired.
std::vector<std::string> EngineReleases()
{
    std::vector<std::string> releases;
    for (const std::string &event : CompatLedgerEvents()) {
        // rfind with position 0 tests for a prefix. "release engine" also covers "release engine
        // memory", so results, enumerations and the session itself all pass; other events are
        // dropped.
        if (event.rfind("release engine", 0) == 0 || event.rfind("release filter enum", 0) == 0 ||
            event.rfind("release sa enum", 0) == 0)
            releases.push_back(event);
    }
    return releases;
}

// Formats the expected entry with the ledger's own item text, so it matches an event only if both
// the kind and the handle or pointer agree.
std::string Release(const char *kind, const void *id)
{
    return std::string("release ") + CompatLedgerItemText(kind, id);
}

TEST_F(LookupTest, ReleasesResultsThenEnumerationsThenTheEngine)
{
    engine.AddFilter(1);
    engine.AddContext(1, 0, 7);
    const RunOutput run = Lookup();
    ASSERT_EQ(run.result, 0u);

    const CompatEngineRequests &requests = CompatEngineRequestsMade();
    // Must be an ASSERT, because the three elements are indexed right below.
    ASSERT_EQ(requests.memoryHandedOut.size(), 3u); // filters, contexts, main-mode SA
    // Memory is expected back in the order it was handed out. The enumeration handles are
    // destroyed through the engine handle, so the engine has to be closed last.
    EXPECT_THAT(EngineReleases(),
                ElementsAre(Release("engine memory", requests.memoryHandedOut[0]),
                            Release("engine memory", requests.memoryHandedOut[1]),
                            Release("engine memory", requests.memoryHandedOut[2]),
                            Release("filter enum", requests.filterEnumHandle),
                            Release("sa enum", requests.saEnumHandle),
                            Release("engine", requests.engineHandle)));
    EXPECT_TRUE(CompatLedgerEmpty());
}

// Each engine call failing in turn: the trace comes from the shared table of failing steps.
struct EngineFailureCase {
    const char *call;
    size_t numReleases; // what had been acquired when the call failed
};

void PrintTo(const EngineFailureCase &c, std::ostream *os)
{
    *os << c.call;
}

// The counts follow the order of the calls. If IPsecSaContextEnum0 fails, the engine, the filter
// enumeration, the filter memory and the SA enumeration are held, which makes 4; IkeextSaGetById0
// comes after the context memory too, which makes 5.
const EngineFailureCase kEngineFailures[] = {
    {"FwpmEngineOpen0", 0},     {"FwpmFilterCreateEnumHandle0", 1},
    {"FwpmFilterEnum0", 2},     {"IPsecSaContextCreateEnumHandle0", 3},
    {"IPsecSaContextEnum0", 4}, {"IkeextSaGetById0", 5},
};

class LookupEngineFailures : public LookupTest,
                             public ::testing::WithParamInterface<EngineFailureCase> {};

TEST_P(LookupEngineFailures, TracesTheCallPrintsNothingAndReleasesInOrder)
{
    const DWORD code = 0x80320001; // any engine code
    // The filter and the context must match, or the lookup would end before IkeextSaGetById0 and
    // that case would never meet its failure.
    engine.AddFilter(1);
    engine.AddContext(1, 0, 7);
    CompatFailFunction(GetParam().call, code);

    const RunOutput run = Lookup();

    EXPECT_EQ(run.result, code);
    // This holds for the last call as well: neither SA line may appear before the main-mode SA has
    // been fetched.
    EXPECT_EQ(run.console, "");
    const FailureStep *step = FindFailureStep(GetParam().call, 1);
    ASSERT_NE(step, nullptr);
    ASSERT_TRUE(step->fLookupStep);
    EXPECT_THAT(run.traces, ElementsAre(FailureStepTrace(*step, code, code)));
    // Only the number is checked here; ReleasesResultsThenEnumerationsThenTheEngine checks the
    // order for a complete run.
    EXPECT_EQ(EngineReleases().size(), GetParam().numReleases);
    EXPECT_TRUE(CompatLedgerEmpty()) << ::testing::PrintToString(CompatLedgerErrors());
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupEngineFailures, ::testing::ValuesIn(kEngineFailures),
                         [](const ::testing::TestParamInfo<EngineFailureCase> &info) {
                             return std::string(info.param.call);
                         });

// A verbose run on a live loopback connection, with the engine serving records that carry it.
class VerboseRunTest : public LayerTest {
protected:
    VerboseRunTest()
    {
        engine.connection.localV4Address = 0x7F000001;
        engine.connection.remoteV4Address = 0x7F000001;
    }
    void TearDown() override
    {
        CompatCloseListener(&listener);
        LayerTest::TearDown();
    }
    std::wstring Listen(int family)
    {
        // An EXPECT rather than an ASSERT, because ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(CompatOpenLoopbackListener(family, true, &listener));
        return std::to_wstring(listener.port);
    }
    CompatListener listener = {-1, 0, 0};
    Engine engine;
};

TEST_F(VerboseRunTest, PrintsBothSaLinesAndTheDisconnectLine)
{
    const std::wstring port = Listen(AF_INET);
    engine.AddFilter(1);
    engine.AddContext(1, 0, 7);
    engine.Install();
    // The two readings are 20 ms apart, which is where the "0.02s" in the connect line comes from.
    CompatSetTicks({0, 20});

    const RunOutput run = RunTool({L"-v", L"-p", port, L"127.0.0.1"});

    EXPECT_EQ(run.result, 0u);
    const std::string p = Utf8(port);
    // Stops at "from " because the system chooses the local port. The next check resumes at " to "
    // and so skips the local address.
    EXPECT_THAT(run.console, HasSubstr("Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, "
                                       "return code=0\nTCP over IPsec connect to dest: "
                                       "127.0.0.1, addr 127.0.0.1:" +
                                       p + "...\nTCP over IPSec WSAConnect: success, 0.02s from "));
    EXPECT_THAT(run.console,
                HasSubstr(" to 127.0.0.1:" + p + "\n" + MatchedLines(7, kAddressesLoopback) +
                          "Disconnecting, IKE MM and QM deleted\n"));
    EXPECT_THAT(run.traces, IsEmpty());
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(VerboseRunTest, NoSaEndsTheRunWith87AndNoDisconnectLine)
{
    const std::wstring port = Listen(AF_INET);
    engine.AddFilter(1);
    engine.Install();

    const RunOutput run = RunTool({L"-v", L"-p", port, L"127.0.0.1"});

    // 87 is ERROR_INVALID_PARAMETER, the 0x57 of the console text and the traces.
    EXPECT_EQ(run.result, 87u);
    EXPECT_THAT(run.console, HasSubstr(std::string("\n") + kNoSas + " failed\n0x57"));
    EXPECT_EQ(run.console.find("Disconnecting"), std::string::npos);
    // The failure is traced once at each level it passes through, innermost call first, with the
    // code unchanged.
    EXPECT_THAT(run.traces,
                ElementsAre("ERROR: MatchIPsecSAsForConnection( &localAddr, "
                            "(SOCKADDR_STORAGE*)addressList->Address[0].lpSockaddr, serverSPN) - "
                            "0x57\n",
                            "ERROR: SecureTcpConnect( serverHostDnsName, serverPort, addrFamily, "
                            "fVerbose, fSPN) - 0x57\n"));
    EXPECT_TRUE(CompatLedgerEmpty());
}

// The template carries the live connection: its ports and addresses, in the family's form.
void ExpectTemplateOfConnection(const CompatEngineRequests &requests, bool fIPv6,
                                USHORT remotePort)
{
    ASSERT_EQ(requests.numFilterTemplates, 1);
    EXPECT_EQ(memcmp(&requests.layerKey,
                     fIPv6 ? &FWPM_LAYER_OUTBOUND_TRANSPORT_V6 : &FWPM_LAYER_OUTBOUND_TRANSPORT_V4,
                     sizeof(GUID)),
              0);
    EXPECT_TRUE(requests.fProviderKeyNull);
    EXPECT_EQ(requests.enumType, FWP_FILTER_ENUM_OVERLAPPING);
    EXPECT_EQ(requests.flags, (UINT32)FWP_FILTER_ENUM_FLAG_SORTED);
    EXPECT_TRUE(requests.fProviderContextTemplateNull);
    EXPECT_EQ(requests.actionMask, (UINT32)FWP_ACTION_FLAG_TERMINATING);
    EXPECT_TRUE(requests.fCalloutKeyNull);
    EXPECT_EQ(requests.numSaTemplates, 1);
    EXPECT_TRUE(requests.fSaTemplateEmpty);
    EXPECT_TRUE(requests.fServerNameNull);
    EXPECT_EQ(requests.authnService, (UINT32)RPC_C_AUTHN_WINNT);
    EXPECT_TRUE(requests.fAuthIdentityNull);
    EXPECT_TRUE(requests.fSessionNull);

    ASSERT_EQ(requests.numFilterConditions, 5u);
    ASSERT_EQ(requests.conditions.size(), 5u);
    // The position matters as well as the key: the checks below read 0 and 1 as the ports, 2 as
    // the protocol, and 3 and 4 as the local and remote address.
    const GUID *keys[] = {&FWPM_CONDITION_IP_LOCAL_PORT, &FWPM_CONDITION_IP_REMOTE_PORT,
                          &FWPM_CONDITION_IP_PROTOCOL, &FWPM_CONDITION_IP_LOCAL_ADDRESS,
                          &FWPM_CONDITION_IP_REMOTE_ADDRESS};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(memcmp(&requests.conditions[i].fieldKey, keys[i], sizeof(GUID)), 0);
        EXPECT_EQ(requests.conditions[i].matchType, FWP_MATCH_EQUAL);
    }
    EXPECT_EQ(requests.conditions[0].type, FWP_UINT16);
    EXPECT_NE(requests.conditions[0].number, 0u); // the system chose the local port
    EXPECT_EQ(requests.conditions[1].type, FWP_UINT16);
    EXPECT_EQ(requests.conditions[1].number, remotePort);
    EXPECT_EQ(requests.conditions[2].type, FWP_UINT8);
    // 6 is the protocol number of TCP.
    EXPECT_EQ(requests.conditions[2].number, 6u);
    if (fIPv6) {
        // IPv6 addresses are compared as bytes in network order, while the IPv4 branch compares a
        // number in host order.
        const UINT8 loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        for (int i = 3; i < 5; ++i) {
            EXPECT_EQ(requests.conditions[i].type, FWP_BYTE_ARRAY16_TYPE);
            EXPECT_EQ(memcmp(requests.conditions[i].byteArray16, loopback, 16), 0);
        }
    } else {
        for (int i = 3; i < 5; ++i) {
            EXPECT_EQ(requests.conditions[i].type, FWP_UINT32);
            EXPECT_EQ(requests.conditions[i].number, 0x7F000001u); // host byte order
        }
    }
}

TEST_F(VerboseRunTest, Ipv4TemplateCarriesTheConnection)
{
    const std::wstring port = Listen(AF_INET);
    // No filter is added, so nothing can match. The template is recorded all the same, and only
    // the requests are checked here.
    engine.AddContext(1, 0, 7);
    engine.Install();
    RunTool({L"-v", L"-p", port, L"127.0.0.1"});
    ExpectTemplateOfConnection(CompatEngineRequestsMade(), false, listener.port);
    SOCKADDR_STORAGE peer = {};
    int peerLen = sizeof(peer);
    // Accepting the tool's connection reveals the port it used on its side. That is the only way
    // to check the local port condition exactly and not just as nonzero.
    ASSERT_TRUE(CompatAcceptOne(&listener, 5000, &peer, &peerLen));
    EXPECT_EQ(CompatEngineRequestsMade().conditions[0].number,
              ntohs(((SOCKADDR_IN *)&peer)->sin_port));
}

TEST_F(VerboseRunTest, Ipv6TemplateCarriesTheConnection)
{
    const std::wstring port = Listen(AF_INET6);
    engine.AddContext(1, 0, 7);
    engine.Install();
    RunTool({L"-v", L"-6", L"-p", port, L"::1"});
    ExpectTemplateOfConnection(CompatEngineRequestsMade(), true, listener.port);
}

TEST_F(VerboseRunTest, SpnTakesNoPartInTheLookup)
{
    const std::wstring port = Listen(AF_INET);
    engine.AddFilter(1);
    engine.AddContext(1, 0, 7);
    engine.Install();

    const RunOutput plain = RunTool({L"-v", L"-p", port, L"localhost"});
    // A copy, not a reference, because the second run records its own requests and the first run's
    // values are still needed for the comparison.
    const CompatEngineRequests withoutSpn = CompatEngineRequestsMade();
    engine.Install();
    const RunOutput withSpn = RunTool({L"-v", L"-s", L"-p", port, L"localhost"});
    const CompatEngineRequests &spnRequests = CompatEngineRequestsMade();

    EXPECT_EQ(plain.result, 0u);
    EXPECT_EQ(withSpn.result, 0u);
    EXPECT_THAT(withSpn.console, HasSubstr(MatchedLines(7, kAddressesLoopback)));
    EXPECT_EQ(spnRequests.mmSaIdsAsked, withoutSpn.mmSaIdsAsked);
    ASSERT_EQ(spnRequests.conditions.size(), withoutSpn.conditions.size());
    for (size_t i = 1; i < spnRequests.conditions.size(); ++i) // all but the local port
        EXPECT_EQ(spnRequests.conditions[i].number, withoutSpn.conditions[i].number);
}

} // namespace
