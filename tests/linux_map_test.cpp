// The Linux provider's mapping table: kernel and IKE daemon names to the platform's values.
#include "platform/linux/ike_state.h"
#include "platform/linux/ipsec_map.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <string>

namespace {

// Pairs an SA's kernel algorithm names and key sizes with the transform expected from mapping
// them. Each row of kSaCases becomes its own test through INSTANTIATE_TEST_SUITE_P, and the TEST_P
// body compares the two halves field by field. The IKE proposals and daemon numbers further down
// follow the same pattern, so adding a case there means adding a row, while the plain TEST blocks
// hold their inputs inline.
struct SaCase {
    const char *label;
    LinuxSaAlgorithms algorithms;
    IPSEC_TRANSFORM_TYPE type;
    IPSEC_AUTH_TYPE authType;
    IPSEC_AUTH_CONFIG authConfig;
    IPSEC_CIPHER_TYPE cipherType;
    IPSEC_CIPHER_CONFIG cipherConfig;
    bool fEncrypts;
};

// gtest would print the raw bytes of a case, padding and all.
void PrintTo(const SaCase &c, std::ostream *os)
{
    *os << c.label;
}

// The casts are needed because C++ converts neither an integer nor another enum implicitly to the
// platform's enum, which is the type of the row's field.
const IPSEC_AUTH_TYPE kNoAuth = (IPSEC_AUTH_TYPE)LINUX_IPSEC_AUTH_NONE;
const IPSEC_CIPHER_TYPE kNoCipher = (IPSEC_CIPHER_TYPE)LINUX_IPSEC_CIPHER_NONE;

// The algorithms read protocol (50 ESP, 51 AH), cipher and key bits, authentication and key bits,
// then AEAD and key bits. The AEAD size has to lose its salt before it selects an AES size: 160 -
// 32 = 128 and 288 - 32 = 256. An unmapped cipher still counts as encryption: UnknownNames expects
// kNoCipher, yet keeps the auth-and-cipher transform and fEncrypts true.
const SaCase kSaCases[] = {
    {"AesCbc128Sha1",
     {50, "cbc(aes)", 128, "hmac(sha1)", 160, "", 0},
     IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER,
     IPSEC_AUTH_SHA_1,
     1,
     IPSEC_CIPHER_TYPE_AES_128,
     3,
     true},
    {"AesCbc256Sha256",
     {50, "cbc(aes)", 256, "hmac(sha256)", 256, "", 0},
     IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER,
     IPSEC_AUTH_SHA_256,
     2,
     IPSEC_CIPHER_TYPE_AES_256,
     5,
     true},
    {"TripleDesMd5",
     {50, "cbc(des3_ede)", 192, "hmac(md5)", 128, "", 0},
     IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER,
     IPSEC_AUTH_MD5,
     0,
     IPSEC_CIPHER_TYPE_3DES,
     2,
     true},
    // An AEAD key carries the 32-bit salt.
    {"Gcm128",
     {50, "", 0, "", 0, "rfc4106(gcm(aes))", 160},
     IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER,
     IPSEC_AUTH_AES_128,
     LINUX_IPSEC_AUTH_CONFIG_GCM_AES_128,
     IPSEC_CIPHER_TYPE_AES_128,
     LINUX_IPSEC_CIPHER_CONFIG_GCM_AES_128,
     true},
    {"Gcm256",
     {50, "", 0, "", 0, "rfc4106(gcm(aes))", 288},
     IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER,
     IPSEC_AUTH_AES_256,
     LINUX_IPSEC_AUTH_CONFIG_GCM_AES_256,
     IPSEC_CIPHER_TYPE_AES_256,
     LINUX_IPSEC_CIPHER_CONFIG_GCM_AES_256,
     true},
    // GMAC is an AEAD that encrypts nothing.
    {"Gmac128",
     {50, "", 0, "", 0, "rfc4543(gcm(aes))", 160},
     IPSEC_TRANSFORM_ESP_AUTH,
     IPSEC_AUTH_AES_128,
     LINUX_IPSEC_AUTH_CONFIG_GCM_AES_128,
     kNoCipher,
     0,
     false},
    {"NullCipherSha1",
     {50, "ecb(cipher_null)", 0, "hmac(sha1)", 160, "", 0},
     IPSEC_TRANSFORM_ESP_AUTH,
     IPSEC_AUTH_SHA_1,
     1,
     (IPSEC_CIPHER_TYPE)0,
     0,
     false},
    {"CipherOnly",
     {50, "cbc(aes)", 192, "digest_null", 0, "", 0},
     IPSEC_TRANSFORM_ESP_CIPHER,
     kNoAuth,
     0,
     IPSEC_CIPHER_TYPE_AES_192,
     4,
     true},
    {"AhSha1",
     {51, "", 0, "hmac(sha1)", 160, "", 0},
     IPSEC_TRANSFORM_AH,
     IPSEC_AUTH_SHA_1,
     1,
     kNoCipher,
     0,
     false},
    // Names the platform has no value for print nothing rather than a wrong label.
    {"UnknownNames",
     {50, "cbc(camellia)", 128, "hmac(sha512)", 512, "", 0},
     IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER,
     kNoAuth,
     0,
     kNoCipher,
     0,
     true},
    {"AesKeySizeUnknown",
     {50, "cbc(aes)", 512, "hmac(sha1)", 160, "", 0},
     IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER,
     IPSEC_AUTH_SHA_1,
     1,
     kNoCipher,
     0,
     true},
};

class SaTransformMapping : public ::testing::TestWithParam<SaCase> {};

TEST_P(SaTransformMapping, TransformAndEncryption)
{
    const SaCase &c = GetParam();
    const LinuxTransform t = LinuxMapSaTransform(c.algorithms);

    EXPECT_EQ(t.type, c.type);
    EXPECT_EQ(t.authType, c.authType);
    EXPECT_EQ(t.authConfig, c.authConfig);
    EXPECT_EQ(t.cipherType, c.cipherType);
    EXPECT_EQ(t.cipherConfig, c.cipherConfig);
    // Asked of the raw algorithms and not of the mapped transform, since a cipher the platform has
    // no value for still encrypts.
    EXPECT_EQ(LinuxSaEncrypts(c.algorithms), c.fEncrypts);
}

// Labels become part of the test names, so they have to be unique within the table and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SaTransformMapping, ::testing::ValuesIn(kSaCases),
                         [](const ::testing::TestParamInfo<SaCase> &info) {
                             return std::string(info.param.label);
                         });

