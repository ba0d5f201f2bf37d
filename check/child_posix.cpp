// Running kestrava on POSIX hosts: only from folders no one else may write, posix_spawn into a
// process group of its own, one pipe, poll against the deadline, the group killed, waitpid.
#include "check/child.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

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

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The parts of a path without empty ones and ".", pushed so that the first is at the back.
void PushParts(const std::string &path, std::vector<std::string> *pending)
{
    const std::vector<std::string> parts = Split(path, '/');
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (!part->empty() && *part != ".")
            pending->push_back(*part);
    }
}

std::string NotOurs(const std::string &path, const struct stat &info)
{
    if (info.st_uid == 0 || info.st_uid == geteuid())
        return "";
    return path + " belongs to user " + std::to_string(info.st_uid) +
           ", neither root nor this plugin's user";
}

std::string Writable(const std::string &path, const struct stat &info)
{
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", (unsigned)(info.st_mode & 07777));
    return path + " may be written by its group or others (mode " + mode + ")";
}

// Why this user may not run the program at path, or an empty string when it may. The program and
// every folder and symbolic link on the way to it, each link followed, must belong to root or to
// this user, and none may be writable by its group or others: else someone else could put their
// own program there for root to run. A sticky folder above the one that holds the program (as
// /tmp) may be, since others cannot rename or remove in it what is not theirs.
std::string UntrustedPart(const std::string &path)
{
    std::vector<std::string> pending; // "/" alone: a link's absolute target starts here
    std::string at = "/";             // the folder reached so far: checked, and free of links
    struct stat folder;
    struct stat info;
    int numLinks = 0;

    PushParts(path, &pending);
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == NULL)
            return std::string("the working folder: ") + strerror(errno);
        PushParts(cwd, &pending);
    }
    if (lstat("/", &folder) != 0)
        return std::string("/: ") + strerror(errno);
    if (!NotOurs("/", folder).empty())
        return NotOurs("/", folder);
    if ((folder.st_mode & 022) != 0)
        return Writable("/", folder);
    while (!pending.empty()) {
        const std::string part = pending.back();
        pending.pop_back();
        if (part == ".." || part == "/") {
            // Every folder above the one reached was checked on the way down.
            at = part == "/" ? "" : at.substr(0, at.rfind('/'));
            if (at.empty())
                at = "/";
            if (lstat(at.c_str(), &folder) != 0)
                return at + ": " + strerror(errno);
            continue;
        }
        const std::string next = at == "/" ? "/" + part : at + "/" + part;
        if (lstat(next.c_str(), &info) != 0)
            return next + ": " + strerror(errno);
        if (!NotOurs(next, info).empty())
            return NotOurs(next, info);
        if (S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = readlink(next.c_str(), target, sizeof(target) - 1);
            if (length <= 0 || ++numLinks > 40)
                return next + ": " + strerror(length <= 0 ? errno : ELOOP);
            PushParts(std::string(target, (size_t)length), &pending);
            if (target[0] == '/')
                pending.push_back("/");
            continue;
        }
        if (pending.empty()) {
            if ((folder.st_mode & 022) != 0)
                return Writable(at, folder);
            if ((info.st_mode & 022) != 0)
                return Writable(next, info);
            break;
        }
        if (!S_ISDIR(info.st_mode))
            return next + ": " + strerror(ENOTDIR);
        if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0)
            return Writable(next, info);
        at = next;
        folder = info;
    }
    return "";
}

// The kestrava beside this program, else the first in an absolute folder of PATH.
std::string SearchKestrava()
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        std::string beside(self, (size_t)length);
        beside = beside.substr(0, beside.rfind('/') + 1) + "kestrava";
        if (IsExecutableFile(beside))
            return beside;
    }
    // Only absolute entries: a relative one would make the working folder pick the program.
    const char *path = getenv("PATH");
    for (const std::string &entry :
         Split(path != NULL ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
        if (!entry.empty() && entry[0] == '/' && IsExecutableFile(entry + "/kestrava"))
            return entry + "/kestrava";
    }
    return "";
}

