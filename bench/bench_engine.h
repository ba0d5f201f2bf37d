// Engine records for the benchmarks, and the engine's answers as the lookup receives them.
#pragma once
#include "common/win32.h"
#include "tests/support/fake_engine.h"

#include <vector>

// The remote port of the searches; every context's outbound SA fits it (port 0 or this one).
const UINT16 kBenchRemotePort = 445;
// Both ends of every context's transport traffic: 127.0.0.1 in host byte order, so that the
// addresses of each context are those of the searches' connection and of a loopback run.
const UINT32 kBenchLoopbackV4 = 0x7F000001;

// The connection of the searches, as its SA's traffic names it.
IPSEC_TRAFFIC0 BenchConnection(void);
const UINT32 kBenchCandidateFilters = 256;

// 256 candidate filters with the IPsec transport callout, and the SA contexts. No context
// names a candidate's filter id but the last one, which PlaceMatch points at a candidate.
struct BenchEngine {
    std::vector<FWPM_FILTER0> filters;
    std::vector<FWPM_FILTER0> transportFilters; // one per context
    std::vector<IPSEC_SA_DETAILS0> outboundSas;
    std::vector<IPSEC_SA_CONTEXT0> contexts;
    IKEEXT_SA_DETAILS0 mmSa; // the main-mode SA of every context
    CompatEngineScenario scenario;
};

enum MatchPlacement { kMatchOnFirstFilter, kMatchOnLastFilter, kNoMatch };

// Built once for each number of contexts and kept for the life of the process.
BenchEngine *BenchEngineWithContexts(UINT32 numContexts);
// Where the last context's filter id leads; UINT_MAX for kNoMatch.
UINT32 PlaceMatch(BenchEngine *engine, MatchPlacement placement);

// What FwpmFilterEnum0 and IPsecSaContextEnum0 of the fake engine hand out for the records.
struct EngineAnswers {
    HANDLE fwpHandle;
    HANDLE filterEnumHandle;
    HANDLE saEnumHandle;
    FWPM_FILTER0 **filters;
    UINT32 numFilters;
    IPSEC_SA_CONTEXT0 **contexts;
    UINT32 numContexts;
};

// Resets the host layer, installs the engine and enumerates; false when a call failed.
bool TakeEngineAnswers(BenchEngine *engine, EngineAnswers *answers);
void ReleaseEngineAnswers(EngineAnswers *answers);
