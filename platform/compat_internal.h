// What the pieces of this layer (and any provider plugged into it) share: fault injection, the
// ledger of what is open, and the sockets' host descriptors.
#pragma once
#include "platform/win32.h"

// Every call that can fail asks first. true: the call must fail now, with *code as its cause
// (set as the last error and, where the call returns its code, returned). Each check counts as
// one fallible call, named as the call it guards (for example "WSAConnect").
bool CompatCallFails(const char *name, DWORD *code);

// The ledger. kind names what is held ("socket", "heap", "addrinfo", "local", or a provider's
// own kinds); id tells items of one kind apart. Acquiring an item that is already open, or
// releasing one that is not (a double free, a bad handle), is recorded as a ledger error;
// CompatLedgerRelease then returns false and the caller must not release anything.
void CompatLedgerAcquire(const char *kind, const void *id);
bool CompatLedgerRelease(const char *kind, const void *id);
bool CompatLedgerHolds(const char *kind, const void *id);

// The host descriptor of an open socket of ours, or -1.
int CompatSocketHostFd(SOCKET s);
// Between a successful WSAStartup and its matching WSACleanup.
bool CompatWinsockStarted(void);

// Run by CompatReset, after the layer's own state is cleared; a provider clears its state here.
void CompatOnReset(void (*hook)(void));

// Output capture: true when a test keeps the text, which then goes no further.
bool CompatCaptureConsoleText(const char *utf8, size_t length);
void CompatCaptureDebugLine(const char *line);

// Each piece of the layer clears its own state for CompatReset.
void CompatResetWinsock(void);
void CompatResetIpsecProvider(void);
void CompatResetKernel32(void);
void CompatResetResolver(void);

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
