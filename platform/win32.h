// The Win32 and Winsock surface the tool uses, for hosts that are not Windows: Windows names,
// Windows values and Windows record layouts, served by this layer over the host's own calls.
#pragma once
#include <wchar.h>
#include <cwchar>
#include <climits>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/win32_errors.h"

// The console formats by the platform's wide rules ("%s" wide, "%S" narrow, "%ld" 32 bits),
// which the host's own wide printf does not follow.
int CompatVwprintf(const wchar_t *format, va_list args);
// Calls to vwprintf in files that include this header go to CompatVwprintf. The standard wide
// headers are included above this line so that their own declarations keep the original name.
#define vwprintf CompatVwprintf

// Base types.
typedef uint8_t BYTE;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef unsigned int UINT;
typedef int INT;
typedef int BOOL;
// Fixed-width types are needed here and for ULONG and LONG: long has 64 bits on 64-bit Linux but
// 32 on Windows, and the record layouts below depend on 32.
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef unsigned char UCHAR;
typedef char CHAR;
// The host's own wchar_t, so L"" literals and the wcs functions work on it. It takes 4 bytes on
// Linux and 2 on Windows, so byte sizes must be computed with sizeof(WCHAR).
typedef wchar_t WCHAR;
typedef WCHAR *LPWSTR;
typedef WCHAR *PWSTR;
typedef const WCHAR *LPCWSTR;
typedef const WCHAR *PCWSTR;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef DWORD *LPDWORD;
typedef void *HANDLE;
typedef HANDLE HLOCAL;
typedef int32_t HRESULT;
typedef uintptr_t UINT_PTR;
typedef size_t SIZE_T;

#define TRUE 1
#define FALSE 0

// 16 bytes without padding: 4 + 2 + 2 + 8.
typedef struct GUID_ {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
} GUID;

// Left incomplete here: code that sees only this header can pass pointers to it but not create one
// or look inside.
struct CompatSid;
typedef struct CompatSid SID;

// The low byte comes first: MAKEWORD(1, 2) is 0x0201.
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)((BYTE)(high))) << 8)))
// The sublanguage sits above the ten bits of the primary language: LANG_NEUTRAL with
// SUBLANG_DEFAULT gives 0x0400.
#define MAKELANGID(primary, sub) ((WORD)((((WORD)(sub)) << 10) | (WORD)(primary)))
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01

#define S_OK ((HRESULT)0)
// Success is decided by the sign bit alone, so HRESULT must stay a signed 32-bit type. Positive
// codes other than S_OK also count as success.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// The cast makes the value negative (-2147024774), so FAILED holds for it.
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AU)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057U)

#define RPC_C_AUTHN_WINNT 10

// Socket types and records, in their Windows layout.
typedef UINT_PTR SOCKET;
typedef unsigned int GROUP;
typedef USHORT ADDRESS_FAMILY;

// SOCKET is unsigned, so a failed socket has to be compared with this value; a test for less than
// 0 would never be true.
#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#define SOCKET_ERROR (-1)

#define AF_UNSPEC 0
#define AF_INET 2
// Windows values, not the host's: Linux uses 10 for AF_INET6 and 26 for IPV6_V6ONLY. Families and
// options must be translated before they reach a host call, and a file that also includes the
// Linux socket headers gets conflicting definitions.
#define AF_INET6 23
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
#define IPPROTO_IPV6 41
#define IPV6_V6ONLY 27

#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04

// The common head of the address records: sa_family at offset 0 tells which record the pointer
// really leads to.
typedef struct CompatSockaddr {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef struct CompatInAddr {
    union {
        union {
            struct {
                UCHAR s_b1, s_b2, s_b3, s_b4;
            } S_un_b;
            struct {
                USHORT s_w1, s_w2;
            } S_un_w;
            ULONG S_addr;
        } S_un;
        ULONG s_addr; // network byte order
    };
} IN_ADDR, *PIN_ADDR;

typedef struct CompatSockaddrIn {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port; // network byte order
    IN_ADDR sin_addr;
    // Pads the record to 16 bytes, the size of SOCKADDR.
    CHAR sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN;

typedef struct CompatIn6Addr {
    union {
        union {
            UCHAR Byte[16];
            USHORT Word[8];
        } u;
        UCHAR s6_addr[16];
    };
} IN6_ADDR, *PIN6_ADDR;

typedef struct CompatSockaddrIn6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port; // network byte order
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6;

// 2 + 6 + 8 + 112 = 128 bytes, room for either address record above. The first padding puts
// ss_align at offset 8, and that member gives the whole record 8-byte alignment.
typedef struct CompatSockaddrStorage {
    ADDRESS_FAMILY ss_family;
    CHAR ss_pad1[6];
    INT64 ss_align;
    CHAR ss_pad2[112];
} SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;

typedef struct CompatSocketAddress {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS;

typedef struct CompatSocketAddressList {
    INT iAddressCount;
    // The first of iAddressCount entries: a longer list continues past the declared end, so sizeof
    // covers one address only.
    SOCKET_ADDRESS Address[1];
} SOCKET_ADDRESS_LIST, *PSOCKET_ADDRESS_LIST;

// ai_canonname comes before ai_addr, the reverse of the order in glibc's addrinfo, so a host
// result cannot be cast to this type and has to be rebuilt field by field.
typedef struct CompatAddrInfoW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    PWSTR ai_canonname;
    SOCKADDR *ai_addr;
    struct CompatAddrInfoW *ai_next;
} ADDRINFOW, *PADDRINFOW;

typedef struct CompatWsaData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
} WSADATA, *LPWSADATA;

typedef struct CompatWsaBuf {
    ULONG len;
    CHAR *buf;
} WSABUF, *LPWSABUF;

// This type and the two below are only declared, because the calls that take them need no more
// than a pointer.
struct CompatWsaProtocolInfoW;
typedef struct CompatWsaProtocolInfoW WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;
struct CompatQos;
typedef struct CompatQos QOS, *LPQOS;
struct CompatWsaOverlapped;
typedef struct CompatWsaOverlapped WSAOVERLAPPED, *LPWSAOVERLAPPED;
typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred,
                                                   LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);

