// The IKEMM and IKEQM lines of records decoded from the input. Every count matches the array
// behind it, and every blob holds exactly the bytes its size names, so a read past any of them
// is the printers' own.
#include "common/win32.h"
#include "tests/support/layer_control.h"
#include "sa/sa.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// What the records point to, kept for one input.
struct Storage {
    // Each item sits in a heap allocation of its own, so the pointers handed to the records stay
    // good when these outer vectors grow and move their elements.
    std::vector<std::unique_ptr<std::vector<UINT8>>> bytes;
    std::vector<std::unique_ptr<IKEEXT_CERTIFICATE_CREDENTIAL0>> certificates;
    std::vector<std::unique_ptr<IPSEC_SA_AUTH_INFORMATION0>> auths;
    std::vector<std::unique_ptr<IPSEC_SA_CIPHER_INFORMATION0>> ciphers;
    std::vector<std::unique_ptr<IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0>> both;
    // Pairs and transforms are held by value, so each vector is sized once, before its address
    // goes into a record; a later resize could move the array away from under that pointer.
    std::vector<IKEEXT_CREDENTIAL_PAIR0> pairs;
    std::vector<IPSEC_SA0> transforms;
};

// The size is taken from what was read, not from what was asked: with 12 bytes of input left and
// 300 asked for, the blob names 12. An empty one gets NULL and 0.
void FillBlob(FuzzedDataProvider &input, Storage &storage, FWP_BYTE_BLOB *blob)
{
    const size_t size = input.ConsumeIntegralInRange<size_t>(0, 300);
    std::unique_ptr<std::vector<UINT8>> bytes(
        new std::vector<UINT8>(input.ConsumeBytes<UINT8>(size)));
    blob->size = (UINT32)bytes->size();
    blob->data = bytes->empty() ? NULL : bytes->data();
    // Moving the unique_ptr leaves the vector and its bytes in place, so blob->data still points
    // at them.
    storage.bytes.push_back(std::move(bytes));
}

// The cast is unchecked, so callers can get values the enumeration does not name. Once the input
// has run out, ConsumeBool gives false and the full-range read gives its minimum, -2147483648.
template <typename T> T Enum(FuzzedDataProvider &input)
{
    // Mostly values near the tables, sometimes anything at all.
    if (input.ConsumeBool())
        return (T)input.ConsumeIntegralInRange<INT32>(-2, 16);
    return (T)input.ConsumeIntegral<INT32>();
}

// Fills all 16 bytes of both addresses whatever version was drawn, so local and remote must each
// have room for 16. The two take their bytes from the input in turn.
void FillTraffic(FuzzedDataProvider &input, FWP_IP_VERSION *ipVersion, UINT8 *local, UINT8 *remote)
{
    *ipVersion = Enum<FWP_IP_VERSION>(input);
    for (int i = 0; i < 16; ++i) {
        local[i] = input.ConsumeIntegral<UINT8>();
        remote[i] = input.ConsumeIntegral<UINT8>();
    }
}

// The finished record points into storage, which must outlive it and whose pairs must not be
// resized again while it is in use.
void DecodeMmSa(FuzzedDataProvider &input, Storage &storage, IKEEXT_SA_DETAILS0 *mmSa)
{
    memset(mmSa, 0, sizeof(*mmSa));
    mmSa->ikeProposal.cipherAlgorithm.algoIdentifier = Enum<IKEEXT_CIPHER_TYPE>(input);
    mmSa->ikeProposal.integrityAlgorithm.algoIdentifier = Enum<IKEEXT_INTEGRITY_TYPE>(input);
    mmSa->ikeProposal.dhGroup = Enum<IKEEXT_DH_GROUP>(input);
    mmSa->ikeProposal.maxLifetimeSeconds = input.ConsumeIntegral<UINT32>();
    FillTraffic(input, &mmSa->ikeTraffic.ipVersion, mmSa->ikeTraffic.localV6Address,
                mmSa->ikeTraffic.remoteV6Address);
    mmSa->cookiePair.initiator = input.ConsumeIntegral<UINT64>();
    mmSa->cookiePair.responder = input.ConsumeIntegral<UINT64>();

    // Sizing before the loop fixes the array, so the address stored below stays right. Zero pairs
    // leave a count of 0 and a NULL pointer.
    storage.pairs.resize(input.ConsumeIntegralInRange<size_t>(0, 4));
    for (IKEEXT_CREDENTIAL_PAIR0 &pair : storage.pairs) {
        memset(&pair, 0, sizeof(pair));
        pair.localCredentials.authenticationMethodType =
            Enum<IKEEXT_AUTHENTICATION_METHOD_TYPE>(input);
        // Drawn apart from the method type, so any method can come with a certificate or with the
        // NULL left by the memset.
        if (input.ConsumeBool()) {
            std::unique_ptr<IKEEXT_CERTIFICATE_CREDENTIAL0> certificate(
                new IKEEXT_CERTIFICATE_CREDENTIAL0());
            FillBlob(input, storage, &certificate->certHash);
            // Has to be read before the move on the next line, which leaves the local unique_ptr
            // empty.
            pair.localCredentials.certificate = certificate.get();
            storage.certificates.push_back(std::move(certificate));
        }
    }
    mmSa->ikeCredentials.numCredentials = (UINT32)storage.pairs.size();
    mmSa->ikeCredentials.credentials = storage.pairs.empty() ? NULL : storage.pairs.data();
}

