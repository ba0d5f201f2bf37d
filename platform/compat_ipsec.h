// The IPsec provider: who answers the secure socket extension and the filtering engine.
#pragma once
#include "platform/win32.h"

// The engine's records, by the tags the record declarations use.
struct FWPM_SESSION0_;
typedef struct FWPM_SESSION0_ FWPM_SESSION0;
struct SEC_WINNT_AUTH_IDENTITY_W_;
typedef struct SEC_WINNT_AUTH_IDENTITY_W_ SEC_WINNT_AUTH_IDENTITY_W;
struct FWPM_FILTER_ENUM_TEMPLATE0_;
typedef struct FWPM_FILTER_ENUM_TEMPLATE0_ FWPM_FILTER_ENUM_TEMPLATE0;
struct FWPM_FILTER0_;
typedef struct FWPM_FILTER0_ FWPM_FILTER0;
struct IPSEC_SA_CONTEXT_ENUM_TEMPLATE0_;
typedef struct IPSEC_SA_CONTEXT_ENUM_TEMPLATE0_ IPSEC_SA_CONTEXT_ENUM_TEMPLATE0;
struct IPSEC_SA_CONTEXT0_;
typedef struct IPSEC_SA_CONTEXT0_ IPSEC_SA_CONTEXT0;
struct IKEEXT_SA_DETAILS0_;
typedef struct IKEEXT_SA_DETAILS0_ IKEEXT_SA_DETAILS0;

// Every member has the signature of the call it answers; a NULL member leaves that call to the
// default provider. The layer has already checked Winsock start-up and fault injection, and
// registers the sockets; an engine provider registers its handles and memory itself
// (CompatRegistryAdd / CompatRegistryRemove). A failing member sets the last error
// (WSASetLastError) and returns the call's failure value.
struct CompatIpsecProvider {
    int (*setSocketSecurity)(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *SecuritySettings,
                             ULONG SecuritySettingsLen, LPWSAOVERLAPPED Overlapped,
                             LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine);
    int (*setSocketPeerTargetName)(SOCKET Socket, const SOCKET_PEER_TARGET_NAME *PeerTargetName,
                                   ULONG PeerTargetNameLen, LPWSAOVERLAPPED Overlapped,
                                   LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine);
    // Called by WSAConnect before the host connect, with the host descriptor of the socket and
    // the Windows-layout address. 0 lets the connect go on; any other value is the Winsock code
    // the connect fails with.
    int (*beforeConnect)(SOCKET s, int hostFd, const SOCKADDR *name, int namelen);
    // Called by WSAConnect after a successful host connect; a non-zero Winsock code fails the
    // connect (the socket stays open, as after any failed connect).
    int (*afterConnect)(SOCKET s, int hostFd);
    // Called by closesocket before the host descriptor is closed.
    void (*beforeClose)(SOCKET s, int hostFd);
    // The text FormatMessageW gives for a code of this provider (ending in "\n"), or NULL.
    const WCHAR *(*messageText)(DWORD code);

    DWORD (*engineOpen)(const wchar_t *serverName, UINT32 authnService,
                        SEC_WINNT_AUTH_IDENTITY_W *authIdentity, const FWPM_SESSION0 *session,
                        HANDLE *engineHandle);
    DWORD (*engineClose)(HANDLE engineHandle);
    DWORD (*filterCreateEnumHandle)(HANDLE engineHandle,
                                    const FWPM_FILTER_ENUM_TEMPLATE0 *enumTemplate,
                                    HANDLE *enumHandle);
    DWORD (*filterEnum)(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                        FWPM_FILTER0 ***entries, UINT32 *numEntriesReturned);
    DWORD (*filterDestroyEnumHandle)(HANDLE engineHandle, HANDLE enumHandle);
    DWORD (*saContextCreateEnumHandle)(HANDLE engineHandle,
                                       const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *enumTemplate,
                                       HANDLE *enumHandle);
    DWORD (*saContextEnum)(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                           IPSEC_SA_CONTEXT0 ***entries, UINT32 *numEntriesReturned);
    DWORD (*saContextDestroyEnumHandle)(HANDLE engineHandle, HANDLE enumHandle);
    DWORD (*ikeextSaGetById)(HANDLE engineHandle, UINT64 id, IKEEXT_SA_DETAILS0 **sa);
    void (*freeMemory)(void **p);
};

// Installs a provider (kept by pointer: it must outlive its use); NULL restores the default.
void CompatSetIpsecProvider(const CompatIpsecProvider *provider);
// The provider the host executable starts with: the Linux one where it is built in, else NULL
// (the honest default). Defined beside the executable's main, never in the layer's library.
const CompatIpsecProvider *CompatHostIpsecProvider(void);
const CompatIpsecProvider *CompatCurrentIpsecProvider(void);

#ifdef KESTRAVA_TEST_SEAMS
// The default has no IPsec to offer and says so: the secure socket calls fail with
// WSAEOPNOTSUPP, the engine calls with ERROR_NOT_SUPPORTED, FwpmFreeMemory0 clears the pointer.
const CompatIpsecProvider *CompatDefaultIpsecProvider(void);
#endif
