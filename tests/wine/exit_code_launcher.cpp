// Runs the command line held in KESTRAVA_LAUNCH_COMMAND on this process's standard handles and
// writes the child's whole 32-bit exit code to standard error: a POSIX parent of wine sees only
// its low 8 bits.
#include <windows.h>

#include <stdio.h>

int wmain()
{
    static WCHAR commandLine[32768];
    STARTUPINFOW startupInfo;
    PROCESS_INFORMATION processInfo;
    DWORD exitCode = 0;
    char line[64];
    DWORD written = 0;

    if (GetEnvironmentVariableW(L"KESTRAVA_LAUNCH_COMMAND", commandLine, 32768) - 1 >= 32767)
        return 125;
    ZeroMemory(&startupInfo, sizeof(startupInfo));
    startupInfo.cb = sizeof(startupInfo);
    startupInfo.dwFlags = STARTF_USESTDHANDLES;
    startupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (!CreateProcessW(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startupInfo,
                        &processInfo))
        return 126;
    WaitForSingleObject(processInfo.hProcess, INFINITE);
    GetExitCodeProcess(processInfo.hProcess, &exitCode);
    CloseHandle(processInfo.hThread);
    CloseHandle(processInfo.hProcess);

    const int length = _snprintf(line, sizeof(line), "launcher: exit code %lu\n", exitCode);
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)length, &written, NULL);
    return (int)exitCode;
}