// The key size is text here, as the mapping takes it, and is empty for a cipher of fixed size such
// as 3DES.
struct IkeCase {
    const char *label;
    const char *encr, *keySize, *integ, *dh;
    IKEEXT_CIPHER_TYPE cipher;
    IKEEXT_INTEGRITY_TYPE integrity;
    IKEEXT_DH_GROUP group;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as the type it prints.
void PrintTo(const IkeCase &c, std::ostream *os)
{
    *os << c.label;
}

// The lookups are independent, so one failed name must not spoil the others: AesWrongKeySize
// expects no cipher and no integrity, but MODP_768 still gives group 1.
const IkeCase kIkeCases[] = {
    {"Aes128Sha1Modp2048", "AES_CBC", "128", "HMAC_SHA1_96", "MODP_2048", IKEEXT_CIPHER_AES_128,
     IKEEXT_INTEGRITY_SHA1, IKEEXT_DH_GROUP_14},
    {"Aes256Sha256Ecp256", "AES_CBC", "256", "HMAC_SHA2_256_128", "ECP_256", IKEEXT_CIPHER_AES_256,
     IKEEXT_INTEGRITY_SHA_256, IKEEXT_DH_ECP_256},
    {"TripleDesMd5Modp1024", "3DES_CBC", "", "HMAC_MD5_96", "MODP_1024", IKEEXT_CIPHER_3DES,
     IKEEXT_INTEGRITY_MD5, IKEEXT_DH_GROUP_2},
    {"Aes192Sha384Ecp384", "AES_CBC", "192", "HMAC_SHA2_384_192", "ECP_384", IKEEXT_CIPHER_AES_192,
     IKEEXT_INTEGRITY_SHA_384, IKEEXT_DH_ECP_384},
    // An AEAD has no integrity, and curve25519 has no platform group.
    {"GcmCurve25519", "AES_GCM_16", "128", "", "CURVE_25519",
     (IKEEXT_CIPHER_TYPE)LINUX_IKEEXT_CIPHER_AES_GCM_128_16ICV,
     (IKEEXT_INTEGRITY_TYPE)LINUX_IKEEXT_INTEGRITY_NONE, (IKEEXT_DH_GROUP)LINUX_IKEEXT_DH_NONE},
    {"AesWrongKeySize", "AES_CBC", "512", "HMAC_SHA2_512_256", "MODP_768",
     (IKEEXT_CIPHER_TYPE)LINUX_IKEEXT_CIPHER_NONE,
     (IKEEXT_INTEGRITY_TYPE)LINUX_IKEEXT_INTEGRITY_NONE, IKEEXT_DH_GROUP_1},
};

class IkeMapping : public ::testing::TestWithParam<IkeCase> {};

TEST_P(IkeMapping, ProposalValues)
{
    const IkeCase &c = GetParam();

    EXPECT_EQ(LinuxMapIkeCipher(c.encr, c.keySize), c.cipher);
    EXPECT_EQ(LinuxMapIkeIntegrity(c.integ), c.integrity);
    EXPECT_EQ(LinuxMapIkeDhGroup(c.dh), c.group);
}

INSTANTIATE_TEST_SUITE_P(Table, IkeMapping, ::testing::ValuesIn(kIkeCases),
                         [](const ::testing::TestParamInfo<IkeCase> &info) {
                             return std::string(info.param.label);
                         });

TEST(LinuxMapping, AuthClassesCalloutsAndTrafficTypes)
{
    EXPECT_EQ(LinuxMapAuthClass("pre-shared key"), IKEEXT_PRESHARED_KEY);
    EXPECT_EQ(LinuxMapAuthClass("public key"), IKEEXT_CERTIFICATE);
    EXPECT_EQ(LinuxMapAuthClass("EAP"), IKEEXT_EAP);
    EXPECT_EQ(LinuxMapAuthClass("XAuth"),
              (IKEEXT_AUTHENTICATION_METHOD_TYPE)LINUX_IKEEXT_AUTH_NONE);

    // Both sides are pointers, so this demands the address of the platform's own GUID object; an
    // equal copy would fail. The first argument is the Linux address family, 2 for IPv4 and 10 for
    // IPv6, and the second is the mode, 0 for transport and 1 for tunnel.
    EXPECT_EQ(LinuxCalloutForTemplate(2, 0), &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4);
    EXPECT_EQ(LinuxCalloutForTemplate(2, 1), &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4);
    EXPECT_EQ(LinuxCalloutForTemplate(10, 0), &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6);
    EXPECT_EQ(LinuxCalloutForTemplate(10, 1), &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V6);
    EXPECT_EQ(LinuxCalloutForTemplate(10, 2), nullptr); // route optimisation: no callout
    EXPECT_EQ(LinuxCalloutForTemplate(23, 0), nullptr); // the Windows value is not the host's

    EXPECT_EQ(LinuxMapTrafficType(0), IPSEC_TRAFFIC_TYPE_TRANSPORT);
    EXPECT_EQ(LinuxMapTrafficType(1), IPSEC_TRAFFIC_TYPE_TUNNEL);
    // A mode that is neither transport nor tunnel gives the enum's MAX value, not one of the two
    // real types.
    EXPECT_EQ(LinuxMapTrafficType(4), IPSEC_TRAFFIC_TYPE_MAX);
}

// The daemon's numbers are read whole or not at all: a prefix that parses is no number.
struct DaemonNumberCase {
    const char *label;
    // A std::string, not a C string, so that a row can carry an embedded NUL. Such rows pass the
    // length explicitly, or the text would end at the NUL: "4\0002" with length 3 is '4', NUL,
    // '2'.
    std::string text;
    // Otherwise the most hex digits allowed, leading zeros included: with 8, "0000beef" parses and
    // "1c46400e3" does not.
    size_t hexDigits; // 0: decimal up to 32 bits
    bool fOk;
    unsigned long long value;
    // The default lets most rows leave it out. Hex rows ignore it.
    unsigned long long max = 0xFFFFFFFFu; // of a decimal
};

// Several rows would look valid to a careless parser. 4294967338 is 2^32 + 42 and -4294967254 is
// 42 - 2^32, so both become 42 when cut to 32 bits. The limits below ten catch an overflow check
// that subtracts the digit from the limit, as 5 - 9 wraps round in unsigned arithmetic.
const DaemonNumberCase kDaemonNumbers[] = {
    {"decimal", "14400", 0, true, 14400},
    {"largest reqid", "4294967295", 0, true, 0xFFFFFFFFu},
    {"reqid out of range", "4294967338", 0, false, 0},
    {"far out of range", "99999999999999999999999", 0, false, 0},
    {"minus sign", "-4294967254", 0, false, 0},
    {"plus sign", "+42", 0, false, 0},
    {"trailing junk", "42abc", 0, false, 0},
    {"leading space", " 42", 0, false, 0},
    {"trailing space", "42 ", 0, false, 0},
    {"embedded NUL", std::string("4\0002", 3), 0, false, 0},
    {"empty", "", 0, false, 0},
    {"at a limit below ten", "5", 0, true, 5, 5},
    {"digit over a limit below ten", "9", 0, false, 0, 5},
    {"two digits over a limit below ten", "12", 0, false, 0, 9},
    {"IKE SPI", "c3a1f00d12345678", 16, true, 0xc3a1f00d12345678ULL},
    {"ESP SPI with leading zeros", "0000beef", 8, true, 0xbeef},
    {"upper-case hex", "C46400E3", 8, true, 0xc46400e3},
    {"ESP SPI of nine digits", "1c46400e3", 8, false, 0},
    {"hex prefix", "0x12", 16, false, 0},
    {"hex with a sign", "-1", 16, false, 0},
    {"hex with a NUL", std::string("beef\0", 5), 16, false, 0},
};

void PrintTo(const DaemonNumberCase &c, std::ostream *os)
{
    *os << c.label;
}

class LinuxDaemonNumbers : public ::testing::TestWithParam<DaemonNumberCase> {};

TEST_P(LinuxDaemonNumbers, ParseWholeOrNotAtAll)
{
    const DaemonNumberCase &c = GetParam();
    // Both outputs start at 7, a value no row expects, so a failed parse that wrote zero would be
    // noticed.
    unsigned long long value = 7;
    uint64_t hex = 7;

    const bool fOk = c.hexDigits == 0 ? LinuxParseDecimal(c.text, c.max, &value)
                                      : LinuxParseHex(c.text, c.hexDigits, &hex);
    // Copied after a failure too, so the check below also proves that the hex output was left
    // untouched.
    if (c.hexDigits != 0)
        value = hex;
    EXPECT_EQ(fOk, c.fOk);
    EXPECT_EQ(value, c.fOk ? c.value : 7u); // a failure leaves the value alone
}

INSTANTIATE_TEST_SUITE_P(Table, LinuxDaemonNumbers, ::testing::ValuesIn(kDaemonNumbers),
                         [](const ::testing::TestParamInfo<DaemonNumberCase> &info) {
                             std::string name = info.param.label;
                             // These labels contain spaces and hyphens, which gtest does not
                             // accept in test names: "upper-case hex" becomes upper_case_hex.
                             // Labels must still differ after the replacement. The cast matters
                             // because isalnum is undefined for negative char values.
                             for (char &c : name)
                                 c = isalnum((unsigned char)c) ? c : '_';
                             return name;
                         });

TEST(LinuxMapping, Limits)
{
    EXPECT_EQ(LinuxKilobytesOfLimit(~0ULL), 0u); // XFRM_INF: no limit
    // Rounds down: 513023 bytes is one short of 501 kilobytes.
    EXPECT_EQ(LinuxKilobytesOfLimit(1024 * 500 + 1023), 500u);
    // One below XFRM_INF is a real limit. Divided by 1024 it is 2^54 - 1, too big for 32 bits, so
    // it saturates and does not turn into the 0 that means no limit.
    EXPECT_EQ(LinuxKilobytesOfLimit(~0ULL - 1), 0xFFFFFFFFu);
    // Plain truncation of 2^32 would give 0.
    EXPECT_EQ(LinuxSaturate32(0x100000000ULL), 0xFFFFFFFFu);
    EXPECT_EQ(LinuxSaturate32(3600), 3600u);
}

TEST(LinuxMapping, SpnHostAndIdentityNames)
{
    // The host is the part between the first and second slash, or the whole text when there is no
    // slash, and comes back in lower case as a narrow string.
    EXPECT_EQ(LinuxSpnHostName(L"host/FileServer.Example.COM"), "fileserver.example.com");
    EXPECT_EQ(LinuxSpnHostName(L"host/b.lab/extra"), "b.lab");
    EXPECT_EQ(LinuxSpnHostName(L"b.lab"), "b.lab");
    // The leading "@" or "@#" type mark is dropped and the rest lowered, so that an identity can
    // be compared with a host name from an SPN. A lone "@" leaves an empty name.
    EXPECT_EQ(LinuxIdentityName("@B.Lab"), "b.lab");
    EXPECT_EQ(LinuxIdentityName("@#0a0b"), "0a0b");
    EXPECT_EQ(LinuxIdentityName("10.99.0.2"), "10.99.0.2");
    EXPECT_EQ(LinuxIdentityName("@"), "");
}

} // namespace
