// Reading the command line into the run options, and the usage text.
#include "common/win32.h"
#include "app/options.h"
#include "common/common.h"

BOOL ParseCommandLine(int argc, WCHAR **argv, RunOptions *options)
{
    options->serverHostDnsName = NULL;
    options->serverPort = L"135";
    options->addrFamily = AF_INET;
    options->fVerbose = 0;
    options->fSPN = 0;

    if (argc <= 1)
        return TRUE;

    for (int i = 1; i < argc; ++i) {
        const WCHAR *arg = argv[i];
        if (arg[0] != L'/' && arg[0] != L'-') {
            options->serverHostDnsName = arg;
            continue;
        }
        // The second character alone picks the option; the rest of the argument is not read.
        switch (arg[1]) {
        case L'4':
            options->addrFamily = AF_INET;
            break;
        case L'6':
            options->addrFamily = AF_INET6;
            break;
        case L'p':
            // A "-p" with nothing after it is a malformed command line, not a port.
            if (i + 1 >= argc)
                return TRUE;
            options->serverPort = argv[++i];
            break;
        case L's':
            options->fSPN = 1;
            break;
        case L'v':
            options->fVerbose = 1;
            break;
        default:
            return TRUE;
        }
    }
    return FALSE;
}

void PrintUsage()
{
    ConsolePrintf(L"Kestrava Version 1.7 (c) 2026 the Kestrava developers, MIT License\n");
    ConsolePrintf(L"\nUsage:\n");
    ConsolePrintf(L" kestrava.exe [-s] [-v] [-4 | -6] [-p <port>] <DNSname>\n");
    ConsolePrintf(L" -v: verbose, default is off\n");
    ConsolePrintf(L" -4: for IPv4 only, the default value\n");
    ConsolePrintf(L" -6: for IPv6 only\n");
    ConsolePrintf(L" -p: connect-to port, default is 135\n");
    ConsolePrintf(L" -s: set a Service Principal Name (requires Kerberos)\n");
}
