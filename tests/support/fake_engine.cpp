// A filtering engine that serves the records a test gives it, and remembers what it was asked.
#include "tests/support/fake_engine.h"
#include "platform/compat_internal.h"
#include "platform/compat_ipsec.h"
#include "tests/support/layer_control.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// FWP_E_NOT_FOUND: the engine has no object with the id asked for.
const DWORD kEngineNotFound = 0x80320008;
// The answer for a handle that is not registered as open, and for an enumeration used with an
// engine other than the one that made it.
const DWORD kEngineInvalidHandle = ERROR_INVALID_HANDLE;

// The address of a session is its handle, so each open engine needs an allocation of its own
// although the content is not read.
struct EngineSession {
    int tag;
};

// The engine field ties an enumeration to the session that created it; position is the index of
// the next record to hand out.
struct EnumHandle {
    HANDLE engine;
    size_t position;
};

// Borrowed from the test. The enumerations and the main-mode lookup read through it without a
// check, so an engine has to be installed before they run.
const CompatEngineScenario *gScenario = NULL;
// Written by each fake as it is called. Plain fields keep the latest call's values, while the
// counters and most of the lists grow until the next install or reset.
CompatEngineRequests gRequests;
bool gResetHookInstalled = false;

bool IsOpenEngine(HANDLE engineHandle)
{
    return engineHandle != NULL && CompatRegistryHolds("engine", engineHandle);
}

// Engine memory is one block per answer, released only through FwpmFreeMemory0.
void *EngineAlloc(size_t bytes)
{
    // A request for zero bytes still gets a block, so NULL means only that memory ran out.
    void *block = calloc(1, bytes == 0 ? 1 : bytes);
    if (block != NULL) {
        // FakeFreeMemory frees only what is registered under this same kind.
        CompatRegistryAdd("engine memory", block);
        gRequests.memoryHandedOut.push_back(block);
    }
    return block;
}

DWORD FakeEngineOpen(const wchar_t *serverName, UINT32 authnService,
                     SEC_WINNT_AUTH_IDENTITY_W *authIdentity, const FWPM_SESSION0 *session,
                     HANDLE *engineHandle)
{
    ++gRequests.numOpens;
    gRequests.fServerNameNull = serverName == NULL;
    gRequests.authnService = authnService;
    gRequests.fAuthIdentityNull = authIdentity == NULL;
    gRequests.fSessionNull = session == NULL;
    EngineSession *engine = new EngineSession{0};
    CompatRegistryAdd("engine", engine);
    gRequests.engineHandle = engine;
    *engineHandle = engine;
    return ERROR_SUCCESS;
}

DWORD FakeEngineClose(HANDLE engineHandle)
{
    // Unregistering comes before the delete, so a second close of the same handle fails here and
    // does not delete twice.
    if (!CompatRegistryRemove("engine", engineHandle))
        return kEngineInvalidHandle;
    delete static_cast<EngineSession *>(engineHandle);
    return ERROR_SUCCESS;
}

// The kind keeps filter and SA enumerations apart: a handle made under one is refused by the
// functions of the other.
DWORD CreateEnum(HANDLE engineHandle, const char *kind, HANDLE *enumHandle)
{
    if (!IsOpenEngine(engineHandle))
        return kEngineInvalidHandle;
    EnumHandle *handle = new EnumHandle{engineHandle, 0};
    CompatRegistryAdd(kind, handle);
    *enumHandle = handle;
    return ERROR_SUCCESS;
}

DWORD DestroyEnum(HANDLE engineHandle, HANDLE enumHandle, const char *kind)
{
    EnumHandle *handle = static_cast<EnumHandle *>(enumHandle);
    // The order of the tests matters: the handle is read only once the registry has confirmed it,
    // so a destroyed handle is refused without touching its memory.
    if (!IsOpenEngine(engineHandle) || !CompatRegistryHolds(kind, enumHandle) ||
        handle->engine != engineHandle)
        return kEngineInvalidHandle;
    CompatRegistryRemove(kind, enumHandle);
    delete handle;
    return ERROR_SUCCESS;
}

