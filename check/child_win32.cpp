// Running kestrava.exe on Windows: CreateProcessW in a job object, a pipe read by a thread, the
// deadline on the main thread, TerminateJobObject and a wait for the process.
#include "check/child.h"

#include <windows.h>

namespace {

// Runs the child in a job while a second thread drains its output, because a blocking ReadFile on
// the pipe has no timeout of its own. RunChild keeps the time instead: it waits for that thread
// and then for the process, both against one deadline. The two threads share a Reader without a
// lock, so the main thread looks at its results only after the reading thread has ended. Text is
// UTF-8 towards the callers and UTF-16 towards the system, with Wide and Narrow between them.
// Success and failure both leave through Cleanup.
struct Reader {
    HANDLE pipe;
    std::string output;
    bool fTooLarge;
};

// The length -1 makes the count include the NUL, which the resize drops again: "abc" gives size 4
// and a result of 3 characters. Size 0 therefore means a failed conversion, not empty text.
std::wstring Wide(const std::string &text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, NULL, 0);
    if (size <= 0)
        return L"";
    std::wstring wide((size_t)size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], size);
    wide.resize((size_t)size - 1);
    return wide;
}

std::string Narrow(const std::wstring &text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, NULL, 0, NULL, NULL);
    if (size <= 0)
        return "";
    std::string narrow((size_t)size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &narrow[0], size, NULL, NULL);
    narrow.resize((size_t)size - 1);
    return narrow;
}

std::string SystemText(DWORD code)
{
    // With ALLOCATE_BUFFER the system allocates the message and stores its address here, hence the
    // cast below and the LocalFree. A code without a message keeps the plain form, such as "error
    // 5".
    WCHAR *text = NULL;
    std::string out = "error " + std::to_string(code);
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       NULL, code, 0, (LPWSTR)&text, 0, NULL) != 0) {
        out = Narrow(text);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
    }
    if (text != NULL)
        LocalFree(text);
    return out;
}

bool IsFile(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring *line, const std::wstring &arg)
{
    if (!line->empty())
        *line += L' ';
    // An empty argument has to be quoted, or it would vanish from the line and shift the ones
    // after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += arg;
        return;
    }
    *line += L'"';
    // Backslashes are special only in front of a quote, so they are counted until the next
    // character is known. One backslash and a quote become three backslashes and a quote; before
    // another character they stay as they are.
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line->append(backslashes * 2 + 1, L'\\');
        else
            line->append(backslashes, L'\\');
        backslashes = 0;
        *line += c;
    }
    // A trailing backslash is doubled, since a single one would escape the closing quote.
    line->append(backslashes * 2, L'\\');
    *line += L'"';
}

DWORD WINAPI ReadOutput(LPVOID parameter)
{
    Reader *reader = (Reader *)parameter;
    char buffer[4096];
    DWORD got = 0;
    // ReadFile fails once the last write handle is closed and the pipe is empty, which is the
    // normal end of this loop.
    while (ReadFile(reader->pipe, buffer, sizeof(buffer), &got, NULL) && got > 0) {
        if (reader->output.size() + got > kMaxChildOutput) {
            reader->fTooLarge = true;
            break;
        }
        reader->output.append(buffer, got);
    }
    return 0;
}

} // namespace

std::string FindKestrava(const std::string &named, std::string *error)
{
    if (!named.empty())
        return named;
    WCHAR self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
    // A path too long for the buffer is cut and reported as MAX_PATH, so that length is refused
    // and the search goes on to PATH.
    if (length > 0 && length < MAX_PATH) {
        std::wstring beside(self, length);
        beside = beside.substr(0, beside.find_last_of(L"\\/") + 1) + L"kestrava.exe";
        if (IsFile(beside))
            return Narrow(beside);
    }
    // Only absolute entries, and never the working folder that CreateProcessW would search first.
    WCHAR path[32767];
    // The result is 0 for a missing variable and the needed size for one that does not fit; both
    // leave entries empty.
    const DWORD pathLength = GetEnvironmentVariableW(L"PATH", path, 32767);
    std::wstring entries = pathLength > 0 && pathLength < 32767 ? path : L"";
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find(L';', start);
        if (end == std::wstring::npos)
            end = entries.size();
        std::wstring entry = entries.substr(start, end - start);
        // "C:\bin" and "\\server\share" pass. "C:bin" and "\bin" do not, as they depend on the
        // current folder or drive. An empty entry fails both tests, so back() below has a
        // character to read.
        const bool fAbsolute =
            (entry.size() >= 3 && entry[1] == L':' && (entry[2] == L'\\' || entry[2] == L'/')) ||
            entry.compare(0, 2, L"\\\\") == 0;
        if (fAbsolute) {
            if (entry.back() != L'\\' && entry.back() != L'/')
                entry += L'\\';
            if (IsFile(entry + L"kestrava.exe"))
                return Narrow(entry + L"kestrava.exe");
        }
        start = end + 1;
    }
    *error = "no kestrava.exe beside this plugin or on PATH (name one with --kestrava)";
    return "";
}

