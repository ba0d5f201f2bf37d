// The "IKEMM: " and "IKEQM: " lines, their label tables, address pairs and certificate hash.
#include "common/win32.h"
#include "sa/sa.h"
#include "tests/support/layer_control.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// What the printers write to the console while print runs, as UTF-8 text.
std::string CaptureConsole(const std::function<void()> &print)
{
    CompatCaptureOutput(true);
    // Takes and discards whatever was captured before, so the returned text holds only what print
    // writes.
    CompatTakeConsoleOutput();
    print();
    return CompatTakeConsoleOutput();
}

// IPv6 addresses as they stand in the records: network byte order.
const UINT8 kDocV6[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0xab, 0xcd, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02};
const UINT8 kLinkLocalV6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Each group loses its leading zeros but keeps its trailing ones: bytes 00 ab print as "ab", cd 00
// as "cd00" and 01 02 as "102". Zero groups are written out one by one.
const char kDocV6Text[] = "2001:db8:ab:cd00:0:0:0:102";
const char kLinkLocalV6Text[] = "fe80:0:0:0:0:0:0:1";

// A main-mode SA, described by its values; the defaults give the sample line.
struct MmSaValues {
    // The enum values are held as INT32 so that a case can set numbers outside the enum, such as
    // -1 or 13. MmSaRecord casts them when it fills in the record.
    INT32 cipher = IKEEXT_CIPHER_AES_128;
    INT32 integrity = IKEEXT_INTEGRITY_SHA1;
    INT32 dhGroup = IKEEXT_DH_GROUP_2;
    // One less than the number of methods below. Anonymous in the third pair must therefore never
    // show, and PairsBeyondTheSecondAreNotRead raises the count to 3 to prove it.
    UINT32 numCredentials = 2;
    INT32 methods[3] = {IKEEXT_CERTIFICATE, IKEEXT_KERBEROS, IKEEXT_ANONYMOUS};
    // Every pair gets a certificate record unless told otherwise, so that a hash printed for
    // the wrong pair or method shows.
    bool fCertificate[3] = {true, true, true};
    std::vector<UINT8> certHash = {0x0A, 0x1B, 0x2C};
    UINT32 lifetimeSeconds = 600;
    INT32 ipVersion = FWP_IP_VERSION_V4;
    UINT32 localV4 = 0x0A000001;
    UINT32 remoteV4 = 0x0A000002;
    const UINT8 *localV6 = kLinkLocalV6;
    const UINT8 *remoteV6 = kDocV6;
    // The cookies print in hex without padding; their letters show that lower-case digits are
    // used, unlike in the certificate hash.
    UINT64 initiatorCookie = 0x1f;
    UINT64 responderCookie = 0x2e;
};

// The record and everything it points to; it stays where it was built.
struct MmSaRecord {
    // The sa points to pairs, each pair to its certificate, and each certificate to the bytes in
    // hash. All of them live in this object, so sa is usable only as long as the record exists.
    IKEEXT_SA_DETAILS0 sa;
    IKEEXT_CREDENTIAL_PAIR0 pairs[3];
    IKEEXT_CERTIFICATE_CREDENTIAL0 certificates[3];
    std::vector<UINT8> hash;

    // Copies the hash first and does not resize it afterwards, so the data pointers taken in the
    // loop stay valid.
    explicit MmSaRecord(const MmSaValues &values) : hash(values.certHash)
    {
        memset(&sa, 0, sizeof(sa));
        memset(pairs, 0, sizeof(pairs));
        memset(certificates, 0, sizeof(certificates));
        // A value that belongs nowhere on the line; the expected texts would show it if it were
        // printed.
        sa.saId = 77;
        sa.ipVersion = FWP_IP_VERSION_NONE; // only ikeTraffic's version counts
        sa.ikeProposal.cipherAlgorithm.algoIdentifier = (IKEEXT_CIPHER_TYPE)values.cipher;
        sa.ikeProposal.integrityAlgorithm.algoIdentifier = (IKEEXT_INTEGRITY_TYPE)values.integrity;
        sa.ikeProposal.dhGroup = (IKEEXT_DH_GROUP)values.dhGroup;
        sa.ikeProposal.maxLifetimeSeconds = values.lifetimeSeconds;
        for (int i = 0; i < 3; ++i) {
            // All three certificates share the same bytes. After certHash.clear() the size is 0
            // but the certificate record is still there, which is how the empty brackets differ
            // from no brackets at all.
            certificates[i].certHash.size = (UINT32)hash.size();
            certificates[i].certHash.data = hash.data();
            pairs[i].localCredentials.authenticationMethodType =
                (IKEEXT_AUTHENTICATION_METHOD_TYPE)values.methods[i];
            pairs[i].localCredentials.certificate =
                values.fCertificate[i] ? &certificates[i] : NULL;
            // The peer's side is never shown.
            pairs[i].peerCredentials.authenticationMethodType = IKEEXT_EAP;
        }
        sa.ikeCredentials.numCredentials = values.numCredentials;
        sa.ikeCredentials.credentials = pairs;
        sa.ikeTraffic.ipVersion = (FWP_IP_VERSION)values.ipVersion;
        // The IPv4 and IPv6 addresses share a union, so only one family may be written.
        if (values.ipVersion == FWP_IP_VERSION_V6) {
            memcpy(sa.ikeTraffic.localV6Address, values.localV6, 16);
            memcpy(sa.ikeTraffic.remoteV6Address, values.remoteV6, 16);
        } else {
            // Versions that are neither IPv4 nor IPv6 get these addresses too. A line without
            // addresses then shows that the printer went by the version and not by empty fields.
            sa.ikeTraffic.localV4Address = values.localV4;
            sa.ikeTraffic.remoteV4Address = values.remoteV4;
        }
        sa.cookiePair.initiator = values.initiatorCookie;
        sa.cookiePair.responder = values.responderCookie;
    }
    // A copy would keep pointers into the original's pairs and certificates, so copying is ruled
    // out.
    MmSaRecord(const MmSaRecord &) = delete;
    MmSaRecord &operator=(const MmSaRecord &) = delete;
};

