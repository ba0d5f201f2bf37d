// Console output, error traces and heap blocks shared by the whole tool.
#pragma once
#include "common/win32.h"

// Wide printf-style text to standard output: "%s" takes a wide string, "%S" a narrow one,
// "%ld" a 32-bit value, and a null string prints as "(null)".
void ConsolePrintf(const WCHAR *format, ...);

// "ERROR: <text> - 0x<code>\n" to the debugger output, cut at 255 characters.
void TraceError(const char *text, DWORD code);

// A zero-filled block from the process heap, or NULL when the heap has none to give.
void *AllocZeroed(DWORD bytes);
BOOL FreeBlock(void *block);
