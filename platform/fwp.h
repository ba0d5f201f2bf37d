// Filtering-engine, IPsec and IKE records, constants and engine calls, as the core uses them.
#pragma once

// Every enumeration of the engine is a 32-bit value; a fixed underlying type keeps values that
// no enumerator names (7, -1) well defined when an engine or a test hands them over.

#ifndef RPC_C_AUTHN_WINNT
#define RPC_C_AUTHN_WINNT 10
#endif

// Values and the conditions that test them.

typedef enum FWP_DATA_TYPE_ : INT32 {
    // The type is the tag for the unions in FWP_VALUE0 and FWP_CONDITION_VALUE0. The numbering
    // jumps from 14 to 17 and then to 0x100, so it cannot serve as a dense table index.
    FWP_EMPTY = 0,
    FWP_UINT8 = 1,
    FWP_UINT16 = 2,
    FWP_UINT32 = 3,
    FWP_UINT64 = 4,
    FWP_INT8 = 5,
    FWP_INT16 = 6,
    FWP_INT32 = 7,
    FWP_INT64 = 8,
    FWP_FLOAT = 9,
    FWP_DOUBLE = 10,
    FWP_BYTE_ARRAY16_TYPE = 11,
    FWP_BYTE_BLOB_TYPE = 12,
    FWP_SID = 13,
    FWP_SECURITY_DESCRIPTOR_TYPE = 14,
    FWP_UNICODE_STRING_TYPE = 17,
    // The types from 0x100 up describe sets of values rather than one value. Only
    // FWP_CONDITION_VALUE0 has union members for them; FWP_VALUE0 does not.
    FWP_V4_ADDR_MASK = 0x100,
    FWP_V6_ADDR_MASK = 0x101,
    FWP_RANGE_TYPE = 0x102,
} FWP_DATA_TYPE;

typedef enum FWP_MATCH_TYPE_ : INT32 {
    FWP_MATCH_EQUAL = 0,
    FWP_MATCH_GREATER = 1,
    FWP_MATCH_LESS = 2,
    FWP_MATCH_GREATER_OR_EQUAL = 3,
    FWP_MATCH_LESS_OR_EQUAL = 4,
    // Goes with a condition value of type FWP_RANGE_TYPE, whose rangeValue holds both ends.
    FWP_MATCH_RANGE = 5,
} FWP_MATCH_TYPE;

typedef enum FWP_IP_VERSION_ : INT32 {
    FWP_IP_VERSION_V4 = 0,
    // V4 is 0, so a zeroed record reads as IPv4 and not as "no version"; that is
    // FWP_IP_VERSION_NONE, 2.
    FWP_IP_VERSION_V6 = 1,
    FWP_IP_VERSION_NONE = 2,
    FWP_IP_VERSION_MAX = 3,
} FWP_IP_VERSION;

typedef enum FWP_DIRECTION_ : INT32 {
    // Outbound is 0, so a direction left at zero reads as outbound.
    FWP_DIRECTION_OUTBOUND = 0,
    FWP_DIRECTION_INBOUND = 1,
    FWP_DIRECTION_MAX = 2,
} FWP_DIRECTION;

typedef struct FWP_BYTE_ARRAY16_ {
    UINT8 byteArray16[16];
} FWP_BYTE_ARRAY16;

typedef struct FWP_BYTE_BLOB_ {
    // The length of data in bytes. The contents are counted, not terminated, so string functions
    // must not be used on them.
    UINT32 size;
    UINT8 *data;
} FWP_BYTE_BLOB;

typedef struct FWP_V4_ADDR_AND_MASK_ {
    UINT32 addr;
    // IPv4 carries a whole mask where IPv6 carries a prefix length: a 24-bit prefix is 0xFFFFFF00
    // here and 24 in FWP_V6_ADDR_AND_MASK.
    UINT32 mask;
} FWP_V4_ADDR_AND_MASK;

typedef struct FWP_V6_ADDR_AND_MASK_ {
    UINT8 addr[16];
    UINT8 prefixLength;
} FWP_V6_ADDR_AND_MASK;