// Hands out the next entries of an enumeration as one engine-allocated array of pointers.
template <typename Record>
DWORD EnumNext(HANDLE engineHandle, HANDLE enumHandle, const char *kind,
               const std::vector<Record *> &records, UINT32 numEntriesRequested,
               Record ***entries, UINT32 *numEntriesReturned)
{
    EnumHandle *handle = static_cast<EnumHandle *>(enumHandle);
    if (!IsOpenEngine(engineHandle) || !CompatRegistryHolds(kind, enumHandle) ||
        handle->engine != engineHandle)
        return kEngineInvalidHandle;
    // The min keeps the subtraction from wrapping below zero if the list has become shorter than
    // the position. With five records and two requested each time, successive calls return 2, 2, 1
    // and then 0.
    const size_t remaining = records.size() - std::min(handle->position, records.size());
    const size_t count = std::min<size_t>(remaining, numEntriesRequested);
    *entries = NULL;
    *numEntriesReturned = 0;
    // The end of the records is a success with a NULL array and a count of 0, and there is no
    // block to release.
    if (count == 0)
        return ERROR_SUCCESS;
    // Only the array belongs to the caller. The records it points to stay the scenario's, so
    // releasing the array leaves them intact.
    Record **array = static_cast<Record **>(EngineAlloc(count * sizeof(Record *)));
    if (array == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::copy(records.begin() + (long)handle->position,
              records.begin() + (long)(handle->position + count), array);
    // The position moves only after the allocation has succeeded, so a call that ran out of memory
    // can be repeated without skipping records.
    handle->position += count;
    *entries = array;
    *numEntriesReturned = (UINT32)count;
    return ERROR_SUCCESS;
}

DWORD FakeFilterCreateEnumHandle(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0 *t,
                                 HANDLE *enumHandle)
{
    // The template is recorded before the engine handle is checked, so a request that is then
    // refused is counted too.
    ++gRequests.numFilterTemplates;
    gRequests.fProviderKeyNull = t->providerKey == NULL;
    gRequests.layerKey = t->layerKey;
    gRequests.enumType = t->enumType;
    gRequests.flags = t->flags;
    gRequests.fProviderContextTemplateNull = t->providerContextTemplate == NULL;
    gRequests.numFilterConditions = t->numFilterConditions;
    gRequests.actionMask = t->actionMask;
    gRequests.fCalloutKeyNull = t->calloutKey == NULL;
    // Conditions are those of the latest template alone, unlike the lists that collect over
    // several calls.
    gRequests.conditions.clear();
    for (UINT32 i = 0; i < t->numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0 &c = t->filterCondition[i];
        // Starts as zeros, so a value type without a case below leaves its type recorded with
        // number 0.
        CompatFilterConditionSeen seen = {};
        seen.fieldKey = c.fieldKey;
        seen.matchType = c.matchType;
        seen.type = c.conditionValue.type;
        switch (c.conditionValue.type) {
        case FWP_UINT8:
            seen.number = c.conditionValue.uint8;
            break;
        case FWP_UINT16:
            seen.number = c.conditionValue.uint16;
            break;
        case FWP_UINT32:
            seen.number = c.conditionValue.uint32;
            break;
        case FWP_BYTE_ARRAY16_TYPE:
            // The value holds a pointer to the 16 bytes, which belong to the caller, so the bytes
            // themselves are kept.
            memcpy(seen.byteArray16, c.conditionValue.byteArray16->byteArray16, 16);
            break;
        default:
            break;
        }
        gRequests.conditions.push_back(seen);
    }
    const DWORD result = CreateEnum(engineHandle, "filter enum", enumHandle);
    // A failed create leaves the previously recorded handle in place.
    if (result == ERROR_SUCCESS)
        gRequests.filterEnumHandle = *enumHandle;
    return result;
}

DWORD FakeFilterEnum(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                     FWPM_FILTER0 ***entries, UINT32 *numEntriesReturned)
{
    gRequests.filterEnumRequests.push_back(numEntriesRequested);
    return EnumNext(engineHandle, enumHandle, "filter enum", gScenario->filters,
                    numEntriesRequested, entries, numEntriesReturned);
}

DWORD FakeFilterDestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle)
{
    return DestroyEnum(engineHandle, enumHandle, "filter enum");
}

