// The run options read from the command line, and the usage text.
#pragma once
#include "common/win32.h"

struct RunOptions {
    const WCHAR *serverHostDnsName;
    const WCHAR *serverPort;
    INT addrFamily;
    DWORD fVerbose;
    DWORD fSPN;
};

// Fills the options from argv[1..argc-1]; returns TRUE when the usage text is due instead.
BOOL ParseCommandLine(int argc, WCHAR **argv, RunOptions *options);
void PrintUsage();

int wmain(int argc, WCHAR **argv);
