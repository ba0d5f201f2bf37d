// Resolving the destination into an address list that the probe owns.
#include "common/win32.h"
#include "common/common.h"
#include "probe/probe.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

SOCKET_ADDRESS_LIST *ResolveServerAddresses(const WCHAR *serverHostDnsName, const WCHAR *serverPort,
                                            INT addrFamily)
{
    SOCKET_ADDRESS_LIST *list = NULL;
    SOCKET_ADDRESS_LIST *handedOut = NULL;
    ADDRINFOW hints;
    ADDRINFOW *results = NULL;
    ADDRINFOW *result = NULL;
    INT numResults = 0;
    INT numCopied = 0;
    INT entryLength = 0;
    INT status = 0;
    int failureCode = 0;
    long portNumber = 0;
    USHORT port = 0;

    memset(&hints, 0, sizeof(hints));
    hints.ai_family = addrFamily;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    status = GetAddrInfoW(serverHostDnsName, serverPort, &hints, &results);
    if (status != 0) {
        failureCode = status;
        ConsolePrintf(L"GetAddrInfo returned error %ld\n", status);
        goto Cleanup;
    }

    for (result = results; result != NULL; result = result->ai_next)
        ++numResults;

    list = (SOCKET_ADDRESS_LIST *)AllocZeroed(
        (DWORD)(sizeof(SOCKET_ADDRESS_LIST) + (numResults - 1) * sizeof(SOCKET_ADDRESS)));
    if (list == NULL) {
        failureCode = WSA_NOT_ENOUGH_MEMORY;
        goto Cleanup;
    }

    // The hints fix the family, so the first result's length serves for all of them.
    entryLength = results->ai_family == AF_INET ? (INT)sizeof(SOCKADDR_IN)
                                                : (INT)sizeof(SOCKADDR_IN6);
    // The port is always re-read from the text as a decimal number, whatever service the
    // resolver made of it.
    portNumber = wcstol(serverPort, NULL, 10);
    // Out-of-range text saturates as it does where long has 32 bits.
    if (portNumber > 0x7fffffffL)
        portNumber = 0x7fffffffL;
    if (portNumber < -0x7fffffffL - 1)
        portNumber = -0x7fffffffL - 1;
    port = htons((USHORT)portNumber);
    for (result = results; result != NULL; result = result->ai_next) {
        SOCKADDR_IN6 *entry = (SOCKADDR_IN6 *)AllocZeroed((DWORD)entryLength);
        if (entry == NULL) {
            failureCode = WSA_NOT_ENOUGH_MEMORY;
            goto Cleanup;
        }
        memcpy(entry, result->ai_addr, (size_t)entryLength);
        entry->sin6_port = port; // the same two bytes as sin_port of an IPv4 address
        list->Address[numCopied].lpSockaddr = (LPSOCKADDR)entry;
        list->Address[numCopied].iSockaddrLength = entryLength;
        ++numCopied;
    }
    list->iAddressCount = numResults;

    handedOut = list;
    list = NULL;

Cleanup:
    if (results != NULL)
        FreeAddrInfoW(results);
    if (list != NULL) {
        for (INT i = 0; i < numCopied; ++i)
            FreeBlock(list->Address[i].lpSockaddr);
        FreeBlock(list);
    }
    // FreeAddrInfoW and the heap may leave their own last error; the caller reads the cause
    // from there.
    if (handedOut == NULL)
        WSASetLastError(failureCode);
    return handedOut;
}
