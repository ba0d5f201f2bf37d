// The host layer the core stands on: console and narrow formatting, SPNs, address texts, the
// Winsock codes of real failures, the last error, fault injection, the ledger and the providers.
#include "common/win32.h"
#include "platform/compat_ipsec.h"
#include "platform/compat_utf8.h"
#include "tests/support/layer_control.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stddef.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives a test a freshly reset layer with Winsock started once. That WSAStartup is itself on the
// list of fallible calls, so tests that count calls must take their base count first or expect it
// as the first entry.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CompatReset();
        WSADATA wsaData;
        memset(&wsaData, 0, sizeof(wsaData));
        // A fatal failure here makes gtest skip the test body, so no test runs on a Winsock that
        // did not start.
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsaData), 0);
    }
    void TearDown() override
    {
        // Stands in for WSACleanup: after a reset the socket calls report WSANOTINITIALISED again,
        // as the WinsockStartup test relies on.
        CompatReset();
    }
};

// Builds the last part of the test name from the name field, which the case type must therefore
// have. gtest wants these names unique within a suite and made of letters, digits and underscores.
template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// Gives the table's lambdas a variadic way into vwprintf. The tests read the result back through
// CompatTakeConsoleOutput.
void Print(const WCHAR *format, ...)
{
    va_list args;
    va_start(args, format);
    vwprintf(format, args);
    va_end(args);
}

// An address with the number of bytes in use, 16 for IPv4 and 28 for IPv6. The calls under test
// check that length, so it must match the family.
struct Address {
    SOCKADDR_STORAGE storage;
    DWORD length;
};

Address V4(UCHAR b1, UCHAR b2, UCHAR b3, UCHAR b4, USHORT port)
{
    Address address;
    SOCKADDR_IN *in = (SOCKADDR_IN *)&address.storage;
    // Clears the padding too, because the tests compare whole addresses with memcmp.
    memset(&address, 0, sizeof(address));
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.S_un.S_un_b.s_b1 = b1;
    in->sin_addr.S_un.S_un_b.s_b2 = b2;
    in->sin_addr.S_un.S_un_b.s_b3 = b3;
    in->sin_addr.S_un.S_un_b.s_b4 = b4;
    address.length = sizeof(SOCKADDR_IN);
    return address;
}

// The bytes are already in network order and are copied as they are. A scopeId of 0 means no scope
// and prints no "%" part.
Address V6(const std::array<UCHAR, 16> &bytes, USHORT port, ULONG scopeId = 0)
{
    Address address;
    SOCKADDR_IN6 *in6 = (SOCKADDR_IN6 *)&address.storage;
    memset(&address, 0, sizeof(address));
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    memcpy(in6->sin6_addr.u.Byte, bytes.data(), 16);
    in6->sin6_scope_id = scopeId;
    address.length = sizeof(SOCKADDR_IN6);
    return address;
}

const std::array<UCHAR, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Loopback in the family, on the port.
Address Loopback(int family, USHORT port)
{
    // Anything but AF_INET gives the IPv6 loopback, so callers must pass one of the two families.
    return family == AF_INET ? V4(127, 0, 0, 1, port) : V6(kLoopback6, port);
}

// On failure it returns a text such as "<error 10014>" in place of an address, so a comparison
// fails and shows the code at once.
std::wstring AddressText(const Address &address)
{
    WCHAR text[260];
    // Counted in characters, not bytes, so it has to equal the element count of text.
    DWORD cb = 260;
    if (WSAAddressToStringW((LPSOCKADDR)&address.storage, address.length, NULL, text, &cb) != 0)
        return L"<error " + std::to_wstring(WSAGetLastError()) + L">";
    return text;
}

// Console conventions

struct FormatCase {
    const char *name;
    std::function<void()> print;
    const char *expected; // UTF-8
};

// In the wide functions %s takes a wide string and %S a narrow one, and %ld reads 32 bits, so
// 0xFFFFFFFF prints as -1. The lone byte E9 is not valid UTF-8 and is taken as U+00E9, which comes
// out as C3 A9. The literal before "e" is split because the hex escape would otherwise swallow
// that letter.
const FormatCase kFormatCases[] = {
    {"WideS", [] { Print(L"[%s]", L"wide"); }, "[wide]"},
    {"NarrowUpperS", [] { Print(L"[%S]", "narrow"); }, "[narrow]"},
    {"NullWide", [] { Print(L"%s", (const WCHAR *)NULL); }, "(null)"},
    {"NullNarrow", [] { Print(L"%S", (const char *)NULL); }, "(null)"},
    {"LongIs32BitsSigned", [] { Print(L"%ld %ld", (LONG)-10061, (DWORD)0xFFFFFFFF); },
     "-10061 -1"},
    {"Hex32", [] { Print(L"0x%x 0x%x", (DWORD)10061, (DWORD)0xFFFFFFFF); }, "0x274d 0xffffffff"},
    {"Hex64", [] { Print(L"0x%llx 0x%llx", (UINT64)0x1f, (UINT64)0xFEDCBA9876543210ULL); },
     "0x1f 0xfedcba9876543210"},
    {"Fixed2", [] { Print(L"%.2fs %.2fs", (double)1.5f, 0.0); }, "1.50s 0.00s"},
    {"ByteHex", [] { Print(L"%02X%02X", 0x0A, 0xFF); }, "0AFF"},
    {"Percent", [] { Print(L"100%%"); }, "100%"},
    {"WidthAndLeft", [] { Print(L"[%5s][%-5s][%5ld]", L"ab", L"cd", (LONG)42); },
     "[   ab][cd   ][   42]"},
    // One misread argument would shift everything after it.
    {"MixedArguments",
     [] {
         Print(L"%ld %s %llx %S %.2f %x", (LONG)-1, L"w", (UINT64)0x123456789ULL, "n", 2.25,
               (DWORD)0xabc);
     },
     "-1 w 123456789 n 2.25 abc"},
    {"WideNonAsciiAsUtf8", [] { Print(L"Gr\u00fc\u00dfe %s", L"\u20ac \U0001F600"); },
     "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"NarrowUtf8Decoded", [] { Print(L"%S", "h\xc3\xb6st"); }, "h\xc3\xb6st"},
    {"NarrowLatin1Fallback", [] { Print(L"%S", "caf\xe9"); }, "caf\xc3\xa9"},
};

class ConsoleFormat : public ::testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override
    {
        // Drops console output left by an earlier test, which would otherwise be compared with
        // this case. Formatting needs no Winsock, so none is started.
        CompatReset();
    }
};

TEST_P(ConsoleFormat, PrintsThePlatformConventionsAsUtf8)
{
    GetParam().print();
    EXPECT_EQ(CompatTakeConsoleOutput(), GetParam().expected);
    // Taking the output also empties it, so a second take finds nothing.
    EXPECT_EQ(CompatTakeConsoleOutput(), "");
}