// Values wider than 32 bits travel by pointer, as on the platform.
typedef struct FWP_VALUE0_ {
    // Must be checked before the union is read. For FWP_UINT32 the number itself is stored, but
    // for FWP_UINT64 the same bytes are a pointer that has to be followed.
    FWP_DATA_TYPE type;
    union {
        UINT8 uint8;
        UINT16 uint16;
        UINT32 uint32;
        UINT64 *uint64;
        INT8 int8;
        INT16 int16;
        INT32 int32;
        INT64 *int64;
        float float32;
        double *double64;
        FWP_BYTE_ARRAY16 *byteArray16;
        FWP_BYTE_BLOB *byteBlob;
        SID *sid;
        FWP_BYTE_BLOB *sd;
        LPWSTR unicodeString;
    };
} FWP_VALUE0;

// Each end carries its own type tag, so each has to be checked before its union is read.
typedef struct FWP_RANGE0_ {
    FWP_VALUE0 valueLow;
    FWP_VALUE0 valueHigh;
} FWP_RANGE0;

// Repeats the members of FWP_VALUE0 and adds the address, mask and range pointers. The two are
// separate types, so code that reads one needs its own version for the other.
typedef struct FWP_CONDITION_VALUE0_ {
    FWP_DATA_TYPE type;
    union {
        UINT8 uint8;
        UINT16 uint16;
        UINT32 uint32;
        UINT64 *uint64;
        INT8 int8;
        INT16 int16;
        INT32 int32;
        INT64 *int64;
        float float32;
        double *double64;
        FWP_BYTE_ARRAY16 *byteArray16;
        FWP_BYTE_BLOB *byteBlob;
        SID *sid;
        FWP_BYTE_BLOB *sd;
        LPWSTR unicodeString;
        FWP_V4_ADDR_AND_MASK *v4AddrMask;
        FWP_V6_ADDR_AND_MASK *v6AddrMask;
        FWP_RANGE0 *rangeValue;
    };
} FWP_CONDITION_VALUE0;

typedef struct FWPM_FILTER_CONDITION0_ {
    // Names the tested field by one of the condition identifiers, such as
    // FWPM_CONDITION_IP_PROTOCOL. GUIDs have no built-in comparison, so fields are matched by
    // comparing the whole value.
    GUID fieldKey;
    FWP_MATCH_TYPE matchType;
    FWP_CONDITION_VALUE0 conditionValue;
} FWPM_FILTER_CONDITION0;

// Filters, their actions and the template that enumerates them.

typedef UINT32 FWP_ACTION_TYPE;

