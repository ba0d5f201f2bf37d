// Running kestrava on POSIX hosts: posix_spawn, one pipe, poll against the deadline, kill, waitpid.
#include "check/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Picks the program to run, then runs it once and collects what it prints, all against one
// absolute deadline. RunChild spawns the child, reads its pipe until end of file, the deadline or
// the size cap, and then waits for the exit through WaitUntil with the time that remains. A child
// that overruns the time or the cap is killed and reaped. Early failures jump to Cleanup with the
// outcome still NOT_STARTED and the reason in error.
extern char **environ;

namespace {

// The monotonic clock keeps a change of the system time from moving a deadline. 2 s and 500000000
// ns give 2500.
long long NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

bool IsExecutableFile(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// Waits for the child until the deadline; false when it is still running then.
bool WaitUntil(pid_t child, long long deadline, int *status)
{
    // waitpid has no timeout, so it is polled every 10 ms. It is asked before the clock, so a
    // child that has already ended is reaped even when the deadline has just passed.
    for (;;) {
        const pid_t done = waitpid(child, status, WNOHANG);
        if (done == child)
            return true;
        if (done < 0 && errno != EINTR)
            return true;
        if (NowMs() >= deadline)
            return false;
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

} // namespace

std::string FindKestrava(const std::string &named, std::string *error)
{
    if (!named.empty())
        return named;
    char self[4096];
    // readlink writes no NUL, so length alone bounds the text. Without /proc it gives -1 and the
    // search moves on to PATH.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        std::string beside(self, (size_t)length);
        beside = beside.substr(0, beside.rfind('/') + 1) + "kestrava";
        if (IsExecutableFile(beside))
            return beside;
    }
    // Only absolute entries: a relative one would make the working folder pick the program.
    const char *path = getenv("PATH");
    std::string entries = path != NULL ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // With "/a:/b" start goes 0, 3, 6 and the loop ends, as 6 > 5. An empty PATH is one empty
    // entry, which is skipped.
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos)
            end = entries.size();
        const std::string entry = entries.substr(start, end - start);
        if (!entry.empty() && entry[0] == '/' && IsExecutableFile(entry + "/kestrava"))
            return entry + "/kestrava";
        start = end + 1;
    }
    *error = "no kestrava beside this plugin or on PATH (name one with --kestrava)";
    return "";
}

ChildRun RunChild(const std::string &program, const std::vector<std::string> &args,
                  unsigned timeoutMs)
{
    ChildRun run;
    int fds[2] = {-1, -1};
    pid_t child = -1;
    int status = 0;
    posix_spawn_file_actions_t actions;
    bool fActions = false;
    std::vector<char *> argv;
    const long long deadline = NowMs() + timeoutMs;

    // An exit status keeps the low eight bits of a code: 0x12345 comes back as 0x45.
    run.statusMask = 0xff;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(NULL);

    // Where posix_spawn forks rather than shares memory with its child (under valgrind, say),
    // a program that cannot be run starts all the same and exits with 127: ask first.
    errno = 0;
    if (!IsExecutableFile(program)) {
        // errno is still 0 when the path exists but is no regular file; EACCES then supplies the
        // message.
        run.error = strerror(errno != 0 ? errno : EACCES);
        goto Cleanup;
    }
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.error = strerror(errno);
        goto Cleanup;
    }
    if (posix_spawn_file_actions_init(&actions) != 0) {
        run.error = "posix_spawn_file_actions_init failed";
        goto Cleanup;
    }
    fActions = true;
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1) != 0) {
        run.error = "posix_spawn_file_actions failed";
        goto Cleanup;
    }
    {
        const int spawned =
            posix_spawn(&child, program.c_str(), &actions, NULL, argv.data(), environ);
        if (spawned != 0) {
            child = -1;
            run.error = strerror(spawned);
            goto Cleanup;
        }
    }
    // While we held a write end, the read below would never see end of file.
    close(fds[1]);
    fds[1] = -1;

    run.outcome = ChildRun::EXITED;
    for (;;) {
        const long long left = deadline - NowMs();
        if (left <= 0) {
            run.outcome = ChildRun::TIMED_OUT;
            break;
        }
        struct pollfd reader = {fds[0], POLLIN, 0};
        const int ready = poll(&reader, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue; // the deadline is checked above
        char buffer[4096];
        const ssize_t got = read(fds[0], buffer, sizeof(buffer));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        // The chunk that would pass the cap is dropped whole, so output holds only the earlier
        // reads.
        if (run.output.size() + (size_t)got > kMaxChildOutput) {
            run.outcome = ChildRun::OUTPUT_TOO_LARGE;
            break;
        }
        run.output.append(buffer, (size_t)got);
    }
    // End of file shows only that the output was closed; the child may still be running, so its
    // exit has to fit the same deadline.
    if (run.outcome == ChildRun::EXITED && !WaitUntil(child, deadline, &status))
        run.outcome = ChildRun::TIMED_OUT;
    if (run.outcome != ChildRun::EXITED) {
        // SIGKILL cannot be caught or ignored. The status collected by this wait is dropped, and
        // run.status stays 0.
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    } else if (WIFSIGNALED(status)) {
        run.outcome = ChildRun::SIGNALLED;
        run.status = (uint32_t)WTERMSIG(status);
    } else {
        run.status = (uint32_t)WEXITSTATUS(status);
    }
    child = -1;

Cleanup:
    if (fActions)
        posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0)
        close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
    return run;
}
