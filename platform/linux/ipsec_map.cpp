// The mapping table of the Linux provider: kernel and IKE daemon names to platform values.
#include "platform/win32.h"
#include "platform/linux/address.h"
#include "platform/linux/ipsec_map.h"

#include <ctype.h>
#include <string.h>

// The engine's callout identifiers; the host build defines them beside the core's platform
// header.

namespace {

// One ESP cipher the kernel can report. LinuxMapSaTransform takes a row when the name is equal and
// keyBits is either 0 or the SA's own key size, so ciphers with several key sizes need a row for
// each.
struct CipherRow {
    const char *name;
    unsigned keyBits; // 0: any
    IPSEC_CIPHER_TYPE cipherType;
    IPSEC_CIPHER_CONFIG cipherConfig;
};

// ESP ciphers by crypto API name and key size; a CBC key is the cipher's key.
const CipherRow kEspCiphers[] = {
    {"ecb(cipher_null)", 0, (IPSEC_CIPHER_TYPE)0, 0},
    {"cbc(des)", 0, IPSEC_CIPHER_TYPE_DES, 1},
    {"cbc(des3_ede)", 0, IPSEC_CIPHER_TYPE_3DES, 2},
    {"cbc(aes)", 128, IPSEC_CIPHER_TYPE_AES_128, 3},
    {"cbc(aes)", 192, IPSEC_CIPHER_TYPE_AES_192, 4},
    {"cbc(aes)", 256, IPSEC_CIPHER_TYPE_AES_256, 5},
};

struct AuthRow {
    const char *name;
    IPSEC_AUTH_TYPE authType;
    IPSEC_AUTH_CONFIG authConfig;
};

// Serves AH and ESP alike. Rows are matched by name only, so neither the key length nor the
// truncation length of the SA influences the result.
const AuthRow kEspIntegrity[] = {
    {"hmac(md5)", IPSEC_AUTH_MD5, 0},
    {"hmac(sha1)", IPSEC_AUTH_SHA_1, 1},
    {"hmac(sha256)", IPSEC_AUTH_SHA_256, 2},
};

struct AeadRow {
    const char *name;
    // The salt counts towards the size the SA reports: AES-128 is 128 + 32 = 160, AES-192 is 224
    // and AES-256 is 288.
    unsigned keyBits; // with the 32-bit salt
    IPSEC_CIPHER_TYPE cipherType;
    IPSEC_CIPHER_CONFIG cipherConfig;
    IPSEC_AUTH_TYPE authType;
    IPSEC_AUTH_CONFIG authConfig;
};

// The platform describes AES-GCM as an AES cipher and an AES integrity of the GCM configuration.
const AeadRow kEspAeads[] = {
    {"rfc4106(gcm(aes))", 160, IPSEC_CIPHER_TYPE_AES_128, LINUX_IPSEC_CIPHER_CONFIG_GCM_AES_128,
     IPSEC_AUTH_AES_128, LINUX_IPSEC_AUTH_CONFIG_GCM_AES_128},
    {"rfc4106(gcm(aes))", 224, IPSEC_CIPHER_TYPE_AES_192, LINUX_IPSEC_CIPHER_CONFIG_GCM_AES_192,
     IPSEC_AUTH_AES_192, LINUX_IPSEC_AUTH_CONFIG_GCM_AES_192},
    {"rfc4106(gcm(aes))", 288, IPSEC_CIPHER_TYPE_AES_256, LINUX_IPSEC_CIPHER_CONFIG_GCM_AES_256,
     IPSEC_AUTH_AES_256, LINUX_IPSEC_AUTH_CONFIG_GCM_AES_256},
};

// Shared by tables of different platform enums. The value is held as a plain INT32, and each
// lookup function casts it back to the enum of its own table.
struct NameRow {
    const char *name;
    INT32 value;
};

// IKE encryption: the daemon's name, then its key size ("" for ciphers of one size).
struct IkeCipherRow {
    const char *name;
    // Kept as text because it is compared with the key size string passed to LinuxMapIkeCipher,
    // without parsing.
    const char *keySize;
    IKEEXT_CIPHER_TYPE value;
};

const IkeCipherRow kIkeCiphers[] = {
    {"DES_CBC", "", IKEEXT_CIPHER_DES},
    {"3DES_CBC", "", IKEEXT_CIPHER_3DES},
    {"AES_CBC", "128", IKEEXT_CIPHER_AES_128},
    {"AES_CBC", "192", IKEEXT_CIPHER_AES_192},
    {"AES_CBC", "256", IKEEXT_CIPHER_AES_256},
    {"AES_GCM_16", "128", (IKEEXT_CIPHER_TYPE)LINUX_IKEEXT_CIPHER_AES_GCM_128_16ICV},
    {"AES_GCM_16", "256", (IKEEXT_CIPHER_TYPE)LINUX_IKEEXT_CIPHER_AES_GCM_256_16ICV},
};

const NameRow kIkeIntegrity[] = {
    {"HMAC_MD5_96", IKEEXT_INTEGRITY_MD5},
    {"HMAC_SHA1_96", IKEEXT_INTEGRITY_SHA1},
    {"HMAC_SHA2_256_128", IKEEXT_INTEGRITY_SHA_256},
    {"HMAC_SHA2_384_192", IKEEXT_INTEGRITY_SHA_384},
};

const NameRow kIkeDhGroups[] = {
    {"MODP_NONE", IKEEXT_DH_GROUP_NONE},   {"MODP_768", IKEEXT_DH_GROUP_1},
    {"MODP_1024", IKEEXT_DH_GROUP_2},      {"MODP_2048", IKEEXT_DH_GROUP_14},
    {"ECP_256", IKEEXT_DH_ECP_256},        {"ECP_384", IKEEXT_DH_ECP_384},
    {"MODP_2048_256", IKEEXT_DH_GROUP_24},
};

const NameRow kAuthClasses[] = {
    {"pre-shared key", IKEEXT_PRESHARED_KEY},
    {"public key", IKEEXT_CERTIFICATE},
    {"EAP", IKEEXT_EAP},
    {"any", IKEEXT_ANONYMOUS},
};

} // namespace

