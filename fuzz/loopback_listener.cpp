// The fuzzer's loopback listeners, on the host's own sockets.
#include "fuzz/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Keeps up to two listening TCP sockets, one for IPv4 and one for IPv6, both on the loopback
// address at kFuzzPort. FuzzListenOnLoopback fills the pair and has to run first, since
// FuzzDrainLoopback finds nothing to do while both slots hold -1. A slot also holds -1 when its
// family could not be had, and the drain then passes over it.
static int gListeners[2] = {-1, -1};

static int Listen(int family)
{
    sockaddr_storage address;
    socklen_t length = 0;
    const int on = 1;
    int fd = socket(family, SOCK_STREAM, 0);

    if (fd < 0)
        return -1;
    memset(&address, 0, sizeof(address));
    if (family == AF_INET) {
        sockaddr_in *in = (sockaddr_in *)&address;
        in->sin_family = AF_INET;
        in->sin_port = htons(kFuzzPort);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*in);
    } else {
        sockaddr_in6 *in6 = (sockaddr_in6 *)&address;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(kFuzzPort);
        in6->sin6_addr = in6addr_loopback;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        length = sizeof(*in6);
    }
    // Has to come before bind to count: it lets a new run take the port while connections of an
    // earlier one linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Non-blocking, so draining stops at an empty backlog.
    if (bind(fd, (sockaddr *)&address, length) != 0 || listen(fd, 64) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool FuzzListenOnLoopback(void)
{
    gListeners[0] = Listen(AF_INET);
    gListeners[1] = Listen(AF_INET6);
    return gListeners[0] >= 0 || gListeners[1] >= 0;
}

void FuzzDrainLoopback(void)
{
    for (int listener : gListeners) {
        if (listener < 0)
            continue;
        for (int fd; (fd = accept(listener, NULL, NULL)) >= 0;)
            close(fd);
    }
}
