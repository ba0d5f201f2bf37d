// The "IKEMM: " and "IKEQM: " lines of a main-mode SA and of a quick-mode SA context.
#include "common/win32.h"
#include "common/common.h"
#include "sa/sa.h"

// Formats one IKE main-mode SA or one IPsec quick-mode SA context as a single console line,
// written piece by piece. Enum values become text through the label tables, and a value without a
// label leaves its item out. A flag starts false in PrintMmSa and PrintQmSa and travels with the
// items, so that the first one gets no comma. The lifetime is printed whatever came before, so the
// address pair and the fields after it carry their own leading comma and must come later.
#define NUM_LABELS(labels) ((INT32)(sizeof(labels) / sizeof((labels)[0])))

// The position is the enum value, so entries can only be appended in enum order. AES-128 is 2 here
// but 3 in qmCipherLabels, which starts with "None"; the two tables can't be merged.
static const WCHAR *const mmCipherLabels[] = {L"DES", L"3DES", L"AES-128", L"AES-192", L"AES-256"};

static const WCHAR *const mmIntegrityLabels[] = {L"MD5", L"SHA1", L"SHA256", L"SHA384"};

// Indexed by the enum value, not by the group number in the label: value 3 prints DH_14 and value
// 6 prints DH_24.
static const WCHAR *const dhGroupLabels[] = {L"None",       L"DH_1",       L"DH_2", L"DH_14",
                                             L"DH_ECP_256", L"DH_ECP_384", L"DH_24"};

// Scripts that read these lines match the P265 spellings, so they stay as they are.
static const WCHAR *const authMethodLabels[] = {
    L"Preshared Key",
    L"Certificate",
    L"Kerberos",
    L"Anonymous",
    L"SSL",
    L"NTLMv2",
    L"CGA",
    L"Certificate ECDSA P265",
    L"Certificate ECDSA P384",
    L"SSL ECDSA P265",
    L"SSL ECDSA P384",
    L"EAP",
    L"Reserved",
};

static const WCHAR *const trafficTypeLabels[] = {L"transport", L"tunnel"};

// A value of 2 or more has no label here. PrintTransform then drops the item, and for a combined
// transform it drops the cipher as well.
static const WCHAR *const qmIntegrityLabels[] = {L"MD5", L"SHA1"};

static const WCHAR *const qmCipherLabels[] = {L"None",    L"DES",     L"3DES",
                                              L"AES-128", L"AES-192", L"AES-256"};

// Engines newer than this tool hand out values past the end of a table; those, and anything
// negative, have no label and drop their item.
static const WCHAR *LabelOf(const WCHAR *const *labels, INT32 numLabels, INT32 value)
{
    // Both ends are checked before the table is read. With the five entries of mmCipherLabels, 4
    // gives "AES-256" and 5 gives NULL, which callers must test before printing.
    if (value < 0 || value >= numLabels)
        return NULL;
    return labels[value];
}

// The first argument must be a real array, since NUM_LABELS on a pointer would give a wrong count.
// The cast turns an unsigned 0xFFFFFFFF into -1, which LabelOf rejects.
#define LABEL(labels, value) LabelOf(labels, NUM_LABELS(labels), (INT32)(value))

// An item after the first one on its line is set off by ", ".
static void PrintItem(bool *fItemPrinted, const WCHAR *label)
{
    ConsolePrintf(*fItemPrinted ? L", %s" : L"%s", label);
    *fItemPrinted = true;
}

void PrintIPv4AddressPair(UINT32 localAddress, UINT32 remoteAddress)
{
    // The highest byte comes first, so addresses are expected in host order: 0x0A630002 prints as
    // 10.99.0.2.
    ConsolePrintf(L", %ld.%ld.%ld.%ld, %ld.%ld.%ld.%ld", (LONG)((localAddress >> 24) & 0xFF),
                  (LONG)((localAddress >> 16) & 0xFF), (LONG)((localAddress >> 8) & 0xFF),
                  (LONG)(localAddress & 0xFF), (LONG)((remoteAddress >> 24) & 0xFF),
                  (LONG)((remoteAddress >> 16) & 0xFF), (LONG)((remoteAddress >> 8) & 0xFF),
                  (LONG)(remoteAddress & 0xFF));
}

static UINT IPv6Group(const UINT8 *address, int group)
{
    // Joins two bytes in network order, independent of the machine's own byte order: 0x20, 0x01
    // gives 0x2001. The group runs from 0 to 7, so the address needs 16 bytes.
    return ((UINT)address[2 * group] << 8) | address[2 * group + 1];
}