// Exact, case-sensitive search that returns the first match, or NULL when no row has the name. The
// array is taken by reference so that its length is deduced; the result points into the static
// table and must not be freed.
template <typename Row, size_t N>
static const Row *FindByName(const Row (&rows)[N], const std::string &name)
{
    for (const Row &row : rows) {
        if (name == row.name)
            return &row;
    }
    return NULL;
}

// Describes an SA by testing the cases from most to least specific: AH, GMAC, other AEADs, then
// separate cipher and integrity. The order matters, because GMAC also has an AEAD name and would
// otherwise be reported as encrypting.
LinuxTransform LinuxMapSaTransform(const LinuxSaAlgorithms &algorithms)
{
    // Algorithms missing from the tables keep these NONE markers, so an unknown name stays visible
    // to the caller. The type is replaced on every path below.
    LinuxTransform t = {IPSEC_TRANSFORM_TYPE_MAX, (IPSEC_AUTH_TYPE)LINUX_IPSEC_AUTH_NONE, 0,
                        (IPSEC_CIPHER_TYPE)LINUX_IPSEC_CIPHER_NONE, 0};

    if (algorithms.proto == kLinuxProtoAh) {
        const AuthRow *auth = FindByName(kEspIntegrity, algorithms.authName);
        t.type = IPSEC_TRANSFORM_AH;
        if (auth != NULL) {
            t.authType = auth->authType;
            t.authConfig = auth->authConfig;
        }
        return t;
    }
    // Only the prefix is compared. An empty or shorter name is simply unequal, since compare
    // limits the count to the length of the string.
    if (algorithms.aeadName.compare(0, 8, "rfc4543(") == 0) {
        // GMAC: the platform's AES integrity of the GCM configuration, and no cipher.
        t.type = IPSEC_TRANSFORM_ESP_AUTH;
        // The key size alone selects the row, as the rows carry the rfc4106 name. A GMAC key of
        // 160 bits thus gives IPSEC_AUTH_AES_128, and the cipher fields stay at NONE.
        for (const AeadRow &row : kEspAeads) {
            if (algorithms.aeadKeyBits == row.keyBits) {
                t.authType = row.authType;
                t.authConfig = row.authConfig;
            }
        }
        return t;
    }
    if (!algorithms.aeadName.empty()) {
        t.type = IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER;
        for (const AeadRow &row : kEspAeads) {
            // Name and size must both match. An AEAD without a row is still reported as
            // authenticating and encrypting, with both algorithms left at NONE.
            if (algorithms.aeadName == row.name && algorithms.aeadKeyBits == row.keyBits) {
                t.cipherType = row.cipherType;
                t.cipherConfig = row.cipherConfig;
                t.authType = row.authType;
                t.authConfig = row.authConfig;
            }
        }
        return t;
    }
    const bool fNullCipher = algorithms.encName.empty() || algorithms.encName == "ecb(cipher_null)";
    // The kernel's digest_null counts as no integrity, just like an empty name.
    const bool fAuth = !algorithms.authName.empty() && algorithms.authName != "digest_null";
    // At most one row can match, so the loop needs no break: cbc(aes) with 256 bits passes over
    // the 128 and 192 rows and takes configuration 5.
    for (const CipherRow &row : kEspCiphers) {
        if (algorithms.encName == row.name &&
            (row.keyBits == 0 || row.keyBits == algorithms.encKeyBits)) {
            t.cipherType = row.cipherType;
            t.cipherConfig = row.cipherConfig;
        }
    }
    // The type chosen below depends on fAuth, not on this lookup. With cbc(aes) and an integrity
    // name outside the table, the SA is still ESP_AUTH_AND_CIPHER, but authType stays NONE.
    if (fAuth) {
        const AuthRow *auth = FindByName(kEspIntegrity, algorithms.authName);
        if (auth != NULL) {
            t.authType = auth->authType;
            t.authConfig = auth->authConfig;
        }
    }
    // The platform names an ESP SA without encryption by its integrity alone.
    if (fNullCipher && fAuth)
        t.type = IPSEC_TRANSFORM_ESP_AUTH;
    else if (fAuth)
        t.type = IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER;
    else
        t.type = IPSEC_TRANSFORM_ESP_CIPHER;
    return t;
}

