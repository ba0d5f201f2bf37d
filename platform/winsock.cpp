// Winsock over the host's sockets: start-up, the thread's last error, sockets, connect and the
// local address.
#include "platform/win32.h"
#include "platform/compat_host.h"
#include "platform/compat_internal.h"
#include "platform/compat_ipsec.h"

#include <mutex>
#include <set>
#include <string.h>

// Implements Winsock calls on top of host sockets, with the host descriptor number doubling as the
// SOCKET value. WSAStartup and WSACleanup keep a count that must be above zero for a socket call
// to go through, and WSASocketW enters each socket it makes in a set where later calls look their
// handle up. A failing socket call leaves its cause in a per-thread last error, which a success
// does not clear. WSAConnect and closesocket also let the current IPsec provider act around the
// host call.
static_assert(COMPAT_WIN_AF_INET == AF_INET && COMPAT_WIN_AF_INET6 == AF_INET6,
              "one set of Windows family values");
static_assert(sizeof(SOCKADDR) == 16 && sizeof(SOCKADDR_IN) == 16 && sizeof(SOCKADDR_IN6) == 28,
              "Windows address layouts");
static_assert(sizeof(SOCKADDR_STORAGE) == 128 && alignof(SOCKADDR_STORAGE) == 8,
              "Windows address storage");
static_assert(sizeof(SOCKET_SECURITY_SETTINGS) == 8, "Windows security settings");
static_assert(offsetof(SOCKET_PEER_TARGET_NAME, AllStrings) == 140 &&
                  sizeof(SOCKET_PEER_TARGET_NAME) == 144,
              "Windows peer target name layout");

namespace {

// Guards the start-up count and the socket set. It is not recursive, so CompatWinsockStarted and
// CompatSocketHostFd must not be called with it held.
std::mutex gLock;
int gNumActiveStartups = 0;
std::set<SOCKET> gOpenSockets;
// One per thread, so a failure in one thread cannot overwrite the cause another is about to read,
// and no lock is needed.
thread_local int tLastError = 0;

} // namespace

static int Fail(int code)
{
    tLastError = code;
    return SOCKET_ERROR;
}

bool CompatWinsockStarted(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gNumActiveStartups > 0;
}

int CompatSocketHostFd(SOCKET s)
{
    std::lock_guard<std::mutex> hold(gLock);
    // Membership decides, not the number itself: a closed or foreign handle gives -1 even if the
    // host has a descriptor of that number.
    return gOpenSockets.count(s) != 0 ? (int)s : -1;
}

// The common entry checks of a call on a socket. An injected failure may carry code 0,
// so whether the call fails is answered apart from the code it fails with.
static bool SocketCallFails(const char *name, SOCKET s, int *hostFd, int *code)
{
    DWORD injected = 0;

    *code = 0;
    // The order sets which error wins: an injected failure, then missing start-up, then an unknown
    // handle. hostFd is written only when the first two checks pass, so callers preset it to -1.
    if (CompatCallFails(name, &injected))
        *code = (int)injected;
    else if (!CompatWinsockStarted())
        *code = WSANOTINITIALISED;
    else if ((*hostFd = CompatSocketHostFd(s)) < 0)
        *code = WSAENOTSOCK;
    else
        return false;
    return true;
}

int WSAGetLastError(void)
{
    return tLastError;
}

void WSASetLastError(int iError)
{
    tLastError = iError;
}

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData)
{
    const int major = wVersionRequested & 0xff;
    const int minor = (wVersionRequested >> 8) & 0xff;
    DWORD code = 0;

    if (CompatCallFails("WSAStartup", &code)) {
        tLastError = (int)code;
        return (int)code;
    }
    if (lpWSAData == NULL)
        return WSAEFAULT;
    // The major version sits in the low byte: 0x0202 passes, 0x0002 asks for 2.0 and is refused,
    // and 0x0003 asks for 3.0 and is answered with 2.2.
    if (major < 2 || (major == 2 && minor < 2))
        return WSAVERNOTSUPPORTED;
    memset(lpWSAData, 0, sizeof(*lpWSAData));
    lpWSAData->wVersion = MAKEWORD(2, 2);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    strcpy(lpWSAData->szDescription, "Host sockets");
    strcpy(lpWSAData->szSystemStatus, "Running");

    {
        std::lock_guard<std::mutex> hold(gLock);
        ++gNumActiveStartups;
    }
    // Called after the lock is released, so a hook can itself call CompatWinsockStarted without
    // deadlock.
    if (gCompatHooks != NULL)
        gCompatHooks->winsockStartup();
    return 0;
}

