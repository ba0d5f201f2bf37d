// The probe's TCP socket, with IPsec and guaranteed encryption demanded before it connects.
#include "common/win32.h"
#include "common/common.h"
#include "probe/probe.h"

#include <string.h>
#include <wchar.h>

// Creates a TCP socket and puts its security demands on it before handing it over unconnected, so
// that they are in place when the caller connects. The steps run in a fixed order: create, allow
// IPv4 on an IPv6 socket, demand guaranteed encryption, and name the expected peer if asked to. A
// step that fails records its cause and jumps to a shared clean-up, which closes the socket and
// puts the cause back as the last error.
static const WCHAR *FamilyName(INT addrFamily)
{
    switch (addrFamily) {
    case AF_UNSPEC:
        return L"AF_UNSPEC";
    case AF_INET:
        return L"AF_INET";
    case AF_INET6:
        return L"AF_INET6";
    default:
        return L"unknown family";
    }
}

// On success the caller owns the socket and must close it. serverSPN must be a terminated string
// even when fSPN is not 1, because its length is taken either way.
SOCKET CreateSecureSocket(const WCHAR *serverSPN, INT addrFamily, DWORD fVerbose, DWORD fSPN)
{
    SOCKET sock = INVALID_SOCKET;
    SOCKET handedOut = INVALID_SOCKET;
    int off = 0;
    int socketCode = 0;
    int failureCode = 0;
    SOCKET_SECURITY_SETTINGS securitySettings;
    SOCKET_PEER_TARGET_NAME *peerTargetName = NULL;
    const ULONG spnLen = (ULONG)wcslen(serverSPN);
    // The structure is 144 bytes with the string starting at 140, so a name of 10 characters gives
    // 144 + 20 = 164. The name ends at byte 160, and the last 4 bytes stay zero.
    const ULONG peerTargetNameLen =
        (ULONG)(sizeof(SOCKET_PEER_TARGET_NAME) + spnLen * sizeof(WCHAR));

    sock = WSASocketW(addrFamily, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
    // Read once: the console write of the creation line may change the thread's last error.
    socketCode = WSAGetLastError();
    if (fVerbose == 1) {
        ConsolePrintf(L"Create socket <%s, SOCK_STREAM, IPPROTO_TCP>, return code=%ld\n",
                      FamilyName(addrFamily), socketCode);
    }
    if (sock == INVALID_SOCKET) {
        failureCode = socketCode;
        ConsolePrintf(L"WSASocket returned error %ld\n", failureCode);
        goto Cleanup;
    }

    // Zero turns the IPv6-only mode off, so the socket can also carry IPv4-mapped addresses. This
    // has to be settled before the socket is connected.
    if (addrFamily == AF_INET6) {
        if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, (char *)&off, sizeof(off)) ==
            SOCKET_ERROR) {
            failureCode = WSAGetLastError();
            TraceError("setsockopt( sock, IPPROTO_IPV6, IPV6_V6ONLY, (char*)&off, sizeof(off))",
                       failureCode);
            goto Cleanup;
        }
    }

    memset(&securitySettings, 0, sizeof(securitySettings));
    securitySettings.SecurityProtocol = SOCKET_SECURITY_PROTOCOL_DEFAULT;
    securitySettings.SecurityFlags = SOCKET_SETTINGS_GUARANTEE_ENCRYPTION;
    if (WSASetSocketSecurity(sock, &securitySettings, sizeof(securitySettings), NULL, NULL) != 0) {
        failureCode = WSAGetLastError();
        TraceError("WSASetSocketSecurity ( sock, &securitySettings, sizeof(securitySettings), "
                   "NULL, NULL)",
                   failureCode);
        goto Cleanup;
    }

    if (fSPN == 1) {
        // Two spare zero bytes behind the name; they are not part of the length handed over.
        peerTargetName =
            (SOCKET_PEER_TARGET_NAME *)AllocZeroed(peerTargetNameLen + sizeof(WCHAR));
        if (peerTargetName == NULL) {
            failureCode = WSA_NOT_ENOUGH_MEMORY;
            goto Cleanup;
        }
        peerTargetName->SecurityProtocol = securitySettings.SecurityProtocol;
        // The length is in characters and leaves out the terminator, while the copy below counts
        // bytes.
        peerTargetName->PeerTargetNameStringLen = spnLen;
        memcpy(peerTargetName->AllStrings, serverSPN, spnLen * sizeof(WCHAR));
        if (WSASetSocketPeerTargetName(sock, peerTargetName, peerTargetNameLen, NULL, NULL) !=
            0) {
            failureCode = WSAGetLastError();
            TraceError("WSASetSocketPeerTargetName( sock, peerTargetName, peerTargetNameLen, "
                       "NULL, NULL)",
                       failureCode);
            goto Cleanup;
        }
    }

    // Clearing sock passes ownership to handedOut; otherwise Cleanup would close the socket being
    // returned.
    handedOut = sock;
    sock = INVALID_SOCKET;

Cleanup:
    if (peerTargetName != NULL)
        FreeBlock(peerTargetName);
    if (sock != INVALID_SOCKET)
        closesocket(sock);
    // The trace and the clean-up may have overwritten the thread's last error; the caller
    // reads the cause from there.
    if (handedOut == INVALID_SOCKET)
        WSASetLastError(failureCode);
    return handedOut;
}
