// Finding, through the filtering engine, the main-mode and quick-mode SAs of one connection.
#include "common/win32.h"
#include "common/common.h"
#include "sa/sa.h"

#include <limits.h>
#include <string.h>

static const UINT32 cCANDIDATE_FILTERS_REQUESTED = 256;

static bool IsIPsecOutboundCallout(const FWPM_FILTER0 *filter)
{
    const GUID *const ipsecCallouts[] = {
        &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4,
        &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4,
        &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6,
        &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V6,
    };

    if ((filter->action.type & FWP_ACTION_FLAG_CALLOUT) == 0)
        return false;
    for (const GUID *callout : ipsecCallouts) {
        if (memcmp(&filter->action.calloutKey, callout, sizeof(GUID)) == 0)
            return true;
    }
    return false;
}

bool QmSaMatchesFilter(const IPSEC_SA_CONTEXT0 *qmSa, const FWPM_FILTER0 *filter,
                       UINT16 remotePort)
{
    const IPSEC_SA_DETAILS0 *outboundSa = qmSa->outboundSa;

    if (outboundSa == NULL || outboundSa->transportFilter == NULL)
        return false;
    if (outboundSa->transportFilter->filterId != filter->filterId)
        return false;
    // An SA that names no remote port carries every port of its filter.
    return outboundSa->traffic.remotePort == 0 || outboundSa->traffic.remotePort == remotePort;
}

