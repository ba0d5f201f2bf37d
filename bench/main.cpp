// Runs the benchmarks and prints, from the same run, the ratios they exist to show.
#include "bench/bench.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Measured {
    double seconds; // per iteration
    benchmark::UserCounters counters;
};

// Shows the runs as the console reporter does and keeps their times by name; with
// repetitions, the median stands for the benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : benchmark::ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            fAnyError = fAnyError || run.error_occurred;
            if (run.error_occurred || run.iterations == 0)
                continue;
            const std::string name = run.run_name.str();
            const bool fMedian =
                run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !fMedian)
                continue;
            if (!fMedian && medians.count(name) != 0)
                continue;
            if (fMedian)
                medians[name] = true;
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            measured[name] = Measured{seconds, run.counters};
        }
    }
    const Measured *Find(const std::string &name) const
    {
        const auto found = measured.find(name);
        return found == measured.end() ? NULL : &found->second;
    }
    // Every benchmark whose name starts with prefix, by name.
    std::vector<std::pair<std::string, const Measured *>>
    WithPrefix(const std::string &prefix) const
    {
        std::vector<std::pair<std::string, const Measured *>> found;
        for (const auto &entry : measured) {
            if (entry.first.compare(0, prefix.size(), prefix) == 0)
                found.push_back({entry.first, &entry.second});
        }
        return found;
    }
    // A benchmark that stopped on an error, such as a search that found the wrong context.
    bool fAnyError = false;

private:
    std::map<std::string, Measured> measured;
    std::map<std::string, bool> medians;
};

// Each streaming reader's time per entry and peak heap at the largest stream against the
// smallest (linear in its stream: time near 1; one record at a time: heap near 1), and the
// reader that collects the whole stream first against it.
void PrintReaderRatios(const RatioReporter &reporter)
{
    const unsigned small = kBenchStreamEntries[0];
    const unsigned large =
        kBenchStreamEntries[sizeof(kBenchStreamEntries) / sizeof(kBenchStreamEntries[0]) - 1];

    for (const char *name : {"list_conns", "list_sas"}) {
        const std::string base = std::string("reader/") + name;
        const Measured *a = reporter.Find(base + "/streaming/" + std::to_string(small));
        const Measured *b = reporter.Find(base + "/streaming/" + std::to_string(large));
        const Measured *c = reporter.Find(base + "/collected/" + std::to_string(small));
        if (a == NULL || b == NULL || a->counters.count("peak_heap_bytes") == 0 ||
            b->counters.count("peak_heap_bytes") == 0)
            continue;
        const double heapA = a->counters.at("peak_heap_bytes").value;
        const double heapB = b->counters.at("peak_heap_bytes").value;
        printf("  %s reader, %u entries: %.2f us per entry, peak heap %.1f KiB; %u / %u "
               "entries: time per entry %.2f, peak heap %.2f (targets: near 1)\n",
               name, large, b->seconds / large * 1e6, heapB / 1024, large, small,
               (b->seconds / large) / (a->seconds / small), heapA > 0 ? heapB / heapA : 0.0);
        if (c != NULL && c->counters.count("peak_heap_bytes") != 0 && heapA > 0)
            printf("  %s, %u entries, collected first / streamed: time %.2f, peak heap %.0f\n",
                   name, small, c->seconds / a->seconds,
                   c->counters.at("peak_heap_bytes").value / heapA);
    }
}

// Each reader over one event of 4x the records against 1x: linear, its time per record stays.
void PrintGrowthRatios(const RatioReporter &reporter)
{
    for (const auto &entry : reporter.WithPrefix("reader_growth/")) {
        const auto ratio = entry.second->counters.find("per_entry_ratio");
        if (ratio != entry.second->counters.end())
            printf("  %s, time per record at 4x / 1x: %.2f  (target: within 1.5)\n",
                   entry.first.c_str() + strlen("reader_growth/"), ratio->second.value);
    }
}

void PrintRatios(const RatioReporter &reporter)
{
    printf("\nRatios of this run:\n");
    for (unsigned numContexts : kBenchContextCounts) {
        const std::string count = std::to_string(numContexts);
        const Measured *pass = reporter.Find("single_pass/" + count);
        const Measured *search = reporter.Find("search/no_match/" + count);
        const Measured *nested = reporter.Find("nested_search/no_match/" + count);
        if (pass == NULL)
            continue;
        if (search != NULL)
            printf("  search, no match, 256 x %-6u / single pass: %6.2f%s\n", numContexts,
                   search->seconds / pass->seconds,
                   numContexts == 100000 ? "  (target: within 2)" : "");
        if (nested != NULL)
            printf("  nested search, no match, 256 x %-6u / single pass: %8.1f\n", numContexts,
                   nested->seconds / pass->seconds);
    }

    const Measured *plain = reporter.Find("probe/plain_connect/manual_time");
    const Measured *quiet = reporter.Find("probe/quiet/manual_time");
    const Measured *verbose = reporter.Find("probe/verbose/manual_time");
    if (plain != NULL && quiet != NULL)
        printf("  quiet probe / plain connect-close:   %6.2f  (own overhead %.1f us per run)\n",
               quiet->seconds / plain->seconds, (quiet->seconds - plain->seconds) * 1e6);
    if (plain != NULL && verbose != NULL)
        printf("  verbose probe / plain connect-close: %6.2f  (own overhead %.1f us per run)\n",
               verbose->seconds / plain->seconds, (verbose->seconds - plain->seconds) * 1e6);

    PrintReaderRatios(reporter);
    PrintGrowthRatios(reporter);

    const std::string memoryName =
        "probe/verbose/" + std::to_string(kBenchMemoryContexts) + "_contexts/manual_time";
    const Measured *memory = reporter.Find(memoryName);
    if (memory != NULL && memory->counters.count("peak_heap_bytes") != 0) {
        const double bytes = memory->counters.at("peak_heap_bytes").value;
        printf("  peak heap of a verbose run with %u SA contexts: %.0f bytes (%.1f KiB, %.1f "
               "bytes per context), %.2f ms per run\n",
               kBenchMemoryContexts, bytes, bytes / 1024, bytes / kBenchMemoryContexts,
               memory->seconds * 1e3);
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RegisterSearchBenchmarks();
    RegisterProbeBenchmarks();
    RegisterReaderBenchmarks();

    // Colours only for a terminal, so that a log or a pipe gets plain text.
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    CloseLoopbackListener();
    PrintRatios(reporter);
    benchmark::Shutdown();
    return reporter.fAnyError ? 1 : 0;
}