// The secure socket extension.
typedef enum {
    // The values count up from 0, so a zeroed settings record names the default protocol.
    SOCKET_SECURITY_PROTOCOL_DEFAULT,
    SOCKET_SECURITY_PROTOCOL_IPSEC,
    SOCKET_SECURITY_PROTOCOL_IPSEC2,
    SOCKET_SECURITY_PROTOCOL_INVALID
} SOCKET_SECURITY_PROTOCOL;

// These are separate bits, to be combined in SecurityFlags.
#define SOCKET_SETTINGS_GUARANTEE_ENCRYPTION 0x1
#define SOCKET_SETTINGS_ALLOW_INSECURE 0x2

typedef struct CompatSocketSecuritySettings {
    SOCKET_SECURITY_PROTOCOL SecurityProtocol;
    ULONG SecurityFlags;
} SOCKET_SECURITY_SETTINGS;

typedef struct CompatSocketPeerTargetName {
    SOCKET_SECURITY_PROTOCOL SecurityProtocol;
    SOCKADDR_STORAGE PeerAddress;
    ULONG PeerTargetNameStringLen;
    // The start of a name that runs on past the record, so the memory must be allocated for the
    // full name; sizeof counts one character. The call that takes the record is told its real size
    // separately.
    WCHAR AllStrings[1];
} SOCKET_PEER_TARGET_NAME;

// Winsock.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup(void);
int WSAGetLastError(void);
void WSASetLastError(int iError);
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                  DWORD dwFlags);
int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
int closesocket(SOCKET s);
// Returns 0 or the error code itself, not SOCKET_ERROR. A result belongs to the caller until its
// head is given to FreeAddrInfoW.
INT GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                 PADDRINFOW *ppResult);
void FreeAddrInfoW(PADDRINFOW pAddrInfo);
INT WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength,
                        LPWSAPROTOCOL_INFOW lpProtocolInfo, LPWSTR lpszAddressString,
                        LPDWORD lpdwAddressStringLength);
int WSAConnect(SOCKET s, const SOCKADDR *name, int namelen, LPWSABUF lpCallerData,
               LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS);
int getsockname(SOCKET s, SOCKADDR *name, int *namelen);
USHORT htons(USHORT hostshort);
USHORT ntohs(USHORT netshort);
ULONG htonl(ULONG hostlong);
ULONG ntohl(ULONG netlong);

int WSASetSocketSecurity(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *SecuritySettings,
                         ULONG SecuritySettingsLen, LPWSAOVERLAPPED Overlapped,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine);
int WSASetSocketPeerTargetName(SOCKET Socket, const SOCKET_PEER_TARGET_NAME *PeerTargetName,
                               ULONG PeerTargetNameLen, LPWSAOVERLAPPED Overlapped,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine);

// Kernel services.
#define HEAP_ZERO_MEMORY 0x00000008

// With this flag lpBuffer is really the address of a pointer, cast to LPWSTR; the call stores a
// buffer of its own there, which the caller releases with LocalFree.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
// Not a flag: the low byte of dwFlags carries the line width.
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

// Milliseconds in 32 bits, wrapping to 0 after about 49.7 days. Elapsed time is right across one
// wrap if taken as an unsigned difference: 0x00000010 - 0xFFFFFFF0 is 32.
DWORD GetTickCount(void);
HANDLE GetProcessHeap(void);
void *HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, void *lpMem);
void OutputDebugStringA(LPCSTR lpOutputString);
DWORD FormatMessageW(DWORD dwFlags, const void *lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list *Arguments);
HLOCAL LocalFree(HLOCAL hMem);

// Bounded narrow formatting, by the platform's printf rules.
HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...);

// The directory service.
DWORD DsMakeSpnW(LPCWSTR ServiceClass, LPCWSTR ServiceName, LPCWSTR InstanceName,
                 USHORT InstancePort, LPCWSTR Referrer, DWORD *pcSpnLength, LPWSTR pszSpn);

#include "platform/fwp.h"
