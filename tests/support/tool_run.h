// Runs of the tool for the host suites, and the output to compare.
#pragma once
#include "common/win32.h"
#include "tests/support/layer_control.h"

#include <string>
#include <vector>

struct RunOutput {
    DWORD result;
    std::string console;
    std::vector<std::string> traces;
};

// Runs wmain with the arguments after the program name.
RunOutput RunTool(const std::vector<std::wstring> &args);

// Takes what the last run printed and traced.
RunOutput TakeOutput(DWORD result);

// The banner and usage text, byte for byte as the console gets it.
extern const char kUsage[];

std::string Utf8(const std::wstring &text);
// The system's text for a code as the tool prints it, "" when there is none.
std::string SystemText(DWORD code);

// text with every from replaced by to.
std::string ReplaceAll(std::string text, const std::string &from, const std::string &to);
