// Test control of the host layer, through its hook: fault injection, the ledger, captured
// output, the tick source, the recording secure socket provider and loopback listeners.
#pragma once
#include "platform/win32.h"
#include "platform/compat_ipsec.h"

#include <string>
#include <vector>

// Installs the hook on the layer; clears every plan, count, ledger item and capture, closes the
// sockets still open, restores the default provider and the real tick source, forgets Winsock
// start-ups, zeroes this thread's last error, and turns output capture on.
void CompatReset(void);
// Run by CompatReset, after the rest is cleared; a test provider clears its state here.
void CompatOnReset(void (*hook)(void));

// Fallible calls made since the reset: how many, and their names in order.
int CompatFallibleCallCount(void);
std::vector<std::string> CompatFallibleCalls(void);
// The n-th fallible call from now (n = 1: the next one) fails with code.
void CompatFailCall(int n, DWORD code);
// The occurrence-th call named name from now fails with code.
void CompatFailFunction(const char *name, DWORD code, int occurrence = 1);

// True when nothing is open and no release or acquire went wrong since the reset.
bool CompatLedgerEmpty(void);
// Open items as "socket 5", "heap 0x55d0c0a0"; events as "acquire socket 5",
// "release heap 0x55d0c0a0", in order; errors as "release of unknown heap 0x55d0c0a0" or
// "acquire of open socket 5".
std::vector<std::string> CompatLedgerOpenItems(void);
std::vector<std::string> CompatLedgerEvents(void);
std::vector<std::string> CompatLedgerErrors(void);
std::string CompatLedgerItemText(const char *kind, const void *id);

// While capture is on, console output is kept here instead of reaching standard output, and
// debug lines are kept as well as sent to syslog. Each take returns and clears.
void CompatCaptureOutput(bool fCapture);
std::string CompatTakeConsoleOutput(void);
std::vector<std::string> CompatTakeDebugLines(void);
// From now every console write leaves code as the thread's last error, as a write to a Windows
// console may; 0 (after a reset) leaves the last error alone.
void CompatSetConsoleWriteLastError(int code);

// GetTickCount returns these values in turn, then keeps returning the last; an empty list
// restores the monotonic clock.
void CompatSetTicks(const std::vector<DWORD> &ticks);

// With fNumericOnly, GetAddrInfoW reads host names as numeric addresses only and never asks a
// name service: any other name fails with WSAHOST_NOT_FOUND. Off after a reset.
void CompatSetNumericResolution(bool fNumericOnly);

// WSAStartup calls that succeeded and WSACleanup calls made, since the reset.
int CompatWinsockStartups(void);
int CompatWinsockCleanups(void);

// What the fake secure socket provider was asked for, one record per socket, in the order of
// the sockets' first demand.
struct CompatSecureSocketRecord {
    SOCKET socket;
    bool fSecurity; // WSASetSocketSecurity succeeded
    SOCKET_SECURITY_PROTOCOL securityProtocol;
    ULONG securityFlags;
    ULONG securitySettingsLen;
    int v6OnlyAtSecurity; // IPV6_V6ONLY when the security was demanded; -1 on an IPv4 socket
    bool fPeerTargetName; // WSASetSocketPeerTargetName succeeded
    SOCKET_SECURITY_PROTOCOL peerSecurityProtocol;
    ULONG peerTargetNameStringLen;
    std::wstring peerTargetName;
    ULONG peerTargetNameLen;
    bool fClosed;
};
std::vector<CompatSecureSocketRecord> CompatSecureSocketRecords(void);
// The secure socket calls succeed and record what was demanded; the engine members are the
// default's.
const CompatIpsecProvider *CompatFakeSecureSocketProvider(void);

// A TCP socket of the test's own on 127.0.0.1 (AF_INET) or ::1 (AF_INET6), port chosen by the
// system. With fListen false it is bound but not listening, so a connect to its port is refused
// while the port stays reserved. Not in the ledger.
struct CompatListener {
    int hostFd;
    int family;
    USHORT port; // host byte order
};
bool CompatOpenLoopbackListener(int family, bool fListen, CompatListener *listener);
// Waits up to timeoutMs for one connection, takes its peer address (Windows layout) and closes
// it. False when none came.
bool CompatAcceptOne(CompatListener *listener, int timeoutMs, SOCKADDR_STORAGE *peer,
                     int *peerLen);
void CompatCloseListener(CompatListener *listener);
