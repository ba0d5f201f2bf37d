// The filtering engine over the kernel's XFRM records and the daemon's IKE SAs: sessions,
// enumerations and the memory of their answers.
#include "platform/linux/engine.h"
#include "platform/compat_internal.h"
#include "platform/linux/daemon.h"
#include "platform/linux/engine_records.h"
#include "platform/linux/errors.h"
#include "platform/linux/ipsec_map.h"
#include "platform/linux/provider.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace {

struct EngineSession {
    // The policies that can apply between one pair of addresses, read once for both
    // enumerations, and the IKE SAs read for the SA contexts.
    bool fPolicies = false;
    LinuxAddress local;
    LinuxAddress remote;
    std::vector<LinuxXfrmPolicy> policies;
    std::vector<LinuxIkeSa> ikeSas;
};

struct FilterEnum {
    std::vector<FWPM_FILTER0> filters;
    size_t position = 0;
};

struct SaEnum {
    EngineSession *engine = NULL;
    std::vector<LinuxXfrmSa> sas;
    size_t position = 0;
};

std::mutex gLock;
std::map<void *, LinuxBlock> gBlocks; // by the pointer handed out; gLock is held

// How often, and how far apart, an SA that no IKE SA of the daemon owns is looked for again.
const int kOwnerRounds = 4;
const int kOwnerPauseMs = 150;

} // namespace

void *LinuxBlockPart(LinuxBlock *block, size_t count, size_t size)
{
    DWORD code = 0;
    void *part = NULL;

    if (!CompatCallFails("engine memory", &code))
        part = calloc(count == 0 ? 1 : count, size);
    if (part != NULL)
        block->parts.push_back(part);
    else
        block->fIncomplete = true;
    return part;
}

// Hands out a complete answer; the caller has checked that no part of it is missing.
static void *HandOut(LinuxBlock *block, void *top)
{
    std::lock_guard<std::mutex> hold(gLock);
    gBlocks[top] = *block;
    CompatRegistryAdd("engine memory", top);
    return top;
}

static void FreeParts(LinuxBlock *block)
{
    for (void *part : block->parts)
        free(part);
    block->parts.clear();
}

// The way out of an engine call that builds an answer: on failure its parts go, and the code is
// the call's.
static DWORD EndEngineCall(LinuxBlock *block, DWORD result)
{
    if (result != ERROR_SUCCESS) {
        FreeParts(block);
        CompatFailEngineCall(result);
    }
    return result;
}

static bool IsOpenEngine(HANDLE engineHandle)
{
    return engineHandle != NULL && CompatRegistryHolds("engine", engineHandle);
}

DWORD LinuxEngineOpen(const wchar_t *, UINT32, SEC_WINNT_AUTH_IDENTITY_W *, const FWPM_SESSION0 *,
                      HANDLE *engineHandle)
{
    if (engineHandle == NULL)
        return CompatFailEngineCall(ERROR_INVALID_PARAMETER);
    const int error = LinuxXfrmCheckAccess();
    if (error != 0)
        return CompatFailEngineCall(LinuxCodeOf(FROM_KERNEL, error));
    EngineSession *engine = new EngineSession;
    LinuxEngineOpened();
    CompatRegistryAdd("engine", engine);
    *engineHandle = engine;
    return ERROR_SUCCESS;
}

DWORD LinuxEngineClose(HANDLE engineHandle)
{
    if (!IsOpenEngine(engineHandle))
        return CompatFailEngineCall(ERROR_INVALID_HANDLE);
    CompatRegistryRemove("engine", engineHandle);
    delete (EngineSession *)engineHandle;
    LinuxEngineClosed();
    return ERROR_SUCCESS;
}

