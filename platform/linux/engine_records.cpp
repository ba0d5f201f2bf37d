// The engine's records built from the kernel's and the daemon's records.
#include "platform/linux/engine_records.h"
#include "platform/linux/ipsec_map.h"
#include "platform/linux/negotiation.h"

#include <string.h>

#include <algorithm>

// Turns the kernel's XFRM policies and SAs, and the daemon's IKE SAs, into Windows Filtering
// Platform records. A filter template becomes a five-tuple, LinuxApplicablePolicies picks and
// orders the policies that match it, and LinuxFilterOfPolicy renders one as a filter.
// LinuxPolicyOfSa goes the other way, from an SA to the policy asking for it, and reuses that same
// ordering. LinuxDetailsOf assembles one SA's record in the caller's block through FillTraffic and
// FillTransform. Returned policy pointers point into the caller's vector, which must outlive them
// unchanged.
static bool SameGuid(const GUID &a, const GUID &b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

// A value of another type, or a null byte array, leaves the address at its default.
static void AddressOfCondition(const FWP_CONDITION_VALUE0 &value, LinuxAddress *address)
{
    *address = LinuxAddress();
    if (value.type == FWP_UINT32) {
        // IPv4 addresses come in host byte order.
        *address = LinuxAddressOfV4HostOrder(value.uint32);
    } else if (value.type == FWP_BYTE_ARRAY16_TYPE && value.byteArray16 != NULL) {
        address->family = kLinuxAfInet6;
        memcpy(address->bytes, value.byteArray16->byteArray16, 16);
    }
}

LinuxFiveTuple LinuxTupleOfTemplate(const FWPM_FILTER_ENUM_TEMPLATE0 *t)
{
    LinuxFiveTuple tuple;

    // A template with a count but a null array yields the default tuple. Conditions with other
    // keys are skipped, and of two conditions with the same key the later one wins.
    for (UINT32 i = 0; t->filterCondition != NULL && i < t->numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0 &c = t->filterCondition[i];
        if (SameGuid(c.fieldKey, FWPM_CONDITION_IP_LOCAL_PORT))
            tuple.localPort = c.conditionValue.uint16;
        else if (SameGuid(c.fieldKey, FWPM_CONDITION_IP_REMOTE_PORT))
            tuple.remotePort = c.conditionValue.uint16;
        else if (SameGuid(c.fieldKey, FWPM_CONDITION_IP_LOCAL_ADDRESS))
            AddressOfCondition(c.conditionValue, &tuple.local);
        else if (SameGuid(c.fieldKey, FWPM_CONDITION_IP_REMOTE_ADDRESS))
            AddressOfCondition(c.conditionValue, &tuple.remote);
    }
    return tuple;
}

FWPM_FILTER0 LinuxFilterOfPolicy(const LinuxXfrmPolicy &policy, int family)
{
    FWPM_FILTER0 filter;

    // Fields not set below stay zero and pointers stay null.
    memset(&filter, 0, sizeof(filter));
    filter.layerKey = family == kLinuxAfInet ? FWPM_LAYER_OUTBOUND_TRANSPORT_V4
                                             : FWPM_LAYER_OUTBOUND_TRANSPORT_V6;
    filter.filterId = policy.index;
    filter.weight.type = FWP_UINT32;
    // The kernel's priority number goes over as it is; in LinuxApplicablePolicies the lower number
    // comes first.
    filter.weight.uint32 = policy.priority;
    const GUID *callout = NULL;
    // Action 0 lets packets through. The last template's mode picks the callout, so an allowing
    // policy with templates is shown as IPsec and one without as a plain permit.
    if (policy.action == 0 && !policy.templates.empty())
        callout = LinuxCalloutForTemplate(family, policy.templates.back().mode);
    if (callout != NULL) {
        filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
        filter.action.calloutKey = *callout;
    } else {
        // With no callout, action 0 gives a permit and action 1 a block.
        filter.action.type = policy.action == 0 ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    }
    return filter;
}

// This process's socket policies: those asking for a demand's reqid that were put in place
// after it looked at the kernel. A demand whose SA stood already did not read the policies:
// for it, any socket policy asking for its reqid counts, one of another process's as well,
// which asks for the same SA.
static bool IsOwnSocketPolicy(const LinuxXfrmPolicy &policy,
                              const std::vector<LinuxDemand> &demands)
{
    // The kernel numbers its in, out and forward policies 0 to 2, and per-socket ones from 3 on.
    if (policy.dir < 3)
        return false;
    for (const LinuxDemand &demand : demands) {
        // A demand with reqid 0 must not match, or it would claim templates that name no reqid. A
        // policy seen before one demand may still belong to another, so the loop goes on.
        if (demand.reqid == 0 ||
            (demand.fSocketPoliciesKnown && demand.socketPoliciesBefore.count(policy.index) != 0))
            continue;
        for (const LinuxXfrmTemplate &t : policy.templates) {
            if (t.proto == kLinuxProtoEsp && t.mode == demand.mode && t.reqid == demand.reqid)
                return true;
        }
    }
    return false;
}

std::vector<const LinuxXfrmPolicy *>
LinuxApplicablePolicies(const std::vector<LinuxXfrmPolicy> &policies, const LinuxFiveTuple &tuple,
                        const std::vector<LinuxDemand> &demands)
{
    std::vector<const LinuxXfrmPolicy *> socketPolicies;
    std::vector<const LinuxXfrmPolicy *> globalPolicies;

    for (const LinuxXfrmPolicy &policy : policies) {
        // Socket policies are taken without a selector check and stay in the order they were read.
        if (policy.dir == LINUX_XFRM_DIR_SOCKET_OUT && IsOwnSocketPolicy(policy, demands))
            socketPolicies.push_back(&policy);
        else if (policy.dir == LINUX_XFRM_DIR_OUT &&
                 LinuxSelectorMatches(policy.sel, tuple.local, tuple.localPort, tuple.remote,
                                      tuple.remotePort))
            globalPolicies.push_back(&policy);
    }
    // The sort is stable, so equal priorities keep the order read: priorities 200, 100, 100 become
    // the two 100s in their old order, then 200.
    std::stable_sort(globalPolicies.begin(), globalPolicies.end(),
                     [](const LinuxXfrmPolicy *a, const LinuxXfrmPolicy *b) {
                         return a->priority < b->priority;
                     });
    // The kernel consults a socket's own policy before the global ones, so these go in front.
    socketPolicies.insert(socketPolicies.end(), globalPolicies.begin(), globalPolicies.end());
    return socketPolicies;
}

static void FillTraffic(const LinuxXfrmSa &sa, bool fOutbound, IPSEC_TRAFFIC0 *traffic)
{
    // An SA names its ends in packet direction, so for an inbound SA this host is the destination.
    const LinuxAddress &local = fOutbound ? sa.src : sa.dst;
    const LinuxAddress &remote = fOutbound ? sa.dst : sa.src;

    traffic->ipVersion = sa.family == kLinuxAfInet ? FWP_IP_VERSION_V4 : FWP_IP_VERSION_V6;
    if (sa.family == kLinuxAfInet) {
        // The record takes IPv4 addresses as host-order numbers but IPv6 addresses as plain bytes.
        traffic->localV4Address = LinuxV4HostOrder(local);
        traffic->remoteV4Address = LinuxV4HostOrder(remote);
    } else {
        memcpy(traffic->localV6Address, local.bytes, 16);
        memcpy(traffic->remoteV6Address, remote.bytes, 16);
    }
    traffic->trafficType = LinuxMapTrafficType(sa.mode);
    // The far end's port is the destination port on the way out and the source port on the way in.
    // A zero mask means any port and is reported as 0, whatever the port field holds.
    const unsigned remotePort = fOutbound ? sa.sel.dport : sa.sel.sport;
    const unsigned remoteMask = fOutbound ? sa.sel.dportMask : sa.sel.sportMask;
    traffic->remotePort = remoteMask != 0 ? (UINT16)remotePort : 0;
}

static void FillTransform(LinuxBlock *block, const LinuxXfrmSa &sa, IPSEC_SA0 *record)
{
    const LinuxTransform t = LinuxMapSaTransform(LinuxAlgorithmsOf(sa));

    record->spi = sa.spi;
    record->saTransformType = t.type;
    // The information pointers share one union in IPSEC_SA0, and saTransformType tells a reader
    // which is meant. Setting ahInformation therefore serves all three authentication-only types.
    switch (t.type) {
    case IPSEC_TRANSFORM_AH:
    case IPSEC_TRANSFORM_ESP_AUTH:
    case IPSEC_TRANSFORM_ESP_AUTH_FW: {
        IPSEC_SA_AUTH_INFORMATION0 *auth = Part<IPSEC_SA_AUTH_INFORMATION0>(block);
        // If the block gives no part, the record carries a null pointer beside its type.
        if (auth != NULL) {
            auth->authTransform.authTransformId.authType = t.authType;
            auth->authTransform.authTransformId.authConfig = t.authConfig;
        }
        record->ahInformation = auth;
        break;
    }
    case IPSEC_TRANSFORM_ESP_CIPHER: {
        IPSEC_SA_CIPHER_INFORMATION0 *cipher = Part<IPSEC_SA_CIPHER_INFORMATION0>(block);
        if (cipher != NULL) {
            cipher->cipherTransform.cipherTransformId.cipherType = t.cipherType;
            cipher->cipherTransform.cipherTransformId.cipherConfig = t.cipherConfig;
        }
        record->espCipherInformation = cipher;
        break;
    }
    default: {
        IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0 *both =
            Part<IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0>(block);
        if (both != NULL) {
            both->saCipherInformation.cipherTransform.cipherTransformId.cipherType = t.cipherType;
            both->saCipherInformation.cipherTransform.cipherTransformId.cipherConfig =
                t.cipherConfig;
            both->saAuthInformation.authTransform.authTransformId.authType = t.authType;
            both->saAuthInformation.authTransform.authTransformId.authConfig = t.authConfig;
        }
        record->espAuthAndCipherInformation = both;
        break;
    }
    }
}

IPSEC_SA_DETAILS0 *LinuxDetailsOf(LinuxBlock *block, const LinuxXfrmSa &sa, bool fOutbound,
                                  const FWPM_FILTER0 *filter, const LinuxIkeSa *ike,
                                  const LinuxChildSa *child)
{
    IPSEC_SA_DETAILS0 *details = Part<IPSEC_SA_DETAILS0>(block);
    IPSEC_SA0 *transform = Part<IPSEC_SA0>(block);

    // Nothing is released here when only one part was had; both are the block's.
    if (details == NULL || transform == NULL)
        return NULL;
    details->ipVersion = sa.family == kLinuxAfInet ? FWP_IP_VERSION_V4 : FWP_IP_VERSION_V6;
    details->saDirection = fOutbound ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    FillTraffic(sa, fOutbound, &details->traffic);
    IPSEC_SA_BUNDLE0 *bundle = &details->saBundle;
    bundle->lifetime.lifetimeSeconds = LinuxSaturate32(sa.hardAddExpires);
    bundle->lifetime.lifetimeKilobytes = LinuxKilobytesOfLimit(sa.hardByteLimit);
    bundle->idleTimeoutSeconds = 0; // the kernel has no idle timeout for SAs
    // An id of 0 stands for a child or IKE SA that the caller could not name.
    bundle->qmSaId = child != NULL ? (UINT32)child->uniqueId : 0;
    bundle->numSAs = 1;
    bundle->saList = transform;
    bundle->ipVersion = details->ipVersion;
    bundle->mmSaId = ike != NULL ? ike->uniqueId : 0;
    FillTransform(block, sa, transform);
    // The filter is copied into the block, so the details do not depend on the caller's own. The
    // copy is shallow. The filter id is set even when the copy could not be made.
    if (filter != NULL) {
        FWPM_FILTER0 *copy = Part<FWPM_FILTER0>(block);
        if (copy != NULL)
            *copy = *filter;
        details->transportFilter = copy;
        details->traffic.ipsecFilterId = filter->filterId;
    }
    return details;
}

const LinuxXfrmPolicy *LinuxPolicyOfSa(const std::vector<LinuxXfrmPolicy> &policies,
                                       const LinuxXfrmSa &sa,
                                       const std::vector<LinuxDemand> &demands)
{
    // Valid for outbound SAs only, since the source is taken as the local end. Ports under a zero
    // mask become 0.
    LinuxFiveTuple tuple;
    tuple.local = sa.src;
    tuple.remote = sa.dst;
    tuple.remotePort = sa.sel.dportMask != 0 ? sa.sel.dport : 0;
    tuple.localPort = sa.sel.sportMask != 0 ? sa.sel.sport : 0;
    std::vector<const LinuxXfrmPolicy *> candidates =
        LinuxApplicablePolicies(policies, tuple, demands);

    // Own socket policies may now be listed twice, which does no harm because the search below
    // stops at the first match. What this adds is other processes' policies, after the applicable
    // ones.
    for (const LinuxXfrmPolicy &policy : policies) {
        if (policy.dir == LINUX_XFRM_DIR_SOCKET_OUT)
            candidates.push_back(&policy);
    }
    // A tunnel SA's addresses are the gateways', which its policy's selector does not hold: of
    // the policies read for a connection's ends, the first by priority that asks for the SA.
    std::vector<const LinuxXfrmPolicy *> tunnelPolicies;
    for (const LinuxXfrmPolicy &policy : policies) {
        // The interface id must agree, as two tunnels on different XFRM interfaces may ask for the
        // same reqid.
        if (policy.dir == LINUX_XFRM_DIR_OUT && sa.mode == LINUX_XFRM_MODE_TUNNEL &&
            policy.ifId == sa.ifId)
            tunnelPolicies.push_back(&policy);
    }
    std::stable_sort(tunnelPolicies.begin(), tunnelPolicies.end(),
                     [](const LinuxXfrmPolicy *a, const LinuxXfrmPolicy *b) {
                         return a->priority < b->priority;
                     });
    candidates.insert(candidates.end(), tunnelPolicies.begin(), tunnelPolicies.end());
    // The order of candidates decides the result: applicable policies, then socket policies, then
    // tunnel policies by priority. Any template of a policy may match, not just its last.
    for (const LinuxXfrmPolicy *policy : candidates) {
        for (const LinuxXfrmTemplate &t : policy->templates) {
            if (t.proto == sa.proto && t.reqid == sa.reqid && t.mode == sa.mode)
                return policy;
        }
    }
    return NULL;
}

void LinuxFillIkeTraffic(const LinuxIkeSa &ike, IKEEXT_TRAFFIC0 *traffic)
{
    const LinuxAddress &local = ike.localHost;
    const LinuxAddress &remote = ike.remoteHost;

    // The local end's family decides the layout of both addresses, so both ends must be of one
    // family.
    traffic->ipVersion = local.family == kLinuxAfInet ? FWP_IP_VERSION_V4 : FWP_IP_VERSION_V6;
    if (local.family == kLinuxAfInet) {
        traffic->localV4Address = LinuxV4HostOrder(local);
        traffic->remoteV4Address = LinuxV4HostOrder(remote);
    } else {
        memcpy(traffic->localV6Address, local.bytes, 16);
        memcpy(traffic->remoteV6Address, remote.bytes, 16);
    }
}
