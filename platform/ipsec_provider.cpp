// The secure socket extension and the filtering engine, forwarded to the installed provider,
// and the honest default, which has no IPsec to give.
#include "platform/win32.h"
#include "platform/compat_internal.h"
#include "platform/compat_ipsec.h"

#include <atomic>

// The default provider.

static int DefaultSetSocketSecurity(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *, ULONG,
                                    LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE)
{
    // No protection can be put in force here, and none may be claimed.
    return CompatFailSocketCall(CompatSocketHostFd(Socket) < 0 ? WSAENOTSOCK : WSAEOPNOTSUPP);
}

// A value that is not an open socket of the layer gives WSAENOTSOCK; only a real socket gets the
// answer that the operation is unsupported.
static int DefaultSetSocketPeerTargetName(SOCKET Socket, const SOCKET_PEER_TARGET_NAME *, ULONG,
                                          LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE)
{
    return CompatFailSocketCall(CompatSocketHostFd(Socket) < 0 ? WSAENOTSOCK : WSAEOPNOTSUPP);
}

// The output handle is left unwritten, so callers must go by the returned code and not by the
// handle.
static DWORD DefaultEngineOpen(const wchar_t *, UINT32, SEC_WINNT_AUTH_IDENTITY_W *,
                               const FWPM_SESSION0 *, HANDLE *)
{
    return CompatFailEngineCall(ERROR_NOT_SUPPORTED);
}

static DWORD DefaultEngineClose(HANDLE)
{
    return CompatFailEngineCall(ERROR_NOT_SUPPORTED);
}

static DWORD DefaultFilterCreateEnumHandle(HANDLE, const FWPM_FILTER_ENUM_TEMPLATE0 *, HANDLE *)
{
    return CompatFailEngineCall(ERROR_NOT_SUPPORTED);
}

static DWORD DefaultFilterEnum(HANDLE, HANDLE, UINT32, FWPM_FILTER0 ***, UINT32 *)
{
    return CompatFailEngineCall(ERROR_NOT_SUPPORTED);
}

// Fills both destroy slots of the table below, for filter and for SA context enumerations, as
// their signatures are the same.
static DWORD DefaultDestroyEnumHandle(HANDLE, HANDLE)
{
    return CompatFailEngineCall(ERROR_NOT_SUPPORTED);
}

static DWORD DefaultSaContextCreateEnumHandle(HANDLE, const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *,
                                              HANDLE *)
{
    return CompatFailEngineCall(ERROR_NOT_SUPPORTED);
}

static DWORD DefaultSaContextEnum(HANDLE, HANDLE, UINT32, IPSEC_SA_CONTEXT0 ***, UINT32 *)
{
    return CompatFailEngineCall(ERROR_NOT_SUPPORTED);
}

static DWORD DefaultIkeextSaGetById(HANDLE, UINT64, IKEEXT_SA_DETAILS0 **)
{
    return CompatFailEngineCall(ERROR_NOT_SUPPORTED);
}

// Releases nothing, because no call of the default provider hands out memory. A provider that does
// allocate must supply its own freeMemory, or its blocks would only lose their pointer here.
static void DefaultFreeMemory(void **p)
{
    if (p != NULL)
        *p = NULL;
}

// The entries are matched to the members by position, so they must follow the order of the
// declaration. Swapping two of the same signature would still compile. The four NULL entries have
// no default behaviour, so whoever calls those members must test them first, and they must not be
// looked up through Answering, whose fallback would be NULL too.
static const CompatIpsecProvider kDefaultProvider = {
    DefaultSetSocketSecurity,
    DefaultSetSocketPeerTargetName,
    NULL, // beforeConnect
    NULL, // afterConnect
    NULL, // beforeClose
    NULL, // messageText
    DefaultEngineOpen,
    DefaultEngineClose,
    DefaultFilterCreateEnumHandle,
    DefaultFilterEnum,
    DefaultDestroyEnumHandle,
    DefaultSaContextCreateEnumHandle,
    DefaultSaContextEnum,
    DefaultDestroyEnumHandle,
    DefaultIkeextSaGetById,
    DefaultFreeMemory,
};

namespace {

// Never NULL: it starts at the default and CompatSetIpsecProvider turns NULL into the default, so
// readers use it without a test. The atomic covers the pointer only, not the lifetime of what it
// points to.
std::atomic<const CompatIpsecProvider *> gProvider(&kDefaultProvider);

} // namespace

// A thread that loaded the previous pointer may still be calling through it after this store, so a
// replaced provider has to stay valid until such calls have returned.
void CompatSetIpsecProvider(const CompatIpsecProvider *provider)
{
    gProvider.store(provider != NULL ? provider : &kDefaultProvider);
}

// Gives the installed table as it is, without the fallback for single members that the exported
// calls apply; a member read from it may be NULL.
const CompatIpsecProvider *CompatCurrentIpsecProvider(void)
{
    return gProvider.load();
}

#ifdef KESTRAVA_TEST_SEAMS
const CompatIpsecProvider *CompatDefaultIpsecProvider(void)
{
    return &kDefaultProvider;
}
#endif

// The exported calls: fault injection first, then the provider's member or the default's.

template <typename Member>
static const CompatIpsecProvider *Answering(Member CompatIpsecProvider::*member)
{
    // One load serves both the test and the result, so a provider installed in between cannot slip
    // in with a NULL member. The fallback is per member: a provider that sets engineOpen but not
    // filterEnum answers FwpmEngineOpen0 itself, while FwpmFilterEnum0 fails with
    // ERROR_NOT_SUPPORTED. Members that share handles or memory therefore need to be supplied
    // together.
    const CompatIpsecProvider *provider = gProvider.load();
    return provider->*member != NULL ? provider : &kDefaultProvider;
}

