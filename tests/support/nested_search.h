// The SA search written the plain way, every filter against every context: the reference the
// lookup's one-pass search is held to, in the tests and in the benchmarks.
#pragma once
#include "common/win32.h"
#include "sa/sa.h"

#include <string.h>

inline bool IsIPsecOutboundFilter(const FWPM_FILTER0 *filter)
{
    const GUID *callouts[] = {
        &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4, &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4,
        &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6, &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V6};
    if ((filter->action.type & FWP_ACTION_FLAG_CALLOUT) == 0)
        return false;
    for (const GUID *callout : callouts) {
        if (memcmp(&filter->action.calloutKey, callout, sizeof(GUID)) == 0)
            return true;
    }
    return false;
}

// Filters x contexts tests when nothing matches; only the first cCANDIDATE_FILTERS_REQUESTED
// filters count, as in the lookup.
inline bool NestedSearch(FWPM_FILTER0 *const *filters, UINT32 numFilters,
                         IPSEC_SA_CONTEXT0 *const *contexts, UINT32 numContexts,
                         const IPSEC_TRAFFIC0 *connection, UINT32 *filterIndex, UINT32 *qmSaIndex)
{
    for (UINT32 i = 0; i < numFilters && i < cCANDIDATE_FILTERS_REQUESTED; ++i) {
        if (!IsIPsecOutboundFilter(filters[i]))
            continue;
        for (UINT32 j = 0; j < numContexts; ++j) {
            if (QmSaMatchesFilter(contexts[j], filters[i], connection)) {
                *filterIndex = i;
                *qmSaIndex = j;
                return true;
            }
        }
    }
    return false;
}
