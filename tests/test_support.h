// What the host suites share: a clean layer per test, runs of the tool, and output to compare.
#pragma once
#include "common/win32.h"
#include "platform/compat_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Every test starts from a reset layer with output captured.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CompatReset();
    }
    void TearDown() override
    {
        CompatReset();
    }
};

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
