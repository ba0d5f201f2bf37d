// The run: options, Winsock, the probe, the final report and the exit code.
#include "common/win32.h"
#include "app/options.h"
#include "common/common.h"
#include "probe/probe.h"

#include <string.h>

int wmain(int argc, WCHAR **argv)
{
    DWORD result = ERROR_SUCCESS;
    RunOptions options;
    BOOL fUsage = FALSE;
    BOOL fWinsockStarted = FALSE;
    WSADATA wsaData;
    LPWSTR messageText = NULL;

    memset(&wsaData, 0, sizeof(wsaData));
    fUsage = ParseCommandLine(argc, argv, &options);
    if (fUsage)
        goto Report;

    result = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (result != ERROR_SUCCESS) {
        ConsolePrintf(L"WSAStartup returned error %ld\n", result);
        goto Report;
    }
    fWinsockStarted = TRUE;

    result = SecureTcpConnect(options.serverHostDnsName, options.serverPort, options.addrFamily,
                              options.fVerbose, options.fSPN);
    if (result != ERROR_SUCCESS) {
        TraceError("SecureTcpConnect( serverHostDnsName, serverPort, addrFamily, fVerbose, fSPN)",
                   result);
    }

Report:
    if (fWinsockStarted)
        WSACleanup();
    if (fUsage) {
        PrintUsage();
        return (int)result;
    }
    if (result == ERROR_SUCCESS)
        return 0;

    // A system text may hold inserts; with no arguments to give, they must stay as they are.
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       NULL, result, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       (LPWSTR)&messageText, 0, NULL) != 0) {
        // FormatMessageW ends its text with a line break, so the format adds none.
        ConsolePrintf(L" failed\n0x%x - %s", result, messageText);
        if (messageText != NULL)
            LocalFree(messageText);
    } else {
        ConsolePrintf(L" failed\n0x%x\n", result);
    }
    return (int)result;
}
