// check_kestrava: a monitoring plugin that runs kestrava -v and maps its result to a state.
#include "check/check.h"
#include "check/child.h"

#include <stdio.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

void Write(const std::string &text)
{
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

int RunPlugin(const std::vector<std::string> &args)
{
    PluginOptions options;
    const std::string problem = ParsePluginArguments(args, &options);
    if (!problem.empty()) {
        Write(FormatUnknown(problem) + PluginUsage());
        return STATE_UNKNOWN;
    }
    // Help and version are no check result, and must never read as OK.
    if (options.fHelp || options.fVersion) {
        Write(options.fHelp ? PluginHelp() : PluginVersion());
        return STATE_UNKNOWN;
    }
    std::string error;
    ChildRun run;
    const std::string kestrava = FindKestrava(options.kestravaPath, &error);
    if (kestrava.empty())
        run.error = error;
    else
        run = RunChild(kestrava, BuildKestravaArguments(options), options.timeoutSeconds * 1000);
    const ProbeResult result = EvaluateRun(options, kestrava, run);
    Write(options.fPrometheus ? FormatPrometheus(options, result) : FormatStatus(options, result));
    return result.state;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, NULL, 0, NULL, NULL);
        std::string arg(size > 0 ? (size_t)size : 1, '\0');
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &arg[0], size, NULL, NULL);
        arg.resize(arg.size() - 1);
        args.push_back(arg);
    }
    return RunPlugin(args);
}
#else
int main(int argc, char **argv)
{
    // A descriptor 0-2 left closed by the caller would be taken by our pipe, and kestrava would
    // get no standard output of its own.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return STATE_UNKNOWN;
    }
    return RunPlugin(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
