// The probe: an IPsec-secured TCP connect to the destination, timed, and its SAs in verbose mode.
#include "common/win32.h"
#include "common/common.h"
#include "probe/probe.h"
#include "sa/sa.h"

#include <string.h>

// A zero last error must not read as success to our caller: a failure always has a cause.
static DWORD CauseOfFailure(DWORD lastError)
{
    return lastError != 0 ? lastError : 0xFFFFFFFF;
}

// Returns ERROR_SUCCESS or the cause of the first step that failed. The name is built first
// because CreateSecureSocket attaches it to the socket before the connect. Failures jump to
// Cleanup, which relies on the socket and list variables holding their empty values until they are
// filled. In verbose mode a failed SA lookup becomes the result even though the connect succeeded.
DWORD SecureTcpConnect(const WCHAR *serverHostDnsName, const WCHAR *serverPort, INT addrFamily,
                       DWORD fVerbose, DWORD fSPN)
{
    DWORD result = ERROR_SUCCESS;
    WCHAR serverSPN[260];
    DWORD serverSPNLen = 260;
    SOCKET sock = INVALID_SOCKET;
    SOCKET_ADDRESS_LIST *addressList = NULL;
    SOCKADDR_STORAGE localAddr;
    int localAddrLen = sizeof(localAddr);
    WCHAR remoteIPAddr[260];
    WCHAR localIPAddr[260];
    DWORD cb = 0;
    DWORD startTick = 0;
    DWORD endTick = 0;
    float elapsedSeconds = 0.0f;

    // Without fSPN nothing else fills serverSPN, yet CreateSecureSocket measures it with wcslen;
    // the zeros make it an empty string.
    memset(serverSPN, 0, sizeof(serverSPN));
    memset(&localAddr, 0, sizeof(localAddr));

    // The clock starts here, so the reported time also covers building the name, creating the
    // socket and resolving the host.
    startTick = GetTickCount();

    if (fSPN == 1) {
        // The directory service needs a name to build the SPN from.
        if (serverHostDnsName == NULL) {
            result = ERROR_INVALID_PARAMETER;
        } else {
            // serverSPNLen passes in the room in characters. A host named srv gives host/srv.
            result = DsMakeSpnW(L"host", serverHostDnsName, NULL, 0, NULL, &serverSPNLen,
                                serverSPN);
        }
        if (result != ERROR_SUCCESS) {
            TraceError("DsMakeSpn( L\"host\", serverHostDnsName, NULL, 0, NULL, &serverSPNLen, "
                       "serverSPN)",
                       result);
            goto Cleanup;
        }
    }

    sock = CreateSecureSocket(serverSPN, addrFamily, fVerbose, fSPN);
    if (sock == INVALID_SOCKET) {
        // The last error is read before anything is printed, since a console write may change it.
        result = CauseOfFailure((DWORD)WSAGetLastError());
        goto Cleanup;
    }

    addressList = ResolveServerAddresses(serverHostDnsName, serverPort, addrFamily);
    if (addressList == NULL) {
        result = CauseOfFailure((DWORD)WSAGetLastError());
        ConsolePrintf(L"No valid address available.\n");
        goto Cleanup;
    }

    cb = 260;
    result = (DWORD)WSAAddressToStringW(addressList->Address[0].lpSockaddr,
                                        (DWORD)addressList->Address[0].iSockaddrLength, NULL,
                                        remoteIPAddr, &cb);
    if (result != ERROR_SUCCESS) {
        TraceError("WSAAddressToString( addressList->Address[0].lpSockaddr, "
                   "addressList->Address[0].iSockaddrLength, NULL, remoteIPAddr, &cb)",
                   result);
        goto Cleanup;
    }

    ConsolePrintf(L"TCP over IPsec connect to dest: %s, addr %s...\n", serverHostDnsName,
                  remoteIPAddr);

    // Only the first resolved address is tried; a failure here does not move on to the next one.
    if (WSAConnect(sock, addressList->Address[0].lpSockaddr,
                   addressList->Address[0].iSockaddrLength, NULL, NULL, NULL,
                   NULL) == SOCKET_ERROR) {
        result = (DWORD)WSAGetLastError();
        ConsolePrintf(L"WSAConnect returned error %ld\n", result);
        // The line above prints the code as it was read, so a last error of 0 is shown as 0 but
        // returned as 0xFFFFFFFF.
        result = CauseOfFailure(result);
        goto Cleanup;
    }

    // getsockname has no local address to give until the connect has completed.
    if (getsockname(sock, (LPSOCKADDR)&localAddr, &localAddrLen) == SOCKET_ERROR) {
        result = (DWORD)WSAGetLastError();
        ConsolePrintf(L"getsockname returned error %ld\n", result);
        result = CauseOfFailure(result);
        goto Cleanup;
    }

    // The earlier conversion replaced cb with the length it wrote, so the full room has to be set
    // again.
    cb = 260;
    result = (DWORD)WSAAddressToStringW((LPSOCKADDR)&localAddr, (DWORD)localAddrLen, NULL,
                                        localIPAddr, &cb);
    if (result != ERROR_SUCCESS) {
        TraceError("WSAAddressToString( (LPSOCKADDR)&localAddr, localAddrLen, NULL, localIPAddr, "
                   "&cb)",
                   result);
        goto Cleanup;
    }

    // Taken before the SA lookup, which therefore does not count. A start of 0xFFFFFF00 and an end
    // of 0xF4 differ by 500 ticks, printed as 0.50s.
    endTick = GetTickCount();
    // Unsigned subtraction keeps one wrap of the tick counter harmless.
    elapsedSeconds = (float)(DWORD)(endTick - startTick) / 1000.0f;
    ConsolePrintf(L"TCP over IPSec WSAConnect: success, %.2fs from %s to %s\n",
                  (double)elapsedSeconds, localIPAddr, remoteIPAddr);

    if (fVerbose == 1) {
        // The lookup runs while the socket is still open. The remote block is only as long as its
        // family's address, 16 or 28 bytes, so the callee must not read or copy a whole
        // SOCKADDR_STORAGE from it.
        result = MatchIPsecSAsForConnection(
            &localAddr, (SOCKADDR_STORAGE *)addressList->Address[0].lpSockaddr, serverSPN);
        if (result != ERROR_SUCCESS) {
            TraceError("MatchIPsecSAsForConnection( &localAddr, "
                       "(SOCKADDR_STORAGE*)addressList->Address[0].lpSockaddr, serverSPN)",
                       result);
        }
    }

Cleanup:
    if (addressList != NULL) {
        // Each address is a block of its own, so these go before the list that holds their
        // pointers.
        for (INT i = 0; i < addressList->iAddressCount; ++i) {
            if (addressList->Address[i].lpSockaddr != NULL)
                FreeBlock(addressList->Address[i].lpSockaddr);
        }
        FreeBlock(addressList);
    }
    if (fVerbose == 1 && result == ERROR_SUCCESS)
        ConsolePrintf(L"Disconnecting, IKE MM and QM deleted\n");
    // The outcome of the close is ignored, so it cannot replace the result already decided.
    if (sock != INVALID_SOCKET)
        closesocket(sock);
    return result;
}
