/* The lab's server: a dual-stack TCP listener that answers each connection with one line. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const int port = argc > 1 ? atoi(argv[1]) : 5001;
    int one = 1, zero = 0;
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 a = {0};

    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 16) != 0) {
        perror("bind/listen");
        return 1;
    }
    for (;;) {
        int c = accept(s, NULL, NULL);
        if (c < 0)
            continue;
        if (write(c, "hello\n", 6) < 0)
            perror("write");
        close(c);
    }
}