// The outbound policies whose selector admits traffic from local to remote, and the socket
// policies, read in one pass and kept for the engine's later questions about the same pair.
static int PairPolicies(EngineSession *engine, const LinuxAddress &local,
                        const LinuxAddress &remote)
{
    if (engine->fPolicies && LinuxSameAddress(engine->local, local) &&
        LinuxSameAddress(engine->remote, remote))
        return 0;
    engine->fPolicies = false;
    engine->policies.clear();
    const int error = LinuxXfrmReadPolicies(
        [&](const LinuxXfrmPolicy &policy) {
            if (policy.dir == LINUX_XFRM_DIR_SOCKET_OUT ||
                (policy.dir == LINUX_XFRM_DIR_OUT &&
                 LinuxSelectorAdmitsAddresses(policy.sel, local, remote)))
                engine->policies.push_back(policy);
        },
        [engine]() { engine->policies.clear(); });
    if (error != 0)
        return error;
    engine->fPolicies = true;
    engine->local = local;
    engine->remote = remote;
    return 0;
}

DWORD LinuxFilterCreateEnumHandle(HANDLE engineHandle,
                                  const FWPM_FILTER_ENUM_TEMPLATE0 *enumTemplate,
                                  HANDLE *enumHandle)
{
    EngineSession *engine = (EngineSession *)engineHandle;

    if (!IsOpenEngine(engineHandle))
        return CompatFailEngineCall(ERROR_INVALID_HANDLE);
    if (enumTemplate == NULL || enumHandle == NULL)
        return CompatFailEngineCall(ERROR_INVALID_PARAMETER);
    const LinuxFiveTuple tuple = LinuxTupleOfTemplate(enumTemplate);
    const int error = PairPolicies(engine, tuple.local, tuple.remote);
    if (error != 0)
        return CompatFailEngineCall(LinuxCodeOf(FROM_KERNEL, error));
    FilterEnum *filterEnum = new FilterEnum;
    for (const LinuxXfrmPolicy *policy :
         LinuxApplicablePolicies(engine->policies, tuple, LinuxDemands()))
        filterEnum->filters.push_back(LinuxFilterOfPolicy(*policy, tuple.remote.family));
    CompatRegistryAdd("filter enum", filterEnum);
    *enumHandle = filterEnum;
    return ERROR_SUCCESS;
}

DWORD LinuxFilterEnum(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                      FWPM_FILTER0 ***entries, UINT32 *numEntriesReturned)
{
    DWORD result = ERROR_SUCCESS;
    FilterEnum *filterEnum = (FilterEnum *)enumHandle;
    LinuxBlock block;
    FWPM_FILTER0 **array = NULL;
    FWPM_FILTER0 *records = NULL;
    size_t n = 0;

    result = ERROR_INVALID_HANDLE;
    if (!IsOpenEngine(engineHandle) || !CompatRegistryHolds("filter enum", enumHandle))
        goto Cleanup;
    result = ERROR_INVALID_PARAMETER;
    if (entries == NULL || numEntriesReturned == NULL)
        goto Cleanup;
    n = std::min<size_t>(filterEnum->filters.size() - filterEnum->position, numEntriesRequested);
    array = Part<FWPM_FILTER0 *>(&block, n);
    records = Part<FWPM_FILTER0>(&block, n);
    result = ERROR_NOT_ENOUGH_MEMORY;
    if (block.fIncomplete)
        goto Cleanup;
    for (size_t i = 0; i < n; ++i) {
        records[i] = filterEnum->filters[filterEnum->position + i];
        array[i] = &records[i];
    }
    filterEnum->position += n;
    *entries = (FWPM_FILTER0 **)HandOut(&block, array);
    *numEntriesReturned = (UINT32)n;
    result = ERROR_SUCCESS;

Cleanup:
    return EndEngineCall(&block, result);
}

// Closing an enumeration of either kind: the engine must be open and the handle one of its own.
template <typename Enum>
static DWORD DestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle, const char *kind)
{
    if (!IsOpenEngine(engineHandle) || !CompatRegistryHolds(kind, enumHandle))
        return CompatFailEngineCall(ERROR_INVALID_HANDLE);
    CompatRegistryRemove(kind, enumHandle);
    delete (Enum *)enumHandle;
    return ERROR_SUCCESS;
}

DWORD LinuxFilterDestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle)
{
    return DestroyEnumHandle<FilterEnum>(engineHandle, enumHandle, "filter enum");
}