std::string MmLine(const MmSaValues &values)
{
    // The record is a local that outlives the print call, which runs inside CaptureConsole before
    // this function returns.
    MmSaRecord record(values);
    return CaptureConsole([&] { PrintMmSa(&record.sa); });
}

// One transform of a quick-mode bundle; auth and cipher go where its type reads them.
struct TransformValues {
    // INT32 for the same reason as in MmSaValues: the cases also use transform types and
    // algorithms that have no enum name.
    INT32 type;
    INT32 authType;
    INT32 cipherType;
};

// A quick-mode SA context, described by its outbound SA; the defaults give the sample line.
struct QmSaValues {
    INT32 trafficType = IPSEC_TRAFFIC_TYPE_TRANSPORT;
    // A single combined transform gives two items on the line, integrity first and cipher second.
    std::vector<TransformValues> transforms = {
        {IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER, IPSEC_AUTH_SHA_1, IPSEC_CIPHER_TYPE_AES_128}};
    // Lets the count differ from the length of the list. Keep it no larger than the list, since
    // the printer is told to read that many entries.
    INT32 numSAs = -1; // -1: as many as there are transforms
    UINT32 lifetimeKilobytes = 500;
    UINT32 lifetimeSeconds = 300;
    INT32 ipVersion = FWP_IP_VERSION_V4;
    UINT32 localV4 = 0x0A000001;
    UINT32 remoteV4 = 0x0A000002;
    const UINT8 *localV6 = kLinkLocalV6;
    const UINT8 *remoteV6 = kDocV6;
    UINT32 idleTimeoutSeconds = 60;
};

// The context points to the two SA details, the outbound one to saList, and each entry of saList
// to one of the three information vectors. Everything is owned here.
struct QmSaRecord {
    IPSEC_SA_CONTEXT0 context;
    IPSEC_SA_DETAILS0 outbound;
    IPSEC_SA_DETAILS0 inbound;
    std::vector<IPSEC_SA0> saList;
    std::vector<IPSEC_SA_AUTH_INFORMATION0> authInfo;
    std::vector<IPSEC_SA_CIPHER_INFORMATION0> cipherInfo;
    std::vector<IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0> bothInfo;