void PrintIPv6AddressPair(const UINT8 *localAddress, const UINT8 *remoteAddress)
{
    // Zero groups are not shortened to "::", so the loopback address appears as [0:0:0:0:0:0:0:1].
    ConsolePrintf(
        L", [%x:%x:%x:%x:%x:%x:%x:%x], [%x:%x:%x:%x:%x:%x:%x:%x]", IPv6Group(localAddress, 0),
        IPv6Group(localAddress, 1), IPv6Group(localAddress, 2), IPv6Group(localAddress, 3),
        IPv6Group(localAddress, 4), IPv6Group(localAddress, 5), IPv6Group(localAddress, 6),
        IPv6Group(localAddress, 7), IPv6Group(remoteAddress, 0), IPv6Group(remoteAddress, 1),
        IPv6Group(remoteAddress, 2), IPv6Group(remoteAddress, 3), IPv6Group(remoteAddress, 4),
        IPv6Group(remoteAddress, 5), IPv6Group(remoteAddress, 6), IPv6Group(remoteAddress, 7));
}

void PrintHexBlob(const FWP_BYTE_BLOB *blob)
{
    // 255 digits and the NUL: 128 bytes fill it, the last digit cut off by the formatter.
    char hexText[256];
    const UINT32 cMAX_BYTES_SHOWN = sizeof(hexText) / 2;
    UINT32 numBytesShown = 0;

    if (blob == NULL)
        return;
    // An empty blob never enters the loop, so the terminator has to be set here; it then prints as
    // empty brackets.
    hexText[0] = '\0';
    // A longer blob shows what a 128-byte one does; nothing past the buffer is ever formatted.
    numBytesShown = blob->size < cMAX_BYTES_SHOWN ? blob->size : cMAX_BYTES_SHOWN;
    // Each round writes at offset 2 * i, over the NUL of the round before. At i = 127 the offset
    // is 254 and two characters are left, enough for one digit and the NUL.
    for (UINT32 i = 0; i < numBytesShown; ++i)
        StringCchPrintfA(hexText + 2 * i, sizeof(hexText) - 2 * i, "%02X", blob->data[i]);
    // In a wide format %S takes a narrow string. There is no comma because the hash belongs to the
    // method label just printed.
    ConsolePrintf(L" [ %S ]", hexText);
}

void PrintCertificateHash(const IKEEXT_CERTIFICATE_CREDENTIAL0 *certificate)
{
    if (certificate != NULL)
        PrintHexBlob(&certificate->certHash);
}

void PrintMmSa(const IKEEXT_SA_DETAILS0 *mmSa)
{
    bool fItemPrinted = false;
    const IKEEXT_PROPOSAL0 *proposal = &mmSa->ikeProposal;
    const IKEEXT_CREDENTIALS0 *credentials = &mmSa->ikeCredentials;
    const IKEEXT_TRAFFIC0 *traffic = &mmSa->ikeTraffic;
    const WCHAR *cipher = LABEL(mmCipherLabels, proposal->cipherAlgorithm.algoIdentifier);
    const WCHAR *integrity = LABEL(mmIntegrityLabels, proposal->integrityAlgorithm.algoIdentifier);
    const WCHAR *dhGroup = LABEL(dhGroupLabels, proposal->dhGroup);

    ConsolePrintf(L"IKEMM: ");
    // Cipher and integrity are one item: half of the pair would mislead.
    if (cipher != NULL && integrity != NULL) {
        ConsolePrintf(L"%s, %s", cipher, integrity);
        fItemPrinted = true;
    }
    if (dhGroup != NULL)
        PrintItem(&fItemPrinted, dhGroup);

    // The count is tested before the array is indexed; an SA without credentials simply shows no
    // method.
    if (credentials->numCredentials >= 1) {
        const IKEEXT_CREDENTIAL0 *first = &credentials->credentials[0].localCredentials;
        const WCHAR *method = LABEL(authMethodLabels, first->authenticationMethodType);

        // Without a label the hash is skipped too, as it would otherwise attach itself to the item
        // before it.
        if (method != NULL) {
            PrintItem(&fItemPrinted, method);
            // Only these two methods carry a certificate record in the credential.
            if (first->authenticationMethodType == IKEEXT_CERTIFICATE ||
                first->authenticationMethodType == IKEEXT_SSL)
                PrintCertificateHash(first->certificate);
        }
    }
    // The second credential shows its method only, without a hash, and further credentials are not
    // shown.
    if (credentials->numCredentials > 1) {
        const IKEEXT_CREDENTIAL0 *second = &credentials->credentials[1].localCredentials;
        const WCHAR *method = LABEL(authMethodLabels, second->authenticationMethodType);

        if (method != NULL)
            PrintItem(&fItemPrinted, method);
    }

    // Last use of the flag: if no item had a label, the line starts directly with the lifetime, as
    // in "IKEMM: 14400s".
    ConsolePrintf(fItemPrinted ? L", %lds" : L"%lds", (LONG)proposal->maxLifetimeSeconds);
    // The version tells which address members hold data. Any other version prints no addresses,
    // and the line goes on with the cookies.
    if (traffic->ipVersion == FWP_IP_VERSION_V4)
        PrintIPv4AddressPair(traffic->localV4Address, traffic->remoteV4Address);
    else if (traffic->ipVersion == FWP_IP_VERSION_V6)
        PrintIPv6AddressPair(traffic->localV6Address, traffic->remoteV6Address);
    ConsolePrintf(L", icookie=0x%llx", mmSa->cookiePair.initiator);
    ConsolePrintf(L", rcookie=0x%llx", mmSa->cookiePair.responder);
    ConsolePrintf(L"\n");
}

