// The layer's one hook: how a testing library watches and steers a run. It exists only in the
// layer built with the test seams (KESTRAVA_TEST_SEAMS); in what ships every call site of a
// member compiles to nothing.
#pragma once
#include "platform/win32.h"

// What the handle registry saw: an item handed out or taken back, and the two ways that goes
// wrong (an item handed out again while open, one taken back that was never handed out).
enum CompatRegistryEvent {
    COMPAT_REGISTRY_ACQUIRED,
    COMPAT_REGISTRY_ACQUIRED_OPEN,
    COMPAT_REGISTRY_RELEASED,
    COMPAT_REGISTRY_RELEASED_UNKNOWN,
};

// Every member is set.
struct CompatHooks {
    // Asked first by every call that can fail, named as the call (for example "WSAConnect").
    // true: the call fails now, with *code as its cause.
    bool (*callFails)(const char *name, DWORD *code);
    void (*registryEvent)(CompatRegistryEvent event, const char *kind, const void *id);
    // true keeps the console text from standard output.
    bool (*consoleText)(const char *utf8, size_t length);
    void (*debugLine)(const char *line);
    // true: GetTickCount returns *ticks instead of the monotonic clock.
    bool (*tickCount)(DWORD *ticks);
    // true: GetAddrInfoW reads names as numeric addresses only and asks no name service.
    bool (*numericHostsOnly)(void);
    // A WSAStartup that succeeded, a WSACleanup that did.
    void (*winsockStartup)(void);
    void (*winsockCleanup)(void);
};

#ifdef KESTRAVA_TEST_SEAMS
// Kept by pointer; NULL removes it.
void CompatSetHooks(const CompatHooks *hooks);
#endif
