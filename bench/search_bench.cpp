// The SA search of the lookup over fake-engine answers, the nested search it replaced, and the
// single pass over the contexts that no search can beat.
#include "bench/bench.h"
#include "bench/bench_engine.h"
#include "sa/sa.h"
#include "tests/support/nested_search.h"

#include <benchmark/benchmark.h>

#include <limits.h>
#include <string.h>

#include <string>

namespace {

// Times one lookup at several context counts and keeps the set-up out of the measurement. Each
// case builds an engine, places a match or none, takes the engine's answers once, and then runs
// only the search inside the benchmark loop. BenchSearch receives the search as a function
// pointer, so both implementations see the same input and the same check of their result.
// BenchSinglePass gives the floor to compare them with. Registration only stores the cases, and
// the library runs them later.
typedef bool (*SearchFunction)(FWPM_FILTER0 *const *, UINT32, IPSEC_SA_CONTEXT0 *const *, UINT32,
                               const IPSEC_TRAFFIC0 *, UINT32 *, UINT32 *);

void BenchSearch(benchmark::State &state, SearchFunction search, UINT32 numContexts,
                 MatchPlacement placement)
{
    BenchEngine *engine = BenchEngineWithContexts(numContexts);
    // The match is placed before the answers are taken, and the filter index it returns is kept to
    // check the search after the loop.
    const UINT32 expectedFilter = PlaceMatch(engine, placement);
    const IPSEC_TRAFFIC0 connection = BenchConnection();
    EngineAnswers answers;
    bool fFound = false;
    // UINT_MAX is no index of these arrays, so a search that reports a match without setting its
    // outputs fails the check below.
    UINT32 filterIndex = UINT_MAX;
    UINT32 qmSaIndex = UINT_MAX;

    if (!TakeEngineAnswers(engine, &answers)) {
        state.SkipWithError("the fake engine did not answer");
        ReleaseEngineAnswers(&answers);
        return;
    }
    for (auto _ : state) {
        fFound = search(answers.filters, answers.numFilters, answers.contexts, answers.numContexts,
                        &connection, &filterIndex, &qmSaIndex);
        // The results are read only after the loop, so without these calls the compiler could drop
        // the work of the earlier iterations.
        benchmark::DoNotOptimize(fFound);
        benchmark::DoNotOptimize(filterIndex);
        benchmark::DoNotOptimize(qmSaIndex);
    }
    // Both matching placements expect the last context: with 64 contexts, qmSaIndex must be 63.
    // Without a match only the return value counts, as the indexes then mean nothing.
    const bool fRight = placement == kNoMatch ? !fFound
                                              : fFound && filterIndex == expectedFilter &&
                                                    qmSaIndex == numContexts - 1;
    if (!fRight)
        state.SkipWithError("the search found the wrong context");
    ReleaseEngineAnswers(&answers);
    // Counting contexts as items makes the reported rate contexts per second, which can be
    // compared across the sizes.
    state.SetItemsProcessed((int64_t)state.iterations() * numContexts);
}

// Reads each context's outbound filter id and remote port once, and nothing else.
void BenchSinglePass(benchmark::State &state, UINT32 numContexts)
{
    BenchEngine *engine = BenchEngineWithContexts(numContexts);
    EngineAnswers answers;

    // With no match placed, this pass can be compared with the no_match searches of the same size.
    PlaceMatch(engine, kNoMatch);
    if (!TakeEngineAnswers(engine, &answers)) {
        state.SkipWithError("the fake engine did not answer");
        ReleaseEngineAnswers(&answers);
        return;
    }
    for (auto _ : state) {
        // The sum only forces the loads to happen. Its value means nothing, and an unsigned wrap
        // does no harm.
        UINT64 sum = 0;
        for (UINT32 j = 0; j < answers.numContexts; ++j) {
            const IPSEC_SA_DETAILS0 *sa = answers.contexts[j]->outboundSa;
            sum += sa->transportFilter->filterId + sa->traffic.remotePort;
        }
        benchmark::DoNotOptimize(sum);
    }
    ReleaseEngineAnswers(&answers);
    state.SetItemsProcessed((int64_t)state.iterations() * numContexts);
}

} // namespace

void RegisterSearchBenchmarks(void)
{
    const struct {
        const char *name;
        MatchPlacement placement;
    } placements[] = {{"first_filter", kMatchOnFirstFilter},
                      {"last_filter", kMatchOnLastFilter},
                      {"no_match", kNoMatch}};

    for (UINT32 numContexts : kBenchContextCounts) {
        const std::string count = std::to_string(numContexts);
        for (const auto &p : placements) {
            const MatchPlacement placement = p.placement;
            // The lambda captures by value because it runs after this loop has ended, when a
            // reference to its locals would dangle.
            benchmark::RegisterBenchmark(("search/" + std::string(p.name) + "/" + count).c_str(),
                                         [=](benchmark::State &state) {
                                             BenchSearch(state, FindMatchingQmSa, numContexts,
                                                         placement);
                                         })
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark(
            ("single_pass/" + count).c_str(),
            [=](benchmark::State &state) { BenchSinglePass(state, numContexts); })
            ->Unit(benchmark::kMicrosecond);
        // The nested search is registered for the no-match placement alone, as the counterpart of
        // search/no_match with the same count.
        benchmark::RegisterBenchmark(("nested_search/no_match/" + count).c_str(),
                                     [=](benchmark::State &state) {
                                         BenchSearch(state, NestedSearch, numContexts, kNoMatch);
                                     })
            ->Unit(benchmark::kMicrosecond);
    }
}
