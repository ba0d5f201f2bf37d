// The secured connect probe: socket, resolution, connect and report.
#pragma once
#include "common/win32.h"

DWORD SecureTcpConnect(const WCHAR *serverHostDnsName, const WCHAR *serverPort, INT addrFamily,
                       DWORD fVerbose, DWORD fSPN);

// The destination's addresses in resolver order, each a heap block of its own with the port of
// serverPort; the caller frees every lpSockaddr and then the list with FreeBlock. NULL on failure,
// with the cause left in WSAGetLastError.
SOCKET_ADDRESS_LIST *ResolveServerAddresses(const WCHAR *serverHostDnsName, const WCHAR *serverPort,
                                            INT addrFamily);

// A TCP socket on which IPsec with guaranteed encryption is demanded, or INVALID_SOCKET with
// the cause printed or traced and left in WSAGetLastError.
SOCKET CreateSecureSocket(const WCHAR *serverSPN, INT addrFamily, DWORD fVerbose, DWORD fSPN);
