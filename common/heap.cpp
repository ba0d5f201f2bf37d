// Zero-filled blocks from the process heap.
#include "common/win32.h"
#include "common/common.h"

void *AllocZeroed(DWORD bytes)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

BOOL FreeBlock(void *block)
{
    return HeapFree(GetProcessHeap(), 0, block);
}
