// Which IKE main-mode and quick-mode SAs carry a connection, and their report lines.
#pragma once
#include "common/win32.h"

DWORD MatchIPsecSAsForConnection(const SOCKADDR_STORAGE *localAddr,
                                 const SOCKADDR_STORAGE *remoteAddr, const WCHAR *serverSPN);
bool QmSaMatchesFilter(const IPSEC_SA_CONTEXT0 *qmSa, const FWPM_FILTER0 *filter,
                       UINT16 remotePort);

void PrintMmSa(const IKEEXT_SA_DETAILS0 *mmSa);
void PrintQmSa(const IPSEC_SA_CONTEXT0 *qmSa);
void PrintIPv4AddressPair(UINT32 localAddress, UINT32 remoteAddress);
void PrintIPv6AddressPair(const UINT8 *localAddress, const UINT8 *remoteAddress);
void PrintHexBlob(const FWP_BYTE_BLOB *blob);
void PrintCertificateHash(const IKEEXT_CERTIFICATE_CREDENTIAL0 *certificate);
