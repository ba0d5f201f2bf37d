// A build without the Linux provider has no daemon readers to measure.
#include "bench/bench.h"

void RegisterReaderBenchmarks(void) {}