// Works as DecodeMmSa does, but its array is storage.transforms, so both records can share one
// Storage without disturbing each other.
void DecodeQmSa(FuzzedDataProvider &input, Storage &storage, IPSEC_SA_DETAILS0 *sa)
{
    memset(sa, 0, sizeof(*sa));
    sa->traffic.trafficType = Enum<IPSEC_TRAFFIC_TYPE>(input);
    FillTraffic(input, &sa->traffic.ipVersion, sa->traffic.localV6Address,
                sa->traffic.remoteV6Address);
    sa->saBundle.lifetime.lifetimeKilobytes = input.ConsumeIntegral<UINT32>();
    sa->saBundle.lifetime.lifetimeSeconds = input.ConsumeIntegral<UINT32>();
    sa->saBundle.idleTimeoutSeconds = input.ConsumeIntegral<UINT32>();

    storage.transforms.resize(input.ConsumeIntegralInRange<size_t>(0, 8));
    for (IPSEC_SA0 &transform : storage.transforms) {
        memset(&transform, 0, sizeof(transform));
        transform.saTransformType = Enum<IPSEC_TRANSFORM_TYPE>(input);
        // The type drawn above decides which record is allocated, so a reader that picks the
        // information pointer by the type finds the matching structure behind it.
        switch (transform.saTransformType) {
        case IPSEC_TRANSFORM_AH:
        case IPSEC_TRANSFORM_ESP_AUTH:
        case IPSEC_TRANSFORM_ESP_AUTH_FW: {
            std::unique_ptr<IPSEC_SA_AUTH_INFORMATION0> auth(new IPSEC_SA_AUTH_INFORMATION0());
            auth->authTransform.authTransformId.authType = Enum<IPSEC_AUTH_TYPE>(input);
            // The information pointers of IPSEC_SA0 share one union, so this member serves the two
            // ESP kinds of authentication as well.
            transform.ahInformation = auth.get();
            storage.auths.push_back(std::move(auth));
            break;
        }
        case IPSEC_TRANSFORM_ESP_CIPHER: {
            std::unique_ptr<IPSEC_SA_CIPHER_INFORMATION0> cipher(
                new IPSEC_SA_CIPHER_INFORMATION0());
            cipher->cipherTransform.cipherTransformId.cipherType = Enum<IPSEC_CIPHER_TYPE>(input);
            transform.espCipherInformation = cipher.get();
            storage.ciphers.push_back(std::move(cipher));
            break;
        }
        case IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER: {
            std::unique_ptr<IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0> both(
                new IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0());
            both->saAuthInformation.authTransform.authTransformId.authType =
                Enum<IPSEC_AUTH_TYPE>(input);
            both->saCipherInformation.cipherTransform.cipherTransformId.cipherType =
                Enum<IPSEC_CIPHER_TYPE>(input);
            transform.espAuthAndCipherInformation = both.get();
            storage.both.push_back(std::move(both));
            break;
        }
        // A type such as -2 or 16 ends here, and its information pointer stays NULL from the
        // memset.
        default:
            break; // a kind without a record of its own
        }
    }
    sa->saBundle.numSAs = (UINT32)storage.transforms.size();
    sa->saBundle.saList = storage.transforms.empty() ? NULL : storage.transforms.data();
}

// One whole line: the prefix, no line break before the end, and one there.
bool IsOneLine(const std::string &text, const char *prefix)
{
    // In "IKEMM: a\n" the first line break is at 8 and the size is 9, so it passes. The check for
    // empty text matters with an empty prefix: size() - 1 would wrap round to npos, which is also
    // what find returns when there is no line break.
    return text.rfind(prefix, 0) == 0 && !text.empty() && text.find('\n') == text.size() - 1;
}

} // namespace

// Both records are decoded before anything is printed, and they stay valid because storage lives
// to the end of the call. The console text is taken after each printer, so the second check sees
// the IKEQM line alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    Storage storage;
    IKEEXT_SA_DETAILS0 mmSa;
    IPSEC_SA_DETAILS0 outbound;
    IPSEC_SA_CONTEXT0 context;

    CompatReset();
    DecodeMmSa(input, storage, &mmSa);
    DecodeQmSa(input, storage, &outbound);
    // Leaves every member but outboundSa zero, so the outbound SA is the one the printer has to
    // work from.
    memset(&context, 0, sizeof(context));
    context.outboundSa = &outbound;

    PrintMmSa(&mmSa);
    if (!IsOneLine(CompatTakeConsoleOutput(), "IKEMM: "))
        abort();
    PrintQmSa(&context);
    if (!IsOneLine(CompatTakeConsoleOutput(), "IKEQM: "))
        abort();
    return 0;
}
