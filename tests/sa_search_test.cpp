// The lookup's search against the plain nested search over filters and contexts.
#include "common/win32.h"
#include "sa/sa.h"
#include "tests/support/nested_search.h"
#include "tests/support/sa_traffic.h"

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <random>
#include <vector>

namespace {

const GUID kForeignCallout = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
const UINT16 kRemotePort = 445;

// The connection: host 1 to host 2, remote port kRemotePort.
IPSEC_TRAFFIC0 Connection(FWP_IP_VERSION ipVersion)
{
    IPSEC_TRAFFIC0 connection = Traffic(ipVersion, 1, 2);
    connection.remotePort = kRemotePort;
    return connection;
}

struct SearchResult {
    bool fFound;
    UINT32 filterIndex;
    UINT32 qmSaIndex;
};

bool operator==(const SearchResult &a, const SearchResult &b)
{
    return a.fFound == b.fFound &&
           (!a.fFound || (a.filterIndex == b.filterIndex && a.qmSaIndex == b.qmSaIndex));
}

std::ostream &operator<<(std::ostream &os, const SearchResult &r)
{
    if (!r.fFound)
        return os << "no match";
    return os << "filter " << r.filterIndex << ", context " << r.qmSaIndex;
}

SearchResult Nested(const std::vector<FWPM_FILTER0 *> &filters,
                    const std::vector<IPSEC_SA_CONTEXT0 *> &contexts,
                    const IPSEC_TRAFFIC0 &connection)
{
    SearchResult result = {false, 0, 0};
    result.fFound =
        NestedSearch(filters.data(), (UINT32)filters.size(), contexts.data(),
                     (UINT32)contexts.size(), &connection, &result.filterIndex, &result.qmSaIndex);
    return result;
}

SearchResult Search(const std::vector<FWPM_FILTER0 *> &filters,
                    const std::vector<IPSEC_SA_CONTEXT0 *> &contexts,
                    const IPSEC_TRAFFIC0 &connection = Connection(FWP_IP_VERSION_V4))
{
    SearchResult result = {false, 0, 0};
    result.fFound = FindMatchingQmSa(filters.data(), (UINT32)filters.size(), contexts.data(),
                                     (UINT32)contexts.size(), &connection, &result.filterIndex,
                                     &result.qmSaIndex);
    return result;
}

// Candidate filters and SA contexts; the records stay put while more are added.
struct Records {
    void AddFilter(UINT64 filterId, FWP_ACTION_TYPE type, const GUID &callout)
    {
        FWPM_FILTER0 &filter = ownFilters.emplace_back();
        memset(&filter, 0, sizeof(filter));
        filter.filterId = filterId;
        filter.action.type = type;
        filter.action.calloutKey = callout;
        filters.push_back(&filter);
    }
    // fTransportFilter false: an outbound SA without a transport filter. The traffic is the
    // IPv4 connection's unless given.
    void AddContext(bool fOutbound, bool fTransportFilter, UINT64 filterId, UINT16 remotePort,
                    const IPSEC_TRAFFIC0 &traffic = Connection(FWP_IP_VERSION_V4))
    {
        IPSEC_SA_DETAILS0 &sa = details.emplace_back();
        memset(&sa, 0, sizeof(sa));
        sa.traffic = traffic;
        if (fTransportFilter) {
            FWPM_FILTER0 &transport = transportFilters.emplace_back();
            memset(&transport, 0, sizeof(transport));
            transport.filterId = filterId;
            sa.transportFilter = &transport;
        }
        sa.traffic.remotePort = remotePort;
        IPSEC_SA_CONTEXT0 &context = ownContexts.emplace_back();
        memset(&context, 0, sizeof(context));
        // A context without an outbound SA may still have an inbound one that names the filter.
        if (fOutbound)
            context.outboundSa = &sa;
        else
            context.inboundSa = &sa;
        contexts.push_back(&context);
    }
    std::vector<FWPM_FILTER0 *> filters;
    std::vector<IPSEC_SA_CONTEXT0 *> contexts;

private:
    std::deque<FWPM_FILTER0> ownFilters;
    std::deque<FWPM_FILTER0> transportFilters;
    std::deque<IPSEC_SA_DETAILS0> details;
    std::deque<IPSEC_SA_CONTEXT0> ownContexts;
};

// Ids from a pool small enough to repeat among the filters, in three shapes: small numbers,
// the same with a bit above the low 32, and numbers that all agree in their low 32 bits.
UINT64 PoolId(std::mt19937 &random, UINT32 poolSize)
{
    const UINT64 n = 1 + random() % poolSize;
    switch (random() % 3) {
    case 0:
        return n;
    case 1:
        return n | 0x100000000ULL;
    default:
        return (n << 32) | 7;
    }
}

// Mostly the connection's own traffic; else another local or remote host, a tunnel between other
// hosts, or traffic of the other IP version.
IPSEC_TRAFFIC0 RandomTraffic(std::mt19937 &random, FWP_IP_VERSION ipVersion)
{
    const FWP_IP_VERSION otherVersion =
        ipVersion == FWP_IP_VERSION_V4 ? FWP_IP_VERSION_V6 : FWP_IP_VERSION_V4;
    switch (random() % 8) {
    case 0:
        return Traffic(ipVersion, 3, 2);
    case 1:
        return Traffic(ipVersion, 1, 3);
    case 2:
        return Traffic(ipVersion, 4, 5, IPSEC_TRAFFIC_TYPE_TUNNEL);
    case 3:
        return Traffic(otherVersion, 4, 5);
    default:
        return Traffic(ipVersion, 1, 2);
    }
}

void BuildRandomSet(std::mt19937 &random, FWP_IP_VERSION ipVersion, Records *records)
{
    const FWP_ACTION_TYPE actions[] = {FWP_ACTION_CALLOUT_TERMINATING, FWP_ACTION_PERMIT,
                                       FWP_ACTION_BLOCK, FWP_ACTION_CALLOUT_INSPECTION};
    const GUID *callouts[] = {&FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4,
                              &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4,
                              &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6,
                              &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V6, &kForeignCallout};
    const UINT16 ports[] = {0, kRemotePort, kRemotePort + 1, 135};
    // Small and full filter lists alike, and pools from crowded to sparse.
    const UINT32 numFilters = (random() & 3) == 0 ? 200 + random() % 57 : random() % 24;
    const UINT32 numContexts = random() % 48;
    const UINT32 poolSize = 1 + random() % (8 * numFilters + 16);

    for (UINT32 i = 0; i < numFilters; ++i) {
        // Mostly IPsec filters, so that a later qualifying filter often shares an earlier id.
        const bool fIPsec = random() % 3 != 0;
        records->AddFilter(PoolId(random, poolSize),
                           fIPsec ? FWP_ACTION_CALLOUT_TERMINATING : actions[random() % 4],
                           fIPsec ? *callouts[random() % 4] : *callouts[random() % 5]);
    }
    for (UINT32 j = 0; j < numContexts; ++j) {
        const UINT32 shape = random() % 10;
        records->AddContext(shape != 0, shape != 1, PoolId(random, poolSize), ports[random() % 4],
                            RandomTraffic(random, ipVersion));
    }
}

TEST(SaSearch, AgreesWithTheNestedSearchOnRandomSets)
{
    std::mt19937 random(20240607);
    int numMatches = 0;
    int numLaterFilterMatches = 0;
    int numLaterContextMatches = 0;

    for (int n = 0; n < 6000; ++n) {
        const FWP_IP_VERSION ipVersion = n % 2 == 0 ? FWP_IP_VERSION_V4 : FWP_IP_VERSION_V6;
        Records records;
        BuildRandomSet(random, ipVersion, &records);
        const IPSEC_TRAFFIC0 connection = Connection(ipVersion);
        const SearchResult expected = Nested(records.filters, records.contexts, connection);
        const SearchResult actual = Search(records.filters, records.contexts, connection);
        ASSERT_EQ(actual, expected) << "set " << n;
        if (expected.fFound) {
            ++numMatches;
            numLaterFilterMatches += expected.filterIndex > 0;
            numLaterContextMatches += expected.qmSaIndex > 0;
        }
    }
    // The sets must have exercised both outcomes and matches away from the front.
    EXPECT_GT(numMatches, 1000);
    EXPECT_LT(numMatches, 5000);
    EXPECT_GT(numLaterFilterMatches, 500);
    EXPECT_GT(numLaterContextMatches, 500);
}

// A later context of the earliest filter loses to none; an earlier context of a later filter
// must not win; a duplicate id that qualifies only at its second place counts from there.
TEST(SaSearch, EarliestFilterThenEarliestContextWithDuplicateIds)
{
    Records records;
    records.AddFilter(7, FWP_ACTION_PERMIT, FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4);
    records.AddFilter(9, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V6);
    records.AddFilter(7, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4);
    records.AddFilter(9, FWP_ACTION_CALLOUT_TERMINATING, FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4);
    records.AddContext(true, true, 7, 0);
    records.AddContext(true, true, 9, kRemotePort + 1);
    records.AddContext(false, true, 9, 0);
    records.AddContext(true, true, 9, kRemotePort);
    records.AddContext(true, true, 9, 0);

    EXPECT_EQ(Search(records.filters, records.contexts), (SearchResult{true, 1, 3}));
}

TEST(SaSearch, LooksAtTheFirst256CandidatesOnly)
{
    Records records;
    for (UINT64 id = 1; id <= 300; ++id)
        records.AddFilter(id, FWP_ACTION_CALLOUT_TERMINATING,
                          FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4);
    records.AddContext(true, true, 300, 0);
    EXPECT_EQ(Search(records.filters, records.contexts), (SearchResult{false, 0, 0}));

    records.AddContext(true, true, 256, 0);
    EXPECT_EQ(Search(records.filters, records.contexts), (SearchResult{true, 255, 1}));
}

} // namespace