    // Sizes all four vectors before the body runs. The entries take addresses of their elements,
    // so none of the vectors may grow afterwards.
    explicit QmSaRecord(const QmSaValues &values)
        : saList(values.transforms.size()), authInfo(values.transforms.size()),
          cipherInfo(values.transforms.size()), bothInfo(values.transforms.size())
    {
        memset(&context, 0, sizeof(context));
        memset(&outbound, 0, sizeof(outbound));
        memset(&inbound, 0, sizeof(inbound));
        for (size_t i = 0; i < values.transforms.size(); ++i) {
            const TransformValues &t = values.transforms[i];
            IPSEC_SA0 *entry = &saList[i];

            memset(entry, 0, sizeof(*entry));
            memset(&authInfo[i], 0, sizeof(authInfo[i]));
            memset(&cipherInfo[i], 0, sizeof(cipherInfo[i]));
            memset(&bothInfo[i], 0, sizeof(bothInfo[i]));
            // Both values go into every record that can hold them, whatever the type. A cipher set
            // on an AH transform stays out of the record its entry points to, so it must not
            // appear on the line.
            authInfo[i].authTransform.authTransformId.authType = (IPSEC_AUTH_TYPE)t.authType;
            cipherInfo[i].cipherTransform.cipherTransformId.cipherType =
                (IPSEC_CIPHER_TYPE)t.cipherType;
            bothInfo[i].saAuthInformation.authTransform.authTransformId.authType =
                (IPSEC_AUTH_TYPE)t.authType;
            bothInfo[i].saCipherInformation.cipherTransform.cipherTransformId.cipherType =
                (IPSEC_CIPHER_TYPE)t.cipherType;
            entry->spi = 0x1000 + (UINT32)i;
            entry->saTransformType = (IPSEC_TRANSFORM_TYPE)t.type;
            // The information pointers share a union selected by the transform type, so exactly
            // one is set. AH, ESP auth and ESP auth-FW use the same record type, which lets a
            // single branch serve them all.
            if (t.type == IPSEC_TRANSFORM_ESP_CIPHER)
                entry->espCipherInformation = &cipherInfo[i];
            else if (t.type == IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER)
                entry->espAuthAndCipherInformation = &bothInfo[i];
            else
                entry->ahInformation = &authInfo[i]; // AH, ESP auth, ESP auth-FW and others
        }
        outbound.ipVersion = FWP_IP_VERSION_NONE; // only traffic's version counts
        outbound.saDirection = FWP_DIRECTION_OUTBOUND;
        outbound.traffic.ipVersion = (FWP_IP_VERSION)values.ipVersion;
        if (values.ipVersion == FWP_IP_VERSION_V6) {
            memcpy(outbound.traffic.localV6Address, values.localV6, 16);
            memcpy(outbound.traffic.remoteV6Address, values.remoteV6, 16);
        } else {
            outbound.traffic.localV4Address = values.localV4;
            outbound.traffic.remoteV4Address = values.remoteV4;
        }
        outbound.traffic.trafficType = (IPSEC_TRAFFIC_TYPE)values.trafficType;
        outbound.saBundle.lifetime.lifetimeKilobytes = values.lifetimeKilobytes;
        outbound.saBundle.lifetime.lifetimeSeconds = values.lifetimeSeconds;
        // Only kilobytes and seconds are printed; 9999 would stand out if the packet lifetime
        // crept in.
        outbound.saBundle.lifetime.lifetimePackets = 9999;
        outbound.saBundle.idleTimeoutSeconds = values.idleTimeoutSeconds;
        // A negative numSAs means the real length. With two transforms and numSAs 1, both entries
        // are built but only the first may be read.
        outbound.saBundle.numSAs =
            values.numSAs < 0 ? (UINT32)values.transforms.size() : (UINT32)values.numSAs;
        // Spelled out because data() of an empty vector need not be NULL, and
        // EmptyBundleWithoutList wants a list pointer that really is.
        outbound.saBundle.saList = saList.empty() ? NULL : saList.data();
        // A decoy: nothing of the inbound SA belongs on the line.
        inbound.traffic.ipVersion = FWP_IP_VERSION_V4;
        inbound.traffic.trafficType = IPSEC_TRAFFIC_TYPE_TUNNEL;
        inbound.saBundle.lifetime.lifetimeKilobytes = 1;
        inbound.saBundle.lifetime.lifetimeSeconds = 2;
        inbound.saBundle.idleTimeoutSeconds = 3;
        context.saContextId = 5;
        context.inboundSa = &inbound;
        context.outboundSa = &outbound;
    }
    QmSaRecord(const QmSaRecord &) = delete;
    QmSaRecord &operator=(const QmSaRecord &) = delete;
};

// The record lives until the line has been captured, as in MmLine.
std::string QmLine(const QmSaValues &values)
{
    QmSaRecord record(values);
    return CaptureConsole([&] { PrintQmSa(&record.context); });
}

TEST(SaReportSampleLines, MainMode)
{
    // Only pair 0 shows a hash, although pair 1 has a certificate record as well; Kerberos stands
    // alone.
    EXPECT_EQ(MmLine(MmSaValues()), "IKEMM: AES-128, SHA1, DH_2, Certificate [ 0A1B2C ], Kerberos, "
                                    "600s, 10.0.0.1, 10.0.0.2, icookie=0x1f, rcookie=0x2e\n");
}

TEST(SaReportSampleLines, QuickMode)
{
    EXPECT_EQ(QmLine(QmSaValues()),
              "IKEQM: transport, SHA1, AES-128, 500kb, 300s, 10.0.0.1, 10.0.0.2, idletime=60s\n");
}

// Main-mode line: each case changes the sample SA and gives the whole line.
struct MmCase {
    const char *name;
    // Changes the default values in place, so each case states only what differs from the sample
    // line.
    void (*change)(MmSaValues *values);
    std::string line;
};

// Named cases read better than their bytes in test listings.
void PrintTo(const MmCase &c, std::ostream *os)
{
    *os << c.name;
}

// Must stay above kMmCases, which is built from it: objects at namespace scope in one file are
// initialised in the order of their definitions.
const std::string kMmV4Tail = ", 10.0.0.1, 10.0.0.2, icookie=0x1f, rcookie=0x2e\n";

