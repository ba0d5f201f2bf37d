/* Runs a command and appends its wall time in ms and its peak resident set in KiB (the largest
 * of its children's) to a file: the lab's measure of one probe. usage: measure FILE CMD ARG... */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long NowUs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int main(int argc, char **argv)
{
    struct rusage usage;
    int status = 0;

    if (argc < 3) {
        fprintf(stderr, "usage: measure FILE CMD ARG...\n");
        return 2;
    }
    const long long t0 = NowUs();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return 126;
    const long long t1 = NowUs();
    FILE *out = fopen(argv[1], "a");
    if (out == NULL)
        return 126;
    fprintf(out, "%lld %ld\n", (t1 - t0 + 500) / 1000, usage.ru_maxrss);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
