// Runs of the host executable itself, where its output and exit status are what counts.
#include "tests/linux_provider_fixture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The host executable as a user runs it, its output going to files as to any pipe or file.
struct ProcessRun {
    int status = -1; // the exit status, or 128 + the signal
    std::string out;
    std::string err;
    long long elapsedMs = 0;
};

std::string ReadFile(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    char buffer[4096];
    size_t n = 0;
    while (f != NULL && (n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, n);
    if (f != NULL)
        fclose(f);
    return text;
}

// closed: standard descriptors the run starts without.
ProcessRun RunBinary(const std::vector<std::string> &args, const std::vector<std::string> &env,
                     const std::vector<int> &closed = {})
{
    char folder[] = "/tmp/kestrava-run-XXXXXX";
    ProcessRun run;
    if (mkdtemp(folder) == NULL)
        return run;
    const std::string out = std::string(folder) + "/out";
    const std::string err = std::string(folder) + "/err";
    std::vector<std::string> argStorage = {KESTRAVA_BINARY};
    argStorage.insert(argStorage.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : argStorage)
        argv.push_back(&a[0]);
    argv.push_back(NULL);
    std::vector<std::string> envStorage = env;
    envStorage.push_back("PATH=/usr/bin:/bin");
    // A sanitizer build's own settings (suppressions, unwinder) hold for the executable too.
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (getenv(name) != NULL)
            envStorage.push_back(std::string(name) + "=" + getenv(name));
    }
    for (std::string &e : envStorage)
        envp.push_back(&e[0]);
    envp.push_back(NULL);

    const long long startMs = LinuxNowMs();
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        close(o);
        close(e);
        for (int fd : closed)
            close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.elapsedMs = LinuxNowMs() - startMs;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(folder);
    return run;
}

TEST_F(LinuxProviderRun, DeepReplyEndsTheProcessCleanlyWithWhatItPrinted)
{
    ViciFakeDaemon daemon({{"list-conns", Conns({Nested(100000)})}});
    const std::string portText = Utf8(port);

    const ProcessRun run =
        RunBinary({"-v", "-p", portText, "127.0.0.1"}, {"KESTRAVA_VICI_SOCKET=" + daemon.Path()});
    EXPECT_EQ(run.status, ERROR_INVALID_DATA); // no signal
    EXPECT_EQ(run.out, "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0\n"
                       "TCP over IPsec connect to dest: 127.0.0.1, addr 127.0.0.1:" +
                           portText +
                           "...\n"
                           "WSAConnect returned error 13\n"
                           " failed\n"
                           "0xd - " +
                           SystemText(ERROR_INVALID_DATA));
    EXPECT_EQ(run.err, "");
}

// A caller may start the tool with standard descriptors closed. Its sockets must not take
// them: its output would go into the connection, or kill it with SIGPIPE before it connects.
struct ClosedCase {
    const char *name;
    std::vector<int> closed;
};

void PrintTo(const ClosedCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxClosedDescriptors : public LinuxProviderRun,
                               public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(LinuxClosedDescriptors, EndWithTheStatusTheRunEarned)
{
    const ClosedCase &c = GetParam();
    ViciFakeDaemon daemon({{"list-conns", Raw(std::string("\0\0\0\0", 4))}});

    const ProcessRun run = RunBinary({"-p", Utf8(port), "127.0.0.1"},
                                     {"KESTRAVA_VICI_SOCKET=" + daemon.Path()}, c.closed);
    EXPECT_EQ(run.status, ERROR_INVALID_DATA);
    if (std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end()) {
        EXPECT_NE(run.out.find("WSAConnect returned error 13\n"), std::string::npos) << run.out;
    }
    SOCKADDR_STORAGE peer;
    int peerLen = sizeof(peer);
    EXPECT_FALSE(CompatAcceptOne(&listener, 100, &peer, &peerLen));
}

const ClosedCase kClosedCases[] = {
    {"StandardInput", {0}},
    {"StandardOutput", {1}},
    {"StandardError", {2}},
    {"AllThree", {0, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxClosedDescriptors, ::testing::ValuesIn(kClosedCases),
                         [](const ::testing::TestParamInfo<ClosedCase> &info) {
                             return std::string(info.param.name);
                         });

// Debug settings of the kind netlink libraries read from the environment make the tool print
// nothing of what it reads from the kernel.
TEST_F(LinuxProviderRun, NetlinkDebugSettingsOfTheCallerPrintNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the kernel's XFRM dumps need root";
    ViciFakeDaemon daemon({{"list-conns", Conns({LoopbackConn("4242")})},
                           {"list-policies", ViciFakeDaemon::Script("list-policy", {Trap()})}});

    const ProcessRun run = RunBinary({"-p", Utf8(port), "127.0.0.1"},
                                     {"KESTRAVA_VICI_SOCKET=" + daemon.Path(),
                                      "KESTRAVA_IPSEC_TIMEOUT_MS=" + std::to_string(kWaitMs),
                                      "NLCB=debug", "NLDBG=7"});
    EXPECT_EQ(run.status, ERROR_IPSEC_IKE_TIMED_OUT % 256);
    // A sanitizer build may add its own report; nothing else is added.
    for (const char *debugOutput : {"DBG<", "NETLINK", "-- Debug:"}) {
        EXPECT_EQ(run.err.find(debugOutput), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(debugOutput), std::string::npos) << run.out;
    }
    EXPECT_LE(run.elapsedMs, kWaitMs + kMarginMs);
}

} // namespace