// An injected fault is reported even before Winsock has started, since it is asked for first. The
// start-up test then spares providers from making it, and the arguments go on unchecked, so
// judging the settings and their length is the provider's task.
int WSASetSocketSecurity(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *SecuritySettings,
                         ULONG SecuritySettingsLen, LPWSAOVERLAPPED Overlapped,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine)
{
    DWORD code = 0;

    if (CompatCallFails("WSASetSocketSecurity", &code))
        return CompatFailSocketCall((int)code);
    if (!CompatWinsockStarted())
        return CompatFailSocketCall(WSANOTINITIALISED);
    return Answering(&CompatIpsecProvider::setSocketSecurity)->setSocketSecurity(Socket, SecuritySettings, SecuritySettingsLen,
                                              Overlapped, CompletionRoutine);
}

// Follows the same order as WSASetSocketSecurity: injected fault, start-up test, provider.
int WSASetSocketPeerTargetName(SOCKET Socket, const SOCKET_PEER_TARGET_NAME *PeerTargetName,
                               ULONG PeerTargetNameLen, LPWSAOVERLAPPED Overlapped,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine)
{
    DWORD code = 0;

    if (CompatCallFails("WSASetSocketPeerTargetName", &code))
        return CompatFailSocketCall((int)code);
    if (!CompatWinsockStarted())
        return CompatFailSocketCall(WSANOTINITIALISED);
    return Answering(&CompatIpsecProvider::setSocketPeerTargetName)->setSocketPeerTargetName(Socket, PeerTargetName, PeerTargetNameLen,
                                                    Overlapped, CompletionRoutine);
}

// Unlike the socket calls, the engine calls make no Winsock start-up test, so the engine can be
// opened without WSAStartup. The code returned is the result; on an injected fault it is also left
// as the last socket error.
DWORD FwpmEngineOpen0(const wchar_t *serverName, UINT32 authnService,
                      SEC_WINNT_AUTH_IDENTITY_W *authIdentity, const FWPM_SESSION0 *session,
                      HANDLE *engineHandle)
{
    DWORD code = 0;

    if (CompatCallFails("FwpmEngineOpen0", &code))
        return CompatFailEngineCall(code);
    return Answering(&CompatIpsecProvider::engineOpen)->engineOpen(serverName, authnService, authIdentity, session,
                                       engineHandle);
}

// Releases never fail by injection: a clean-up that cannot release would only hide the fault
// under test.
DWORD FwpmEngineClose0(HANDLE engineHandle)
{
    return Answering(&CompatIpsecProvider::engineClose)->engineClose(engineHandle);
}

DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle,
                                  const FWPM_FILTER_ENUM_TEMPLATE0 *enumTemplate,
                                  HANDLE *enumHandle)
{
    DWORD code = 0;

    if (CompatCallFails("FwpmFilterCreateEnumHandle0", &code))
        return CompatFailEngineCall(code);
    return Answering(&CompatIpsecProvider::filterCreateEnumHandle)->filterCreateEnumHandle(engineHandle, enumTemplate, enumHandle);
}

// The entries and their count come from the provider untouched; the array is meant to go back
// through FwpmFreeMemory0, which must reach the same provider that made it.
DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                      FWPM_FILTER0 ***entries, UINT32 *numEntriesReturned)
{
    DWORD code = 0;

    if (CompatCallFails("FwpmFilterEnum0", &code))
        return CompatFailEngineCall(code);
    return Answering(&CompatIpsecProvider::filterEnum)->filterEnum(engineHandle, enumHandle, numEntriesRequested, entries,
                                       numEntriesReturned);
}

// Like FwpmEngineClose0, this release does not ask for an injected fault.
DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle)
{
    return Answering(&CompatIpsecProvider::filterDestroyEnumHandle)->filterDestroyEnumHandle(engineHandle, enumHandle);
}

DWORD IPsecSaContextCreateEnumHandle0(HANDLE engineHandle,
                                      const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *enumTemplate,
                                      HANDLE *enumHandle)
{
    DWORD code = 0;

    if (CompatCallFails("IPsecSaContextCreateEnumHandle0", &code))
        return CompatFailEngineCall(code);
    return Answering(&CompatIpsecProvider::saContextCreateEnumHandle)->saContextCreateEnumHandle(engineHandle, enumTemplate, enumHandle);
}

DWORD IPsecSaContextEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                          IPSEC_SA_CONTEXT0 ***entries, UINT32 *numEntriesReturned)
{
    DWORD code = 0;

    if (CompatCallFails("IPsecSaContextEnum0", &code))
        return CompatFailEngineCall(code);
    return Answering(&CompatIpsecProvider::saContextEnum)->saContextEnum(engineHandle, enumHandle, numEntriesRequested, entries,
                                          numEntriesReturned);
}

// A release as well, so it goes straight to the provider.
DWORD IPsecSaContextDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle)
{
    return Answering(&CompatIpsecProvider::saContextDestroyEnumHandle)->saContextDestroyEnumHandle(engineHandle, enumHandle);
}

// Nothing here writes *sa when a fault is injected, so the caller must check the code before
// reading it.
DWORD IkeextSaGetById0(HANDLE engineHandle, UINT64 id, IKEEXT_SA_DETAILS0 **sa)
{
    DWORD code = 0;

    if (CompatCallFails("IkeextSaGetById0", &code))
        return CompatFailEngineCall(code);
    return Answering(&CompatIpsecProvider::ikeextSaGetById)->ikeextSaGetById(engineHandle, id, sa);
}

// Has no way to report a failure. The pointer's address is passed, not the pointer, so that the
// provider can clear it.
void FwpmFreeMemory0(void **p)
{
    Answering(&CompatIpsecProvider::freeMemory)->freeMemory(p);
}