const MmCase kMmCases[] = {
    {"UnlabelledCipherDropsIntegrityAndDhLeads", [](MmSaValues *s) { s->cipher = 5; },
     "IKEMM: DH_2, Certificate [ 0A1B2C ], Kerberos, 600s" + kMmV4Tail},
    {"UnlabelledIntegrityDropsCipher", [](MmSaValues *s) { s->integrity = 4; },
     "IKEMM: DH_2, Certificate [ 0A1B2C ], Kerberos, 600s" + kMmV4Tail},
    {"NegativeCipherAndGroupLeaveMethodFirst",
     [](MmSaValues *s) {
         // Without a cipher label the integrity is dropped too, so the certificate becomes the
         // first item and must follow "IKEMM: " without a stray separator.
         s->cipher = -1;
         s->dhGroup = -1;
     },
     "IKEMM: Certificate [ 0A1B2C ], Kerberos, 600s" + kMmV4Tail},
    {"GroupSevenWritesNoGroup", [](MmSaValues *s) { s->dhGroup = 7; },
     "IKEMM: AES-128, SHA1, Certificate [ 0A1B2C ], Kerberos, 600s" + kMmV4Tail},
    {"NothingLabelledPutsLifetimeFirst",
     [](MmSaValues *s) {
         // Each of these values lies just outside its label table or is negative. The lifetime has
         // no label to miss, so it is printed first.
         s->cipher = 5;
         s->dhGroup = 7;
         s->methods[0] = 13;
         s->methods[1] = -1;
     },
     "IKEMM: 600s" + kMmV4Tail},
    {"NoCredentialsReadsNoPair", [](MmSaValues *s) { s->numCredentials = 0; },
     "IKEMM: AES-128, SHA1, DH_2, 600s" + kMmV4Tail},
    {"OneCredentialReadsOnlyPairZero", [](MmSaValues *s) { s->numCredentials = 1; },
     "IKEMM: AES-128, SHA1, DH_2, Certificate [ 0A1B2C ], 600s" + kMmV4Tail},
    {"PairsBeyondTheSecondAreNotRead", [](MmSaValues *s) { s->numCredentials = 3; },
     "IKEMM: AES-128, SHA1, DH_2, Certificate [ 0A1B2C ], Kerberos, 600s" + kMmV4Tail},
    {"UnlabelledFirstMethodLeavesTheSecond", [](MmSaValues *s) { s->methods[0] = 13; },
     "IKEMM: AES-128, SHA1, DH_2, Kerberos, 600s" + kMmV4Tail},
    {"SslFirstGetsTheHash",
     [](MmSaValues *s) {
         // SSL is the other method that gets the hash. Twenty bytes give forty digits, and the mix
         // covers leading zeros (00, 01) and letters.
         s->methods[0] = IKEEXT_SSL;
         s->certHash = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                        0x06, 0x07, 0x08, 0x09, 0x0A, 0xAB, 0xCD, 0xEF, 0xF0, 0xFF};
     },
     "IKEMM: AES-128, SHA1, DH_2, SSL [ DEADBEEF000102030405060708090AABCDEFF0FF ], Kerberos, "
     "600s" +
         kMmV4Tail},
    {"CertificateEcdsaGetsNoHash",
     [](MmSaValues *s) { s->methods[0] = IKEEXT_CERTIFICATE_ECDSA_P256; },
     "IKEMM: AES-128, SHA1, DH_2, Certificate ECDSA P265, Kerberos, 600s" + kMmV4Tail},
    {"PresharedKeyGetsNoHash", [](MmSaValues *s) { s->methods[0] = IKEEXT_PRESHARED_KEY; },
     "IKEMM: AES-128, SHA1, DH_2, Preshared Key, Kerberos, 600s" + kMmV4Tail},
    {"CertificateInPairOneGetsNoHash",
     [](MmSaValues *s) {
         // Both pairs have a certificate record, so the missing hash shows that only the first
         // pair's certificate is ever written out.
         s->methods[0] = IKEEXT_KERBEROS;
         s->methods[1] = IKEEXT_CERTIFICATE;
     },
     "IKEMM: AES-128, SHA1, DH_2, Kerberos, Certificate, 600s" + kMmV4Tail},
    {"SslInPairOneGetsNoHash", [](MmSaValues *s) { s->methods[1] = IKEEXT_SSL; },
     "IKEMM: AES-128, SHA1, DH_2, Certificate [ 0A1B2C ], SSL, 600s" + kMmV4Tail},
    {"CertificateWithoutRecordEndsAtTheLabel", [](MmSaValues *s) { s->fCertificate[0] = false; },
     "IKEMM: AES-128, SHA1, DH_2, Certificate, Kerberos, 600s" + kMmV4Tail},
    {"EmptyHashPrintsEmptyBrackets", [](MmSaValues *s) { s->certHash.clear(); },
     "IKEMM: AES-128, SHA1, DH_2, Certificate [  ], Kerberos, 600s" + kMmV4Tail},
    {"IPv6WritesEveryGroup", [](MmSaValues *s) { s->ipVersion = FWP_IP_VERSION_V6; },
     std::string("IKEMM: AES-128, SHA1, DH_2, Certificate [ 0A1B2C ], Kerberos, 600s, [") +
         kLinkLocalV6Text + "], [" + kDocV6Text + "], icookie=0x1f, rcookie=0x2e\n"},
    {"IPVersionNoneWritesNoAddresses", [](MmSaValues *s) { s->ipVersion = FWP_IP_VERSION_NONE; },
     "IKEMM: AES-128, SHA1, DH_2, Certificate [ 0A1B2C ], Kerberos, 600s, icookie=0x1f, "
     "rcookie=0x2e\n"},
    {"UnknownIPVersionWritesNoAddresses", [](MmSaValues *s) { s->ipVersion = -1; },
     "IKEMM: AES-128, SHA1, DH_2, Certificate [ 0A1B2C ], Kerberos, 600s, icookie=0x1f, "
     "rcookie=0x2e\n"},
    {"FullWidthCookiesAndSignedLifetime",
     [](MmSaValues *s) {
         s->numCredentials = 0;
         // The lifetime is printed as a signed 32-bit number, so 0xFFFFFFFF comes out as -1s.
         s->lifetimeSeconds = 0xFFFFFFFF;
         s->localV4 = 0xC0A8C8FF;
         s->remoteV4 = 0xFF008001;
         // Fills all 64 bits, so a cookie cut to 32 bits would print only eight digits.
         s->initiatorCookie = 0xFFFFFFFFFFFFFFFFull;
         s->responderCookie = 0;
     },
     "IKEMM: AES-128, SHA1, DH_2, -1s, 192.168.200.255, 255.0.128.1, "
     "icookie=0xffffffffffffffff, rcookie=0x0\n"},
};

