// Whole runs of the tool against a loopback listener, beside a plain connect and close of the
// same listener; and the heap that a verbose run takes with many SA contexts.
#include "bench/bench.h"
#include "bench/bench_engine.h"
#include "bench/heap_count.h"
#include "bench/plain_socket.h"
#include "app/options.h"
#include "tests/support/layer_control.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// A listener on 127.0.0.1, opened at first use. Each run's connection is accepted and closed
// after the run, on this thread: the backlog holds one connection at most, and no accepting
// thread competes with the run being timed.
CompatListener gListener = {-1, 0, 0};

USHORT LoopbackPort(void)
{
    if (gListener.hostFd < 0 && !CompatOpenLoopbackListener(AF_INET, true, &gListener))
        return 0;
    return gListener.port;
}

bool AcceptTheRunsConnection(void)
{
    SOCKADDR_STORAGE peer;
    int peerLen = sizeof(peer);
    return CompatAcceptOne(&gListener, 5000, &peer, &peerLen);
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BenchPlainConnect(benchmark::State &state)
{
    const USHORT port = LoopbackPort();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool fConnected = PlainConnectClose(port);
        state.SetIterationTime(SecondsSince(start));
        if (!fConnected || !AcceptTheRunsConnection()) {
            state.SkipWithError("connect to the loopback listener failed");
            break;
        }
    }
}

// The command line of a run against the loopback listener, as wmain receives it.
struct CommandLine {
    explicit CommandLine(std::vector<std::wstring> args) : storage(std::move(args))
    {
        storage.insert(storage.begin(), L"kestrava");
        for (std::wstring &arg : storage)
            argv.push_back(&arg[0]);
        argv.push_back(NULL);
    }
    CommandLine(const CommandLine &) = delete; // argv points into storage
    int Run()
    {
        return wmain((int)storage.size(), argv.data());
    }
    std::vector<std::wstring> storage;
    std::vector<WCHAR *> argv;
};

CommandLine ProbeCommandLine(bool fVerbose)
{
    const std::wstring port = std::to_wstring(LoopbackPort());
    if (fVerbose)
        return CommandLine({L"-v", L"-p", port, L"127.0.0.1"});
    return CommandLine({L"-p", port, L"127.0.0.1"});
}

// Each run starts from a reset layer with the engine installed; only wmain is timed. The
// layer keeps the run's console lines and its ledger in memory, which the reset clears.
void BenchProbe(benchmark::State &state, bool fVerbose, UINT32 numContexts)
{
    BenchEngine *engine = BenchEngineWithContexts(numContexts);
    CommandLine commandLine = ProbeCommandLine(fVerbose);
    size_t peakBytes = 0;

    PlaceMatch(engine, kMatchOnLastFilter);
    for (auto _ : state) {
        CompatReset();
        CompatInstallFakeEngine(&engine->scenario);
        HeapStartPeak();
        const size_t before = HeapBytesInUse();
        const auto start = std::chrono::steady_clock::now();
        const int code = commandLine.Run();
        state.SetIterationTime(SecondsSince(start));
        peakBytes = std::max(peakBytes, HeapPeakBytes() - before);
        if (code != 0 || !AcceptTheRunsConnection()) {
            state.SkipWithError(("the run ended with " + std::to_string(code)).c_str());
            break;
        }
    }
    CompatReset();
    state.counters["peak_heap_bytes"] = (double)peakBytes;
    if (numContexts > 1)
        state.counters["heap_bytes_per_context"] = (double)peakBytes / numContexts;
}

} // namespace

void RegisterProbeBenchmarks(void)
{
    benchmark::RegisterBenchmark("probe/plain_connect", BenchPlainConnect)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("probe/quiet",
                                 [](benchmark::State &state) { BenchProbe(state, false, 1); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("probe/verbose",
                                 [](benchmark::State &state) { BenchProbe(state, true, 1); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        ("probe/verbose/" + std::to_string(kBenchMemoryContexts) + "_contexts").c_str(),
        [](benchmark::State &state) { BenchProbe(state, true, kBenchMemoryContexts); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

void CloseLoopbackListener(void)
{
    CompatCloseListener(&gListener);
}