// True once the child has ended. It is left a zombie, so its id, which is its process group's,
// cannot be taken by another process while the group is being killed.
bool HasEnded(pid_t child)
{
    siginfo_t info;
    for (;;) {
        memset(&info, 0, sizeof(info));
        if (waitid(P_PID, (id_t)child, &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == child;
        if (errno != EINTR)
            return true;
    }
}

// Waits for the child to end until the deadline; false when it is still running then.
bool WaitUntil(pid_t child, long long deadline)
{
    for (;;) {
        if (HasEnded(child))
            return true;
        if (NowMs() >= deadline)
            return false;
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

// Ends whatever runs in the child's process group, and the child should it have left the group.
void EndGroup(pid_t child)
{
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
}

} // namespace

std::string FindKestrava(const std::string &named, std::string *error)
{
    const std::string found = named.empty() ? SearchKestrava() : named;
    if (found.empty()) {
        *error = "no kestrava beside this plugin or on PATH (name one with --kestrava)";
        return "";
    }
    const std::string untrusted = UntrustedPart(found);
    if (!untrusted.empty()) {
        *error = "cannot run " + (untrusted.compare(0, found.size() + 1, found + ":") == 0
                                      ? untrusted
                                      : found + ": " + untrusted);
        return "";
    }
    return found;
}

ChildRun RunChild(const std::string &program, const std::vector<std::string> &args,
                  unsigned timeoutMs)
{
    // How often the child's end is looked for while something keeps its output open.
    const long long kSliceMs = 50;
    ChildRun run;
    int fds[2] = {-1, -1};
    pid_t child = -1;
    int status = 0;
    posix_spawn_file_actions_t actions;
    bool fActions = false;
    posix_spawnattr_t attributes;
    bool fAttributes = false;
    std::vector<char *> argv;
    const long long deadline = NowMs() + timeoutMs;
    bool fEnded = false;
    struct sigaction reap;

    run.statusMask = 0xff;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(NULL);
    // An engine may start the plugin with SIGCHLD ignored, which exec keeps; the kernel would then
    // reap kestrava before its exit status could be read.
    memset(&reap, 0, sizeof(reap));
    reap.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &reap, NULL);

    // Where posix_spawn forks rather than shares memory with its child (under valgrind, say),
    // a program that cannot be run starts all the same and exits with 127: ask first.
    errno = 0;
    if (!IsExecutableFile(program)) {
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
    if (posix_spawnattr_init(&attributes) != 0) {
        run.error = "posix_spawnattr_init failed";
        goto Cleanup;
    }
    fAttributes = true;
    // A group of its own, so that what kestrava (or a wrapper) starts is ended with it.
    if (posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) != 0 ||
        posix_spawnattr_setpgroup(&attributes, 0) != 0) {
        run.error = "posix_spawnattr_setpgroup failed";
        goto Cleanup;
    }
    {
        const int spawned =
            posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
        if (spawned != 0) {
            child = -1;
            run.error = strerror(spawned);
            goto Cleanup;
        }
    }
    close(fds[1]);
    fds[1] = -1;

    run.outcome = ChildRun::EXITED;
    for (;;) {
        // What the child printed is in the pipe once it has ended; whatever it left behind may
        // hold the pipe open, and is neither waited for nor read past what is there.
        if (!fEnded && HasEnded(child)) {
            fEnded = true;
            EndGroup(child);
        }
        const long long left = deadline - NowMs();
        if (left <= 0 && !fEnded) {
            run.outcome = ChildRun::TIMED_OUT;
            break;
        }
        struct pollfd reader = {fds[0], POLLIN, 0};
        const int ready = poll(&reader, 1, fEnded ? 0 : (int)(left < kSliceMs ? left : kSliceMs));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            if (fEnded)
                break;
            continue; // the deadline is checked above
        }
        char buffer[4096];
        const ssize_t got = read(fds[0], buffer, sizeof(buffer));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        if (run.output.size() + (size_t)got > kMaxChildOutput) {
            run.outcome = ChildRun::OUTPUT_TOO_LARGE;
            break;
        }
        run.output.append(buffer, (size_t)got);
    }
    if (run.outcome == ChildRun::EXITED && !fEnded && !WaitUntil(child, deadline))
        run.outcome = ChildRun::TIMED_OUT;
    // At the deadline as after the child's end: nothing it started outlives the run.
    EndGroup(child);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (run.outcome == ChildRun::EXITED) {
        if (WIFSIGNALED(status)) {
            run.outcome = ChildRun::SIGNALLED;
            run.status = (uint32_t)WTERMSIG(status);
        } else {
            run.status = (uint32_t)WEXITSTATUS(status);
        }
    }
    child = -1;

Cleanup:
    if (fAttributes)
        posix_spawnattr_destroy(&attributes);
    if (fActions)
        posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0)
        close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
    return run;
}
