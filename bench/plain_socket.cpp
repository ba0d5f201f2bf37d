// Plain BSD socket calls of the benchmarks.
#include "bench/plain_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Makes one blocking loopback TCP connection and sends nothing over it. The outcome of connect is
// kept before close, so the descriptor is released whether or not connecting succeeded.
bool PlainConnectClose(unsigned short port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const bool fConnected = connect(fd, (const sockaddr *)&address, sizeof(address)) == 0;
    close(fd);
    return fConnected;
}
