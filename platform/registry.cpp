// The handle registry, and the hook that a testing library installs in the layer built with the
// test seams.
#include "platform/win32.h"
#include "platform/compat_host.h"
#include "platform/compat_internal.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

std::mutex gLock;
// Keyed by address and kind, so one address may be held under two kinds at once. The kind is
// stored as a string and thus compared by its text, not by its pointer. Access needs gLock.
std::set<std::pair<const void *, std::string>> gHeld;

} // namespace

#ifdef KESTRAVA_TEST_SEAMS
const CompatHooks *gCompatHooks = NULL;

void CompatSetHooks(const CompatHooks *hooks)
{
    gCompatHooks = hooks;
}

bool CompatHostCallFails(const char *name)
{
    DWORD code = 0;
    return CompatCallFails(name, &code);
}
#endif

// Callers release gLock first, so a hook may call back into the registry without deadlocking on
// the mutex.
static void Report(CompatRegistryEvent event, const char *kind, const void *id)
{
    if (gCompatHooks != NULL)
        gCompatHooks->registryEvent(event, kind, id);
}

void CompatRegistryAdd(const char *kind, const void *id)
{
    bool fAdded = false;
    {
        std::lock_guard<std::mutex> hold(gLock);
        // Adding a held pair again changes nothing and is reported as ACQUIRED_OPEN. There is no
        // count: after two adds, one remove ends the hold and a second returns false.
        fAdded = gHeld.insert(std::make_pair(id, std::string(kind))).second;
    }
    Report(fAdded ? COMPAT_REGISTRY_ACQUIRED : COMPAT_REGISTRY_ACQUIRED_OPEN, kind, id);
}

bool CompatRegistryRemove(const char *kind, const void *id)
{
    bool fRemoved = false;
    {
        std::lock_guard<std::mutex> hold(gLock);
        fRemoved = gHeld.erase(std::make_pair(id, std::string(kind))) != 0;
    }
    Report(fRemoved ? COMPAT_REGISTRY_RELEASED : COMPAT_REGISTRY_RELEASED_UNKNOWN, kind, id);
    return fRemoved;
}

bool CompatRegistryHolds(const char *kind, const void *id)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gHeld.count(std::make_pair(id, std::string(kind))) != 0;
}
