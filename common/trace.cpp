// Traces of failed calls, for the debugger only.
#include "common/win32.h"
#include "common/common.h"

void TraceError(const char *text, DWORD code)
{
    char buffer[256];

    // A line longer than the buffer is cut and still sent; the formatter keeps the NUL.
    StringCchPrintfA(buffer, 256, "ERROR: %s - 0x%x\n", text, code);
    OutputDebugStringA(buffer);
}
