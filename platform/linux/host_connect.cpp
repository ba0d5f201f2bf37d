// The host socket calls of a protected connect: the connect that retries while the kernel waits
// for its SA, its handshake waited for against the deadline, and the two ends of a connected
// socket.
#include "platform/linux/xfrm.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

// domain AF_INET6 gives an IPv4 address in its mapped form, as a dual-stack socket takes it.
static socklen_t ToSockaddr(const LinuxAddress &address, unsigned port, int domain,
                            sockaddr_storage *ss)
{
    // Clearing the whole structure leaves the IPv6 flow and scope fields zero, which the code
    // below does not set.
    memset(ss, 0, sizeof(*ss));
    // The socket's domain decides, not just the address: an IPv4 address on an AF_INET6 socket
    // must take the IPv6 path.
    if (address.family == AF_INET && domain != AF_INET6) {
        sockaddr_in *s4 = (sockaddr_in *)ss;
        s4->sin_family = AF_INET;
        s4->sin_port = htons((uint16_t)port);
        memcpy(&s4->sin_addr, address.bytes, 4);
        return sizeof(*s4);
    }
    sockaddr_in6 *s6 = (sockaddr_in6 *)ss;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons((uint16_t)port);
    LinuxV6BytesOfAddress(address, s6->sin6_addr.s6_addr);
    return sizeof(*s6);
}

// Returns 0 once the connection stands or its handshake is under way, else an errno;
// LinuxFinishConnect then waits for the outcome. The descriptor stays the caller's, also on
// failure.
int LinuxStartConnect(int fd, const LinuxAddress &remote, unsigned port, long long deadlineMs,
                      int (*onWait)(void *context), void *context)
{
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(remote, port, LinuxSocketDomain(fd), &ss);
    const int flags = fcntl(fd, F_GETFL);
    int error = 0;

    // Non-blocking mode makes the kernel answer EAGAIN while the SA is missing, so this loop, not
    // the kernel, decides how long to wait.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    for (;;) {
        if (connect(fd, (sockaddr *)&ss, len) == 0 || errno == EINPROGRESS) {
            error = 0;
            break;
        }
        error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN)
            break;
        // The callback runs before the deadline test, so a failure it finds is returned in
        // preference to ETIMEDOUT. A nonzero result ends the wait and becomes the error.
        if (onWait != NULL) {
            error = onWait(context);
            if (error != 0)
                break;
        }
        if (LinuxNowMs() >= deadlineMs) {
            error = ETIMEDOUT;
            break;
        }
        // A 20 ms pause keeps the retries from spinning.
        usleep(20000);
    }
    // The error was saved in a local, so this call cannot disturb it through errno.
    fcntl(fd, F_SETFL, flags);
    return error;
}

int LinuxFinishConnect(int fd, long long deadlineMs)
{
    int error = 0;
    socklen_t len = sizeof(error);

    for (;;) {
        const long long leftMs = deadlineMs - LinuxNowMs();
        pollfd p = {fd, POLLOUT, 0};
        // The remaining time is computed again on each round, so interrupted or short polls do not
        // extend the deadline.
        if (leftMs <= 0)
            return ETIMEDOUT;
        // Capping at 1000 ms keeps the cast to int in range; with 2500 ms left the waits are at
        // most 1000, 1000 and 500.
        const int ready = poll(&p, 1, (int)std::min<long long>(leftMs, 1000));
        if (ready < 0 && errno != EINTR)
            return errno;
        if (ready > 0)
            break;
    }
    // A failed handshake makes the socket writable too, so the result has to come from SO_ERROR,
    // where 0 means connected.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return error;
}

static bool FromSockaddr(const sockaddr_storage &ss, LinuxAddress *address, unsigned *port)
{
    *address = LinuxAddress();
    if (ss.ss_family == AF_INET) {
        const sockaddr_in *s4 = (const sockaddr_in *)&ss;
        address->family = AF_INET;
        memcpy(address->bytes, &s4->sin_addr, 4);
        *port = ntohs(s4->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const sockaddr_in6 *s6 = (const sockaddr_in6 *)&ss;
        // A dual-stack socket talking IPv4 names its ends as mapped addresses.
        *address = LinuxAddressOfV6Bytes(s6->sin6_addr.s6_addr);
        *port = ntohs(s6->sin6_port);
        return true;
    }
    return false;
}

bool LinuxSocketLocalEnd(int fd, LinuxAddress *local, unsigned *localPort)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);

    if (getsockname(fd, (sockaddr *)&ss, &len) != 0)
        return false;
    if (FromSockaddr(ss, local, localPort))
        return true;
    // getsockname succeeded, so errno would otherwise hold some older value.
    errno = EAFNOSUPPORT;
    return false;
}

bool LinuxSocketEndpoints(int fd, LinuxAddress *local, unsigned *localPort, LinuxAddress *remote,
                          unsigned *remotePort)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);

    if (!LinuxSocketLocalEnd(fd, local, localPort))
        return false;
    return getpeername(fd, (sockaddr *)&ss, &len) == 0 && FromSockaddr(ss, remote, remotePort);
}

// Sends the FIN, then reads and discards until the peer closes, an error occurs or the deadline
// passes. The descriptor is left open for the caller to close.
void LinuxShutDownGracefully(int fd, long long deadlineMs)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    char discard[4096];

    if (getpeername(fd, (sockaddr *)&ss, &len) != 0 || shutdown(fd, SHUT_WR) != 0)
        return;
    for (;;) {
        const long long leftMs = deadlineMs - LinuxNowMs();
        pollfd p = {fd, POLLIN, 0};
        if (leftMs <= 0)
            return;
        const int ready = poll(&p, 1, (int)std::min<long long>(leftMs, 1000));
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        // MSG_DONTWAIT keeps a readiness report that proves empty from blocking past the deadline;
        // EAGAIN just polls again.
        const ssize_t n = recv(fd, discard, sizeof(discard), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

int LinuxBindSocket(int fd, const LinuxAddress &source, const std::string &device)
{
    sockaddr_storage ss;
    // Port 0 leaves the choice of the local port to the kernel.
    const socklen_t len = ToSockaddr(source, 0, LinuxSocketDomain(fd), &ss);

    if (!device.empty() &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), (socklen_t)device.size()) != 0)
        return errno;
    return bind(fd, (sockaddr *)&ss, len) == 0 ? 0 : errno;
}
