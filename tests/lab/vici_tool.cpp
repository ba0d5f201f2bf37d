// Runs one VICI command against the daemon and prints the streamed events and the response as
// an indented tree: the lab's check of our VICI client against a real daemon. With -r it asks
// again every 100 ms until STOPFILE exists and prints how long each answer took, in ms.
// usage: vici_tool [-S socket] [-r STOPFILE] COMMAND [EVENT] [key=value ...]
#include "platform/linux/vici.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void PrintNode(const ViciNode &node, int depth)
{
    for (const ViciNode &child : node.children) {
        printf("%*s", depth * 2, "");
        if (child.kind == VICI_NODE_KEY_VALUE) {
            printf("%s = %s\n", child.name.c_str(), child.value.c_str());
        } else if (child.kind == VICI_NODE_LIST) {
            printf("%s = [", child.name.c_str());
            for (const std::string &item : child.items)
                printf(" %s", item.c_str());
            printf(" ]\n");
        } else {
            printf("%s {\n", child.name.c_str());
            PrintNode(child, depth + 1);
            printf("%*s}\n", depth * 2, "");
        }
    }
}

// One fresh connection per answer, as another client of the daemon would open.
static int TimeAnswers(const char *socketPath, const char *command, const char *stopFile)
{
    while (access(stopFile, F_OK) != 0) {
        ViciNode response;
        int fd = -1;
        const long long start = LinuxNowMs();
        ViciStatus status = ViciOpen(socketPath, start + 30000, &fd);
        if (status == VICI_OK)
            status =
                ViciCommand(fd, command, std::string(), NULL, start + 30000, NULL, NULL, &response);
        ViciClose(fd);
        if (status != VICI_OK)
            return 1;
        printf("%lld\n", LinuxNowMs() - start);
        fflush(stdout);
        usleep(100000);
    }
    return 0;
}

int main(int argc, char **argv)
{
    const char *socketPath = ViciDefaultSocketPath();
    const char *eventName = NULL;
    std::string request;
    ViciEvents events;
    ViciNode response;
    int fd = -1;
    int i = 1;

    const char *stopFile = NULL;

    if (argc > 2 && strcmp(argv[1], "-S") == 0) {
        socketPath = argv[2];
        i = 3;
    }
    if (i + 1 < argc && strcmp(argv[i], "-r") == 0) {
        stopFile = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        fprintf(stderr,
                "usage: vici_tool [-S socket] [-r STOPFILE] COMMAND [EVENT] [key=value ...]\n");
        return 2;
    }
    const char *command = argv[i++];
    if (stopFile != NULL)
        return TimeAnswers(socketPath, command, stopFile);
    if (i < argc && strchr(argv[i], '=') == NULL)
        eventName = argv[i++];
    for (; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        ViciAddKeyValue(&request, std::string(argv[i], eq - argv[i]), eq + 1);
    }
    const long long deadlineMs = LinuxNowMs() + 30000;
    ViciStatus status = ViciOpen(socketPath, deadlineMs, &fd);
    if (status == VICI_OK)
        status = ViciCommand(fd, command, request, eventName, deadlineMs, ViciCollectEvent, &events,
                             &response);
    ViciClose(fd);
    for (const ViciNode &event : events.events) {
        printf("event %s\n", eventName);
        PrintNode(event, 1);
    }
    printf("response\n");
    PrintNode(response, 1);
    printf("status %d\n", (int)status);
    return status == VICI_OK ? 0 : 1;
}