int WSACleanup(void)
{
    {
        // Calls nest: two start-ups need two clean-ups before socket calls are refused. Fail can
        // run under the lock because it touches only the thread's own error.
        std::lock_guard<std::mutex> hold(gLock);
        // Sockets left open stay open (and registered), so a leak still shows.
        if (gNumActiveStartups == 0)
            return Fail(WSANOTINITIALISED);
        --gNumActiveStartups;
    }
    if (gCompatHooks != NULL)
        gCompatHooks->winsockCleanup();
    return 0;
}

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                  DWORD dwFlags)
{
    DWORD failure = 0;
    // Starts true so that each refusing branch fails, even with an injected code of 0; only the
    // host call can clear it.
    bool failed = true;
    int code = 0;
    int hostFd = -1;

    if (CompatCallFails("WSASocketW", &failure))
        code = (int)failure;
    else if (!CompatWinsockStarted())
        code = WSANOTINITIALISED;
    else if (lpProtocolInfo != NULL || g != 0 || (dwFlags & ~(DWORD)0x01) != 0)
        code = WSAEINVAL; // no protocol catalogue, no groups, blocking sockets only
    else if (af != AF_INET && af != AF_INET6)
        code = WSAEAFNOSUPPORT;
    else if (type != SOCK_STREAM)
        code = WSAESOCKTNOSUPPORT;
    else if (protocol != 0 && protocol != IPPROTO_TCP)
        code = WSAEPROTONOSUPPORT;
    else
        failed = (code = CompatHostTcpSocket(af, &hostFd)) != 0;
    if (failed) {
        tLastError = code;
        return INVALID_SOCKET;
    }

    const SOCKET s = (SOCKET)hostFd;
    {
        std::lock_guard<std::mutex> hold(gLock);
        gOpenSockets.insert(s);
    }
    CompatRegistryAdd("socket", (const void *)s);
    return s;
}

int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen)
{
    int hostFd = -1;
    int code = 0;
    DWORD value = 0;

    if (SocketCallFails("setsockopt", s, &hostFd, &code))
        return Fail(code);
    if (level != IPPROTO_IPV6 || optname != IPV6_V6ONLY)
        return Fail(WSAENOPROTOOPT);
    if (optval == NULL || optlen < (int)sizeof(value))
        return Fail(WSAEFAULT);
    // A longer option is accepted, but only its first four bytes are read, and any nonzero value
    // becomes 1.
    memcpy(&value, optval, sizeof(value));
    code = CompatHostSetV6Only(hostFd, value != 0 ? 1 : 0);
    if (code != 0)
        return Fail(code);
    return 0;
}

int closesocket(SOCKET s)
{
    const CompatIpsecProvider *provider = CompatCurrentIpsecProvider();
    int hostFd = -1;
    int code = 0;

    if (!CompatWinsockStarted())
        return Fail(WSANOTINITIALISED);
    hostFd = CompatSocketHostFd(s);
    if (hostFd < 0) {
        CompatRegistryRemove("socket", (const void *)s); // a watching hook sees the bad handle
        return Fail(WSAENOTSOCK);
    }
    if (provider->beforeClose != NULL)
        provider->beforeClose(s, hostFd);
    {
        // The handle leaves the set before the host closes it. Once closed, its number may go to a
        // new socket in another thread, and a late erase would drop that one.
        std::lock_guard<std::mutex> hold(gLock);
        gOpenSockets.erase(s);
    }
    CompatRegistryRemove("socket", (const void *)s);
    code = CompatHostClose(hostFd);
    if (code != 0)
        return Fail(code);
    return 0;
}

int WSAConnect(SOCKET s, const SOCKADDR *name, int namelen, LPWSABUF lpCallerData,
               LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS)
{
    const CompatIpsecProvider *provider = CompatCurrentIpsecProvider();
    int hostFd = -1;
    int code = 0;

    if (SocketCallFails("WSAConnect", s, &hostFd, &code))
        return Fail(code);
    if (name == NULL)
        return Fail(WSAEFAULT);
    // TCP carries no connect data, and this layer no quality of service.
    if (lpCallerData != NULL || lpCalleeData != NULL || lpSQOS != NULL || lpGQOS != NULL)
        return Fail(WSAEOPNOTSUPP);
    if (provider->beforeConnect != NULL) {
        code = provider->beforeConnect(s, hostFd, name, namelen);
        if (code != 0)
            return Fail(code);
    }
    code = CompatHostConnect(hostFd, name, namelen);
    if (code != 0)
        return Fail(code);
    // The host connection already stands here. If the provider fails it, the socket stays open and
    // registered, and the caller still has to close it.
    if (provider->afterConnect != NULL) {
        code = provider->afterConnect(s, hostFd);
        if (code != 0)
            return Fail(code);
    }
    return 0;
}

int getsockname(SOCKET s, SOCKADDR *name, int *namelen)
{
    int hostFd = -1;
    int code = 0;

    if (SocketCallFails("getsockname", s, &hostFd, &code))
        return Fail(code);
    if (name == NULL || namelen == NULL)
        return Fail(WSAEFAULT);
    code = CompatHostGetSockName(hostFd, name, namelen);
    if (code != 0)
        return Fail(code);
    return 0;
}

USHORT htons(USHORT hostshort)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // 0x1234 becomes 0x3412. Swapping twice restores the value, which is why ntohs can simply call
    // htons.
    return (USHORT)__builtin_bswap16(hostshort);
#else
    return hostshort;
#endif
}

USHORT ntohs(USHORT netshort)
{
    return htons(netshort);
}

ULONG htonl(ULONG hostlong)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return (ULONG)__builtin_bswap32(hostlong);
#else
    return hostlong;
#endif
}

ULONG ntohl(ULONG netlong)
{
    return htonl(netlong);
}
