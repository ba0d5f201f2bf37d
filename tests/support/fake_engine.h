// Test control of the fake filtering engine: what it serves and what it was asked.
#pragma once
#include "platform/win32.h"

#include <string>
#include <vector>

// The records the engine serves. They stay the test's: the engine hands out arrays of
// pointers to them (and a copy of the main-mode record), which FwpmFreeMemory0 must release.
struct CompatEngineScenario {
    std::vector<FWPM_FILTER0 *> filters;       // the overlapping filters, in the engine's order
    std::vector<IPSEC_SA_CONTEXT0 *> contexts; // every quick-mode SA context
    std::vector<IKEEXT_SA_DETAILS0 *> mmSas;   // main-mode SAs, found by saId
};

struct CompatFilterConditionSeen {
    GUID fieldKey;
    FWP_MATCH_TYPE matchType;
    FWP_DATA_TYPE type;
    UINT64 number;          // uint8, uint16 or uint32
    UINT8 byteArray16[16];  // FWP_BYTE_ARRAY16_TYPE
};

struct CompatEngineRequests {
    int numOpens = 0;
    bool fServerNameNull = false;
    UINT32 authnService = 0;
    bool fAuthIdentityNull = false;
    bool fSessionNull = false;
    int numFilterTemplates = 0;
    bool fProviderKeyNull = false;
    GUID layerKey = {};
    FWP_FILTER_ENUM_TYPE enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
    UINT32 flags = 0;
    bool fProviderContextTemplateNull = false;
    UINT32 numFilterConditions = 0;
    std::vector<CompatFilterConditionSeen> conditions;
    UINT32 actionMask = 0;
    bool fCalloutKeyNull = false;
    std::vector<UINT32> filterEnumRequests; // numEntriesRequested of each FwpmFilterEnum0
    int numSaTemplates = 0;
    bool fSaTemplateEmpty = false; // both subnets of type FWP_EMPTY
    std::vector<UINT32> saEnumRequests;
    std::vector<UINT64> mmSaIdsAsked;
    // The engine memory handed out, in the order handed out.
    std::vector<const void *> memoryHandedOut;
    const void *engineHandle = NULL;
    const void *filterEnumHandle = NULL;
    const void *saEnumHandle = NULL;
};

// Installs the fake secure-socket extension with this engine behind it; the scenario must
// outlive the runs that use it. CompatReset() puts the honest default provider back.
void CompatInstallFakeEngine(const CompatEngineScenario *scenario);
const CompatEngineRequests &CompatEngineRequestsMade();
