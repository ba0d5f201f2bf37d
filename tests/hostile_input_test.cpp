// Command lines that no one should type but someone will: each ends with a clear line or the
// usage, the right code, and nothing left open. Names are read as numeric addresses only and
// every connect is refused, so no run leaves the host.
#include "common/win32.h"
#include "platform/compat_ipsec.h"
#include "tests/support/layer_control.h"
#include "tests/support/layer_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::IsEmpty;

namespace {

// Installed as the provider's beforeConnect hook in SetUp. Its non-zero result stops the connect
// and becomes the run's own code, so rows with a numeric address end in 10061 whatever listens on
// the host.
int RefuseEveryConnect(SOCKET, int, const SOCKADDR *, int)
{
    return WSAECONNREFUSED;
}

// The end of a failed run's console. For 11001 it is " failed", then "0x2af9 - " and the system's
// text; a code without text ends right after the number. Nothing is added after the text, so the
// comparison takes its line end as SystemText gives it.
std::string FinalReport(DWORD code)
{
    char hex[32];
    snprintf(hex, sizeof(hex), "0x%x", code);
    const std::string text = SystemText(code);
    return std::string(" failed\n") + hex + (text.empty() ? "\n" : " - " + text);
}

const char kNoHost[] = "GetAddrInfo returned error 11001\nNo valid address available.\n";
const char kNoService[] = "GetAddrInfo returned error 10109\nNo valid address available.\n";

// The port is the one the tool prints after resolution, not the one typed.
std::string Refused(const std::string &port)
{
    return "TCP over IPsec connect to dest: 127.0.0.1, addr 127.0.0.1:" + port +
           "...\nWSAConnect returned error 10061\n";
}

struct HostileCase {
    const char *name;
    std::vector<std::wstring> args;
    std::string console; // before the final report; kUsage alone for the usage path
    DWORD code;
};

// GoogleTest finds this by argument-dependent lookup, so a failing row shows its name instead of
// its arguments, which may run to thousands of characters.
void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

// Builds long command lines: 5000 times {-6, -4, /v} and one address make 15001 arguments.
std::vector<std::wstring> Repeated(size_t count, const std::vector<std::wstring> &unit,
                                   const std::vector<std::wstring> &tail)
{
    std::vector<std::wstring> args;
    for (size_t i = 0; i < count; ++i)
        args.insert(args.end(), unit.begin(), unit.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

// A usage row must hold kUsage itself, because the test compares console with it to choose its
// branch. Other rows hold just what precedes the final report, so the overlong SPN, refused before
// anything is printed, has an empty string.
const HostileCase kCases[] = {
    {"HostOfTenThousandCharacters", std::vector<std::wstring>{std::wstring(10000, L'a')}, kNoHost,
     11001},
    // An SPN holds 260 characters with its terminator.
    {"HostOfTenThousandCharactersWithSpn",
     std::vector<std::wstring>{L"-s", std::wstring(10000, L'a')}, "", ERROR_BUFFER_OVERFLOW},
    {"NonAsciiName", std::vector<std::wstring>{L"b\u00fccher.example"}, kNoHost, 11001},
    {"IdnName", std::vector<std::wstring>{L"\u4f8b\u3048.\u30c6\u30b9\u30c8"}, kNoHost, 11001},
    {"PunycodeName", std::vector<std::wstring>{L"xn--bcher-kva.example"}, kNoHost, 11001},
    {"LoneSurrogateName", std::vector<std::wstring>{std::wstring(1, (WCHAR)0xD800)}, kNoHost,
     11001},
    {"ControlCharacters", std::vector<std::wstring>{L"host\t\r\n\x1b[2Jname\x7f"}, kNoHost, 11001},
    {"AddressWithTrailingLineFeed", std::vector<std::wstring>{L"127.0.0.1\n"}, kNoHost, 11001},
    {"EmptyName", std::vector<std::wstring>{L""}, kNoHost, 11001},
    {"PortNotANumber", std::vector<std::wstring>{L"-p", L"abc", L"127.0.0.1"}, kNoService, 10109},
    // Past 16 bits the port wraps: 99999 is 34463.
    {"PortPast16Bits", std::vector<std::wstring>{L"-p", L"99999", L"127.0.0.1"}, Refused("34463"),
     10061},
    {"NegativePort", std::vector<std::wstring>{L"-p", L"-1", L"127.0.0.1"}, kNoService, 10109},
    {"PortWithLeadingBlank", std::vector<std::wstring>{L"-p", L" 80", L"127.0.0.1"}, Refused("80"),
     10061},
    {"HexadecimalPort", std::vector<std::wstring>{L"-p", L"0x50", L"127.0.0.1"}, kNoService, 10109},
    {"PortOfTenThousandDigits",
     std::vector<std::wstring>{L"-p", std::wstring(10000, L'9'), L"127.0.0.1"}, kNoService, 10109},
    {"PortOptionLast", std::vector<std::wstring>{L"127.0.0.1", L"-p"}, kUsage, 0},
    {"OptionOfAnAstralCharacter", std::vector<std::wstring>{L"-\U0001F600", L"x"}, kUsage, 0},
    {"ThousandsOfOptions", Repeated(5000, {L"-6", L"-4", L"/v"}, {L"127.0.0.1"}),
     "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0\n" + Refused("135"), 10061},
    {"ThousandsOfHostNamesTheLastWins",
     Repeated(5000, {L"-p", L"1", L"name.example"}, {L"127.0.0.1"}), Refused("1"), 10061},
    {"ThousandsOfArgumentsThenAnUnknownOption",
     Repeated(5000, {L"-v", L"host"}, {L"-?", L"127.0.0.1"}), kUsage, 0},
};

class HostileInput : public LayerTest, public ::testing::WithParamInterface<HostileCase> {
  protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        // A copy, so that the hook set next does not change the shared fake.
        provider = *CompatFakeSecureSocketProvider();
        provider.beforeConnect = RefuseEveryConnect;
        // The layer gets the address of the member, which therefore has to live as long as the
        // runs that use it.
        CompatSetIpsecProvider(&provider);
        CompatSetNumericResolution(true);
    }
    CompatIpsecProvider provider;
};

TEST_P(HostileInput, EndsWithAClearLineTheRightCodeAndNothingOpen)
{
    const HostileCase &c = GetParam();
    const RunOutput run = RunTool(c.args);
    const int numStartups = CompatWinsockStartups();
    const int numCleanups = CompatWinsockCleanups();

    EXPECT_EQ(run.result, c.code);
    // Usage is decided before Winsock starts, hence no startup and no trace.
    if (c.console == kUsage) {
        EXPECT_EQ(run.console, kUsage);
        EXPECT_EQ(numStartups, 0);
        EXPECT_THAT(run.traces, IsEmpty());
    } else {
        EXPECT_EQ(run.console, c.console + FinalReport(c.code));
        EXPECT_EQ(numStartups, 1);
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(run.traces.empty());
        char trace[160];
        snprintf(trace, sizeof(trace),
                 "ERROR: SecureTcpConnect( serverHostDnsName, serverPort, addrFamily, fVerbose, "
                 "fSPN) - 0x%x\n",
                 c.code);
        EXPECT_EQ(run.traces.back(), trace);
    }
    // Holds for both branches: none and none for usage, one and one after a failure.
    EXPECT_EQ(numCleanups, numStartups);
    EXPECT_TRUE(CompatLedgerEmpty()) << ::testing::PrintToString(CompatLedgerOpenItems());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             // GoogleTest wants these names unique and made of letters, digits and
                             // underscores, which limits what a new row may be called.
                             return std::string(info.param.name);
                         });

} // namespace
