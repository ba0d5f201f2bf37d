// Engine records for the benchmarks, served by the fake filtering engine.
#include "bench/bench_engine.h"
#include "tests/support/layer_control.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

// Builds IPsec records for the fake filtering engine and moves the one match that a search can
// find among them. A caller takes an engine for a number of contexts, places the match, and then
// either installs the scenario itself or lets TakeEngineAnswers enumerate it. The scenario points
// into the engine's own vectors, so these must not be resized once it is filled. Engines are
// shared across the process: a placed match stays until the next PlaceMatch on that engine.
// Answers go back through ReleaseEngineAnswers, also when taking them failed halfway.
IPSEC_TRAFFIC0 BenchConnection(void)
{
    IPSEC_TRAFFIC0 connection;

    memset(&connection, 0, sizeof(connection));
    connection.ipVersion = FWP_IP_VERSION_V4;
    connection.localV4Address = kBenchLoopbackV4;
    connection.remoteV4Address = kBenchLoopbackV4;
    connection.trafficType = IPSEC_TRAFFIC_TYPE_TRANSPORT;
    connection.remotePort = kBenchRemotePort;
    return connection;
}

BenchEngine *BenchEngineWithContexts(UINT32 numContexts)
{
    static std::map<UINT32, std::unique_ptr<BenchEngine>> built;
    // The lookup makes an empty slot for a new count. A filled one is returned as it stands, with
    // the filter id that the last PlaceMatch left in it.
    std::unique_ptr<BenchEngine> &slot = built[numContexts];
    if (slot)
        return slot.get();

    slot.reset(new BenchEngine());
    BenchEngine *engine = slot.get();
    // Seeding with the count gives the same records in every run of one build, so times can be
    // compared.
    std::mt19937 random(numContexts);

    // Candidates take distinct even ids, contexts odd ids from the same range: every context
    // fits the port and has to be looked up, and none finds its id.
    std::vector<UINT64> evenIds;
    // The ids 2 to 4096 are 2048 values for 256 candidates; taking the first 256 after the shuffle
    // keeps them distinct and unsorted.
    for (UINT64 id = 2; id <= 16 * kBenchCandidateFilters; id += 2)
        evenIds.push_back(id);
    std::shuffle(evenIds.begin(), evenIds.end(), random);

    engine->filters.resize(kBenchCandidateFilters);
    for (UINT32 i = 0; i < kBenchCandidateFilters; ++i) {
        FWPM_FILTER0 &filter = engine->filters[i];
        memset(&filter, 0, sizeof(filter));
        filter.filterId = evenIds[i];
        filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
        filter.action.calloutKey = FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4;
    }

    // All three vectors get their full size before the loop, which stores addresses of their
    // elements; growing them later would leave those pointers dangling.
    engine->transportFilters.resize(numContexts);
    engine->outboundSas.resize(numContexts);
    engine->contexts.resize(numContexts);
    for (UINT32 j = 0; j < numContexts; ++j) {
        FWPM_FILTER0 &transport = engine->transportFilters[j];
        IPSEC_SA_DETAILS0 &sa = engine->outboundSas[j];
        IPSEC_SA_CONTEXT0 &context = engine->contexts[j];
        memset(&transport, 0, sizeof(transport));
        memset(&sa, 0, sizeof(sa));
        memset(&context, 0, sizeof(context));
        // A draw of 0 gives id 1 and a draw of 2047 gives 4095; contexts may share an id.
        transport.filterId = 1 + 2 * (random() % (8 * kBenchCandidateFilters));
        sa.transportFilter = &transport;
        sa.traffic = BenchConnection();
        if ((j & 1) == 0)
            sa.traffic.remotePort = 0;
        // The same number as mmSa.saId below, which ties every context to the single main-mode SA.
        sa.saBundle.mmSaId = 1;
        context.saContextId = j + 1;
        context.outboundSa = &sa;
    }
    // The last context fits any port, so a verbose run on any connection can match it.
    if (numContexts > 0)
        engine->outboundSas[numContexts - 1].traffic.remotePort = 0;

    memset(&engine->mmSa, 0, sizeof(engine->mmSa));
    engine->mmSa.saId = 1;
    engine->mmSa.ikeTraffic.ipVersion = FWP_IP_VERSION_V4;

    for (FWPM_FILTER0 &filter : engine->filters)
        engine->scenario.filters.push_back(&filter);
    for (IPSEC_SA_CONTEXT0 &context : engine->contexts)
        engine->scenario.contexts.push_back(&context);
    engine->scenario.mmSas.push_back(&engine->mmSa);
    return engine;
}

UINT32 PlaceMatch(BenchEngine *engine, MatchPlacement placement)
{
    // Needs an engine with at least one context, since back() of an empty vector is undefined.
    FWPM_FILTER0 &last = engine->transportFilters.back();
    switch (placement) {
    case kMatchOnFirstFilter:
        last.filterId = engine->filters.front().filterId;
        return 0;
    case kMatchOnLastFilter:
        last.filterId = engine->filters.back().filterId;
        return kBenchCandidateFilters - 1;
    case kNoMatch:
        break;
    }
    // Candidates have even ids, so 1 fits none; it also undoes an earlier placement.
    last.filterId = 1;
    return UINT_MAX;
}

bool TakeEngineAnswers(BenchEngine *engine, EngineAnswers *answers)
{
    FWPM_FILTER_ENUM_TEMPLATE0 filterTemplate;
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 saTemplate;

    // Cleared first, because the chain of calls below stops at the first failure and
    // ReleaseEngineAnswers tells by NULL what was never obtained.
    memset(answers, 0, sizeof(*answers));
    memset(&filterTemplate, 0, sizeof(filterTemplate));
    memset(&saTemplate, 0, sizeof(saTemplate));
    filterTemplate.layerKey = FWPM_LAYER_OUTBOUND_TRANSPORT_V4;
    CompatReset();
    CompatInstallFakeEngine(&engine->scenario);
    return FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &answers->fwpHandle) == 0 &&
           FwpmFilterCreateEnumHandle0(answers->fwpHandle, &filterTemplate,
                                       &answers->filterEnumHandle) == 0 &&
           FwpmFilterEnum0(answers->fwpHandle, answers->filterEnumHandle, kBenchCandidateFilters,
                           &answers->filters, &answers->numFilters) == 0 &&
           IPsecSaContextCreateEnumHandle0(answers->fwpHandle, &saTemplate,
                                           &answers->saEnumHandle) == 0 &&
           IPsecSaContextEnum0(answers->fwpHandle, answers->saEnumHandle, UINT_MAX,
                               &answers->contexts, &answers->numContexts) == 0;
}

// The enumeration handles are destroyed through the engine handle, so that one is closed after
// them, and the layer is reset last.
void ReleaseEngineAnswers(EngineAnswers *answers)
{
    if (answers->filters != NULL)
        FwpmFreeMemory0((void **)&answers->filters);
    if (answers->contexts != NULL)
        FwpmFreeMemory0((void **)&answers->contexts);
    if (answers->filterEnumHandle != NULL)
        FwpmFilterDestroyEnumHandle0(answers->fwpHandle, answers->filterEnumHandle);
    if (answers->saEnumHandle != NULL)
        IPsecSaContextDestroyEnumHandle0(answers->fwpHandle, answers->saEnumHandle);
    if (answers->fwpHandle != NULL)
        FwpmEngineClose0(answers->fwpHandle);
    CompatReset();
}
