// Heap bytes in use in the benchmark process, counted at every allocation and release.
#pragma once
#include <stddef.h>

size_t HeapBytesInUse(void);
// Starts a new peak at the bytes now in use; HeapPeakBytes is the highest count since.
void HeapStartPeak(void);
size_t HeapPeakBytes(void);
