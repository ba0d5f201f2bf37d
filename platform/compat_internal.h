// What the pieces of this layer (and any provider plugged into it) share: the hook's fault
// injection, the handle registry, and the sockets' host descriptors.
#pragma once
#include "platform/win32.h"
#include "platform/compat_hooks.h"

// Every call that can fail asks first (CompatCallFails). true: the call must fail now, with
// *code as its cause (set as the last error and, where the call returns its code, returned).
#ifdef KESTRAVA_TEST_SEAMS
extern const CompatHooks *gCompatHooks;

inline bool CompatCallFails(const char *name, DWORD *code)
{
    return gCompatHooks != NULL && gCompatHooks->callFails(name, code);
}
#else
// What ships has no hook: each of its tests is a constant false, so the compiler drops every
// call site, at any optimisation and without a name of its own.
#define gCompatHooks ((const CompatHooks *)NULL)
#define CompatCallFails(name, code) ((void)(name), (void)(code), false)
#endif

// The handle registry: what the layer and its providers have handed out and not yet taken back.
// kind names what is held ("socket", "heap", "addrinfo", "local", or a provider's own kinds);
// id tells items of one kind apart. Taking back an item that is not held (a double free, a bad
// handle) returns false, and the caller must then release nothing.
void CompatRegistryAdd(const char *kind, const void *id);
bool CompatRegistryRemove(const char *kind, const void *id);
bool CompatRegistryHolds(const char *kind, const void *id);

// The host descriptor of an open socket of ours, or -1.
int CompatSocketHostFd(SOCKET s);
// Between a successful WSAStartup and its matching WSACleanup.
bool CompatWinsockStarted(void);

// How a provider's call fails: a socket call returns SOCKET_ERROR, an engine call its code;
// both leave the code as the thread's last socket error.
inline int CompatFailSocketCall(int code)
{
    WSASetLastError(code);
    return SOCKET_ERROR;
}
inline DWORD CompatFailEngineCall(DWORD code)
{
    WSASetLastError((int)code);
    return code;
}
