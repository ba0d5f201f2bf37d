// The command line: which options a run gets, and when the usage text is due.
#include "common/win32.h"
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One command line and the options it must give. The tables fill these structs by position, so a
// new or moved field must be matched in every row.
struct ParseCase {
    const char *name;
    std::vector<std::wstring> args; // after the program name
    const wchar_t *host;            // NULL: absent
    const wchar_t *port;
    INT family;
    DWORD fVerbose;
    DWORD fSPN;
};

// The options of a usage run are never used, so its case names the arguments alone.
struct UsageCase {
    // Becomes the last part of the gtest name, so it must be unique in its table and hold letters,
    // digits or underscores only.
    const char *name;
    std::vector<std::wstring> args;
};

// Named cases read better than their bytes in test listings.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

// gtest finds PrintTo by argument-dependent lookup, so the overload has to stay in the namespace
// of its type.
void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << c.name;
}

// Only the character after the dash or slash is read: "-46" acts as "-4", and "-p445" as "-p",
// which then takes "h" as the port and leaves no host. "-p" takes the next argument unseen, so in
// "-p -v h" the port is "-v" and fVerbose stays 0.
const ParseCase kParseCases[] = {
    {"HostOnly", {L"server"}, L"server", L"135", AF_INET, 0, 0},
    {"AllOptions", {L"-s", L"-v", L"-6", L"-p", L"445", L"h"}, L"h", L"445", AF_INET6, 1, 1},
    {"SlashForms", {L"/v", L"/6", L"host"}, L"host", L"135", AF_INET6, 1, 0},
    {"LongFormActsAsLetter", {L"-verbose", L"h"}, L"h", L"135", AF_INET, 1, 0},
    {"SecondCharacterOnly", {L"-46", L"h"}, L"h", L"135", AF_INET, 0, 0},
    {"SixThenFour", {L"-6", L"-4", L"h"}, L"h", L"135", AF_INET, 0, 0},
    {"FourThenSix", {L"-4", L"-6", L"h"}, L"h", L"135", AF_INET6, 0, 0},
    {"LaterHostWins", {L"first", L"second"}, L"second", L"135", AF_INET, 0, 0},
    {"PortTakesNextWhatever", {L"-p", L"-v", L"h"}, L"h", L"-v", AF_INET, 0, 0},
    {"JoinedPortNotRead", {L"-p445", L"h"}, NULL, L"h", AF_INET, 0, 0},
    {"LastPortWins", {L"-p", L"1", L"-p", L"2", L"h"}, L"h", L"2", AF_INET, 0, 0},
    {"VerboseAloneRuns", {L"-v"}, NULL, L"135", AF_INET, 1, 0},
    {"EmptyArgumentIsHost", {L""}, L"", L"135", AF_INET, 0, 0},
};

// A single bad argument is enough, even beside a valid host. In PortWithoutValue the "-p" comes
// last, so there is no next argument to take as the port.
const UsageCase kUsageCases[] = {
    {"Empty", {}},
    {"UnknownLetter", {L"host", L"-x", L"-v"}},
    {"HelpLetter", {L"-h"}},
    {"QuestionMark", {L"/?"}},
    {"UpperCaseIsUnknown", {L"-V", L"h"}},
    {"BareDash", {L"-"}},
    {"BareSlash", {L"/", L"h"}},
    {"PortWithoutValue", {L"h", L"-v", L"-p"}},
};

// ParseCommandLine over the arguments after the program name, which the options then point
// into; true when the usage text is due.
bool Parse(std::vector<std::wstring> *args, RunOptions *options)
{
    std::wstring program = L"kestrava";
    std::vector<WCHAR *> argv;
    argv.push_back(&program[0]);
    // Iterates by reference, because a pointer into a loop copy would dangle as soon as the loop
    // moved on. For an empty string &arg[0] is the address of its NUL, so the parser sees L"" and
    // not NULL.
    for (std::wstring &arg : *args)
        argv.push_back(&arg[0]);
    // The vector ends in NULL like a real argv, and the count passed below leaves it out: one
    // argument gives three entries and an argc of 2.
    argv.push_back(NULL);
    return ParseCommandLine((int)argv.size() - 1, argv.data(), options) != FALSE;
}

class ParseCommandLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, GivesTheRunOptions)
{
    const ParseCase &c = GetParam();
    // A writable copy, since the parameter is const. It has to outlive the checks below, which
    // read host and port through pointers into it.
    std::vector<std::wstring> args = c.args;
    RunOptions options;

    EXPECT_FALSE(Parse(&args, &options));
    // NULL means that no host was given, which differs from the empty host of EmptyArgumentIsHost.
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

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, AsksForTheUsageText)
{
    std::vector<std::wstring> args = GetParam().args;
    RunOptions options;
    EXPECT_TRUE(Parse(&args, &options));
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const ::testing::TestParamInfo<UsageCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