// The SAs the contexts are made of: those of this process's connections, as read when they
// were made (fFresh: as the kernel holds them now), or without one every SA of the machine; and
// the IKE SAs that keyed them. *fListed tells whether the daemon answered for them. 0, or the
// code the enumeration fails with.
static DWORD ReadContextSas(EngineSession *engine, SaEnum *saEnum, bool fFresh, bool *fListed)
{
    const std::vector<LinuxDemand> demands = LinuxDemands();
    std::string connName;
    bool fAnyConnected = false;
    bool fOwnersRead = false;
    int error = 0;

    for (const LinuxDemand &demand : demands) {
        if (!demand.fConnected)
            continue;
        if (fAnyConnected && (!LinuxSameAddress(demand.local, engine->local) ||
                              !LinuxSameAddress(demand.remote, engine->remote)))
            engine->fPolicies = false; // more than one pair: no cache fits them all
        fAnyConnected = true;
        connName = demand.connName;
        if (fFresh) {
            // A tunnel's SAs are between the gateways.
            const bool fTunnel = demand.mode == LINUX_XFRM_MODE_TUNNEL;
            std::vector<LinuxXfrmSa> now;
            error = LinuxXfrmReadSas(
                fTunnel ? demand.outerLocal : demand.local,
                fTunnel ? demand.outerRemote : demand.remote, kLinuxProtoEsp,
                [&](const LinuxXfrmSa &sa) {
                    if (sa.spi != 0)
                        now.push_back(sa);
                },
                [&]() { now.clear(); });
            if (error != 0)
                return LinuxCodeOf(FROM_KERNEL, error);
            saEnum->sas.insert(saEnum->sas.end(), now.begin(), now.end());
        } else {
            saEnum->sas.insert(saEnum->sas.end(), demand.sas.begin(), demand.sas.end());
            engine->ikeSas.insert(engine->ikeSas.end(), demand.owners.begin(), demand.owners.end());
            fOwnersRead = fOwnersRead || !demand.owners.empty();
        }
        error = PairPolicies(engine, demand.local, demand.remote);
        if (error != 0)
            return LinuxCodeOf(FROM_KERNEL, error);
    }
    if (!fAnyConnected) {
        error = LinuxXfrmReadAllSas([saEnum](const LinuxXfrmSa &sa) { saEnum->sas.push_back(sa); },
                                    [saEnum]() { saEnum->sas.clear(); });
        if (error == 0) {
            engine->fPolicies = false;
            engine->policies.clear();
            error = LinuxXfrmReadPolicies(
                [engine](const LinuxXfrmPolicy &policy) {
                    if (policy.dir == LINUX_XFRM_DIR_OUT || policy.dir == LINUX_XFRM_DIR_SOCKET_OUT)
                        engine->policies.push_back(policy);
                },
                [engine]() { engine->policies.clear(); });
        }
        if (error != 0)
            return LinuxCodeOf(FROM_KERNEL, error);
    }
    *fListed = fOwnersRead;
    if (fOwnersRead)
        return 0;
    // Without the daemon the SAs still show; only their IKE SA stays unknown. A daemon that
    // answers what cannot be read fails the lookup.
    const DWORD code = LinuxReadOwners(demands.size() == 1 ? connName : std::string(), saEnum->sas,
                                       &engine->ikeSas);
    *fListed = code == 0;
    return code == ERROR_SERVICE_NOT_ACTIVE ? 0 : code;
}

// Whether an SA of this host's own (outbound, not larval) has no IKE SA among those read.
static bool AnyUnownedSa(const EngineSession *engine, const SaEnum *saEnum)
{
    for (const LinuxXfrmSa &sa : saEnum->sas) {
        const LinuxIkeSa *ike = NULL;
        const LinuxChildSa *child = NULL;
        LinuxAddress route;
        if (sa.spi != 0 &&
            !LinuxFindOwnerOfSa(engine->ikeSas, sa.spi, sa.reqid, sa.src, sa.dst, &ike, &child) &&
            LinuxLocalAddressFor(sa.dst, &route) && LinuxSameAddress(route, sa.src))
            return true;
    }
    return false;
}

