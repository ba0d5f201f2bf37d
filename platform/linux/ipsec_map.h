// How the kernel's and the IKE daemon's names and numbers become the filtering engine's: the
// one table of every mapping the Linux provider makes.
#pragma once
#include "platform/win32.h"

#include <string>

// Values the platform defines beyond the enumerators of our record declarations.
enum {
    LINUX_IKEEXT_CIPHER_AES_GCM_128_16ICV = 5,
    LINUX_IKEEXT_CIPHER_AES_GCM_256_16ICV = 6,
    LINUX_IKEEXT_CIPHER_NONE = 7, // no platform value: the daemon's algorithm has none
    LINUX_IKEEXT_INTEGRITY_NONE = 4,
    LINUX_IKEEXT_DH_NONE = 7,
    LINUX_IKEEXT_AUTH_NONE = 13,
    LINUX_IPSEC_AUTH_NONE = 6,
    LINUX_IPSEC_CIPHER_NONE = 6,
    LINUX_IPSEC_CIPHER_CONFIG_GCM_AES_128 = 6,
    LINUX_IPSEC_CIPHER_CONFIG_GCM_AES_192 = 7,
    LINUX_IPSEC_CIPHER_CONFIG_GCM_AES_256 = 8,
    LINUX_IPSEC_AUTH_CONFIG_GCM_AES_128 = 3,
    LINUX_IPSEC_AUTH_CONFIG_GCM_AES_192 = 4,
    LINUX_IPSEC_AUTH_CONFIG_GCM_AES_256 = 5,
};

// The kernel's transforms of one ESP or AH SA, by their crypto API names; key sizes in bits as
// the kernel gives them (an AEAD or counter-mode key carries its 32-bit salt).
struct LinuxSaAlgorithms {
    int proto; // IPPROTO_ESP 50 or IPPROTO_AH 51
    std::string encName;
    unsigned encKeyBits;
    std::string authName;
    unsigned authKeyBits;
    std::string aeadName;
    unsigned aeadKeyBits;
};

// One transform of the platform's bundle, without the pointers the record holds.
struct LinuxTransform {
    IPSEC_TRANSFORM_TYPE type;
    IPSEC_AUTH_TYPE authType;
    IPSEC_AUTH_CONFIG authConfig;
    IPSEC_CIPHER_TYPE cipherType;
    IPSEC_CIPHER_CONFIG cipherConfig;
};

LinuxTransform LinuxMapSaTransform(const LinuxSaAlgorithms &algorithms);
// True when the SA encrypts: an AEAD, or a cipher other than the null cipher.
bool LinuxSaEncrypts(const LinuxSaAlgorithms &algorithms);

// The IKE SA's algorithms as the daemon names them (VICI list-sas).
IKEEXT_CIPHER_TYPE LinuxMapIkeCipher(const std::string &encrAlg, const std::string &keySize);
IKEEXT_INTEGRITY_TYPE LinuxMapIkeIntegrity(const std::string &integAlg);
IKEEXT_DH_GROUP LinuxMapIkeDhGroup(const std::string &dhGroup);
// An authentication round's class (VICI list-conns).
IKEEXT_AUTHENTICATION_METHOD_TYPE LinuxMapAuthClass(const std::string &authClass);

// XFRM mode 0 transport, 1 tunnel.
IPSEC_TRAFFIC_TYPE LinuxMapTrafficType(int xfrmMode);
// The IPsec outbound callout for a policy's template: by family (host AF_INET / AF_INET6
// values) and XFRM mode. NULL when the mode has none.
const GUID *LinuxCalloutForTemplate(int hostFamily, int xfrmMode);

// The kernel's byte limit (XFRM_INF for none) as the platform's kilobytes; 0 is no limit.
UINT32 LinuxKilobytesOfLimit(unsigned long long bytes);
// Seconds, saturated to the 32-bit field.
UINT32 LinuxSaturate32(unsigned long long value);

// The host name of a "host/name" SPN (service class and any port or instance removed), lower
// case, for comparison with the peer's authenticated IKE identity.
std::string LinuxSpnHostName(const std::wstring &spn);
// The identity as the daemon prints it, without the type decoration of a FQDN ("@name") and
// lower case.
std::string LinuxIdentityName(const std::string &ikeIdentity);