ChildRun RunChild(const std::string &program, const std::vector<std::string> &args,
                  unsigned timeoutMs)
{
    // statusMask keeps its default of all ones, because a Windows exit code is a full 32 bits. The
    // locals stand ahead of the first goto, which may not jump over an initialization.
    ChildRun run;
    Reader reader = {NULL, std::string(), false};
    HANDLE writeEnd = NULL;
    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE errorOutput = NULL;
    HANDLE job = NULL;
    HANDLE thread = NULL;
    PROCESS_INFORMATION process = {NULL, NULL, 0, 0};
    STARTUPINFOW startup;
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    const std::wstring application = Wide(program);
    std::wstring commandLine;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    DWORD exitCode = 0;
    bool fEnded = false;

    ZeroMemory(&startup, sizeof(startup));
    ZeroMemory(&limits, sizeof(limits));
    AppendQuoted(&commandLine, application);
    for (const std::string &arg : args)
        AppendQuoted(&commandLine, Wide(arg));

    // CreatePipe makes both ends inheritable; the read end is taken back so that the child gets
    // only the write end.
    if (!CreatePipe(&reader.pipe, &writeEnd, &inherit, 0) ||
        !SetHandleInformation(reader.pipe, HANDLE_FLAG_INHERIT, 0)) {
        run.error = SystemText(GetLastError());
        goto Cleanup;
    }
    input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, NULL);
    if (input == INVALID_HANDLE_VALUE) {
        run.error = SystemText(GetLastError());
        goto Cleanup;
    }
    // Our standard error may be closed or not inheritable; kestrava's then goes nowhere.
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                         &errorOutput, 0, TRUE, DUPLICATE_SAME_ACCESS))
        errorOutput = NULL;
    // Ending the job ends whatever kestrava started too; without a job, the process alone.
    job = CreateJobObjectW(NULL, NULL);
    if (job != NULL) {
        // Closing the last job handle ends what is still in the job, so the child also goes when
        // this plugin itself is ended.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = errorOutput;
    // The application is named in full, so CreateProcessW searches no folder for it.
    if (!CreateProcessW(application.c_str(), &commandLine[0], NULL, NULL, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, NULL, NULL, &startup, &process)) {
        run.error = SystemText(GetLastError());
        process.hProcess = NULL;
        process.hThread = NULL;
        goto Cleanup;
    }
    // The process is still suspended, so it cannot start anything outside the job before it is
    // assigned.
    if (job != NULL && !AssignProcessToJobObject(job, process.hProcess)) {
        CloseHandle(job);
        job = NULL;
    }
    ResumeThread(process.hThread);
    // Only the child may hold the write end now, so the reader sees the end of its output.
    CloseHandle(writeEnd);
    writeEnd = NULL;

    run.outcome = ChildRun::EXITED;
    thread = CreateThread(NULL, 0, ReadOutput, &reader, 0, NULL);
    if (thread == NULL) {
        run.outcome = ChildRun::NOT_STARTED;
        run.error = SystemText(GetLastError());
        fEnded = true;
    } else {
        const ULONGLONG now = GetTickCount64();
        // The values are unsigned: without the test, a deadline 5 ms past would wrap to a huge
        // wait instead of 0.
        const DWORD left = now < deadline ? (DWORD)(deadline - now) : 0;
        if (WaitForSingleObject(thread, left) != WAIT_OBJECT_0)
            run.outcome = ChildRun::TIMED_OUT;
        else if (reader.fTooLarge)
            run.outcome = ChildRun::OUTPUT_TOO_LARGE;
    }
    if (run.outcome == ChildRun::EXITED) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < deadline ? (DWORD)(deadline - now) : 0;
        // The child can close its output and run on, so its exit is awaited separately with the
        // time then left.
        if (WaitForSingleObject(process.hProcess, left) != WAIT_OBJECT_0)
            run.outcome = ChildRun::TIMED_OUT;
    }
    if (run.outcome != ChildRun::EXITED || fEnded) {
        if (job != NULL)
            TerminateJobObject(job, 1);
        // This covers the run without a job. Termination is asynchronous, so the wait makes sure
        // the process is gone before Cleanup.
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    } else if (GetExitCodeProcess(process.hProcess, &exitCode)) {
        run.status = exitCode;
    }

Cleanup:
    if (thread != NULL) {
        // The writer is gone, so the read ends; a handle kept by something outside the job
        // cannot hold the plugin past a short grace.
        if (WaitForSingleObject(thread, 2000) != WAIT_OBJECT_0) {
            CancelSynchronousIo(thread);
            WaitForSingleObject(thread, INFINITE);
        }
        CloseHandle(thread);
    }
    // Copied only after the wait above, since the thread may append until it ends. After a timeout
    // this still hands over what was read so far.
    run.output = reader.output;
    if (process.hThread != NULL)
        CloseHandle(process.hThread);
    if (process.hProcess != NULL)
        CloseHandle(process.hProcess);
    if (job != NULL)
        CloseHandle(job);
    if (errorOutput != NULL)
        CloseHandle(errorOutput);
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (writeEnd != NULL)
        CloseHandle(writeEnd);
    if (reader.pipe != NULL)
        CloseHandle(reader.pipe);
    return run;
}
