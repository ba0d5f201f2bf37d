// The command line: which options a run gets, and when the usage text is due.
#include "common/win32.h"
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char *name;
    std::vector<std::wstring> args; // after the program name
    bool fUsage;
    const wchar_t *host; // NULL: absent
    const wchar_t *port;
    INT family;
    DWORD fVerbose;
    DWORD fSPN;
};

// Named cases read better than their bytes in test listings.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

const ParseCase kParseCases[] = {
    {"Empty", {}, true, NULL, L"135", AF_INET, 0, 0},
    {"HostOnly", {L"server"}, false, L"server", L"135", AF_INET, 0, 0},
    {"AllOptions", {L"-s", L"-v", L"-6", L"-p", L"445", L"h"}, false, L"h", L"445", AF_INET6, 1, 1},
    {"SlashForms", {L"/v", L"/6", L"host"}, false, L"host", L"135", AF_INET6, 1, 0},
    {"LongFormActsAsLetter", {L"-verbose", L"h"}, false, L"h", L"135", AF_INET, 1, 0},
    {"SecondCharacterOnly", {L"-46", L"h"}, false, L"h", L"135", AF_INET, 0, 0},
    {"SixThenFour", {L"-6", L"-4", L"h"}, false, L"h", L"135", AF_INET, 0, 0},
    {"FourThenSix", {L"-4", L"-6", L"h"}, false, L"h", L"135", AF_INET6, 0, 0},
    {"LaterHostWins", {L"first", L"second"}, false, L"second", L"135", AF_INET, 0, 0},
    {"PortTakesNextWhatever", {L"-p", L"-v", L"h"}, false, L"h", L"-v", AF_INET, 0, 0},
    {"JoinedPortNotRead", {L"-p445", L"h"}, false, NULL, L"h", AF_INET, 0, 0},
    {"LastPortWins", {L"-p", L"1", L"-p", L"2", L"h"}, false, L"h", L"2", AF_INET, 0, 0},
    {"VerboseAloneRuns", {L"-v"}, false, NULL, L"135", AF_INET, 1, 0},
    {"EmptyArgumentIsHost", {L""}, false, L"", L"135", AF_INET, 0, 0},
    {"UnknownLetter", {L"host", L"-x", L"-v"}, true, L"host", L"135", AF_INET, 0, 0},
    {"HelpLetter", {L"-h"}, true, NULL, L"135", AF_INET, 0, 0},
    {"QuestionMark", {L"/?"}, true, NULL, L"135", AF_INET, 0, 0},
    {"UpperCaseIsUnknown", {L"-V", L"h"}, true, NULL, L"135", AF_INET, 0, 0},
    {"BareDash", {L"-"}, true, NULL, L"135", AF_INET, 0, 0},
    {"BareSlash", {L"/", L"h"}, true, NULL, L"135", AF_INET, 0, 0},
    {"PortWithoutValue", {L"h", L"-v", L"-p"}, true, L"h", L"135", AF_INET, 1, 0},
};

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, GivesTheRunOptions)
{
    const ParseCase &c = GetParam();
    std::vector<std::wstring> storage = c.args;
    std::vector<WCHAR *> argv;
    std::wstring program = L"kestrava";
    argv.push_back(&program[0]);
    for (std::wstring &arg : storage)
        argv.push_back(&arg[0]);
    argv.push_back(NULL);

    RunOptions options;
    const BOOL fUsage = ParseCommandLine((int)argv.size() - 1, argv.data(), &options);

    EXPECT_EQ(fUsage != FALSE, c.fUsage);
    if (c.fUsage)
        return; // the options of a usage run are never used
    if (c.host == NULL)
        EXPECT_EQ(options.serverHostDnsName, nullptr);
    else
        EXPECT_STREQ(options.serverHostDnsName, c.host);
    EXPECT_STREQ(options.serverPort, c.port);
    EXPECT_EQ(options.addrFamily, c.family);
    EXPECT_EQ(options.fVerbose, c.fVerbose);
    EXPECT_EQ(options.fSPN, c.fSPN);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseCommandLineTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