// The contexts' SAs and their IKE SAs. The daemon installs, rekeys and deletes a child's SAs in
// the kernel a moment before or after its listing shows them: an SA no listing owns is looked
// for again, kernel and daemon both, a few times and within the run's deadline, and only one
// that is still nobody's counts as keyed by hand.
static DWORD ReadOwnedContextSas(EngineSession *engine, SaEnum *saEnum)
{
    bool fListed = false;
    DWORD code = ReadContextSas(engine, saEnum, false, &fListed);

    for (int round = 0; code == 0 && round < kOwnerRounds; ++round) {
        if (!AnyUnownedSa(engine, saEnum))
            break;
        const long long leftMs = LinuxRunDeadlineMs() - LinuxNowMs();
        if (!fListed || leftMs <= kOwnerPauseMs)
            break;
        usleep(kOwnerPauseMs * 1000);
        saEnum->sas.clear();
        engine->ikeSas.clear();
        code = ReadContextSas(engine, saEnum, true, &fListed);
    }
    return code;
}

DWORD LinuxSaContextCreateEnumHandle(HANDLE engineHandle,
                                     const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *enumTemplate,
                                     HANDLE *enumHandle)
{
    DWORD result = ERROR_SUCCESS;
    EngineSession *engine = (EngineSession *)engineHandle;
    SaEnum *saEnum = NULL;

    result = ERROR_INVALID_HANDLE;
    if (!IsOpenEngine(engineHandle))
        goto Cleanup;
    result = ERROR_INVALID_PARAMETER;
    if (enumTemplate == NULL || enumHandle == NULL)
        goto Cleanup;
    saEnum = new SaEnum;
    saEnum->engine = engine;
    engine->ikeSas.clear();
    result = ReadOwnedContextSas(engine, saEnum);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    CompatRegistryAdd("sa enum", saEnum);
    *enumHandle = saEnum;
    saEnum = NULL;

Cleanup:
    delete saEnum;
    if (result != ERROR_SUCCESS)
        CompatFailEngineCall(result);
    return result;
}

// The SA of this SPI towards dst: among those read, else asked of the kernel by its SPI.
static bool FindSa(const std::vector<LinuxXfrmSa> &sas, uint32_t spi, const LinuxAddress &dst,
                   LinuxXfrmSa *found)
{
    if (spi == 0)
        return false;
    for (const LinuxXfrmSa &sa : sas) {
        if (sa.spi == spi && LinuxSameAddress(sa.dst, dst)) {
            *found = sa;
            return true;
        }
    }
    return LinuxXfrmGetSa(dst, spi, kLinuxProtoEsp, found) == 0;
}

