// Which IKE main-mode and quick-mode SAs carry a connection, and their report lines.
#pragma once
#include "common/win32.h"

// The lookup asks the engine for this many candidate filters, and searches no more.
const UINT32 cCANDIDATE_FILTERS_REQUESTED = 256;

DWORD MatchIPsecSAsForConnection(const SOCKADDR_STORAGE *localAddr,
                                 const SOCKADDR_STORAGE *remoteAddr, const WCHAR *serverSPN);
// connection is the connection's traffic in the form an SA's traffic takes: its IP version,
// local and remote address (IPv4 in host byte order, IPv6 as its 16 bytes) and remote port
// (host byte order).
bool QmSaMatchesFilter(const IPSEC_SA_CONTEXT0 *qmSa, const FWPM_FILTER0 *filter,
                       const IPSEC_TRAFFIC0 *connection);
// The search of the lookup: the earliest of the first cCANDIDATE_FILTERS_REQUESTED candidates
// that is an IPsec outbound filter and has a context matching it (QmSaMatchesFilter), and that
// filter's earliest matching context, as indices into the two arrays. False when none matches.
bool FindMatchingQmSa(FWPM_FILTER0 *const *candidateFilters, UINT32 numFilters,
                      IPSEC_SA_CONTEXT0 *const *qmSaList, UINT32 numSas,
                      const IPSEC_TRAFFIC0 *connection, UINT32 *filterIndex, UINT32 *qmSaIndex);

void PrintMmSa(const IKEEXT_SA_DETAILS0 *mmSa);
void PrintQmSa(const IPSEC_SA_CONTEXT0 *qmSa);
void PrintIPv4AddressPair(UINT32 localAddress, UINT32 remoteAddress);
void PrintIPv6AddressPair(const UINT8 *localAddress, const UINT8 *remoteAddress);
void PrintHexBlob(const FWP_BYTE_BLOB *blob);
void PrintCertificateHash(const IKEEXT_CERTIFICATE_CREDENTIAL0 *certificate);
