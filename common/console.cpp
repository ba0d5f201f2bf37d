// The one door for console text: wide printf-style output to standard output.
#include "common/win32.h"
#include "common/common.h"

#include <stdarg.h>

void ConsolePrintf(const WCHAR *format, ...)
{
    va_list args;
    va_start(args, format);
    vwprintf(format, args);
    va_end(args);
}