// An action is a small number joined with these bits: block is 0x1001, permit 0x1002, a
// terminating callout 0x5003 and an inspection callout 0x6004. Test a property with the flag bit
// and a particular action with the whole value.
#define FWP_ACTION_FLAG_TERMINATING (0x00001000)
#define FWP_ACTION_FLAG_NON_TERMINATING (0x00002000)
#define FWP_ACTION_FLAG_CALLOUT (0x00004000)
#define FWP_ACTION_BLOCK (0x00000001 | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_PERMIT (0x00000002 | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_TERMINATING                                                             \
    (0x00000003 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_INSPECTION                                                              \
    (0x00000004 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING)
// Carries neither terminating bit, so its value is 0x4005; a test for one of those two bits misses
// it, while the callout bit finds it.
#define FWP_ACTION_CALLOUT_UNKNOWN (0x00000005 | FWP_ACTION_FLAG_CALLOUT)

// Separate bits, so both can be requested together as 0x3.
#define FWP_FILTER_ENUM_FLAG_BEST_TERMINATING_MATCH (0x00000001)
#define FWP_FILTER_ENUM_FLAG_SORTED (0x00000002)

typedef struct FWPM_ACTION0_ {
    // Decides how the GUID below is read. Both union members share the same 16 bytes, so a
    // filterType can look like a calloutKey unless the callout bit is tested first.
    FWP_ACTION_TYPE type;
    union {
        GUID filterType;
        GUID calloutKey; // when type carries FWP_ACTION_FLAG_CALLOUT
    };
} FWPM_ACTION0;

typedef struct FWPM_DISPLAY_DATA0_ {
    WCHAR *name;
    WCHAR *description;
} FWPM_DISPLAY_DATA0;

typedef struct FWPM_FILTER0_ {
    GUID filterKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    // A pointer, unlike layerKey and subLayerKey, because a filter need not have a provider; test
    // it for null before use.
    GUID *providerKey;
    FWP_BYTE_BLOB providerData;
    GUID layerKey;
    GUID subLayerKey;
    FWP_VALUE0 weight;
    // The number of elements in filterCondition. With 0 there is nothing to walk, and the filter
    // applies to all traffic at its layer.
    UINT32 numFilterConditions;
    FWPM_FILTER_CONDITION0 *filterCondition;
    FWPM_ACTION0 action;
    // The two members overlap and differ in size, 8 bytes against 16, so reading the GUID where
    // only a raw context was stored gives meaningless bytes.
    union {
        UINT64 rawContext;
        GUID providerContextKey;
    };
    GUID *reserved;
    UINT64 filterId; // the engine's run-time id, named by an SA's transport filter
    FWP_VALUE0 effectiveWeight;
} FWPM_FILTER0;

typedef enum FWP_FILTER_ENUM_TYPE_ : INT32 {
    FWP_FILTER_ENUM_FULLY_CONTAINED = 0,
    FWP_FILTER_ENUM_OVERLAPPING = 1,
    FWP_FILTER_ENUM_TYPE_MAX = 2,
} FWP_FILTER_ENUM_TYPE;

typedef enum FWPM_PROVIDER_CONTEXT_TYPE_ : INT32 {
    FWPM_IPSEC_KEYING_CONTEXT = 0,
    FWPM_IPSEC_IKE_QM_TRANSPORT_CONTEXT = 1,
    FWPM_IPSEC_IKE_QM_TUNNEL_CONTEXT = 2,
    FWPM_IPSEC_AUTHIP_QM_TRANSPORT_CONTEXT = 3,
    FWPM_IPSEC_AUTHIP_QM_TUNNEL_CONTEXT = 4,
    FWPM_IPSEC_IKE_MM_CONTEXT = 5,
    FWPM_IPSEC_AUTHIP_MM_CONTEXT = 6,
} FWPM_PROVIDER_CONTEXT_TYPE;

typedef struct FWPM_PROVIDER_CONTEXT_ENUM_TEMPLATE0_ {
    GUID *providerKey;
    FWPM_PROVIDER_CONTEXT_TYPE providerContextType;
} FWPM_PROVIDER_CONTEXT_ENUM_TEMPLATE0;

typedef struct FWPM_FILTER_ENUM_TEMPLATE0_ {
    GUID *providerKey; // null: any provider
    GUID layerKey;
    // Fully contained and overlapping decide how a filter's conditions are compared with those of
    // the template, so the choice matters once conditions are given.
    FWP_FILTER_ENUM_TYPE enumType;
    UINT32 flags;
    FWPM_PROVIDER_CONTEXT_ENUM_TEMPLATE0 *providerContextTemplate;
    UINT32 numFilterConditions;
    FWPM_FILTER_CONDITION0 *filterCondition;
    // Matched by shared bits with the action type, so 0 does not stand for any action; 0xFFFFFFFF
    // does. A mask of 0x4000 would select callout actions.
    UINT32 actionMask;
    GUID *calloutKey;
} FWPM_FILTER_ENUM_TEMPLATE0;

// The engine session and the credentials it may be opened with.

typedef struct SEC_WINNT_AUTH_IDENTITY_W_ SEC_WINNT_AUTH_IDENTITY_W;

typedef struct FWPM_SESSION0_ {
    GUID sessionKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    UINT32 txnWaitTimeoutInMSec;
    DWORD processId;
    SID *sid;
    WCHAR *username;
    BOOL kernelMode;
} FWPM_SESSION0;

// Quick mode: IPsec SAs, their transforms and the contexts that pair them.

typedef enum IPSEC_TRAFFIC_TYPE_ : INT32 {
    IPSEC_TRAFFIC_TYPE_TRANSPORT = 0,
    IPSEC_TRAFFIC_TYPE_TUNNEL = 1,
    IPSEC_TRAFFIC_TYPE_MAX = 2,
} IPSEC_TRAFFIC_TYPE;

typedef enum IPSEC_TRANSFORM_TYPE_ : INT32 {
    // Values begin at 1, so a zeroed record names no transform, and IPSEC_TRANSFORM_TYPE_MAX is
    // one past the last value rather than the number of transforms.
    IPSEC_TRANSFORM_AH = 1,
    IPSEC_TRANSFORM_ESP_AUTH = 2,
    IPSEC_TRANSFORM_ESP_CIPHER = 3,
    IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER = 4,
    IPSEC_TRANSFORM_ESP_AUTH_FW = 5,
    IPSEC_TRANSFORM_TYPE_MAX = 6,
} IPSEC_TRANSFORM_TYPE;

typedef enum IPSEC_AUTH_TYPE_ : INT32 {
    // Not interchangeable with IKEEXT_INTEGRITY_TYPE: the first three values agree, but 3 is
    // AES-128 here and SHA-384 there.
    IPSEC_AUTH_MD5 = 0,
    IPSEC_AUTH_SHA_1 = 1,
    IPSEC_AUTH_SHA_256 = 2,
    IPSEC_AUTH_AES_128 = 3,
    IPSEC_AUTH_AES_192 = 4,
    IPSEC_AUTH_AES_256 = 5,
    IPSEC_AUTH_MAX = 6,
} IPSEC_AUTH_TYPE;

// 0 is a valid value without an enumerator: no cipher.
typedef enum IPSEC_CIPHER_TYPE_ : INT32 {
    // Numbered one higher than the main-mode ciphers: AES-128 is 3 here and 2 in
    // IKEEXT_CIPHER_TYPE. A cast between the two compiles and names the wrong cipher, so each
    // needs its own name table.
    IPSEC_CIPHER_TYPE_DES = 1,
    IPSEC_CIPHER_TYPE_3DES = 2,
    IPSEC_CIPHER_TYPE_AES_128 = 3,
    IPSEC_CIPHER_TYPE_AES_192 = 4,
    IPSEC_CIPHER_TYPE_AES_256 = 5,
    IPSEC_CIPHER_TYPE_MAX = 6,
} IPSEC_CIPHER_TYPE;

typedef UINT8 IPSEC_AUTH_CONFIG;
typedef UINT8 IPSEC_CIPHER_CONFIG;
typedef UINT32 IPSEC_SA_SPI;
typedef GUID IPSEC_CRYPTO_MODULE_ID;

typedef struct IPSEC_TRAFFIC0_ {
    // Selects the member in both address unions. An IPv4 address is a number in host order and an
    // IPv6 address a byte array in network order, so the two need different formatting code.
    FWP_IP_VERSION ipVersion;
    union {
        UINT32 localV4Address;    // host byte order
        UINT8 localV6Address[16]; // network byte order
    };
    union {
        UINT32 remoteV4Address;
        UINT8 remoteV6Address[16];
    };
    IPSEC_TRAFFIC_TYPE trafficType;
    // trafficType tells which meaning holds: a filter id for transport traffic, a tunnel policy id
    // for tunnel traffic. Both are 64 bits wide, so a mix-up goes unnoticed.
    union {
        UINT64 ipsecFilterId;
        UINT64 tunnelPolicyId;
    };
    UINT16 remotePort; // host byte order; 0 is any port
} IPSEC_TRAFFIC0;

typedef struct IPSEC_SA_LIFETIME0_ {
    // Three separate limits, each in the unit its name gives; the SA expires at the first one
    // reached.
    UINT32 lifetimeSeconds;
    UINT32 lifetimeKilobytes;
    UINT32 lifetimePackets;
} IPSEC_SA_LIFETIME0;

typedef struct IPSEC_AUTH_TRANSFORM_ID0_ {
    IPSEC_AUTH_TYPE authType;
    IPSEC_AUTH_CONFIG authConfig;
} IPSEC_AUTH_TRANSFORM_ID0;

typedef struct IPSEC_AUTH_TRANSFORM0_ {
    IPSEC_AUTH_TRANSFORM_ID0 authTransformId;
    // A pointer because it is optional; null means no particular crypto module is named.
    IPSEC_CRYPTO_MODULE_ID *cryptoModuleId;
} IPSEC_AUTH_TRANSFORM0;

typedef struct IPSEC_CIPHER_TRANSFORM_ID0_ {
    IPSEC_CIPHER_TYPE cipherType;
    IPSEC_CIPHER_CONFIG cipherConfig;
} IPSEC_CIPHER_TRANSFORM_ID0;

typedef struct IPSEC_CIPHER_TRANSFORM0_ {
    IPSEC_CIPHER_TRANSFORM_ID0 cipherTransformId;
    IPSEC_CRYPTO_MODULE_ID *cryptoModuleId;
} IPSEC_CIPHER_TRANSFORM0;

typedef struct IPSEC_SA_AUTH_INFORMATION0_ {
    IPSEC_AUTH_TRANSFORM0 authTransform;
    // Raw key bytes with their length. The memory belongs to the record that the engine returned,
    // so it is gone once that record is freed.
    FWP_BYTE_BLOB authKey;
} IPSEC_SA_AUTH_INFORMATION0;

typedef struct IPSEC_SA_CIPHER_INFORMATION0_ {
    IPSEC_CIPHER_TRANSFORM0 cipherTransform;
    FWP_BYTE_BLOB cipherKey;
} IPSEC_SA_CIPHER_INFORMATION0;

typedef struct IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0_ {
    // The cipher half comes first, the reverse of the order in the type's name.
    IPSEC_SA_CIPHER_INFORMATION0 saCipherInformation;
    IPSEC_SA_AUTH_INFORMATION0 saAuthInformation;
} IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0;

// saTransformType tells which member of the union is set.
typedef struct IPSEC_SA0_ {
    IPSEC_SA_SPI spi;
    IPSEC_TRANSFORM_TYPE saTransformType;
    union {
        IPSEC_SA_AUTH_INFORMATION0 *ahInformation;
        IPSEC_SA_AUTH_INFORMATION0 *espAuthInformation;
        IPSEC_SA_CIPHER_INFORMATION0 *espCipherInformation;
        IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0 *espAuthAndCipherInformation;
        IPSEC_SA_AUTH_INFORMATION0 *espAuthFwInformation;
    };
} IPSEC_SA0;

typedef struct IPSEC_SA_BUNDLE0_ {
    UINT32 flags;
    IPSEC_SA_LIFETIME0 lifetime;
    UINT32 idleTimeoutSeconds;
    UINT32 ndAllowClearTimeoutSeconds;
    UINT32 qmSaId;
    // The number of elements in saList, which is an array and not a linked list. Each element has
    // its own spi and transform type.
    UINT32 numSAs;
    IPSEC_SA0 *saList;
    FWP_IP_VERSION ipVersion;
    UINT32 peerV4PrivateAddress;
    UINT64 mmSaId; // saId of the main-mode SA that keyed this bundle
} IPSEC_SA_BUNDLE0;

typedef struct IPSEC_SA_DETAILS0_ {
    FWP_IP_VERSION ipVersion;
    FWP_DIRECTION saDirection;
    IPSEC_TRAFFIC0 traffic;
    IPSEC_SA_BUNDLE0 saBundle;
    // A pointer to a complete filter record, to be tested for null before its filterId or
    // conditions are read.
    FWPM_FILTER0 *transportFilter;
} IPSEC_SA_DETAILS0;

typedef struct IPSEC_SA_CONTEXT0_ {
    UINT64 saContextId;
    IPSEC_SA_DETAILS0 *inboundSa; // either may be null
    IPSEC_SA_DETAILS0 *outboundSa;
} IPSEC_SA_CONTEXT0;

// Two FWP_EMPTY subnets ask for every context.
typedef struct IPSEC_SA_CONTEXT_ENUM_TEMPLATE0_ {
    FWP_CONDITION_VALUE0 localSubNet;
    FWP_CONDITION_VALUE0 remoteSubNet;
} IPSEC_SA_CONTEXT_ENUM_TEMPLATE0;

// Main mode: the IKE SA, its proposal and the credentials it was authenticated with.

typedef enum IKEEXT_KEY_MODULE_TYPE_ : INT32 {
    // IKE is 0, so a zeroed record reads as IKE.
    IKEEXT_KEY_MODULE_IKE = 0,
    IKEEXT_KEY_MODULE_AUTHIP = 1,
    IKEEXT_KEY_MODULE_IKEV2 = 2,
    IKEEXT_KEY_MODULE_MAX = 3,
} IKEEXT_KEY_MODULE_TYPE;

typedef enum IKEEXT_CIPHER_TYPE_ : INT32 {
    IKEEXT_CIPHER_DES = 0,
    IKEEXT_CIPHER_3DES = 1,
    IKEEXT_CIPHER_AES_128 = 2,
    IKEEXT_CIPHER_AES_192 = 3,
    IKEEXT_CIPHER_AES_256 = 4,
    IKEEXT_CIPHER_TYPE_MAX = 5,
} IKEEXT_CIPHER_TYPE;

typedef enum IKEEXT_INTEGRITY_TYPE_ : INT32 {
    IKEEXT_INTEGRITY_MD5 = 0,
    IKEEXT_INTEGRITY_SHA1 = 1,
    IKEEXT_INTEGRITY_SHA_256 = 2,
    IKEEXT_INTEGRITY_SHA_384 = 3,
    IKEEXT_INTEGRITY_TYPE_MAX = 4,
} IKEEXT_INTEGRITY_TYPE;

typedef enum IKEEXT_DH_GROUP_ : INT32 {
    IKEEXT_DH_GROUP_NONE = 0,
    IKEEXT_DH_GROUP_1 = 1,
    IKEEXT_DH_GROUP_2 = 2,
    // The values are the engine's own and not the group numbers: group 14 is 3 and group 24 is 6.
    // Printing the number instead of looking up a name would mislead.
    IKEEXT_DH_GROUP_14 = 3,
    IKEEXT_DH_GROUP_2048 = 3, // another name for group 14
    IKEEXT_DH_ECP_256 = 4,
    IKEEXT_DH_ECP_384 = 5,
    IKEEXT_DH_GROUP_24 = 6,
    IKEEXT_DH_GROUP_MAX = 7,
} IKEEXT_DH_GROUP;

typedef enum IKEEXT_AUTHENTICATION_METHOD_TYPE_ : INT32 {
    // The method picks the credential's union member: the preshared key has its own, the
    // certificate and SSL methods use certificate, Kerberos and NTLM use name, and an anonymous
    // credential sets none.
    IKEEXT_PRESHARED_KEY = 0,
    IKEEXT_CERTIFICATE = 1,
    IKEEXT_KERBEROS = 2,
    IKEEXT_ANONYMOUS = 3,
    IKEEXT_SSL = 4,
    IKEEXT_NTLM_V2 = 5,
    IKEEXT_IPV6_CGA = 6,
    IKEEXT_CERTIFICATE_ECDSA_P256 = 7,
    IKEEXT_CERTIFICATE_ECDSA_P384 = 8,
    IKEEXT_SSL_ECDSA_P256 = 9,
    IKEEXT_SSL_ECDSA_P384 = 10,
    IKEEXT_EAP = 11,
    IKEEXT_RESERVED = 12,
    IKEEXT_AUTHENTICATION_METHOD_TYPE_MAX = 13,
} IKEEXT_AUTHENTICATION_METHOD_TYPE;

typedef enum IKEEXT_AUTHENTICATION_IMPERSONATION_TYPE_ : INT32 {
    IKEEXT_IMPERSONATION_NONE = 0,
    IKEEXT_IMPERSONATION_SOCKET_PRINCIPAL = 1,
    IKEEXT_IMPERSONATION_MAX = 2,
} IKEEXT_AUTHENTICATION_IMPERSONATION_TYPE;

typedef struct IKEEXT_CIPHER_ALGORITHM0_ {
    IKEEXT_CIPHER_TYPE algoIdentifier;
    UINT32 keyLen;
    UINT32 rounds;
} IKEEXT_CIPHER_ALGORITHM0;

typedef struct IKEEXT_INTEGRITY_ALGORITHM0_ {
    IKEEXT_INTEGRITY_TYPE algoIdentifier;
} IKEEXT_INTEGRITY_ALGORITHM0;

typedef struct IKEEXT_PROPOSAL0_ {
    IKEEXT_CIPHER_ALGORITHM0 cipherAlgorithm;
    IKEEXT_INTEGRITY_ALGORITHM0 integrityAlgorithm;
    UINT32 maxLifetimeSeconds;
    IKEEXT_DH_GROUP dhGroup;
    UINT32 quickModeLimit;
} IKEEXT_PROPOSAL0;

typedef struct IKEEXT_TRAFFIC0_ {
    // Chooses between the number and the byte array in both unions, as in IPSEC_TRAFFIC0. The two
    // records are separate types, so they cannot share code that takes a pointer to one.
    FWP_IP_VERSION ipVersion;
    union {
        UINT32 localV4Address;    // host byte order
        UINT8 localV6Address[16]; // network byte order
    };
    union {
        UINT32 remoteV4Address;
        UINT8 remoteV6Address[16];
    };
    UINT64 authIpFilterId;
} IKEEXT_TRAFFIC0;

typedef UINT64 IKEEXT_COOKIE;

typedef struct IKEEXT_COOKIE_PAIR0_ {
    // Each cookie is the 8-byte value by which one side names the IKE SA; the two together
    // identify it.
    IKEEXT_COOKIE initiator;
    IKEEXT_COOKIE responder;
} IKEEXT_COOKIE_PAIR0;

typedef struct IKEEXT_PRESHARED_KEY_AUTHENTICATION0__ {
    FWP_BYTE_BLOB presharedKey;
} IKEEXT_PRESHARED_KEY_AUTHENTICATION0;

typedef struct IKEEXT_CERTIFICATE_CREDENTIAL0_ {
    FWP_BYTE_BLOB subjectName;
    FWP_BYTE_BLOB certHash;
    UINT32 flags;
} IKEEXT_CERTIFICATE_CREDENTIAL0;

typedef struct IKEEXT_NAME_CREDENTIAL0_ {
    WCHAR *principalName;
} IKEEXT_NAME_CREDENTIAL0;

// authenticationMethodType tells which member of the union is set, if any.
typedef struct IKEEXT_CREDENTIAL0_ {
    IKEEXT_AUTHENTICATION_METHOD_TYPE authenticationMethodType;
    IKEEXT_AUTHENTICATION_IMPERSONATION_TYPE impersonationType;
    union {
        IKEEXT_PRESHARED_KEY_AUTHENTICATION0 *presharedKey;
        IKEEXT_CERTIFICATE_CREDENTIAL0 *certificate;
        IKEEXT_NAME_CREDENTIAL0 *name;
    };
} IKEEXT_CREDENTIAL0;

typedef struct IKEEXT_CREDENTIAL_PAIR0_ {
    IKEEXT_CREDENTIAL0 localCredentials;
    IKEEXT_CREDENTIAL0 peerCredentials;
} IKEEXT_CREDENTIAL_PAIR0;

typedef struct IKEEXT_CREDENTIALS0_ {
    // The number of pairs in credentials; with 0 the pointer must not be followed.
    UINT32 numCredentials;
    IKEEXT_CREDENTIAL_PAIR0 *credentials;
} IKEEXT_CREDENTIALS0;

typedef struct IKEEXT_SA_DETAILS0_ {
    // The same number that a quick-mode bundle carries in mmSaId, which is how a bundle is traced
    // back to its main-mode SA.
    UINT64 saId;
    IKEEXT_KEY_MODULE_TYPE keyModuleType;
    FWP_IP_VERSION ipVersion;
    IKEEXT_TRAFFIC0 ikeTraffic;
    IKEEXT_PROPOSAL0 ikeProposal;
    IKEEXT_COOKIE_PAIR0 cookiePair;
    IKEEXT_CREDENTIALS0 ikeCredentials;
    GUID ikePolicyKey;
    UINT64 virtualIfTunnelId;
} IKEEXT_SA_DETAILS0;

#include "platform/fwp_identifiers.h"

// The engine calls. Results come back in engine-allocated memory that FwpmFreeMemory0 releases
// and clears.

extern "C" {
// The handle opened here is needed by every call below except FwpmFreeMemory0. The order is open,
// create an enumeration handle, enumerate, destroy that handle, close the engine. Failure comes
// back as a non-zero code in the return value, not through GetLastError.
DWORD FwpmEngineOpen0(const WCHAR *serverName, UINT32 authnService,
                      SEC_WINNT_AUTH_IDENTITY_W *authIdentity, const FWPM_SESSION0 *session,
                      HANDLE *engineHandle);
DWORD FwpmEngineClose0(HANDLE engineHandle);

DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle,
                                  const FWPM_FILTER_ENUM_TEMPLATE0 *enumTemplate,
                                  HANDLE *enumHandle);
// Returns an array of pointers, not an array of records. Fewer entries than requested means the
// enumeration is finished: asking for 100 and getting 40 needs no further call. Each returned
// batch is freed separately.
DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                      FWPM_FILTER0 ***entries, UINT32 *numEntriesReturned);
DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle);

DWORD IPsecSaContextCreateEnumHandle0(HANDLE engineHandle,
                                      const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *enumTemplate,
                                      HANDLE *enumHandle);
DWORD IPsecSaContextEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                          IPSEC_SA_CONTEXT0 ***entries, UINT32 *numEntriesReturned);
DWORD IPsecSaContextDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle);

// Takes the mmSaId of a bundle. It returns one record rather than an array, and that record is
// also released with FwpmFreeMemory0. The SA may have expired since the bundle was read, so
// failure is an ordinary outcome.
DWORD IkeextSaGetById0(HANDLE engineHandle, UINT64 id, IKEEXT_SA_DETAILS0 **sa);

// Takes the address of the caller's pointer. One call on the outer pointer releases the whole
// result, including the records and blobs it points to, so anything needed later must be copied
// first.
void FwpmFreeMemory0(void **p);
}