DWORD FakeSaContextCreateEnumHandle(HANDLE engineHandle,
                                    const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *t, HANDLE *enumHandle)
{
    ++gRequests.numSaTemplates;
    gRequests.fSaTemplateEmpty =
        t->localSubNet.type == FWP_EMPTY && t->remoteSubNet.type == FWP_EMPTY;
    const DWORD result = CreateEnum(engineHandle, "sa enum", enumHandle);
    if (result == ERROR_SUCCESS)
        gRequests.saEnumHandle = *enumHandle;
    return result;
}

DWORD FakeSaContextEnum(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                        IPSEC_SA_CONTEXT0 ***entries, UINT32 *numEntriesReturned)
{
    gRequests.saEnumRequests.push_back(numEntriesRequested);
    return EnumNext(engineHandle, enumHandle, "sa enum", gScenario->contexts, numEntriesRequested,
                    entries, numEntriesReturned);
}

DWORD FakeSaContextDestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle)
{
    return DestroyEnum(engineHandle, enumHandle, "sa enum");
}

DWORD FakeIkeextSaGetById(HANDLE engineHandle, UINT64 id, IKEEXT_SA_DETAILS0 **sa)
{
    // Recorded first, so the ids asked for include those that fail or are not found.
    gRequests.mmSaIdsAsked.push_back(id);
    if (!IsOpenEngine(engineHandle))
        return kEngineInvalidHandle;
    for (IKEEXT_SA_DETAILS0 *mmSa : gScenario->mmSas) {
        if (mmSa->saId != id)
            continue;
        // The copy is shallow: pointers inside it still lead to the test's own data, and releasing
        // the block frees the outer record only.
        IKEEXT_SA_DETAILS0 *copy =
            static_cast<IKEEXT_SA_DETAILS0 *>(EngineAlloc(sizeof(IKEEXT_SA_DETAILS0)));
        if (copy == NULL)
            return ERROR_NOT_ENOUGH_MEMORY;
        *copy = *mmSa;
        *sa = copy;
        return ERROR_SUCCESS;
    }
    return kEngineNotFound;
}

void FakeFreeMemory(void **p)
{
    if (p == NULL || *p == NULL)
        return;
    // A pointer that was not handed out here is not freed, but the caller's variable is set to
    // NULL either way, which makes a repeated release through it do nothing.
    if (CompatRegistryRemove("engine memory", *p))
        free(*p);
    *p = NULL;
}

void ResetFakeEngine()
{
    gScenario = NULL;
    gRequests = CompatEngineRequests();
}

} // namespace

void CompatInstallFakeEngine(const CompatEngineScenario *scenario)
{
    // Static because its address is handed on below and has to stay valid after this function
    // returns.
    static CompatIpsecProvider provider;

    // The flag outlives a reset, so installing an engine in many tests registers the hook just
    // once.
    if (!gResetHookInstalled) {
        CompatOnReset(ResetFakeEngine);
        gResetHookInstalled = true;
    }
    gScenario = scenario;
    gRequests = CompatEngineRequests();
    // The copy supplies every entry that is not replaced below, so it must come before the
    // assignments; after them it would overwrite the engine's functions.
    provider = *CompatFakeSecureSocketProvider();
    provider.engineOpen = FakeEngineOpen;
    provider.engineClose = FakeEngineClose;
    provider.filterCreateEnumHandle = FakeFilterCreateEnumHandle;
    provider.filterEnum = FakeFilterEnum;
    provider.filterDestroyEnumHandle = FakeFilterDestroyEnumHandle;
    provider.saContextCreateEnumHandle = FakeSaContextCreateEnumHandle;
    provider.saContextEnum = FakeSaContextEnum;
    provider.saContextDestroyEnumHandle = FakeSaContextDestroyEnumHandle;
    provider.ikeextSaGetById = FakeIkeextSaGetById;
    provider.freeMemory = FakeFreeMemory;
    CompatSetIpsecProvider(&provider);
}

const CompatEngineRequests &CompatEngineRequestsMade()
{
    // A live reference: later calls change it, and an install or reset empties it. Copy what has
    // to survive those.
    return gRequests;
}