DWORD LinuxSaContextEnum(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                         IPSEC_SA_CONTEXT0 ***entries, UINT32 *numEntriesReturned)
{
    DWORD result = ERROR_SUCCESS;
    SaEnum *saEnum = (SaEnum *)enumHandle;
    LinuxBlock block;
    std::vector<IPSEC_SA_CONTEXT0 *> contexts;
    IPSEC_SA_CONTEXT0 **array = NULL;
    size_t start = 0;
    std::vector<LinuxDemand> demands;

    result = ERROR_INVALID_HANDLE;
    if (!IsOpenEngine(engineHandle) || !CompatRegistryHolds("sa enum", enumHandle))
        goto Cleanup;
    result = ERROR_INVALID_PARAMETER;
    if (entries == NULL || numEntriesReturned == NULL)
        goto Cleanup;
    start = saEnum->position;
    demands = LinuxDemands();
    // One context per outbound SA of a local source; larval SAs (SPI 0) are not SAs yet.
    for (size_t i = saEnum->position;
         i < saEnum->sas.size() && contexts.size() < numEntriesRequested; ++i) {
        const LinuxXfrmSa &sa = saEnum->sas[i];
        const LinuxIkeSa *ike = NULL;
        const LinuxChildSa *child = NULL;
        LinuxAddress route;
        saEnum->position = i + 1;
        if (sa.spi == 0)
            continue;
        if (!LinuxFindOwnerOfSa(saEnum->engine->ikeSas, sa.spi, sa.reqid, sa.src, sa.dst, &ike,
                                &child) &&
            (!LinuxLocalAddressFor(sa.dst, &route) || !LinuxSameAddress(route, sa.src)))
            continue; // an inbound SA, or one that is not this host's
        FWPM_FILTER0 filter;
        const LinuxXfrmPolicy *policy = LinuxPolicyOfSa(saEnum->engine->policies, sa, demands);
        if (policy != NULL)
            filter = LinuxFilterOfPolicy(*policy, sa.family);
        IPSEC_SA_CONTEXT0 *context = Part<IPSEC_SA_CONTEXT0>(&block);
        if (context == NULL)
            break; // ends the enumeration with the code below, its position as it was
        context->saContextId = child != NULL ? child->uniqueId : sa.spi;
        context->outboundSa =
            LinuxDetailsOf(&block, sa, true, policy != NULL ? &filter : NULL, ike, child);
        LinuxXfrmSa inbound;
        if (child != NULL && FindSa(saEnum->sas, child->spiIn, sa.src, &inbound))
            context->inboundSa = LinuxDetailsOf(&block, inbound, false, NULL, ike, child);
        contexts.push_back(context);
    }
    array = Part<IPSEC_SA_CONTEXT0 *>(&block, contexts.size());
    result = ERROR_NOT_ENOUGH_MEMORY;
    if (block.fIncomplete) {
        saEnum->position = start;
        goto Cleanup;
    }
    for (size_t i = 0; i < contexts.size(); ++i)
        array[i] = contexts[i];
    *entries = (IPSEC_SA_CONTEXT0 **)HandOut(&block, array);
    *numEntriesReturned = (UINT32)contexts.size();
    result = ERROR_SUCCESS;

Cleanup:
    return EndEngineCall(&block, result);
}

DWORD LinuxSaContextDestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle)
{
    return DestroyEnumHandle<SaEnum>(engineHandle, enumHandle, "sa enum");
}

// The IKE SA of this unique id: one the engine or a connection of this process has read
// already, else the daemon's by its id.
static DWORD FindIkeSa(const EngineSession *engine, UINT64 id, LinuxIkeSa *ike)
{
    std::vector<LinuxIkeSa> found;
    const std::vector<LinuxDemand> demands = LinuxDemands();

    for (const LinuxIkeSa &candidate : engine->ikeSas) {
        if (candidate.uniqueId == id)
            found.push_back(candidate);
    }
    for (const LinuxDemand &demand : demands) {
        for (const LinuxIkeSa &candidate : demand.owners) {
            if (candidate.uniqueId == id)
                found.push_back(candidate);
        }
    }
    if (found.empty()) {
        const DWORD code = LinuxCurrentDaemon()->listSas(
            "ike-id", std::to_string(id),
            [id](const LinuxIkeSa &candidate) { return candidate.uniqueId == id; }, &found);
        if (code != 0)
            return code;
    }
    if (found.empty())
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_SUCH_IKE_SA);
    *ike = found.front();
    return 0;
}

