// Finding, through the filtering engine, the main-mode and quick-mode SAs of one connection.
#include "common/win32.h"
#include "common/common.h"
#include "sa/sa.h"

#include <limits.h>
#include <string.h>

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

// The transport filter of the context's outbound SA when that SA can carry a connection to
// remotePort, else NULL.
static const FWPM_FILTER0 *OutboundTransportFilter(const IPSEC_SA_CONTEXT0 *qmSa, UINT16 remotePort)
{
    const IPSEC_SA_DETAILS0 *outboundSa = qmSa->outboundSa;

    if (outboundSa == NULL || outboundSa->transportFilter == NULL)
        return NULL;
    // An SA that names no remote port carries every port of its filter.
    if (outboundSa->traffic.remotePort != 0 && outboundSa->traffic.remotePort != remotePort)
        return NULL;
    return outboundSa->transportFilter;
}

// One IPsec rule may protect the traffic with many peers, and each peer's SA then names the same
// filter; its transport addresses tell them apart. A tunnel's addresses are the tunnel's, and
// traffic of the other IP version has no addresses of the connection's form: neither is compared.
static bool CarriesOtherAddresses(const IPSEC_SA_CONTEXT0 *qmSa, const IPSEC_TRAFFIC0 *connection)
{
    const IPSEC_TRAFFIC0 *traffic = &qmSa->outboundSa->traffic;

    if (traffic->trafficType != IPSEC_TRAFFIC_TYPE_TRANSPORT ||
        traffic->ipVersion != connection->ipVersion)
        return false;
    if (connection->ipVersion == FWP_IP_VERSION_V4)
        return traffic->localV4Address != connection->localV4Address ||
               traffic->remoteV4Address != connection->remoteV4Address;
    return memcmp(traffic->localV6Address, connection->localV6Address, 16) != 0 ||
           memcmp(traffic->remoteV6Address, connection->remoteV6Address, 16) != 0;
}

bool QmSaMatchesFilter(const IPSEC_SA_CONTEXT0 *qmSa, const FWPM_FILTER0 *filter,
                       const IPSEC_TRAFFIC0 *connection)
{
    const FWPM_FILTER0 *transportFilter = OutboundTransportFilter(qmSa, connection->remotePort);

    return transportFilter != NULL && transportFilter->filterId == filter->filterId &&
           !CarriesOtherAddresses(qmSa, connection);
}

static const UINT32 cNO_CANDIDATE = UINT_MAX;
// Eight slots per candidate: the lookup of an id that no candidate has, the common case,
// mostly ends at its first slot.
static const UINT32 cCANDIDATE_SLOT_BITS = 11;
static const UINT32 cCANDIDATE_SLOTS = 1u << cCANDIDATE_SLOT_BITS;
static_assert(cCANDIDATE_SLOTS > cCANDIDATE_FILTERS_REQUESTED, "a probe must meet an empty slot");

// A qualifying candidate's filter id and the place of the earliest candidate with that id;
// position cNO_CANDIDATE marks an empty slot.
struct CandidateSlot {
    UINT64 filterId;
    UINT32 position;
};

// The slot where the search for a filter id starts: the top bits of a multiplicative hash,
// which spreads ids that are close together.
static UINT32 FirstSlotOfFilterId(UINT64 filterId)
{
    return (UINT32)((filterId * 0x9E3779B97F4A7C15ULL) >> (64 - cCANDIDATE_SLOT_BITS));
}

// The slot that holds filterId, or the empty slot where it belongs. There are more slots than
// candidates, so the probe always ends.
static UINT32 SlotOfFilterId(const CandidateSlot *slots, UINT64 filterId)
{
    UINT32 slot = FirstSlotOfFilterId(filterId);

    while (slots[slot].position != cNO_CANDIDATE && slots[slot].filterId != filterId)
        slot = (slot + 1) & (cCANDIDATE_SLOTS - 1);
    return slot;
}

