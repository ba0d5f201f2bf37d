// The tests' loopback listeners and socket options on the host's own sockets, apart from the
// Win32 declarations.
#include "platform/compat_host.h"
#include "tests/support/loopback_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Opens TCP sockets on loopback for the tests, takes single connections from them and reads the
// IPv6-only option. Failures come back as the return value, and descriptors are handed out only on
// success, after which the caller has to close them. LoopbackHostSilentListener asks
// LoopbackHostSocket for a socket that is bound but not listening, so that it can set a backlog of
// its own.
int LoopbackHostSocket(int winFamily, bool fListen, int *hostFd, unsigned short *port)
{
    sockaddr_storage host;
    socklen_t hostLen = 0;
    int fd = -1;
    int code = 0;

    memset(&host, 0, sizeof(host));
    if (winFamily == COMPAT_WIN_AF_INET) {
        sockaddr_in *in = (sockaddr_in *)&host;
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        hostLen = sizeof(*in);
    } else if (winFamily == COMPAT_WIN_AF_INET6) {
        sockaddr_in6 *in6 = (sockaddr_in6 *)&host;
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        hostLen = sizeof(*in6);
    } else {
        return EAFNOSUPPORT;
    }
    fd = socket(host.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return errno;
    // The port is still 0 from the memset, so bind picks a free one; getsockname then overwrites
    // host with the bound address, from which the port is read below.
    if (bind(fd, (const sockaddr *)&host, hostLen) != 0 || (fListen && listen(fd, 16) != 0) ||
        getsockname(fd, (sockaddr *)&host, &hostLen) != 0) {
        // errno is saved first because close may change it.
        code = errno;
        close(fd);
        return code;
    }
    *port = ntohs(host.ss_family == AF_INET ? ((sockaddr_in *)&host)->sin_port
                                            : ((sockaddr_in6 *)&host)->sin6_port);
    *hostFd = fd;
    return 0;
}

int LoopbackHostAcceptOne(int hostFd, int timeoutMs, void *winAddr, int *winAddrLen)
{
    pollfd waiting;
    sockaddr_storage peer;
    socklen_t peerLen = sizeof(peer);
    int accepted = -1;
    int code = 0;

    waiting.fd = hostFd;
    waiting.events = POLLIN;
    waiting.revents = 0;
    code = poll(&waiting, 1, timeoutMs);
    if (code < 0)
        return errno;
    // poll returns 0 when the time runs out and sets no errno, so the code is supplied here.
    if (code == 0)
        return ETIMEDOUT;
    accepted = accept4(hostFd, (sockaddr *)&peer, &peerLen, SOCK_CLOEXEC);
    if (accepted < 0)
        return errno;
    // accept4 has already stored the peer's address, so the connection is no longer needed for the
    // conversion.
    close(accepted);
    return CompatWindowsAddressOfHost(&peer, winAddr, winAddrLen);
}

int LoopbackHostV6Only(int hostFd, int *value)
{
    socklen_t length = sizeof(*value);

    return getsockopt(hostFd, IPPROTO_IPV6, IPV6_V6ONLY, value, &length) == 0 ? 0 : errno;
}

int LoopbackHostSilentListener(int *listenerFd, int *fillerFd, unsigned short *port)
{
    sockaddr_in to;
    int listener = -1;
    int filler = -1;
    int code = 0;

    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    code = LoopbackHostSocket(COMPAT_WIN_AF_INET, false, &listener, port);
    if (code != 0)
        return code;
    to.sin_port = htons(*port);
    // A backlog of 0 holds one connection; the next SYN finds the queue full.
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // The kernel completes the handshake without an accept, so once this blocking connect returns,
    // the filler occupies the queue's one place.
    if (listen(listener, 0) != 0 || filler < 0 ||
        connect(filler, (const sockaddr *)&to, sizeof(to)) != 0) {
        code = errno;
        if (filler >= 0)
            close(filler);
        close(listener);
        return code;
    }
    *listenerFd = listener;
    *fillerFd = filler;
    return 0;
}
