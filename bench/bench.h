// What the benchmark files give the benchmark runner.
#pragma once

const unsigned kBenchContextCounts[] = {1000, 10000, 100000};
// The SA contexts of the verbose run whose peak heap is measured.
const unsigned kBenchMemoryContexts = 100000;

// The entries of the daemon streams the Linux provider's readers are measured over.
const unsigned kBenchStreamEntries[] = {10000, 100000};

void RegisterSearchBenchmarks(void);
// Registers nothing in a build without the Linux provider.
void RegisterReaderBenchmarks(void);
void RegisterProbeBenchmarks(void);
// Closes the loopback listener of the probe benchmarks, if they opened it.
void CloseLoopbackListener(void);