bool FindMatchingQmSa(FWPM_FILTER0 *const *candidateFilters, UINT32 numFilters,
                      IPSEC_SA_CONTEXT0 *const *qmSaList, UINT32 numSas,
                      const IPSEC_TRAFFIC0 *connection, UINT32 *filterIndex, UINT32 *qmSaIndex)
{
    CandidateSlot slots[cCANDIDATE_SLOTS];
    UINT32 firstQualifying = cNO_CANDIDATE;
    UINT32 bestFilter = cNO_CANDIDATE;
    UINT32 bestQmSa = 0;

    for (UINT32 slot = 0; slot < cCANDIDATE_SLOTS; ++slot)
        slots[slot].position = cNO_CANDIDATE;
    if (numFilters > cCANDIDATE_FILTERS_REQUESTED)
        numFilters = cCANDIDATE_FILTERS_REQUESTED;
    // A filter id keeps the place of its earliest qualifying candidate: a later duplicate
    // finds its slot taken.
    for (UINT32 i = 0; i < numFilters; ++i) {
        if (!IsIPsecOutboundCallout(candidateFilters[i]))
            continue;
        const UINT32 slot = SlotOfFilterId(slots, candidateFilters[i]->filterId);
        if (slots[slot].position == cNO_CANDIDATE) {
            slots[slot].filterId = candidateFilters[i]->filterId;
            slots[slot].position = i;
        }
        if (firstQualifying == cNO_CANDIDATE)
            firstQualifying = i;
    }
    if (firstQualifying == cNO_CANDIDATE)
        return false;

    // Each context that fits the connection speaks for the earliest candidate with its filter
    // id. Only a strictly earlier candidate displaces the one held, so the held context is the
    // earliest of its candidate; nothing displaces the first qualifying candidate. The addresses
    // are read only for a context that would displace it.
    for (UINT32 j = 0; j < numSas && bestFilter != firstQualifying; ++j) {
        const FWPM_FILTER0 *transportFilter =
            OutboundTransportFilter(qmSaList[j], connection->remotePort);
        if (transportFilter == NULL)
            continue;
        const UINT32 position = slots[SlotOfFilterId(slots, transportFilter->filterId)].position;
        if (position < bestFilter && !CarriesOtherAddresses(qmSaList[j], connection)) {
            bestFilter = position;
            bestQmSa = j;
        }
    }
    if (bestFilter == cNO_CANDIDATE)
        return false;
    *filterIndex = bestFilter;
    *qmSaIndex = bestQmSa;
    return true;
}

static void SetEqualCondition(FWPM_FILTER_CONDITION0 *condition, const GUID &fieldKey)
{
    condition->fieldKey = fieldKey;
    condition->matchType = FWP_MATCH_EQUAL;
}

static void SetPortCondition(FWPM_FILTER_CONDITION0 *condition, const GUID &fieldKey, UINT16 port)
{
    SetEqualCondition(condition, fieldKey);
    condition->conditionValue.type = FWP_UINT16;
    condition->conditionValue.uint16 = port;
}

// The engine takes IPv4 addresses in host byte order, IPv6 addresses as they stand.
static void SetAddressCondition(FWPM_FILTER_CONDITION0 *condition, const GUID &fieldKey, bool fIPv4,
                                UINT32 v4Address, const UINT8 *v6Address)
{
    SetEqualCondition(condition, fieldKey);
    if (fIPv4) {
        condition->conditionValue.type = FWP_UINT32;
        condition->conditionValue.uint32 = v4Address;
    } else {
        condition->conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
        condition->conditionValue.byteArray16 = (FWP_BYTE_ARRAY16 *)v6Address;
    }
}

// The connection as its outbound SA's traffic names it.
static void DescribeConnection(IPSEC_TRAFFIC0 *connection, bool fIPv4, UINT16 remotePort,
                               const SOCKADDR_STORAGE *localAddr,
                               const SOCKADDR_STORAGE *remoteAddr)
{
    connection->ipVersion = fIPv4 ? FWP_IP_VERSION_V4 : FWP_IP_VERSION_V6;
    connection->trafficType = IPSEC_TRAFFIC_TYPE_TRANSPORT;
    connection->remotePort = remotePort;
    if (fIPv4) {
        connection->localV4Address = ntohl(((const SOCKADDR_IN *)localAddr)->sin_addr.s_addr);
        connection->remoteV4Address = ntohl(((const SOCKADDR_IN *)remoteAddr)->sin_addr.s_addr);
    } else {
        memcpy(connection->localV6Address, &((const SOCKADDR_IN6 *)localAddr)->sin6_addr, 16);
        memcpy(connection->remoteV6Address, &((const SOCKADDR_IN6 *)remoteAddr)->sin6_addr, 16);
    }
}

