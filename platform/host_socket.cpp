// The host side of the socket layer: BSD sockets and the resolver, with Windows values and
// Windows-layout addresses translated here and nowhere else.
#include "platform/compat_host.h"
#include "platform/win32_errors.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// Carries the socket layer's calls to Linux sockets and getaddrinfo, and turns arguments,
// addresses and failures from one system's values into the other's. A function that takes a
// family, type or address translates it first, so input with no host form fails before the host is
// asked; errno or the resolver's status is then mapped to a Winsock code. Functions return 0 or
// that code, leave the last error to their caller and keep no state between calls. This table is
// searched from the top, so the first row wins where two names share a number, as EWOULDBLOCK and
// EAGAIN do on Linux.
static const struct {
    int hostErrno;
    int winsockCode;
} kErrnoCodes[] = {
    {ECONNREFUSED, WSAECONNREFUSED},
    {ETIMEDOUT, WSAETIMEDOUT},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENETUNREACH, WSAENETUNREACH},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {EADDRINUSE, WSAEADDRINUSE},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EINVAL, WSAEINVAL},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EINTR, WSAEINTR},
    {ECONNRESET, WSAECONNRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ENETRESET, WSAENETRESET},
    {ENETDOWN, WSAENETDOWN},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {EALREADY, WSAEALREADY},
    {EINPROGRESS, WSAEINPROGRESS},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EBADF, WSAENOTSOCK},
    {ENOTSOCK, WSAENOTSOCK},
    {EFAULT, WSAEFAULT},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},
};

// Pass errno on before another library call can change it. The mapping cannot be reversed: EPERM
// and EACCES, for example, both give WSAEACCES.
int CompatWinsockCodeOfErrno(int hostErrno)
{
    for (const auto &entry : kErrnoCodes) {
        if (entry.hostErrno == hostErrno)
            return entry.winsockCode;
    }
    // Nothing on Windows means what this errno means; say so rather than guess a cause.
    return WSASYSCALLFAILURE;
}

// Takes getaddrinfo's own status, which is not an errno. For EAI_SYSTEM the cause lies in errno,
// so nothing that could overwrite it may run between the failed getaddrinfo and this call. A
// status of 0 must not come here, as the default case would turn success into WSANO_RECOVERY.
static int ResolverCode(int status)
{
    switch (status) {
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
    case EAI_SERVICE:
        return WSATYPE_NOT_FOUND;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return WSA_NOT_ENOUGH_MEMORY;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    case EAI_BADFLAGS:
        return WSAEINVAL;
    case EAI_OVERFLOW:
        return WSAEFAULT;
    case EAI_SYSTEM:
        return CompatWinsockCodeOfErrno(errno);
    default:
        return WSANO_RECOVERY;
    }
}

// Returns false and leaves *hostFamily alone for a family it does not know. The numbers cannot be
// passed through: AF_INET6 is 23 on Windows and 10 on Linux.
static bool HostFamily(int winFamily, int *hostFamily)
{
    switch (winFamily) {
    case COMPAT_WIN_AF_UNSPEC:
        *hostFamily = AF_UNSPEC;
        return true;
    case COMPAT_WIN_AF_INET:
        *hostFamily = AF_INET;
        return true;
    case COMPAT_WIN_AF_INET6:
        *hostFamily = AF_INET6;
        return true;
    default:
        return false;
    }
}

// Copies the value out because winAddr need not be aligned for a short. The caller must know that
// at least two bytes are there.
static unsigned short ReadFamily(const void *winAddr)
{
    unsigned short family = 0;
    memcpy(&family, winAddr, sizeof(family));
    return family;
}

// Windows layout: family (2 bytes, Windows value), port (2, network order), then for IPv4 the
// address (4) and 8 zero bytes; for IPv6 the flow info (4), the address (16), the scope id (4).
static int ToHostAddress(const void *winAddr, int winAddrLen, sockaddr_storage *host,
                         socklen_t *hostLen)
{
    const unsigned char *bytes = (const unsigned char *)winAddr;

    // Only the named fields are filled in below, so this is what leaves the padding of a
    // sockaddr_in zero.
    memset(host, 0, sizeof(*host));
    if (winAddr == NULL || winAddrLen < 2)
        return WSAEFAULT;
    switch (ReadFamily(winAddr)) {
    case COMPAT_WIN_AF_INET: {
        sockaddr_in *in = (sockaddr_in *)host;
        if (winAddrLen < 16)
            return WSAEFAULT;
        in->sin_family = AF_INET;
        // Port and address are in network order in both layouts, so their bytes move across
        // unswapped.
        memcpy(&in->sin_port, bytes + 2, 2);
        memcpy(&in->sin_addr, bytes + 4, 4);
        *hostLen = sizeof(sockaddr_in);
        return 0;
    }
    case COMPAT_WIN_AF_INET6: {
        sockaddr_in6 *in6 = (sockaddr_in6 *)host;
        // The fields add up to 2 + 2 + 4 + 16 + 4 = 28 bytes. A longer buffer is accepted and its
        // tail ignored.
        if (winAddrLen < 28)
            return WSAEFAULT;
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_port, bytes + 2, 2);
        memcpy(&in6->sin6_flowinfo, bytes + 4, 4);
        memcpy(&in6->sin6_addr, bytes + 8, 16);
        memcpy(&in6->sin6_scope_id, bytes + 24, 4);
        *hostLen = sizeof(sockaddr_in6);
        return 0;
    }
    default:
        return WSAEAFNOSUPPORT;
    }
}

