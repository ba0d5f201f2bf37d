/* The lab's server: a dual-stack TCP listener that answers each connection with one line.
 * usage: echod PORT [BACKLOG [DELAY_MS [eof]]]: the line DELAY_MS after the accept (a server that
 * greets late), and with "eof" the close only once the client has closed its side. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const int port = argc > 1 ? atoi(argv[1]) : 5001;
    const int delayMs = argc > 3 ? atoi(argv[3]) : 0;
    const int untilEof = argc > 4 && strcmp(argv[4], "eof") == 0;
    int one = 1, zero = 0;
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 a = {0};
    char buffer[256];

    signal(SIGCHLD, SIG_IGN);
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
        /* A late or waiting answer holds no other client back. */
        if ((delayMs > 0 || untilEof) && fork() != 0) {
            close(c);
            continue;
        }
        if (delayMs > 0)
            usleep(delayMs * 1000);
        if (write(c, "hello\n", 6) < 0)
            perror("write");
        while (untilEof && read(c, buffer, sizeof buffer) > 0)
            ;
        close(c);
        if (delayMs > 0 || untilEof)
            _exit(0);
    }
}