// Decides from the names rather than the mapping tables, so a cipher that LinuxMapSaTransform
// cannot name still counts as encryption.
bool LinuxSaEncrypts(const LinuxSaAlgorithms &algorithms)
{
    if (algorithms.proto == kLinuxProtoAh)
        return false;
    // rfc4543(gcm(aes)) is GMAC: an AEAD that authenticates and encrypts nothing.
    if (!algorithms.aeadName.empty())
        return algorithms.aeadName.find("null") == std::string::npos &&
               algorithms.aeadName.compare(0, 8, "rfc4543(") != 0;
    return !algorithms.encName.empty() &&
           algorithms.encName.find("cipher_null") == std::string::npos;
}

IKEEXT_CIPHER_TYPE LinuxMapIkeCipher(const std::string &encrAlg, const std::string &keySize)
{
    for (const IkeCipherRow &row : kIkeCiphers) {
        // An empty keySize in the row accepts whatever size is given, so DES_CBC and 3DES_CBC
        // match by name alone. AES_CBC needs an exact size: "256" matches, while an empty string
        // falls through to NONE.
        if (encrAlg == row.name && (row.keySize[0] == '\0' || keySize == row.keySize))
            return row.value;
    }
    return (IKEEXT_CIPHER_TYPE)LINUX_IKEEXT_CIPHER_NONE;
}

IKEEXT_INTEGRITY_TYPE LinuxMapIkeIntegrity(const std::string &integAlg)
{
    const NameRow *row = FindByName(kIkeIntegrity, integAlg);
    return row != NULL ? (IKEEXT_INTEGRITY_TYPE)row->value
                       : (IKEEXT_INTEGRITY_TYPE)LINUX_IKEEXT_INTEGRITY_NONE;
}