// The case holds a std::function, which gtest would otherwise show as raw bytes.
void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Platform, ConsoleFormat, ::testing::ValuesIn(kFormatCases),
                         CaseName<FormatCase>);

// StringCchPrintfA

struct NarrowFormatCase {
    const char *name;
    // The size given to the call, in characters and with the NUL included.
    size_t cchDest;
    HRESULT result;
    const char *buffer;
};

// The full text has 25 characters and needs 26 with its NUL. At 25 the line feed is lost, at 10
// nine characters remain, and at 1 there is room for the NUL alone. The cut text is still
// terminated, but the result reports the cut.
const NarrowFormatCase kNarrowFormatCases[] = {
    {"Fits", 256, S_OK, "ERROR: call( a) - 0x274d\n"},
    {"ExactFit", 26, S_OK, "ERROR: call( a) - 0x274d\n"},
    {"OneShortLosesLineFeed", 25, STRSAFE_E_INSUFFICIENT_BUFFER, "ERROR: call( a) - 0x274d"},
    {"CutShort", 10, STRSAFE_E_INSUFFICIENT_BUFFER, "ERROR: ca"},
    {"RoomForNulOnly", 1, STRSAFE_E_INSUFFICIENT_BUFFER, ""},
};

class NarrowFormat : public ::testing::TestWithParam<NarrowFormatCase> {};

TEST_P(NarrowFormat, NeverWritesPastTheSizeAndKeepsTheNul)
{
    char buffer[300];
    // The fill makes a stray write visible. The buffer must stay larger than the biggest cchDest
    // in the table, 256, because the element just past that size is read below.
    memset(buffer, 'Z', sizeof(buffer));
    const NarrowFormatCase &c = GetParam();

    EXPECT_EQ(StringCchPrintfA(buffer, c.cchDest, "ERROR: %s - 0x%x\n", "call( a)", 10061u),
              c.result);
    EXPECT_STREQ(buffer, c.buffer);
    // The first element beyond the stated size must still hold the fill.
    EXPECT_EQ(buffer[c.cchDest], 'Z');
}

void PrintTo(const NarrowFormatCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Platform, NarrowFormat, ::testing::ValuesIn(kNarrowFormatCases),
                         CaseName<NarrowFormatCase>);

// With size zero there is not even room for the NUL. That counts as a bad parameter and not as a
// cut text, and the buffer stays as it was.
TEST(NarrowFormatEdges, SizeZeroWritesNothing)
{
    char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(StringCchPrintfA(buffer, 0, "%02X", 0x0A), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 'Z');
}

TEST(NarrowFormatEdges, NarrowAndWideStringsAndByteDigits)
{
    char buffer[64];
    // In the narrow function the meanings are the reverse of the wide ones: %s is narrow and %S is
    // wide. The wide U+00E9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(StringCchPrintfA(buffer, sizeof(buffer), "%s|%S|%02X%02X|%ld", "n", L"w\u00e9", 0x0A,
                               0x1B, (LONG)-2),
              S_OK);
    EXPECT_STREQ(buffer, "n|w\xc3\xa9|0A1B|-2");
}

// DsMakeSpnW

TEST(DsMakeSpn, BuildsClassSlashName)
{
    WCHAR spn[260];
    DWORD spnLen = 260;
    // spnLen goes in as the capacity and comes back as the length used with the NUL: 5 for
    // "host/", 18 for the name and 1 more make 24.
    EXPECT_EQ(DsMakeSpnW(L"host", L"server.example.com", NULL, 0, NULL, &spnLen, spn),
              (DWORD)ERROR_SUCCESS);
    EXPECT_STREQ(spn, L"host/server.example.com");
    EXPECT_EQ(spnLen, 24u);
}

TEST(DsMakeSpn, FailsWhenTheSpnDoesNotFit260)
{
    WCHAR spn[261];
    DWORD spnLen = 260;
    // "host/" and 254 characters fill the buffer with its NUL; one more does not fit.
    EXPECT_EQ(DsMakeSpnW(L"host", std::wstring(254, L'a').c_str(), NULL, 0, NULL, &spnLen, spn),
              (DWORD)ERROR_SUCCESS);
    // 5 + 254 + 1 is exactly 260, so the longest name that fits is accepted.
    EXPECT_EQ(spnLen, 260u);
    EXPECT_EQ(wcslen(spn), 259u);

    // The length is both input and output, so the capacity is set again before the next call. The
    // marker in spn[0] shows whether a failed call writes.
    spnLen = 260;
    spn[0] = L'Z';
    EXPECT_EQ(DsMakeSpnW(L"host", std::wstring(255, L'a').c_str(), NULL, 0, NULL, &spnLen, spn),
              (DWORD)ERROR_BUFFER_OVERFLOW);
    // On overflow the length needed comes back, 5 + 255 + 1 = 261, and the buffer is left alone.
    EXPECT_EQ(spnLen, 261u);
    EXPECT_EQ(spn[0], L'Z');
}

// Leaves out one required string at a time while the other stays valid, so each check is tested by
// itself.
TEST(DsMakeSpn, NullClassOrNameIsInvalid)
{
    WCHAR spn[260];
    DWORD spnLen = 260;
    EXPECT_EQ(DsMakeSpnW(L"host", NULL, NULL, 0, NULL, &spnLen, spn),
              (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DsMakeSpnW(NULL, L"server", NULL, 0, NULL, &spnLen, spn),
              (DWORD)ERROR_INVALID_PARAMETER);
}

// WSAAddressToStringW

struct AddressTextCase {
    const char *name;
    Address address;
    const WCHAR *text;
};

const std::array<UCHAR, 16> kLinkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<UCHAR, 16> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const std::array<UCHAR, 16> kDoc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Has a single zero group, in third place, which must be written out as 0 and not shortened to
// "::".
const std::array<UCHAR, 16> kOneZero = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1,
                                        0,    1,    0,    1,    0, 1, 0, 1};
// Has two runs of zero groups, one of two and one of three. Only the longer one may become "::",
// giving 2001:0:0:1::1.
const std::array<UCHAR, 16> kTwoRuns = {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};

// A port of zero is left out of the text, and the IPv6 brackets go with it: "[::1]:135" becomes
// "::1". The scope stays inside the brackets when a port follows.
const AddressTextCase kAddressTextCases[] = {
    {"V4WithPort", V4(127, 0, 0, 1, 135), L"127.0.0.1:135"},
    {"V4PortZero", V4(127, 0, 0, 1, 0), L"127.0.0.1"},
    {"V4HighPort", V4(10, 1, 2, 254, 65535), L"10.1.2.254:65535"},
    {"V6WithPort", V6(kLoopback6, 135), L"[::1]:135"},
    {"V6PortZero", V6(kLoopback6, 0), L"::1"},
    {"V6Unspecified", V6({}, 0), L"::"},
    {"V6Scope", V6(kLinkLocal, 0, 2), L"fe80::1%2"},
    {"V6ScopeAndPort", V6(kLinkLocal, 135, 2), L"[fe80::1%2]:135"},
    {"V6Mapped", V6(kMapped, 135), L"[::ffff:127.0.0.1]:135"},
    {"V6Compressed", V6(kDoc, 0), L"2001:db8::1"},
    {"V6SingleZeroKept", V6(kOneZero, 0), L"2001:db8:0:1:1:1:1:1"},
    {"V6LongestRunCompressed", V6(kTwoRuns, 0), L"2001:0:0:1::1"},
};

// PlatformTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class AddressToString : public PlatformTest,
                        public ::testing::WithParamInterface<AddressTextCase> {};

TEST_P(AddressToString, GivesTheWindowsTextForm)
{
    const AddressTextCase &c = GetParam();
    WCHAR text[260];
    DWORD cb = 260;

    ASSERT_EQ(WSAAddressToStringW((LPSOCKADDR)&c.address.storage, c.address.length, NULL, text,
                                  &cb),
              0);
    EXPECT_STREQ(text, c.text);
    // On success cb holds the characters written with the NUL, one more than wcslen gives.
    EXPECT_EQ(cb, wcslen(c.text) + 1);
}

void PrintTo(const AddressTextCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Platform, AddressToString, ::testing::ValuesIn(kAddressTextCases),
                         CaseName<AddressTextCase>);

TEST_F(PlatformTest, AddressTextTooSmallReportsTheNeededLength)
{
    Address address = V4(127, 0, 0, 1, 135);
    WCHAR text[16];
    DWORD cb = 13; // "127.0.0.1:135" needs 14 with its NUL
    // Fills the buffer, so that a write by the failing call, or one past the end of the good text,
    // can be seen.
    for (WCHAR &c : text)
        c = L'Z';

    EXPECT_EQ(WSAAddressToStringW((LPSOCKADDR)&address.storage, address.length, NULL, text, &cb),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // The failed call replaces the 13 with the size needed, so a caller can retry with it, as the
    // second call does.
    EXPECT_EQ(cb, 14u);
    EXPECT_EQ(text[0], L'Z');

    cb = 14;
    EXPECT_EQ(WSAAddressToStringW((LPSOCKADDR)&address.storage, address.length, NULL, text, &cb),
              0);
    EXPECT_STREQ(text, L"127.0.0.1:135");
    // The text and its NUL take elements 0 to 13, so element 14 must keep the fill.
    EXPECT_EQ(text[14], L'Z');
}

// Lengths one byte short for IPv4 (15) and too short for IPv6 (16 where 28 are needed) give
// WSAEFAULT. An unknown family with a sufficient length gives WSAEINVAL, which keeps the two
// causes apart.
TEST_F(PlatformTest, AddressTextRejectsWrongLengthAndFamily)
{
    Address v4 = V4(127, 0, 0, 1, 135);
    Address v6 = V6(kLoopback6, 135);
    Address other = v4;
    other.storage.ss_family = 99;
    WCHAR text[260];
    DWORD cb = 260;

    EXPECT_EQ(WSAAddressToStringW((LPSOCKADDR)&v4.storage, 15, NULL, text, &cb), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(WSAAddressToStringW((LPSOCKADDR)&v6.storage, 16, NULL, text, &cb), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(WSAAddressToStringW((LPSOCKADDR)&other.storage, 16, NULL, text, &cb), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// Real sockets on loopback

struct FamilyCase {
    const char *name;
    int family;
    const WCHAR *node;
    const WCHAR *addressText; // without the port
};

const FamilyCase kFamilyCases[] = {
    {"IPv4", AF_INET, L"127.0.0.1", L"127.0.0.1"},
    {"IPv6", AF_INET6, L"::1", L"::1"},
};

// Runs a test once for each address family over real loopback sockets, and owns the listener that
// some of those tests open.
class LoopbackFamily : public PlatformTest, public ::testing::WithParamInterface<FamilyCase> {
protected:
    void TearDown() override
    {
        // Done here and not in the test bodies, so the listener is closed even when an ASSERT
        // leaves the body early. It comes before the base class resets the layer.
        CompatCloseListener(&listener);
        PlatformTest::TearDown();
    }
    // The state before anything is opened. TearDown passes it on as it is in tests that use no
    // listener, so closing it must do nothing harmful.
    CompatListener listener = {-1, 0, 0};
};

// The fields not set must be zero in resolver hints. Naming the socket type and protocol keeps the
// resolver from returning further entries for the same address.
ADDRINFOW TcpHints(INT family)
{
    ADDRINFOW hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

TEST_P(LoopbackFamily, ResolverGivesWindowsFamilyAndLayout)
{
    const ADDRINFOW hints = TcpHints(GetParam().family);
    ADDRINFOW *results = NULL;

    // The node is a numeric address, so the test does not depend on a name server.
    ASSERT_EQ(GetAddrInfoW(GetParam().node, L"135", &hints, &results), 0);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->ai_family, GetParam().family);
    EXPECT_EQ(results->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(results->ai_protocol, IPPROTO_TCP);
    EXPECT_EQ(results->ai_addr->sa_family, GetParam().family);
    const Address expected = Loopback(GetParam().family, 135);
    // Fatal on purpose: with a shorter address the memcmp below would read past its end.
    ASSERT_EQ(results->ai_addrlen, (size_t)expected.length);
    EXPECT_EQ(memcmp(results->ai_addr, &expected.storage, expected.length), 0);
    FreeAddrInfoW(results);
    // The resolver's list is a ledger item, so this shows that FreeAddrInfoW released it.
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_P(LoopbackFamily, NullNodeResolvesToLoopback)
{
    const ADDRINFOW hints = TcpHints(GetParam().family);
    ADDRINFOW *results = NULL;

    // Without AI_PASSIVE in the hints a NULL node means this machine, so the loopback address is
    // expected and not the wildcard.
    ASSERT_EQ(GetAddrInfoW(NULL, L"135", &hints, &results), 0);
    const Address expected = Loopback(GetParam().family, 135);
    ASSERT_EQ(results->ai_addrlen, (size_t)expected.length);
    EXPECT_EQ(memcmp(results->ai_addr, &expected.storage, expected.length), 0);
    FreeAddrInfoW(results);
}

TEST_P(LoopbackFamily, ConnectThenLocalAddressInWindowsLayout)
{
    // With true the port accepts connections. The closed-port test passes false and gets a port
    // that refuses them.
    ASSERT_TRUE(CompatOpenLoopbackListener(GetParam().family, true, &listener));
    const Address remote = Loopback(GetParam().family, listener.port);
    SOCKADDR_STORAGE local;
    int localLen = sizeof(local);
    SOCKET sock = WSASocketW(GetParam().family, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    ASSERT_NE(sock, INVALID_SOCKET);

    // Windows has no local address to give before the connect.
    EXPECT_EQ(getsockname(sock, (LPSOCKADDR)&local, &localLen), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    ASSERT_EQ(WSAConnect(sock, (const SOCKADDR *)&remote.storage, (int)remote.length, NULL, NULL,
                         NULL, NULL),
              0);
    memset(&local, 0, sizeof(local));
    // The length is input and output, so it is set back to the full size after the failed call
    // above.
    localLen = sizeof(local);
    ASSERT_EQ(getsockname(sock, (LPSOCKADDR)&local, &localLen), 0);
    EXPECT_EQ(local.ss_family, GetParam().family);
    EXPECT_EQ(localLen, (int)remote.length);

    SOCKADDR_STORAGE peer;
    int peerLen = 0;
    ASSERT_TRUE(CompatAcceptOne(&listener, 5000, &peer, &peerLen));
    EXPECT_EQ(peerLen, localLen);
    // The listener's view of its peer must match, byte for byte, what the client calls its local
    // address.
    EXPECT_EQ(memcmp(&peer, &local, (size_t)localLen), 0);
    const std::wstring localText = AddressText(Address{local, (DWORD)localLen});
    // The system picks the local port, so only the part up to the colon is compared; a find result
    // of 0 means the text starts with it.
    EXPECT_EQ(localText.find(GetParam().family == AF_INET ? L"127.0.0.1:" : L"[::1]:"), 0u)
        << localText.c_str();
    EXPECT_EQ(closesocket(sock), 0);
}

TEST_P(LoopbackFamily, ConnectToClosedPortIsRefused)
{
    // Opening a listener without accepting yields a port number that is known to refuse, which a
    // fixed number could not promise.
    ASSERT_TRUE(CompatOpenLoopbackListener(GetParam().family, false, &listener));
    const Address remote = Loopback(GetParam().family, listener.port);
    SOCKET sock = WSASocketW(GetParam().family, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    ASSERT_NE(sock, INVALID_SOCKET);

    EXPECT_EQ(WSAConnect(sock, (const SOCKADDR *)&remote.storage, (int)remote.length, NULL, NULL,
                         NULL, NULL),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // Closing afterwards leaves the cause in place.
    EXPECT_EQ(closesocket(sock), 0);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

void PrintTo(const FamilyCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Platform, LoopbackFamily, ::testing::ValuesIn(kFamilyCases),
                         CaseName<FamilyCase>);

// Connects two IPv6 sockets to one IPv4 listener through its mapped address. Only the socket with
// IPV6_V6ONLY switched off may get through.
TEST_F(PlatformTest, DualStackOptionLetsIPv6SocketReachIPv4)
{
    CompatListener listener;
    ASSERT_TRUE(CompatOpenLoopbackListener(AF_INET, true, &listener));
    const Address mapped = V6(kMapped, listener.port);
    const int off = 0;
    const int on = 1;
    SOCKET dualStack = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    SOCKET v6Only = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    SOCKADDR_STORAGE local;
    int localLen = sizeof(local);

    // Both sockets get the option explicitly, so the outcome does not hang on the default. It has
    // to be set before the connect.
    ASSERT_EQ(setsockopt(dualStack, IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&off, sizeof(off)), 0);
    ASSERT_EQ(setsockopt(v6Only, IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&on, sizeof(on)), 0);
    EXPECT_EQ(WSAConnect(v6Only, (const SOCKADDR *)&mapped.storage, (int)mapped.length, NULL, NULL,
                         NULL, NULL),
              SOCKET_ERROR);
    ASSERT_EQ(WSAConnect(dualStack, (const SOCKADDR *)&mapped.storage, (int)mapped.length, NULL,
                         NULL, NULL, NULL),
              0);
    ASSERT_EQ(getsockname(dualStack, (LPSOCKADDR)&local, &localLen), 0);
    // The peer is IPv4, yet the socket still reports a full 28-byte IPv6 address with the IPv4 one
    // mapped into it.
    EXPECT_EQ(localLen, 28);
    EXPECT_EQ(AddressText(Address{local, (DWORD)localLen}).find(L"[::ffff:127.0.0.1]:"), 0u);

    closesocket(dualStack);
    closesocket(v6Only);
    // This listener is a local that the fixture does not know, so the test has to close it.
    CompatCloseListener(&listener);
}

TEST_F(PlatformTest, SetsockoptTakesOnlyTheDualStackOptionWithItsSize)
{
    const int off = 0;
    SOCKET sock = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    ASSERT_NE(sock, INVALID_SOCKET);
    // Any option but IPV6_V6ONLY is refused with WSAENOPROTOOPT, even when its value has the right
    // size.
    EXPECT_EQ(setsockopt(sock, IPPROTO_IPV6, 26, (const char *)&off, sizeof(off)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    // The option is right here, but two bytes cannot hold its int value, so the size is what
    // fails.
    EXPECT_EQ(setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&off, 2), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    closesocket(sock);
}

// Resolver codes

struct ResolverCase {
    const char *name;
    const WCHAR *node;
    const WCHAR *service;
    int family;
    int flags;
    INT code;
};

// The top-level name "invalid" is reserved and never resolves. AI_NUMERICHOST rules out a lookup,
// so a name that is no address fails as not found. The remaining rows break the service, the
// family, and both names at once.
const ResolverCase kResolverCases[] = {
    {"InvalidNameNotFound", L"no-such-host.invalid", L"135", AF_INET, 0, WSAHOST_NOT_FOUND},
    {"NumericHostNotNumeric", L"not-numeric", L"135", AF_INET, AI_NUMERICHOST, WSAHOST_NOT_FOUND},
    {"UnknownService", L"127.0.0.1", L"no-such-service", AF_INET, 0, WSATYPE_NOT_FOUND},
    {"UnknownFamily", L"127.0.0.1", L"135", 99, 0, WSAEAFNOSUPPORT},
    {"NoNodeNoService", NULL, NULL, AF_INET, 0, WSAHOST_NOT_FOUND},
};

class ResolverCodes : public PlatformTest, public ::testing::WithParamInterface<ResolverCase> {};

TEST_P(ResolverCodes, ReturnsAndLeavesTheWinsockCode)
{
    const ResolverCase &c = GetParam();
    ADDRINFOW hints;
    // Starts as a non-NULL pointer that is no resolver result, so the check below proves that a
    // failing call sets it to NULL.
    ADDRINFOW *results = (ADDRINFOW *)&hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = c.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = c.flags;

    EXPECT_EQ(GetAddrInfoW(c.node, c.service, &hints, &results), c.code);
    // The code must arrive both ways, as the return value and as the last error, because callers
    // may read either.
    EXPECT_EQ(WSAGetLastError(), c.code);
    EXPECT_EQ(results, nullptr);
    EXPECT_TRUE(CompatLedgerEmpty());
}

void PrintTo(const ResolverCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Platform, ResolverCodes, ::testing::ValuesIn(kResolverCases),
                         CaseName<ResolverCase>);

// The last error

TEST_F(PlatformTest, SuccessfulCallsLeaveTheLastErrorAlone)
{
    ADDRINFOW *results = NULL;
    // A value that none of the calls below would produce on success, so any write to the last
    // error would show at the end.
    WSASetLastError(WSAECONNREFUSED);

    SOCKET sock = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    ASSERT_NE(sock, INVALID_SOCKET);
    ASSERT_EQ(GetAddrInfoW(L"127.0.0.1", L"135", NULL, &results), 0);
    FreeAddrInfoW(results);
    void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16);
    HeapFree(GetProcessHeap(), 0, block);
    OutputDebugStringA("trace\n");
    EXPECT_EQ(closesocket(sock), 0);

    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST_F(PlatformTest, LastErrorBelongsToEachThread)
{
    // Starts at -1, so that the 0 expected below can only come from the thread itself.
    int seenByThread = -1;
    WSASetLastError(WSAECONNREFUSED);
    std::thread other([&seenByThread] {
        seenByThread = WSAGetLastError();
        WSASetLastError(WSAETIMEDOUT);
    });
    // The join must come before seenByThread is read. It also makes sure the other thread has set
    // its own error before this one is checked.
    other.join();
    EXPECT_EQ(seenByThread, 0);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

// Does not use PlatformTest, whose SetUp would already have started Winsock.
TEST(WinsockStartup, CallsNeedAStartedWinsock)
{
    WSADATA wsaData;
    memset(&wsaData, 0, sizeof(wsaData));
    CompatReset();

    EXPECT_EQ(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    // Version 1.1 is refused and does not count as a startup, which is why the total below is 1
    // after two attempts.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &wsaData), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &wsaData), 0);
    EXPECT_EQ(WSACleanup(), 0);
    // The one successful startup is already used up, so this cleanup fails and is left out of the
    // cleanup count.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(GetAddrInfoW(L"127.0.0.1", L"135", NULL, NULL), WSANOTINITIALISED);
    EXPECT_EQ(CompatWinsockStartups(), 1);
    EXPECT_EQ(CompatWinsockCleanups(), 1);
}

// Fault injection

// Each fallible call, made once: true when it returned its failure value.
struct FallibleCase {
    // Also the name handed to CompatFailFunction and compared with the call list, so it must be
    // spelled as the layer records it.
    const char *name;
    std::function<bool()> call;
};

// These functions return the error code itself, so the failure shows in the return value and not
// in a sentinel such as SOCKET_ERROR.
bool EngineCallFails(DWORD code)
{
    return code == WSAENOBUFS;
}

SOCKET OpenTcpSocket()
{
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
}

// Every lambda makes just one fallible call, which the count in the test depends on. Where an
// output pointer is checked, it must still be NULL after the failure.
const FallibleCase kFallibleCases[] = {
    {"HeapAlloc", [] { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8) == NULL; }},
    {"WSAStartup",
     [] {
         WSADATA wsaData;
         return WSAStartup(MAKEWORD(2, 2), &wsaData) == WSAENOBUFS;
     }},
    {"WSASocketW", [] { return OpenTcpSocket() == INVALID_SOCKET; }},
    {"GetAddrInfoW",
     [] {
         ADDRINFOW *results = NULL;
         return GetAddrInfoW(L"127.0.0.1", L"135", NULL, &results) == WSAENOBUFS &&
                results == NULL;
     }},
    {"WSAAddressToStringW",
     [] {
         Address address = V4(127, 0, 0, 1, 135);
         WCHAR text[260];
         DWORD cb = 260;
         return WSAAddressToStringW((LPSOCKADDR)&address.storage, address.length, NULL, text,
                                    &cb) == SOCKET_ERROR;
     }},
    {"DsMakeSpnW",
     [] {
         WCHAR spn[260];
         DWORD spnLen = 260;
         return DsMakeSpnW(L"host", L"h", NULL, 0, NULL, &spnLen, spn) == WSAENOBUFS;
     }},
    {"FormatMessageW",
     [] {
         LPWSTR text = NULL;
         return FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, NULL,
                               WSAECONNREFUSED, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                               (LPWSTR)&text, 0, NULL) == 0 &&
                text == NULL;
     }},
    {"FwpmEngineOpen0",
     [] {
         HANDLE engine = NULL;
         return EngineCallFails(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine));
     }},
    {"FwpmFilterEnum0",
     [] {
         FWPM_FILTER0 **filters = NULL;
         UINT32 numFilters = 0;
         // The engine handle can be NULL because the injected failure is what answers this call.
         return EngineCallFails(FwpmFilterEnum0(NULL, NULL, 256, &filters, &numFilters));
     }},
    {"IkeextSaGetById0",
     [] {
         IKEEXT_SA_DETAILS0 *sa = NULL;
         return EngineCallFails(IkeextSaGetById0(NULL, 1, &sa));
     }},
};

// The calls on a socket: the socket is made before the plan is set.
struct SocketFallibleCase {
    // As above, the name must match the one that the layer records for the call.
    const char *name;
    std::function<bool(SOCKET)> call;
};

const SocketFallibleCase kSocketFallibleCases[] = {
    {"setsockopt",
     [](SOCKET sock) {
         const int off = 0;
         return setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&off, 4) ==
                SOCKET_ERROR;
     }},
    {"WSAConnect",
     [](SOCKET sock) {
         // Nothing has to listen on this port: the result must be the injected code, not a refusal
         // from the network.
         Address remote = V4(127, 0, 0, 1, 9);
         return WSAConnect(sock, (const SOCKADDR *)&remote.storage, (int)remote.length, NULL,
                           NULL, NULL, NULL) == SOCKET_ERROR;
     }},
    {"getsockname",
     [](SOCKET sock) {
         SOCKADDR_STORAGE local;
         int localLen = sizeof(local);
         return getsockname(sock, (LPSOCKADDR)&local, &localLen) == SOCKET_ERROR;
     }},
    {"WSASetSocketSecurity",
     [](SOCKET sock) {
         SOCKET_SECURITY_SETTINGS settings = {SOCKET_SECURITY_PROTOCOL_DEFAULT,
                                              SOCKET_SETTINGS_GUARANTEE_ENCRYPTION};
         return WSASetSocketSecurity(sock, &settings, sizeof(settings), NULL, NULL) ==
                SOCKET_ERROR;
     }},
    {"WSASetSocketPeerTargetName",
     [](SOCKET sock) {
         SOCKET_PEER_TARGET_NAME name;
         memset(&name, 0, sizeof(name));
         return WSASetSocketPeerTargetName(sock, &name, sizeof(name), NULL, NULL) ==
                SOCKET_ERROR;
     }},
};

// Arms one failure by function name, makes the call, and then checks the result, the last error,
// the call list and the ledger.
class FallibleCall : public PlatformTest, public ::testing::WithParamInterface<FallibleCase> {};

TEST_P(FallibleCall, FailsAsTheRealCallWouldAndHoldsNothing)
{
    // The fake succeeds where the default would fail by itself.
    CompatSetIpsecProvider(CompatFakeSecureSocketProvider());
    // Taken after SetUp, whose WSAStartup is already counted.
    const int numBefore = CompatFallibleCallCount();
    CompatFailFunction(GetParam().name, WSAENOBUFS);
    EXPECT_TRUE(GetParam().call());
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    // A call that is made to fail still counts, and counts once.
    EXPECT_EQ(CompatFallibleCallCount(), numBefore + 1);
    EXPECT_EQ(CompatFallibleCalls().back(), GetParam().name);
    // A failed call must not leave a resource behind that the caller has no handle to release.
    EXPECT_TRUE(CompatLedgerEmpty());
}

void PrintTo(const FallibleCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Platform, FallibleCall, ::testing::ValuesIn(kFallibleCases),
                         CaseName<FallibleCase>);

class SocketFallibleCall : public PlatformTest,
                           public ::testing::WithParamInterface<SocketFallibleCase> {};

TEST_P(SocketFallibleCall, FailsAsTheRealCallWouldAndLeavesTheSocketOpen)
{
    CompatSetIpsecProvider(CompatFakeSecureSocketProvider());
    // IPv6, because one of the cases sets IPV6_V6ONLY. Opened before the failure is armed, so the
    // setup itself is not hit.
    SOCKET sock = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    ASSERT_NE(sock, INVALID_SOCKET);
    CompatFailFunction(GetParam().name, WSAENOBUFS);
    EXPECT_TRUE(GetParam().call(sock));
    EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    // The failed call neither closes the socket nor acquires anything more: the socket is the one
    // open item.
    EXPECT_EQ(CompatLedgerOpenItems(),
              std::vector<std::string>{CompatLedgerItemText("socket", (const void *)sock)});
    EXPECT_EQ(closesocket(sock), 0);
    EXPECT_TRUE(CompatLedgerEmpty());
}

void PrintTo(const SocketFallibleCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Platform, SocketFallibleCall, ::testing::ValuesIn(kSocketFallibleCases),
                         CaseName<SocketFallibleCase>);

// Counting starts when the plan is set, so the earlier WSAStartup is ignored. The socket is call 1
// and passes, the first GetAddrInfoW is call 2 and fails, and the same call passes right after.
TEST_F(PlatformTest, FailCallCountsFromNowAndHitsOnce)
{
    ADDRINFOW *results = NULL;
    SOCKET sock = INVALID_SOCKET;
    const int numBefore = CompatFallibleCallCount();

    CompatFailCall(2, WSAENOBUFS);
    sock = OpenTcpSocket();
    ASSERT_NE(sock, INVALID_SOCKET);
    EXPECT_EQ(GetAddrInfoW(L"127.0.0.1", L"135", NULL, &results), WSAENOBUFS);
    ASSERT_EQ(GetAddrInfoW(L"127.0.0.1", L"135", NULL, &results), 0);
    FreeAddrInfoW(results);
    closesocket(sock);

    // Three calls since the base count: the socket and two lookups. FreeAddrInfoW and closesocket
    // are not counted.
    EXPECT_EQ(CompatFallibleCallCount(), numBefore + 3);
    EXPECT_EQ(CompatFallibleCalls(),
              (std::vector<std::string>{"WSAStartup", "WSASocketW", "GetAddrInfoW",
                                        "GetAddrInfoW"}));
}

TEST_F(PlatformTest, FailFunctionHitsTheNamedOccurrence)
{
    // The last argument picks the second HeapAlloc from here on, so the first and the third still
    // return memory.
    CompatFailFunction("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY, 2);
    void *first = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8);
    void *second = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8);
    void *third = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8);

    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    HeapFree(GetProcessHeap(), 0, first);
    HeapFree(GetProcessHeap(), 0, third);
    // The failed allocation was never recorded, so freeing the two real blocks is enough to empty
    // the ledger.
    EXPECT_TRUE(CompatLedgerEmpty());
}

// The ledger

TEST_F(PlatformTest, LedgerRecordsAcquireAndReleaseInOrder)
{
    SOCKET sock = OpenTcpSocket();
    UCHAR *block = (UCHAR *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64);
    ASSERT_NE(block, nullptr);
    // HEAP_ZERO_MEMORY promises cleared memory, so the 64 bytes are compared with a string of 64
    // NULs.
    EXPECT_EQ(std::string(64, '\0'), std::string((const char *)block, 64));
    // The texts are made while both items are open and then reused, so the acquire and release
    // events are matched by the same handle or address.
    const std::string socketText = CompatLedgerItemText("socket", (const void *)sock);
    const std::string heapText = CompatLedgerItemText("heap", block);
    EXPECT_EQ(CompatLedgerOpenItems(), (std::vector<std::string>{socketText, heapText}));
    EXPECT_FALSE(CompatLedgerEmpty());

    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    EXPECT_EQ(closesocket(sock), 0);

    EXPECT_EQ(socketText, "socket " + std::to_string(sock));
    // Events stand in the order they happened. The heap block is released first here, so it comes
    // first among the releases.
    EXPECT_EQ(CompatLedgerEvents(),
              (std::vector<std::string>{"acquire " + socketText, "acquire " + heapText,
                                        "release " + heapText, "release " + socketText}));
    EXPECT_TRUE(CompatLedgerEmpty());
}

// Releases a heap block, a socket and a resolver list twice each. After the first release the
// values serve only as keys that the ledger no longer knows.
TEST_F(PlatformTest, LedgerCatchesDoubleFreeAndBadHandles)
{
    void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8);
    SOCKET sock = OpenTcpSocket();
    ADDRINFOW *results = NULL;
    ASSERT_EQ(GetAddrInfoW(L"127.0.0.1", L"135", NULL, &results), 0);

    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, block));
    EXPECT_EQ(closesocket(sock), 0);
    EXPECT_EQ(closesocket(sock), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    FreeAddrInfoW(results);
    // FreeAddrInfoW returns nothing, so the second release can be seen only in the ledger's
    // errors.
    FreeAddrInfoW(results);

    EXPECT_EQ(CompatLedgerErrors(),
              (std::vector<std::string>{"release of unknown " + CompatLedgerItemText("heap", block),
                                        "release of unknown " +
                                            CompatLedgerItemText("socket", (const void *)sock),
                                        "release of unknown " +
                                            CompatLedgerItemText("addrinfo", results)}));
    EXPECT_TRUE(CompatLedgerOpenItems().empty());
    // Nothing is open any more, but the recorded errors alone keep CompatLedgerEmpty false. A test
    // that ends by checking it therefore catches double releases as well as leaks.
    EXPECT_FALSE(CompatLedgerEmpty());
}

// Providers

TEST_F(PlatformTest, DefaultProviderRefusesHonestly)
{
    SOCKET sock = OpenTcpSocket();
    SOCKET_SECURITY_SETTINGS settings = {SOCKET_SECURITY_PROTOCOL_DEFAULT,
                                         SOCKET_SETTINGS_GUARANTEE_ENCRYPTION};
    SOCKET_PEER_TARGET_NAME name;
    memset(&name, 0, sizeof(name));
    HANDLE engine = NULL;
    HANDLE enumHandle = NULL;
    IKEEXT_SA_DETAILS0 *sa = NULL;
    // Points at a local, not at memory from the engine, so the default provider may clear the
    // pointer but must not free what it points to.
    void *memory = &settings;

    EXPECT_EQ(WSASetSocketSecurity(sock, &settings, sizeof(settings), NULL, NULL), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
    // Cleared so that the check after the next call cannot pass on the error left by the previous
    // one.
    WSASetLastError(0);
    EXPECT_EQ(WSASetSocketPeerTargetName(sock, &name, sizeof(name), NULL, NULL), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);

    EXPECT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine),
              (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(engine, nullptr);
    // The engine handle is still NULL after the refused open. The later calls answer
    // ERROR_NOT_SUPPORTED as well.
    EXPECT_EQ(FwpmFilterCreateEnumHandle0(engine, NULL, &enumHandle), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(IPsecSaContextCreateEnumHandle0(engine, NULL, &enumHandle),
              (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(IkeextSaGetById0(engine, 1, &sa), (DWORD)ERROR_NOT_SUPPORTED);
    FwpmFreeMemory0(&memory);
    EXPECT_EQ(memory, nullptr);
    closesocket(sock);
}

TEST_F(PlatformTest, FakeProviderRecordsWhatWasDemanded)
{
    CompatSetIpsecProvider(CompatFakeSecureSocketProvider());
    const std::wstring spn = L"host/server.example";
    // The structure's size plus the characters of the name, without a NUL: 144 and 19 characters
    // here, the same sum that the record is checked against below.
    const ULONG nameLen = (ULONG)(sizeof(SOCKET_PEER_TARGET_NAME) + spn.size() * sizeof(WCHAR));
    // One zeroed character more than nameLen, so the name in the block is followed by a NUL that
    // the length does not include.
    std::vector<char> block(nameLen + sizeof(WCHAR), 0);
    SOCKET_PEER_TARGET_NAME *name = (SOCKET_PEER_TARGET_NAME *)block.data();
    name->SecurityProtocol = SOCKET_SECURITY_PROTOCOL_DEFAULT;
    name->PeerTargetNameStringLen = (ULONG)spn.size();
    memcpy(name->AllStrings, spn.data(), spn.size() * sizeof(WCHAR));
    SOCKET_SECURITY_SETTINGS settings = {SOCKET_SECURITY_PROTOCOL_DEFAULT,
                                         SOCKET_SETTINGS_GUARANTEE_ENCRYPTION};
    const int off = 0;
    SOCKET sock = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);

    // Must come before WSASetSocketSecurity, because the record keeps the IPV6_V6ONLY value as it
    // was at that moment.
    ASSERT_EQ(setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&off, sizeof(off)), 0);
    ASSERT_EQ(WSASetSocketSecurity(sock, &settings, sizeof(settings), NULL, NULL), 0);
    ASSERT_EQ(WSASetSocketPeerTargetName(sock, name, nameLen, NULL, NULL), 0);
    // A length that does not hold the whole name is refused.
    const ULONG shortLen =
        (ULONG)(offsetof(SOCKET_PEER_TARGET_NAME, AllStrings) + (spn.size() - 1) * sizeof(WCHAR));
    // The length covers 18 of the 19 characters that PeerTargetNameStringLen claims.
    EXPECT_EQ(WSASetSocketPeerTargetName(sock, name, shortLen, NULL, NULL), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    closesocket(sock);

    // Read after the close: the record outlives its socket and notes the closing. The refused
    // second name must not have replaced the first, as the length check below shows.
    const std::vector<CompatSecureSocketRecord> records = CompatSecureSocketRecords();
    ASSERT_EQ(records.size(), 1u);
    const CompatSecureSocketRecord &record = records[0];
    EXPECT_EQ(record.socket, sock);
    EXPECT_TRUE(record.fSecurity);
    EXPECT_EQ(record.securityProtocol, SOCKET_SECURITY_PROTOCOL_DEFAULT);
    EXPECT_EQ(record.securityFlags, (ULONG)SOCKET_SETTINGS_GUARANTEE_ENCRYPTION);
    // Two 4-byte fields, the protocol and the flags.
    EXPECT_EQ(record.securitySettingsLen, 8u);
    EXPECT_EQ(record.v6OnlyAtSecurity, 0);
    EXPECT_TRUE(record.fPeerTargetName);
    EXPECT_EQ(record.peerSecurityProtocol, SOCKET_SECURITY_PROTOCOL_DEFAULT);
    EXPECT_EQ(record.peerTargetNameStringLen, (ULONG)spn.size());
    EXPECT_EQ(record.peerTargetName, spn);
    EXPECT_EQ(record.peerTargetNameLen, 144u + spn.size() * sizeof(WCHAR));
    EXPECT_TRUE(record.fClosed);
}

TEST_F(PlatformTest, ProviderHooksSeeTheConnect)
{
    // Static, so the lambda can reach it without a capture. It is set to 0 below because it would
    // keep its value if the test were repeated in one process.
    static int numBeforeConnect;
    // A copy of the fake provider with one hook replaced, so the shared one stays unchanged for
    // other tests.
    CompatIpsecProvider provider = *CompatFakeSecureSocketProvider();
    provider.beforeConnect = [](SOCKET, int hostFd, const SOCKADDR *name, int namelen) {
        ++numBeforeConnect;
        // A non-zero return stops the connect and becomes the last error. With an unexpected
        // descriptor, family or length the hook returns 0, and the check for WSAEACCES fails.
        return hostFd >= 0 && name->sa_family == AF_INET && namelen == 16 ? WSAEACCES : 0;
    };
    CompatSetIpsecProvider(&provider);
    numBeforeConnect = 0;
    const Address remote = V4(127, 0, 0, 1, 9);
    SOCKET sock = OpenTcpSocket();

    EXPECT_EQ(WSAConnect(sock, (const SOCKADDR *)&remote.storage, (int)remote.length, NULL, NULL,
                         NULL, NULL),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEACCES);
    EXPECT_EQ(numBeforeConnect, 1);
    closesocket(sock);
    // The provider is a local of this test, so it is taken out before it goes out of scope. NULL
    // puts the default back.
    CompatSetIpsecProvider(NULL);
    EXPECT_EQ(CompatCurrentIpsecProvider(), CompatDefaultIpsecProvider());
}

// FormatMessageW, LocalFree and the debugger channel

TEST_F(PlatformTest, FormatMessageGivesKnownTextsOnly)
{
    // Known texts have no inserts, so they must come out the same with and without
    // FORMAT_MESSAGE_IGNORE_INSERTS.
    const DWORD flagSets[] = {FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                              FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                  FORMAT_MESSAGE_IGNORE_INSERTS};
    for (DWORD flags : flagSets) {
        SCOPED_TRACE(flags);
        LPWSTR text = NULL;
        const WCHAR *expected =
            L"No connection could be made because the target machine actively refused it.\n";

        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a
        // pointer, hence the cast, and the size can be 0. The return value is the length without
        // the NUL.
        EXPECT_EQ(FormatMessageW(flags, NULL, WSAECONNREFUSED,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPWSTR)&text, 0,
                                 NULL),
                  wcslen(expected));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, expected);
        EXPECT_EQ(CompatLedgerOpenItems(),
                  std::vector<std::string>{CompatLedgerItemText("local", text)});
        // The text belongs to the caller and is freed with LocalFree, which returns NULL on
        // success.
        EXPECT_EQ(LocalFree(text), nullptr);

        text = NULL;
        // An unknown code yields 0 and no allocation, so there is nothing to free on this path.
        EXPECT_EQ(FormatMessageW(flags, NULL, 0xFFFFFFFF, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 (LPWSTR)&text, 0, NULL),
                  0u);
        EXPECT_EQ(text, nullptr);
    }
    EXPECT_TRUE(CompatLedgerEmpty());
}

TEST_F(PlatformTest, EveryCodeOfTheLayerHasAText)
{
    const DWORD codes[] = {WSAECONNREFUSED, WSAETIMEDOUT,       WSAEHOSTUNREACH, WSAENETUNREACH,
                           WSAEOPNOTSUPP,   WSAHOST_NOT_FOUND,  WSATRY_AGAIN,    WSANO_RECOVERY,
                           WSANO_DATA,      WSATYPE_NOT_FOUND,  WSAEAFNOSUPPORT, WSANOTINITIALISED,
                           WSAENOBUFS,      WSASYSCALLFAILURE,  ERROR_NOT_ENOUGH_MEMORY,
                           ERROR_NOT_SUPPORTED, ERROR_INVALID_PARAMETER, ERROR_BUFFER_OVERFLOW};
    for (DWORD code : codes) {
        WCHAR text[512];
        // Without the allocate flag the text goes into the caller's buffer, and the size is given
        // in characters.
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM |
                                                FORMAT_MESSAGE_IGNORE_INSERTS,
                                            NULL, code, 0, text, 512, NULL);
        // Fatal, because the checks below index length - 2, which would wrap around for a shorter
        // text.
        ASSERT_GT(length, 1u) << code;
        EXPECT_EQ(text[length - 1], L'\n') << code;
        // The texts end in a bare line feed, where the Windows originals end in a carriage return
        // and a line feed.
        EXPECT_NE(text[length - 2], L'\r') << code;
    }
}

TEST_F(PlatformTest, ProviderMayAddItsOwnTexts)
{
    CompatIpsecProvider provider = *CompatDefaultIpsecProvider();
    // The hook answers for one code and returns NULL for the others, which it has no text for.
    provider.messageText = [](DWORD code) -> const WCHAR * {
        return code == 0x20000001 ? L"No IPsec policy covers this destination.\n" : NULL;
    };
    CompatSetIpsecProvider(&provider);
    LPWSTR text = NULL;

    ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, NULL,
                             0x20000001, 0, (LPWSTR)&text, 0, NULL),
              0u);
    EXPECT_STREQ(text, L"No IPsec policy covers this destination.\n");
    LocalFree(text);
    CompatSetIpsecProvider(NULL);
}

TEST_F(PlatformTest, DebugLinesAreCapturedWhole)
{
    OutputDebugStringA("ERROR: call( a) - 0x274d\n");
    OutputDebugStringA("second");
    // One entry for each call, with its line feed kept and none added to the second. Taking the
    // lines empties the list.
    EXPECT_EQ(CompatTakeDebugLines(),
              (std::vector<std::string>{"ERROR: call( a) - 0x274d\n", "second"}));
    EXPECT_TRUE(CompatTakeDebugLines().empty());
}

TEST_F(PlatformTest, TickSourceCanBeSetAndWraps)
{
    // The set ticks are handed out in order, and the last one repeats once they run out, as the
    // third read shows.
    CompatSetTicks({0xFFFFFF00u, 0x100u});
    const DWORD start = GetTickCount();
    const DWORD end = GetTickCount();
    EXPECT_EQ(start, 0xFFFFFF00u);
    EXPECT_EQ(GetTickCount(), 0x100u);
    // Unsigned subtraction survives the wrap: 0x100 - 0xFFFFFF00 is 0x200 modulo 2^32, so an
    // elapsed time stays right across it.
    EXPECT_EQ((DWORD)(end - start), 0x200u);

    // An empty list ends the fixed values, and the ticks run by themselves again. Two reads in a
    // row then lie less than 1000 apart.
    CompatSetTicks({});
    const DWORD first = GetTickCount();
    EXPECT_LT((DWORD)(GetTickCount() - first), 1000u);
}

// The exe's argument vector

struct ArgumentCase {
    const char *name;
    const char *utf8;
    const WCHAR *wide;
};

// An undecodable byte gives one U+FFFD of its own: the cut sequence E2 82 becomes two of them. C0
// AF is an overlong form of "/" and must not decode to it, so it gives two as well.
const ArgumentCase kArgumentCases[] = {
    {"Ascii", "server.example", L"server.example"},
    {"TwoByte", "h\xc3\xb6st", L"h\u00f6st"},
    {"FourByte", "\xf0\x9f\x98\x80", L"\U0001F600"},
    {"InvalidByte", "a\xffz", L"a\uFFFDz"},
    {"TruncatedSequence", "a\xe2\x82", L"a\uFFFD\uFFFD"},
    {"OverlongSlash", "\xc0\xaf", L"\uFFFD\uFFFD"},
};

class ArgumentText : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentText, DecodesUtf8WithReplacement)
{
    const ArgumentCase &c = GetParam();
    // The length is passed without the NUL, and 0xFFFD is the character put in for bytes that do
    // not decode.
    EXPECT_EQ(CompatUtf8ToWide(c.utf8, strlen(c.utf8), 0xFFFD), std::wstring(c.wide));
}

void PrintTo(const ArgumentCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Platform, ArgumentText, ::testing::ValuesIn(kArgumentCases),
                         CaseName<ArgumentCase>);

} // namespace