DWORD LinuxIkeextSaGetById(HANDLE engineHandle, UINT64 id, IKEEXT_SA_DETAILS0 **sa)
{
    DWORD result = ERROR_SUCCESS;
    LinuxIkeSa found;
    LinuxConnConfig config;
    bool fConfig = false;
    const LinuxIkeSa *ike = &found;
    const LinuxConnConfig *conn = NULL;
    LinuxBlock block;
    IKEEXT_SA_DETAILS0 *details = NULL;
    IKEEXT_PROPOSAL0 *proposal = NULL;
    IKEEXT_CREDENTIAL_PAIR0 *pairs = NULL;
    unsigned long long keyLength = 0;
    size_t rounds = 0;

    result = ERROR_INVALID_HANDLE;
    if (!IsOpenEngine(engineHandle))
        goto Cleanup;
    result = ERROR_INVALID_PARAMETER;
    if (sa == NULL)
        goto Cleanup;
    // The contexts give id 0 to an SA that no IKE SA of the daemon owns: a manually keyed one.
    result = LinuxCodeOf(FROM_PROVIDER, CAUSE_KEYED_BY_HAND);
    if (id == 0)
        goto Cleanup;
    result = FindIkeSa((EngineSession *)engineHandle, id, &found);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    result = LinuxCurrentDaemon()->readConn(found.name, &fConfig, &config);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    conn = fConfig ? &config : NULL;
    rounds = conn != NULL ? conn->localAuthClasses.size() : 0;
    details = Part<IKEEXT_SA_DETAILS0>(&block);
    pairs = rounds > 0 ? Part<IKEEXT_CREDENTIAL_PAIR0>(&block, rounds) : NULL;
    result = ERROR_NOT_ENOUGH_MEMORY;
    if (block.fIncomplete)
        goto Cleanup;
    details->saId = ike->uniqueId;
    details->keyModuleType = ike->version == "1" ? IKEEXT_KEY_MODULE_IKE : IKEEXT_KEY_MODULE_IKEV2;
    LinuxFillIkeTraffic(*ike, &details->ikeTraffic);
    details->ipVersion = details->ikeTraffic.ipVersion;
    proposal = &details->ikeProposal;
    proposal->cipherAlgorithm.algoIdentifier = LinuxMapIkeCipher(ike->encrAlg, ike->encrKeySize);
    // The reader has made sure a key size is a number.
    LinuxParseDecimal(ike->encrKeySize, 65535, &keyLength);
    proposal->cipherAlgorithm.keyLen = (UINT32)keyLength;
    proposal->integrityAlgorithm.algoIdentifier = LinuxMapIkeIntegrity(ike->integAlg);
    proposal->dhGroup = LinuxMapIkeDhGroup(ike->dhGroup);
    proposal->maxLifetimeSeconds = conn != NULL ? LinuxSaturate32(conn->rekeyTime) : 0;
    // IKEv2's SPIs are the counterparts of the cookie pair.
    details->cookiePair.initiator = ike->initiatorSpi;
    details->cookiePair.responder = ike->responderSpi;
    for (size_t i = 0; i < rounds; ++i) {
        IKEEXT_CREDENTIAL0 *local = &pairs[i].localCredentials;
        local->authenticationMethodType = LinuxMapAuthClass(conn->localAuthClasses[i]);
        if (local->authenticationMethodType == IKEEXT_CERTIFICATE) {
            local->certificate = Part<IKEEXT_CERTIFICATE_CREDENTIAL0>(&block);
            std::string hash;
            result = i == 0 ? LinuxCurrentDaemon()->certificateHash(conn->localCerts, &hash)
                            : ERROR_SUCCESS;
            if (result != ERROR_SUCCESS)
                goto Cleanup;
            UINT8 *bytes = hash.empty() ? NULL : Part<UINT8>(&block, hash.size());
            if (local->certificate != NULL && bytes != NULL) {
                memcpy(bytes, hash.data(), hash.size());
                local->certificate->certHash.size = (UINT32)hash.size();
                local->certificate->certHash.data = bytes;
            }
        }
        pairs[i].peerCredentials.authenticationMethodType = local->authenticationMethodType;
    }
    details->ikeCredentials.numCredentials = (UINT32)rounds;
    details->ikeCredentials.credentials = pairs;
    result = ERROR_NOT_ENOUGH_MEMORY;
    if (block.fIncomplete)
        goto Cleanup;
    *sa = (IKEEXT_SA_DETAILS0 *)HandOut(&block, details);
    result = ERROR_SUCCESS;

Cleanup:
    return EndEngineCall(&block, result);
}

void LinuxFreeMemory(void **p)
{
    if (p == NULL || *p == NULL)
        return;
    LinuxBlock block;
    {
        std::lock_guard<std::mutex> hold(gLock);
        std::map<void *, LinuxBlock>::iterator it = gBlocks.find(*p);
        if (it == gBlocks.end()) {
            CompatRegistryRemove("engine memory", *p); // reports the bad release
            *p = NULL;
            return;
        }
        block = it->second;
        gBlocks.erase(it);
    }
    CompatRegistryRemove("engine memory", *p);
    FreeParts(&block);
    *p = NULL;
}