IKEEXT_DH_GROUP LinuxMapIkeDhGroup(const std::string &dhGroup)
{
    const NameRow *row = FindByName(kIkeDhGroups, dhGroup);
    // MODP_NONE is a known name with its own platform value; the fallback is for names the table
    // lacks.
    return row != NULL ? (IKEEXT_DH_GROUP)row->value : (IKEEXT_DH_GROUP)LINUX_IKEEXT_DH_NONE;
}

IKEEXT_AUTHENTICATION_METHOD_TYPE LinuxMapAuthClass(const std::string &authClass)
{
    const NameRow *row = FindByName(kAuthClasses, authClass);
    return row != NULL ? (IKEEXT_AUTHENTICATION_METHOD_TYPE)row->value
                       : (IKEEXT_AUTHENTICATION_METHOD_TYPE)LINUX_IKEEXT_AUTH_NONE;
}

// The numbers are the kernel's XFRM modes, 0 for transport and 1 for tunnel. Other modes give the
// MAX value, which stands for no traffic type.
IPSEC_TRAFFIC_TYPE LinuxMapTrafficType(int xfrmMode)
{
    if (xfrmMode == 0)
        return IPSEC_TRAFFIC_TYPE_TRANSPORT;
    if (xfrmMode == 1)
        return IPSEC_TRAFFIC_TYPE_TUNNEL;
    return IPSEC_TRAFFIC_TYPE_MAX;
}

// Picks the outbound callout by address family and XFRM mode. The result points to a global
// identifier that the caller does not own, and is NULL for other families or modes.
const GUID *LinuxCalloutForTemplate(int hostFamily, int xfrmMode)
{
    if (hostFamily == kLinuxAfInet && xfrmMode == 0)
        return &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4;
    if (hostFamily == kLinuxAfInet && xfrmMode == 1)
        return &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V4;
    if (hostFamily == kLinuxAfInet6 && xfrmMode == 0)
        return &FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6;
    if (hostFamily == kLinuxAfInet6 && xfrmMode == 1)
        return &FWPM_CALLOUT_IPSEC_OUTBOUND_TUNNEL_V6;
    return NULL;
}

UINT32 LinuxKilobytesOfLimit(unsigned long long bytes)
{
    // All bits set is how XFRM writes an unlimited lifetime, and it becomes 0 here. It must be
    // tested before the division, which would turn it into a large finite limit.
    if (bytes == ~0ULL)
        return 0;
    // Rounds down, so 1536 bytes give 1. From 2^42 bytes upwards the quotient no longer fits in 32
    // bits and is held at 0xFFFFFFFF instead of wrapping.
    return LinuxSaturate32(bytes / 1024);
}

UINT32 LinuxSaturate32(unsigned long long value)
{
    return value > 0xFFFFFFFFULL ? 0xFFFFFFFFu : (UINT32)value;
}

// Takes the part after the first slash, up to the next slash or the end, in lower case:
// "host/Web01" gives "web01". Without a slash the whole string is the name. A character outside
// ASCII becomes '?', which keeps the narrowing from turning it into some other letter.
std::string LinuxSpnHostName(const std::wstring &spn)
{
    std::string host;
    size_t start = spn.find(L'/');

    start = start == std::wstring::npos ? 0 : start + 1;
    // The tool's SPNs carry neither port nor instance name: "host/name".
    for (size_t i = start; i < spn.size() && spn[i] != L'/'; ++i)
        host.push_back(spn[i] < 0x80 ? (char)tolower((int)spn[i]) : '?');
    return host;
}

std::string LinuxIdentityName(const std::string &ikeIdentity)
{
    std::string name;
    size_t start = 0;

    // A leading "@#" or "@" marks the kind of identity and is dropped, so "@Web01" gives "web01".
    // For a lone "@", index 1 reads the string's terminating null, and the result is empty.
    if (!ikeIdentity.empty() && ikeIdentity[0] == '@')
        start = ikeIdentity[1] == '#' ? 2 : 1;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F would have where char is signed.
    for (size_t i = start; i < ikeIdentity.size(); ++i)
        name.push_back((char)tolower((unsigned char)ikeIdentity[i]));
    return name;
}