DWORD MatchIPsecSAsForConnection(const SOCKADDR_STORAGE *localAddr,
                                 const SOCKADDR_STORAGE *remoteAddr, const WCHAR *serverSPN)
{
    DWORD result = ERROR_SUCCESS;
    HANDLE fwpHandle = NULL;
    bool fIPv4 = false;
    UINT16 localPort = 0;
    UINT16 remotePort = 0;
    FWPM_FILTER_CONDITION0 filterConditions[5];
    FWPM_FILTER_ENUM_TEMPLATE0 filterEnumTemplate;
    HANDLE filterEnumHandle = NULL;
    FWPM_FILTER0 **candidateFilters = NULL;
    UINT32 numFiltersReturned = 0;
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 saEnumTemplate;
    HANDLE saEnumHandle = NULL;
    IPSEC_SA_CONTEXT0 **qmSaList = NULL;
    UINT32 numSasReturned = 0;
    IPSEC_SA_CONTEXT0 *matchingQmSa = NULL;
    IKEEXT_SA_DETAILS0 *matchingMmSa = NULL;
    const SOCKADDR_IN *localV4 = (const SOCKADDR_IN *)localAddr;
    const SOCKADDR_IN *remoteV4 = (const SOCKADDR_IN *)remoteAddr;
    const SOCKADDR_IN6 *localV6 = (const SOCKADDR_IN6 *)localAddr;
    const SOCKADDR_IN6 *remoteV6 = (const SOCKADDR_IN6 *)remoteAddr;

    (void)serverSPN; // the SAs of a connection do not depend on the name its peer was given
    memset(filterConditions, 0, sizeof(filterConditions));
    memset(&filterEnumTemplate, 0, sizeof(filterEnumTemplate));
    memset(&saEnumTemplate, 0, sizeof(saEnumTemplate));

    result = FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &fwpHandle);
    if (result != ERROR_SUCCESS) {
        TraceError("FwpmEngineOpen0( NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &fwpHandle)", result);
        goto Cleanup;
    }

    // Both ends of one connection share a family; the local address tells it.
    fIPv4 = localAddr->ss_family == AF_INET;
    // The port stands at the same place in both address forms.
    localPort = ntohs(localV4->sin_port);
    remotePort = ntohs(remoteV4->sin_port);

    filterConditions[0].fieldKey = FWPM_CONDITION_IP_LOCAL_PORT;
    filterConditions[0].matchType = FWP_MATCH_EQUAL;
    filterConditions[0].conditionValue.type = FWP_UINT16;
    filterConditions[0].conditionValue.uint16 = localPort;

    filterConditions[1].fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
    filterConditions[1].matchType = FWP_MATCH_EQUAL;
    filterConditions[1].conditionValue.type = FWP_UINT16;
    filterConditions[1].conditionValue.uint16 = remotePort;

    filterConditions[2].fieldKey = FWPM_CONDITION_IP_PROTOCOL;
    filterConditions[2].matchType = FWP_MATCH_EQUAL;
    filterConditions[2].conditionValue.type = FWP_UINT8;
    filterConditions[2].conditionValue.uint8 = IPPROTO_TCP;

    filterConditions[3].fieldKey = FWPM_CONDITION_IP_LOCAL_ADDRESS;
    filterConditions[3].matchType = FWP_MATCH_EQUAL;
    filterConditions[4].fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    filterConditions[4].matchType = FWP_MATCH_EQUAL;
    if (fIPv4) {
        // The engine takes IPv4 addresses in host byte order, IPv6 addresses as they stand.
        filterConditions[3].conditionValue.type = FWP_UINT32;
        filterConditions[3].conditionValue.uint32 = ntohl(localV4->sin_addr.s_addr);
        filterConditions[4].conditionValue.type = FWP_UINT32;
        filterConditions[4].conditionValue.uint32 = ntohl(remoteV4->sin_addr.s_addr);
    } else {
        filterConditions[3].conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
        filterConditions[3].conditionValue.byteArray16 =
            (FWP_BYTE_ARRAY16 *)&localV6->sin6_addr;
        filterConditions[4].conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
        filterConditions[4].conditionValue.byteArray16 =
            (FWP_BYTE_ARRAY16 *)&remoteV6->sin6_addr;
    }

    filterEnumTemplate.providerKey = NULL;
    filterEnumTemplate.layerKey =
        fIPv4 ? FWPM_LAYER_OUTBOUND_TRANSPORT_V4 : FWPM_LAYER_OUTBOUND_TRANSPORT_V6;
    filterEnumTemplate.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    filterEnumTemplate.flags = FWP_FILTER_ENUM_FLAG_SORTED;
    filterEnumTemplate.providerContextTemplate = NULL;
    filterEnumTemplate.numFilterConditions = 5;
    filterEnumTemplate.filterCondition = filterConditions;
    filterEnumTemplate.actionMask = FWP_ACTION_FLAG_TERMINATING;
    filterEnumTemplate.calloutKey = NULL;

    result = FwpmFilterCreateEnumHandle0(fwpHandle, &filterEnumTemplate, &filterEnumHandle);
    if (result != ERROR_SUCCESS) {
        TraceError("FwpmFilterCreateEnumHandle0( fwpHandle, &filterEnumTemplate, "
                   "&filterEnumHandle)",
                   result);
        goto Cleanup;
    }
    result = FwpmFilterEnum0(fwpHandle, filterEnumHandle, cCANDIDATE_FILTERS_REQUESTED,
                             &candidateFilters, &numFiltersReturned);
    if (result != ERROR_SUCCESS) {
        TraceError("FwpmFilterEnum0( fwpHandle, filterEnumHandle, cCANDIDATE_FILTERS_REQUESTED, "
                   "&candidateFilters, &numFiltersReturned)",
                   result);
        goto Cleanup;
    }

    result = IPsecSaContextCreateEnumHandle0(fwpHandle, &saEnumTemplate, &saEnumHandle);
    if (result != ERROR_SUCCESS) {
        TraceError("IPsecSaContextCreateEnumHandle0( fwpHandle, &saEnumTemplate, &saEnumHandle)",
                   result);
        goto Cleanup;
    }
    result = IPsecSaContextEnum0(fwpHandle, saEnumHandle, UINT_MAX, &qmSaList, &numSasReturned);
    if (result != ERROR_SUCCESS) {
        TraceError("IPsecSaContextEnum0( fwpHandle, saEnumHandle, UINT_MAX, &qmSaList, "
                   "&numSasReturned)",
                   result);
        goto Cleanup;
    }

    if (numSasReturned == 0) {
        result = ERROR_INVALID_PARAMETER;
        ConsolePrintf(L"IPsecSaContextEnum0 didn't return any SAs\n");
        goto Cleanup;
    }

    // The earliest IPsec filter in the engine's order that carries a context wins, and for it
    // the earliest context.
    for (UINT32 i = 0; i < numFiltersReturned && matchingQmSa == NULL; ++i) {
        if (!IsIPsecOutboundCallout(candidateFilters[i]))
            continue;
        for (UINT32 j = 0; j < numSasReturned; ++j) {
            if (QmSaMatchesFilter(qmSaList[j], candidateFilters[i], remotePort)) {
                matchingQmSa = qmSaList[j];
                break;
            }
        }
    }
    if (matchingQmSa == NULL) {
        result = ERROR_INVALID_PARAMETER;
        ConsolePrintf(L"FwpmFilterEnum0 didn't return any matching filters\n");
        goto Cleanup;
    }

    result = IkeextSaGetById0(fwpHandle, matchingQmSa->outboundSa->saBundle.mmSaId, &matchingMmSa);
    if (result != ERROR_SUCCESS) {
        TraceError("IkeextSaGetById0( fwpHandle, matchingQmSa->outboundSa->saBundle.mmSaId, "
                   "&matchingMmSa)",
                   result);
        goto Cleanup;
    }
    // Both lines are printed while the records they read are still held.
    PrintMmSa(matchingMmSa);
    PrintQmSa(matchingQmSa);

Cleanup:
    if (candidateFilters != NULL)
        FwpmFreeMemory0((void **)&candidateFilters);
    if (qmSaList != NULL)
        FwpmFreeMemory0((void **)&qmSaList);
    if (matchingMmSa != NULL)
        FwpmFreeMemory0((void **)&matchingMmSa);
    if (filterEnumHandle != NULL)
        FwpmFilterDestroyEnumHandle0(fwpHandle, filterEnumHandle);
    if (saEnumHandle != NULL)
        IPsecSaContextDestroyEnumHandle0(fwpHandle, saEnumHandle);
    if (fwpHandle != NULL)
        FwpmEngineClose0(fwpHandle);
    return result;
}