// The five conditions that narrow the filters to those of this TCP connection: its two ports,
// its protocol and its two addresses.
static void SetConnectionConditions(FWPM_FILTER_CONDITION0 conditions[5],
                                    const IPSEC_TRAFFIC0 *connection, UINT16 localPort)
{
    const bool fIPv4 = connection->ipVersion == FWP_IP_VERSION_V4;

    SetPortCondition(&conditions[0], FWPM_CONDITION_IP_LOCAL_PORT, localPort);
    SetPortCondition(&conditions[1], FWPM_CONDITION_IP_REMOTE_PORT, connection->remotePort);
    SetEqualCondition(&conditions[2], FWPM_CONDITION_IP_PROTOCOL);
    conditions[2].conditionValue.type = FWP_UINT8;
    conditions[2].conditionValue.uint8 = IPPROTO_TCP;
    SetAddressCondition(&conditions[3], FWPM_CONDITION_IP_LOCAL_ADDRESS, fIPv4,
                        connection->localV4Address, connection->localV6Address);
    SetAddressCondition(&conditions[4], FWPM_CONDITION_IP_REMOTE_ADDRESS, fIPv4,
                        connection->remoteV4Address, connection->remoteV6Address);
}

// The terminating filters of the family's outbound transport layer that overlap the
// connection, in the engine's order.
static void SetConnectionTemplate(FWPM_FILTER_ENUM_TEMPLATE0 *filterEnumTemplate, bool fIPv4,
                                  FWPM_FILTER_CONDITION0 conditions[5])
{
    filterEnumTemplate->providerKey = NULL;
    filterEnumTemplate->layerKey =
        fIPv4 ? FWPM_LAYER_OUTBOUND_TRANSPORT_V4 : FWPM_LAYER_OUTBOUND_TRANSPORT_V6;
    filterEnumTemplate->enumType = FWP_FILTER_ENUM_OVERLAPPING;
    filterEnumTemplate->flags = FWP_FILTER_ENUM_FLAG_SORTED;
    filterEnumTemplate->providerContextTemplate = NULL;
    filterEnumTemplate->numFilterConditions = 5;
    filterEnumTemplate->filterCondition = conditions;
    filterEnumTemplate->actionMask = FWP_ACTION_FLAG_TERMINATING;
    filterEnumTemplate->calloutKey = NULL;
}

DWORD MatchIPsecSAsForConnection(const SOCKADDR_STORAGE *localAddr,
                                 const SOCKADDR_STORAGE *remoteAddr, const WCHAR *serverSPN)
{
    DWORD result = ERROR_SUCCESS;
    HANDLE fwpHandle = NULL;
    bool fIPv4 = false;
    UINT16 localPort = 0;
    UINT16 remotePort = 0;
    IPSEC_TRAFFIC0 connection;
    FWPM_FILTER_CONDITION0 filterConditions[5];
    FWPM_FILTER_ENUM_TEMPLATE0 filterEnumTemplate;
    HANDLE filterEnumHandle = NULL;
    FWPM_FILTER0 **candidateFilters = NULL;
    UINT32 numFiltersReturned = 0;
    IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 saEnumTemplate;
    HANDLE saEnumHandle = NULL;
    IPSEC_SA_CONTEXT0 **qmSaList = NULL;
    UINT32 numSasReturned = 0;
    UINT32 matchingFilterIndex = 0;
    UINT32 matchingQmSaIndex = 0;
    IPSEC_SA_CONTEXT0 *matchingQmSa = NULL;
    IKEEXT_SA_DETAILS0 *matchingMmSa = NULL;
    const SOCKADDR_IN *localV4 = (const SOCKADDR_IN *)localAddr;
    const SOCKADDR_IN *remoteV4 = (const SOCKADDR_IN *)remoteAddr;

    (void)serverSPN; // the SAs of a connection do not depend on the name its peer was given
    memset(&connection, 0, sizeof(connection));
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

    DescribeConnection(&connection, fIPv4, remotePort, localAddr, remoteAddr);
    SetConnectionConditions(filterConditions, &connection, localPort);

    SetConnectionTemplate(&filterEnumTemplate, fIPv4, filterConditions);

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
    if (FindMatchingQmSa(candidateFilters, numFiltersReturned, qmSaList, numSasReturned,
                         &connection, &matchingFilterIndex, &matchingQmSaIndex))
        matchingQmSa = qmSaList[matchingQmSaIndex];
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