// *winAddrLen: capacity in, length out.
int CompatWindowsAddressOfHost(const void *hostAddr, void *winAddr, int *winAddrLen)
{
    const sockaddr *host = (const sockaddr *)hostAddr;
    // The address is built here first, at the size of the longer layout, so a failure leaves the
    // caller's buffer and length untouched.
    unsigned char bytes[28];
    unsigned short family = 0;
    int length = 0;

    memset(bytes, 0, sizeof(bytes));
    if (host->sa_family == AF_INET) {
        const sockaddr_in *in = (const sockaddr_in *)host;
        family = COMPAT_WIN_AF_INET;
        memcpy(bytes + 2, &in->sin_port, 2);
        memcpy(bytes + 4, &in->sin_addr, 4);
        length = 16;
    } else if (host->sa_family == AF_INET6) {
        const sockaddr_in6 *in6 = (const sockaddr_in6 *)host;
        family = COMPAT_WIN_AF_INET6;
        memcpy(bytes + 2, &in6->sin6_port, 2);
        memcpy(bytes + 4, &in6->sin6_flowinfo, 4);
        memcpy(bytes + 8, &in6->sin6_addr, 16);
        memcpy(bytes + 24, &in6->sin6_scope_id, 4);
        length = 28;
    } else {
        return WSAEAFNOSUPPORT;
    }
    memcpy(bytes, &family, sizeof(family));
    // An IPv6 address offered only 16 bytes fails here, since it needs 28; an address is not cut
    // short.
    if (*winAddrLen < length)
        return WSAEFAULT;
    memcpy(winAddr, bytes, (size_t)length);
    *winAddrLen = length;
    return 0;
}

