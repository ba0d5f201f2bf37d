// The host's sockets and resolver, reached with Windows values and Windows-layout addresses
// only; the one place that sees the host's own socket headers is behind this.
#pragma once
#include <string>
#include <vector>

// The Windows family values, as this side knows them.
enum { COMPAT_WIN_AF_UNSPEC = 0, COMPAT_WIN_AF_INET = 2, COMPAT_WIN_AF_INET6 = 23 };
// The resolver flags of the Windows hints that the host understands.
enum {
    COMPAT_WIN_AI_PASSIVE = 0x01,
    COMPAT_WIN_AI_CANONNAME = 0x02,
    COMPAT_WIN_AI_NUMERICHOST = 0x04
};

// Each call returns 0 or the Winsock code of its failure.
int CompatHostTcpSocket(int winFamily, int *hostFd);
int CompatHostClose(int hostFd);
int CompatHostSetV6Only(int hostFd, int value);
int CompatHostConnect(int hostFd, const void *winAddr, int winAddrLen);
// *winAddrLen is the capacity in, the address length out (16 or 28).
int CompatHostGetSockName(int hostFd, void *winAddr, int *winAddrLen);

struct CompatHostAddress {
    int winFamily;
    int socktype; // Windows value
    int protocol; // Windows value
    int winAddrLen;
    unsigned char winAddr[28];
};
// Hints and results in Windows values (socket types 1 stream, 2 datagram, 3 raw; protocols 6
// TCP, 17 UDP). canonName is filled from the first result when AI_CANONNAME asks for it.
int CompatHostResolve(const char *node, const char *service, int winFamily, int winSocktype,
                      int winProtocol, int winFlags, std::vector<CompatHostAddress> *addresses,
                      std::string *canonName);

// A host socket address (IPv4 or IPv6) in the Windows layout; *winAddrLen is the capacity in,
// the length out.
int CompatWindowsAddressOfHost(const void *hostAddr, void *winAddr, int *winAddrLen);

// CompatCallFails for code that sees the host's headers and not the layer's: true when the
// hook says this call fails now.
#ifdef KESTRAVA_TEST_SEAMS
bool CompatHostCallFails(const char *name);
#else
#define CompatHostCallFails(name) ((void)(name), false)
#endif

// The Winsock code for a host errno value.
int CompatWinsockCodeOfErrno(int hostErrno);
