// Runs of the tool for the host suites.
#include "tests/support/tool_run.h"
#include "app/options.h"

// Runs the tool's wmain inside the test process and gathers its exit code, console text and debug
// lines, with helpers that build the text to compare. RunTool relies on output capture being on,
// as CompatReset leaves it. Taking the output empties the capture buffers, so anything printed
// before a run and not yet taken appears in that run's result.
const char kUsage[] = "Kestrava Version 1.7 (c) 2026 the Kestrava developers, MIT License\n"
                      "\nUsage:\n"
                      " kestrava.exe [-s] [-v] [-4 | -6] [-p <port>] <DNSname>\n"
                      " -v: verbose, default is off\n"
                      " -4: for IPv4 only, the default value\n"
                      " -6: for IPv6 only\n"
                      " -p: connect-to port, default is 135\n"
                      " -s: set a Service Principal Name (requires Kerberos)\n";

RunOutput TakeOutput(DWORD result)
{
    RunOutput output;
    output.result = result;
    output.console = CompatTakeConsoleOutput();
    output.traces = CompatTakeDebugLines();
    return output;
}

RunOutput RunTool(const std::vector<std::wstring> &args)
{
    // Writable copies for argv, which is not const. All strings are in place before a pointer is
    // taken, since growing the vector could move their characters.
    std::vector<std::wstring> storage;
    storage.push_back(L"kestrava");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<WCHAR *> argv;
    for (std::wstring &arg : storage)
        argv.push_back(&arg[0]);
    // The closing NULL is not counted: one argument gives a count of 2 and three pointers.
    argv.push_back(NULL);
    const int code = wmain((int)storage.size(), argv.data());
    return TakeOutput((DWORD)code);
}

std::string Utf8(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text) {
        const unsigned long u = (unsigned long)c;
        if (u < 0x80) {
            out += (char)u;
        } else if (u < 0x800) {
            out += (char)(0xC0 | (u >> 6));
            out += (char)(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            // The euro sign, 0x20AC, becomes E2 82 AC: its top 4 bits, then two groups of 6.
            out += (char)(0xE0 | (u >> 12));
            out += (char)(0x80 | ((u >> 6) & 0x3F));
            out += (char)(0x80 | (u & 0x3F));
        } else {
            out += (char)(0xF0 | (u >> 18));
            out += (char)(0x80 | ((u >> 12) & 0x3F));
            out += (char)(0x80 | ((u >> 6) & 0x3F));
            out += (char)(0x80 | (u & 0x3F));
        }
    }
    return out;
}

std::string SystemText(DWORD code)
{
    LPWSTR text = NULL;
    std::string out;
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       NULL, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPWSTR)&text, 0,
                       NULL) != 0) {
        // FormatMessageW allocated the buffer, so it is released with LocalFree once converted.
        out = Utf8(text);
        LocalFree(text);
    }
    return out;
}

std::string ReplaceAll(std::string text, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so to may contain from: replacing a with aa
    // turns aba into aabaa.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}