// A socket needs a definite family, so the unspecified one is refused here although HostFamily
// accepts it for lookups. *hostFd is written only on success, and the caller then owns the
// descriptor and gives it back through CompatHostClose.
int CompatHostTcpSocket(int winFamily, int *hostFd)
{
    int hostFamily = 0;
    int fd = -1;

    if (winFamily == COMPAT_WIN_AF_UNSPEC || !HostFamily(winFamily, &hostFamily))
        return WSAEAFNOSUPPORT;
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program started by exec, with no gap
    // between creating the socket and setting the flag.
    fd = socket(hostFamily, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return CompatWinsockCodeOfErrno(errno);
    *hostFd = fd;
    return 0;
}

// Do not call this again for the same descriptor after a failure: Linux may already have given the
// number to another file.
int CompatHostClose(int hostFd)
{
    // Linux releases the descriptor even when close reports an interruption.
    if (close(hostFd) != 0 && errno != EINTR)
        return CompatWinsockCodeOfErrno(errno);
    return 0;
}

int CompatHostSetV6Only(int hostFd, int value)
{
    if (setsockopt(hostFd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof(value)) != 0)
        return CompatWinsockCodeOfErrno(errno);
    return 0;
}

// The address is translated before connect, so a short or unknown one returns its code without the
// socket being touched.
int CompatHostConnect(int hostFd, const void *winAddr, int winAddrLen)
{
    sockaddr_storage host;
    socklen_t hostLen = 0;
    int code = ToHostAddress(winAddr, winAddrLen, &host, &hostLen);

    if (code != 0)
        return code;
    if (connect(hostFd, (const sockaddr *)&host, hostLen) != 0)
        return CompatWinsockCodeOfErrno(errno);
    return 0;
}

int CompatHostGetSockName(int hostFd, void *winAddr, int *winAddrLen)
{
    sockaddr_storage host;
    socklen_t hostLen = sizeof(host);

    memset(&host, 0, sizeof(host));
    if (getsockname(hostFd, (sockaddr *)&host, &hostLen) != 0)
        return CompatWinsockCodeOfErrno(errno);
    // The host names an unbound socket by its wildcard address and port 0; Windows refuses.
    if ((host.ss_family == AF_INET && ((sockaddr_in *)&host)->sin_port == 0) ||
        (host.ss_family == AF_INET6 && ((sockaddr_in6 *)&host)->sin6_port == 0))
        return WSAEINVAL;
    // The caller's capacity is checked in this call, after the unbound test, so an unbound socket
    // gives WSAEINVAL even when the buffer is too small.
    return CompatWindowsAddressOfHost((const sockaddr *)&host, winAddr, winAddrLen);
}

// Names under "invalid" never resolve; the answer does not depend on reaching a name server.
static bool IsInvalidName(const char *node)
{
    size_t length = strlen(node);
    const size_t suffixLength = strlen("invalid");

    // One trailing dot marks a fully qualified name and is not part of the last label, so
    // "host.invalid." counts as "host.invalid".
    if (length > 0 && node[length - 1] == '.')
        --length;
    // Without this test the unsigned subtraction below would wrap for a short name and point
    // outside the string.
    if (length < suffixLength)
        return false;
    if (strncasecmp(node + length - suffixLength, "invalid", suffixLength) != 0)
        return false;
    // The suffix must be a whole label: "foo.invalid" has a dot at index 11 - 7 - 1 = 3 and
    // matches, while "notinvalid" has a 't' at index 2 and does not.
    return length == suffixLength || node[length - suffixLength - 1] == '.';
}

// The Windows type is the index into the table, so the order of the entries matters; 0 leaves the
// type open.
static bool HostSocktype(int winSocktype, int *hostSocktype)
{
    static const int kTypes[] = {0, SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
    if (winSocktype < 0 || winSocktype > 3)
        return false;
    *hostSocktype = kTypes[winSocktype];
    return true;
}

// The reverse of HostSocktype; a host type without an entry becomes 0.
static int WinSocktype(int hostSocktype)
{
    switch (hostSocktype) {
    case SOCK_STREAM:
        return 1;
    case SOCK_DGRAM:
        return 2;
    case SOCK_RAW:
        return 3;
    default:
        return 0;
    }
}

// The caller passes an empty vector: both the choice of the canonical name and the final result
// test whether it is empty. Entries are appended in the resolver's order.
int CompatHostResolve(const char *node, const char *service, int winFamily, int winSocktype,
                      int winProtocol, int winFlags, std::vector<CompatHostAddress> *addresses,
                      std::string *canonName)
{
    const int knownFlags = COMPAT_WIN_AI_PASSIVE | COMPAT_WIN_AI_CANONNAME |
                           COMPAT_WIN_AI_NUMERICHOST;
    addrinfo hints;
    addrinfo *results = NULL;
    int status = 0;

    memset(&hints, 0, sizeof(hints));
    // An unknown flag is refused rather than dropped, so a caller is not given an answer that
    // ignored part of the request.
    if ((winFlags & ~knownFlags) != 0)
        return WSAEINVAL;
    if (!HostFamily(winFamily, &hints.ai_family))
        return WSAEAFNOSUPPORT;
    if (!HostSocktype(winSocktype, &hints.ai_socktype))
        return WSAESOCKTNOSUPPORT;
    // Protocol numbers are the IANA ones on both sides.
    hints.ai_protocol = winProtocol;
    if (winFlags & COMPAT_WIN_AI_PASSIVE)
        hints.ai_flags |= AI_PASSIVE;
    if (winFlags & COMPAT_WIN_AI_CANONNAME)
        hints.ai_flags |= AI_CANONNAME;
    if (winFlags & COMPAT_WIN_AI_NUMERICHOST)
        hints.ai_flags |= AI_NUMERICHOST;

    if (node != NULL && IsInvalidName(node))
        return WSAHOST_NOT_FOUND;
    status = getaddrinfo(node, service, &hints, &results);
    if (status != 0)
        return ResolverCode(status);

    for (const addrinfo *result = results; result != NULL; result = result->ai_next) {
        CompatHostAddress address;
        memset(&address, 0, sizeof(address));
        // Capacity going in; the conversion replaces it with the real length, 16 or 28.
        address.winAddrLen = (int)sizeof(address.winAddr);
        if (CompatWindowsAddressOfHost(result->ai_addr, address.winAddr, &address.winAddrLen) != 0)
            continue;
        address.winFamily = ReadFamily(address.winAddr);
        address.socktype = WinSocktype(result->ai_socktype);
        address.protocol = result->ai_protocol;
        if (addresses->empty() && result->ai_canonname != NULL)
            *canonName = result->ai_canonname;
        addresses->push_back(address);
    }
    // Everything kept has been copied into the caller's vector and string by now, so the
    // resolver's list can go.
    freeaddrinfo(results);
    // A lookup that succeeded but left no IPv4 or IPv6 entry is reported as having no data.
    return addresses->empty() ? WSANO_DATA : 0;
}
