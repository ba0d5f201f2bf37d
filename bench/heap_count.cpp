// Counts the heap by standing in for the C allocator's entry points and passing each call on to
// glibc's own; the sizes are the usable sizes that glibc gives each block.
#include "bench/heap_count.h"

#include <errno.h>
#include <malloc.h>

#include <atomic>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

std::atomic<size_t> gInUse(0);
std::atomic<size_t> gPeak(0);

void *Counted(void *block)
{
    if (block == NULL)
        return NULL;
    const size_t now = gInUse += malloc_usable_size(block);
    size_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void Uncount(void *block)
{
    if (block != NULL)
        gInUse -= malloc_usable_size(block);
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    return Counted(__libc_malloc(size));
}

void *calloc(size_t count, size_t size)
{
    return Counted(__libc_calloc(count, size));
}

void *realloc(void *block, size_t size)
{
    const size_t before = block != NULL ? malloc_usable_size(block) : 0;
    void *moved = __libc_realloc(block, size);
    // glibc frees the block on a zero size; on a failure the old block stays.
    if (moved == NULL && !(block != NULL && size == 0))
        return NULL;
    gInUse -= before;
    return Counted(moved);
}

void free(void *block)
{
    Uncount(block);
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size)
{
    return Counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return Counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **block, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *aligned = Counted(__libc_memalign(alignment, size));
    if (aligned == NULL)
        return ENOMEM;
    *block = aligned;
    return 0;
}

void *valloc(size_t size)
{
    return Counted(__libc_valloc(size));
}

void *pvalloc(size_t size)
{
    return Counted(__libc_pvalloc(size));
}

} // extern "C"

size_t HeapBytesInUse(void)
{
    return gInUse.load();
}

void HeapStartPeak(void)
{
    gPeak = gInUse.load();
}

size_t HeapPeakBytes(void)
{
    return gPeak.load();
}