class MmLineTest : public ::testing::TestWithParam<MmCase> {};

TEST_P(MmLineTest, WritesTheWholeLine)
{
    MmSaValues values;
    // Starts from a fresh sample for every case, so no change carries over to the next one.
    GetParam().change(&values);
    EXPECT_EQ(MmLine(values), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(SaReport, MmLineTest, ::testing::ValuesIn(kMmCases),
                         [](const ::testing::TestParamInfo<MmCase> &info) {
                             return std::string(info.param.name);
                         });

// Quick-mode line: each case changes the sample SA and gives the whole line.
struct QmCase {
    const char *name;
    void (*change)(QmSaValues *values);
    std::string line;
};

// Named cases read better than their bytes in test listings.
void PrintTo(const QmCase &c, std::ostream *os)
{
    *os << c.name;
}

// Must stay above kQmCases for the same reason that kMmV4Tail stays above its table.
const std::string kQmV4Tail = ", 10.0.0.1, 10.0.0.2, idletime=60s\n";

const QmCase kQmCases[] = {
    {"AhThenEspCipherInBundleOrder",
     [](QmSaValues *s) {
         // The DES of the AH entry and the MD5 of the ESP entry are decoys: each transform may
         // print only the kind of algorithm its type carries.
         s->transforms = {{IPSEC_TRANSFORM_AH, IPSEC_AUTH_SHA_1, IPSEC_CIPHER_TYPE_DES},
                          {IPSEC_TRANSFORM_ESP_CIPHER, IPSEC_AUTH_MD5, IPSEC_CIPHER_TYPE_AES_128}};
     },
     "IKEQM: transport, SHA1, AES-128, 500kb, 300s" + kQmV4Tail},
    {"EspCipherThenEspAuth",
     [](QmSaValues *s) {
         // The cipher comes before the integrity here, so the items must follow the bundle and not
         // a fixed order.
         s->transforms = {{IPSEC_TRANSFORM_ESP_CIPHER, IPSEC_AUTH_SHA_1, IPSEC_CIPHER_TYPE_3DES},
                          {IPSEC_TRANSFORM_ESP_AUTH, IPSEC_AUTH_MD5, IPSEC_CIPHER_TYPE_DES}};
     },
     "IKEQM: transport, 3DES, MD5, 500kb, 300s" + kQmV4Tail},
    {"CipherZeroIsNone",
     [](QmSaValues *s) {
         // Cipher 0 has a label of its own, "None", and so it is printed rather than left out like
         // an unknown value.
         s->transforms = {{IPSEC_TRANSFORM_ESP_CIPHER, IPSEC_AUTH_SHA_1, 0}};
     },
     "IKEQM: transport, None, 500kb, 300s" + kQmV4Tail},
    {"AuthAndCipherWithSha256WritesNothing",
     [](QmSaValues *s) {
         // SHA-256 has no quick-mode label. The combined transform prints both labels or neither,
         // so AES-128 disappears along with it.
         s->transforms = {
             {IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER, IPSEC_AUTH_SHA_256, IPSEC_CIPHER_TYPE_AES_128}};
     },
     "IKEQM: transport, 500kb, 300s" + kQmV4Tail},
    {"AuthAndCipherWithUnlabelledCipherWritesNothing",
     [](QmSaValues *s) {
         // The reverse of the case above: 6 is one past the last cipher label, and SHA1 must go
         // although it has a label.
         s->transforms = {{IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER, IPSEC_AUTH_SHA_1, 6}};
     },
     "IKEQM: transport, 500kb, 300s" + kQmV4Tail},
    {"AhWithSha256WritesNothing",
     [](QmSaValues *s) {
         s->transforms = {{IPSEC_TRANSFORM_AH, IPSEC_AUTH_SHA_256, IPSEC_CIPHER_TYPE_DES}};
     },
     "IKEQM: transport, 500kb, 300s" + kQmV4Tail},
    {"FwTransformsOnlyPutLifetimesFirst",
     [](QmSaValues *s) {
         // 2 is one past "tunnel" and has no label. The FW transforms write nothing either,
         // although their integrity values do have labels, so the lifetimes lead the line.
         s->trafficType = 2;
         s->transforms = {{IPSEC_TRANSFORM_ESP_AUTH_FW, IPSEC_AUTH_SHA_1, 0},
                          {IPSEC_TRANSFORM_ESP_AUTH_FW, IPSEC_AUTH_MD5, 0}};
     },
     "IKEQM: 500kb, 300s" + kQmV4Tail},
    {"UnknownTransformTypesWriteNothing",
     [](QmSaValues *s) {
         // The record still gives these entries an information pointer with a labelled integrity,
         // so it is the type alone that must keep them off the line.
         s->transforms = {{0, IPSEC_AUTH_SHA_1, 0},
                          {IPSEC_TRANSFORM_TYPE_MAX, IPSEC_AUTH_MD5, 0},
                          {-1, IPSEC_AUTH_SHA_1, 0}};
     },
     "IKEQM: transport, 500kb, 300s" + kQmV4Tail},
    {"TransformLeadsWhenTrafficTypeUnlabelled",
     [](QmSaValues *s) {
         // With no traffic type the first transform leads, and must do so without a separator in
         // front of it.
         s->trafficType = -1;
         s->transforms = {{IPSEC_TRANSFORM_AH, IPSEC_AUTH_MD5, 0},
                          {IPSEC_TRANSFORM_ESP_CIPHER, 0, IPSEC_CIPHER_TYPE_AES_256}};
     },
     "IKEQM: MD5, AES-256, 500kb, 300s" + kQmV4Tail},
    {"AuthAndCipherLeadsWhenTrafficTypeUnlabelled", [](QmSaValues *s) { s->trafficType = 2; },
     "IKEQM: SHA1, AES-128, 500kb, 300s" + kQmV4Tail},
    {"EmptyBundleReadsNoEntry", [](QmSaValues *s) { s->numSAs = 0; },
     "IKEQM: transport, 500kb, 300s" + kQmV4Tail},
    {"EmptyBundleWithoutList",
     [](QmSaValues *s) {
         s->trafficType = IPSEC_TRAFFIC_TYPE_TUNNEL;
         // Leaves numSAs at 0 and the list pointer NULL, unlike EmptyBundleReadsNoEntry, where the
         // list exists but the count is 0.
         s->transforms.clear();
     },
     "IKEQM: tunnel, 500kb, 300s" + kQmV4Tail},
    {"NumSAsBoundsTheEntriesRead",
     [](QmSaValues *s) {
         s->transforms = {{IPSEC_TRANSFORM_AH, IPSEC_AUTH_SHA_1, 0},
                          {IPSEC_TRANSFORM_ESP_CIPHER, 0, IPSEC_CIPHER_TYPE_DES}};
         // The DES entry is really there in the list, so it would be printed if the count were
         // ignored.
         s->numSAs = 1;
     },
     "IKEQM: transport, SHA1, 500kb, 300s" + kQmV4Tail},
    {"IPv6WritesEveryGroup",
     [](QmSaValues *s) {
         // The addresses are swapped against the defaults, so a mix-up of local and remote shows.
         s->ipVersion = FWP_IP_VERSION_V6;
         s->localV6 = kDocV6;
         s->remoteV6 = kLinkLocalV6;
     },
     std::string("IKEQM: transport, SHA1, AES-128, 500kb, 300s, [") + kDocV6Text + "], [" +
         kLinkLocalV6Text + "], idletime=60s\n"},
    {"IPVersionNoneWritesNoAddresses", [](QmSaValues *s) { s->ipVersion = FWP_IP_VERSION_NONE; },
     "IKEQM: transport, SHA1, AES-128, 500kb, 300s, idletime=60s\n"},
    {"HighAddressBytesAndZeroes",
     [](QmSaValues *s) {
         s->localV4 = 0xC0A8C8FF;
         s->remoteV4 = 0;
         s->lifetimeKilobytes = 0;
         // Seconds are printed as a signed 32-bit number: 4000000000 - 4294967296 = -294967296.
         // The idle time and kilobytes are checked at zero.
         s->lifetimeSeconds = 4000000000u;
         s->idleTimeoutSeconds = 0;
     },
     "IKEQM: transport, SHA1, AES-128, 0kb, -294967296s, 192.168.200.255, 0.0.0.0, "
     "idletime=0s\n"},
};

class QmLineTest : public ::testing::TestWithParam<QmCase> {};

TEST_P(QmLineTest, WritesTheWholeLine)
{
    QmSaValues values;
    GetParam().change(&values);
    EXPECT_EQ(QmLine(values), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(SaReport, QmLineTest, ::testing::ValuesIn(kQmCases),
                         [](const ::testing::TestParamInfo<QmCase> &info) {
                             return std::string(info.param.name);
                         });

// The seven label tables, each value from -1 to one past the last label. Scripts read these
// labels, so each one is checked as it is printed.
enum LabelKind { MmCipher, MmIntegrity, DhGroup, AuthMethod, TrafficType, QmIntegrity, QmCipher };

struct LabelTable {
    const char *name;
    LabelKind kind;
    // The position in this list is the value that must print the label, so the order is part of
    // the expectation.
    std::vector<std::string> labels;
};

const LabelTable kLabelTables[] = {
    {"main-mode cipher", MmCipher, {"DES", "3DES", "AES-128", "AES-192", "AES-256"}},
    {"main-mode integrity", MmIntegrity, {"MD5", "SHA1", "SHA256", "SHA384"}},
    {"Diffie-Hellman group",
     DhGroup,
     {"None", "DH_1", "DH_2", "DH_14", "DH_ECP_256", "DH_ECP_384", "DH_24"}},
    {"authentication method",
     AuthMethod,
     {"Preshared Key", "Certificate", "Kerberos", "Anonymous", "SSL", "NTLMv2", "CGA",
      "Certificate ECDSA P265", "Certificate ECDSA P384", "SSL ECDSA P265", "SSL ECDSA P384", "EAP",
      "Reserved"}},
    {"traffic type", TrafficType, {"transport", "tunnel"}},
    {"quick-mode integrity", QmIntegrity, {"MD5", "SHA1"}},
    {"quick-mode cipher", QmCipher, {"None", "DES", "3DES", "AES-128", "AES-192", "AES-256"}},
};

// The line for one value of one table, with everything else left out or fixed.
std::string LineForValue(LabelKind kind, INT32 value)
{
    // Starts from two SAs that print as little as possible, then sets the one value under test.
    // What remains beside it is fixed and known to ExpectedLine.
    MmSaValues mm;
    QmSaValues qm;

    // 5 has no cipher label, and that silences the integrity as well; 7 does the same for the
    // group.
    mm.cipher = 5;
    mm.dhGroup = 7;
    mm.numCredentials = 0;
    mm.ipVersion = FWP_IP_VERSION_NONE;
    qm.trafficType = 2;
    qm.transforms.clear();
    qm.ipVersion = FWP_IP_VERSION_NONE;
    switch (kind) {
    case MmCipher:
        mm.cipher = value;
        return MmLine(mm);
    case MmIntegrity:
        // The integrity shows only next to a labelled cipher, so this kind needs one. ExpectedLine
        // accounts for it with "DES, ".
        mm.cipher = IKEEXT_CIPHER_DES;
        mm.integrity = value;
        return MmLine(mm);
    case DhGroup:
        mm.dhGroup = value;
        return MmLine(mm);
    case AuthMethod:
        mm.numCredentials = 1;
        mm.methods[0] = value;
        // Without a certificate record the Certificate and SSL labels end without a hash, so all
        // methods can be compared in the same way.
        mm.fCertificate[0] = false;
        return MmLine(mm);
    case TrafficType:
        qm.trafficType = value;
        return QmLine(qm);
    case QmIntegrity:
        // A transform that carries only integrity lets an unlabelled value vanish without taking a
        // cipher with it.
        qm.transforms = {{IPSEC_TRANSFORM_ESP_AUTH, value, 0}};
        return QmLine(qm);
    case QmCipher:
        qm.transforms = {{IPSEC_TRANSFORM_ESP_CIPHER, 0, value}};
        return QmLine(qm);
    }
    return "";
}

// An empty label means the value must print nothing. For the main-mode cipher and integrity the
// partner goes too: cipher 0 gives "IKEMM: DES, SHA1, 600s, ...", while cipher 5 gives "IKEMM:
// 600s, ...".
std::string ExpectedLine(LabelKind kind, const std::string &label)
{
    const std::string mmTail = "600s, icookie=0x1f, rcookie=0x2e\n";
    const std::string qmTail = "500kb, 300s, idletime=60s\n";
    const std::string item = label.empty() ? "" : label + ", ";

    switch (kind) {
    case MmCipher:
        return "IKEMM: " + (label.empty() ? "" : label + ", SHA1, ") + mmTail;
    case MmIntegrity:
        return "IKEMM: " + (label.empty() ? "" : "DES, " + label + ", ") + mmTail;
    case DhGroup:
    case AuthMethod:
        return "IKEMM: " + item + mmTail;
    default:
        return "IKEQM: " + item + qmTail;
    }
}

TEST(SaReportLabels, EveryValueInRangeHasItsLabelAndNoOtherHasOne)
{
    for (const LabelTable &table : kLabelTables) {
        const INT32 numLabels = (INT32)table.labels.size();
        // Runs one step past each end. For the two traffic types the values are -1, 0, 1 and 2, of
        // which 0 and 1 have labels.
        for (INT32 value = -1; value <= numLabels; ++value) {
            SCOPED_TRACE(std::string(table.name) + " " + std::to_string(value));
            // The range is tested before the list is indexed, so -1 and numLabels yield the empty
            // label.
            const std::string label = value >= 0 && value < numLabels ? table.labels[value] : "";
            EXPECT_EQ(LineForValue(table.kind, value), ExpectedLine(table.kind, label));
        }
        SCOPED_TRACE(std::string(table.name) + " INT32_MIN");
        // The far end of the negative range, in case a value is checked against the table's upper
        // end only.
        EXPECT_EQ(LineForValue(table.kind, INT32_MIN), ExpectedLine(table.kind, ""));
    }
}

// Hex blobs: upper-case digit pairs, no separators, and never more than 255 digits.
struct BlobCase {
    const char *name;
    bool fNull;
    UINT32 size;
    // Twice the size, capped at 255: 127 bytes give 254 digits, 128 bytes would give 256 and lose
    // one, and 300 bytes stop at the same 255.
    size_t numDigits; // of the full hex text of the bytes
};

const BlobCase kBlobCases[] = {
    {"Null", true, 0, 0},
    {"Empty", false, 0, 0},
    {"OneByte", false, 1, 2},
    {"TwentyBytes", false, 20, 40},
    {"Bytes127", false, 127, 254},
    {"Bytes128LoseTheLastDigit", false, 128, 255},
    {"Bytes300ShowWhat128Show", false, 300, 255},
};

class HexBlobTest : public ::testing::TestWithParam<BlobCase> {};

TEST_P(HexBlobTest, WritesTheBracketedDigits)
{
    const BlobCase &c = GetParam();
    std::vector<UINT8> bytes(c.size);
    std::string digits;
    FWP_BYTE_BLOB blob;

    // Steps of 37, wrapped to a byte, give A5, CA, EF, 14 and so on. Neighbouring bytes differ, so
    // a skipped or repeated byte shows in the text.
    for (UINT32 i = 0; i < c.size; ++i)
        bytes[i] = (UINT8)(0xA5 + 37 * i);
    for (UINT32 i = 0; i < c.size; ++i) {
        char pair[3];
        snprintf(pair, sizeof(pair), "%02X", bytes[i]);
        digits += pair;
    }
    blob.size = c.size;
    blob.data = bytes.data();

    // A NULL blob prints nothing at all, whereas an empty blob still prints its brackets with the
    // two inner spaces.
    const std::string text = CaptureConsole([&] { PrintHexBlob(c.fNull ? NULL : &blob); });
    EXPECT_EQ(text, c.fNull ? "" : " [ " + digits.substr(0, c.numDigits) + " ]");
}

void PrintTo(const BlobCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(SaReport, HexBlobTest, ::testing::ValuesIn(kBlobCases),
                         [](const ::testing::TestParamInfo<BlobCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(SaReportHexBlob, CertificateHashIsTheBlobOfThePresentRecordOnly)
{
    // Different bytes from the hash, so printing the wrong blob of the certificate would show.
    UINT8 subject[] = {0x11, 0x22};
    UINT8 hash[] = {0x00, 0x0F, 0xF0, 0xFF};
    IKEEXT_CERTIFICATE_CREDENTIAL0 certificate;

    memset(&certificate, 0, sizeof(certificate));
    certificate.subjectName.size = sizeof(subject);
    certificate.subjectName.data = subject;
    certificate.certHash.size = sizeof(hash);
    certificate.certHash.data = hash;
    EXPECT_EQ(CaptureConsole([&] { PrintCertificateHash(&certificate); }), " [ 000FF0FF ]");
    // A missing record must print nothing, not even brackets;
    // CertificateWithoutRecordEndsAtTheLabel relies on this.
    EXPECT_EQ(CaptureConsole([] { PrintCertificateHash(NULL); }), "");
}

TEST(SaReportAddresses, PairsAreWrittenMostSignificantFirst)
{
    // Four different bytes in the second address reveal a wrong byte order. The leading ", "
    // belongs to the pair, which is why a line without addresses has no gap.
    EXPECT_EQ(CaptureConsole([] { PrintIPv4AddressPair(0x7F000001, 0x0A0B0C0D); }),
              ", 127.0.0.1, 10.11.12.13");
    const UINT8 loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Checks that a full group prints all four digits, in lower case, next to the single digits of
    // the loopback address.
    const UINT8 allOnes[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                               0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(CaptureConsole([&] { PrintIPv6AddressPair(loopback, allOnes); }),
              ", [0:0:0:0:0:0:0:1], [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]");
}

} // namespace