static void PrintTransform(const IPSEC_SA0 *transform, bool *fItemPrinted)
{
    const WCHAR *integrity = NULL;
    const WCHAR *cipher = NULL;

    // The transform type decides which information pointer is valid, so each case reads only its
    // own.
    switch (transform->saTransformType) {
    case IPSEC_TRANSFORM_AH:
        integrity = LABEL(qmIntegrityLabels,
                          transform->ahInformation->authTransform.authTransformId.authType);
        if (integrity != NULL)
            PrintItem(fItemPrinted, integrity);
        break;
    case IPSEC_TRANSFORM_ESP_AUTH:
        integrity = LABEL(qmIntegrityLabels,
                          transform->espAuthInformation->authTransform.authTransformId.authType);
        if (integrity != NULL)
            PrintItem(fItemPrinted, integrity);
        break;
    case IPSEC_TRANSFORM_ESP_CIPHER:
        cipher =
            LABEL(qmCipherLabels,
                  transform->espCipherInformation->cipherTransform.cipherTransformId.cipherType);
        if (cipher != NULL)
            PrintItem(fItemPrinted, cipher);
        break;
    case IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER:
        integrity =
            LABEL(qmIntegrityLabels, transform->espAuthAndCipherInformation->saAuthInformation
                                         .authTransform.authTransformId.authType);
        cipher = LABEL(qmCipherLabels, transform->espAuthAndCipherInformation->saCipherInformation
                                           .cipherTransform.cipherTransformId.cipherType);
        if (integrity != NULL && cipher != NULL) {
            // Integrity and cipher go out together or not at all. PrintItem takes one label, so
            // the comma choice and the flag update are repeated here for the pair.
            ConsolePrintf(*fItemPrinted ? L", %s, %s" : L"%s, %s", integrity, cipher);
            *fItemPrinted = true;
        }
        break;
    default:
        // Authenticated-firewall transforms, and kinds this tool does not know, show nothing.
        break;
    }
}

void PrintQmSa(const IPSEC_SA_CONTEXT0 *qmSa)
{
    bool fItemPrinted = false;
    // Only the outbound SA is read; it supplies the traffic, the transforms and the lifetimes, so
    // it must be present.
    const IPSEC_SA_DETAILS0 *sa = qmSa->outboundSa;
    const IPSEC_TRAFFIC0 *traffic = &sa->traffic;
    const IPSEC_SA_BUNDLE0 *bundle = &sa->saBundle;
    const WCHAR *trafficType = LABEL(trafficTypeLabels, traffic->trafficType);

    ConsolePrintf(L"IKEQM: ");
    if (trafficType != NULL)
        PrintItem(&fItemPrinted, trafficType);
    // Transforms print in bundle order and share the flag, so one that shows nothing leaves no
    // stray comma.
    for (UINT32 i = 0; i < bundle->numSAs; ++i)
        PrintTransform(&bundle->saList[i], &fItemPrinted);
    ConsolePrintf(fItemPrinted ? L", %ldkb, %lds" : L"%ldkb, %lds",
                  (LONG)bundle->lifetime.lifetimeKilobytes, (LONG)bundle->lifetime.lifetimeSeconds);
    if (traffic->ipVersion == FWP_IP_VERSION_V4)
        PrintIPv4AddressPair(traffic->localV4Address, traffic->remoteV4Address);
    else if (traffic->ipVersion == FWP_IP_VERSION_V6)
        PrintIPv6AddressPair(traffic->localV6Address, traffic->remoteV6Address);
    ConsolePrintf(L", idletime=%lds", (LONG)bundle->idleTimeoutSeconds);
    ConsolePrintf(L"\n");
}
