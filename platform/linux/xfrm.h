// The kernel side of the Linux IPsec provider: per-socket XFRM policies, the connect that waits
// for its SA, and the SA and policy dumps (NETLINK_XFRM, over the kernel seam of netlink.h). Plain
// records only.
#pragma once
#include "platform/linux/ike_state.h"

#include <stdint.h>
#include <functional>
#include <string>
#include <vector>

struct LinuxXfrmSelector {
    int family = 0;
    LinuxAddress src, dst;
    int prefixSrc = 0, prefixDst = 0;
    int proto = 0;                                               // 0: any
    unsigned sport = 0, sportMask = 0, dport = 0, dportMask = 0; // host byte order
};

struct LinuxXfrmTemplate {
    int proto = 0; // IPPROTO_ESP, IPPROTO_AH, ...
    int mode = 0;  // 0 transport, 1 tunnel
    unsigned reqid = 0;
    int family = 0;
    LinuxAddress src, dst; // a tunnel's outer addresses; none for transport
};

enum { LINUX_XFRM_MODE_TRANSPORT = 0, LINUX_XFRM_MODE_TUNNEL = 1 };

enum { LINUX_XFRM_DIR_IN = 0, LINUX_XFRM_DIR_OUT = 1, LINUX_XFRM_DIR_SOCKET_OUT = 4 };

struct LinuxXfrmPolicy {
    unsigned index = 0;
    int dir = 0;
    unsigned priority = 0;
    int action = 0;    // 0 allow, 1 block
    unsigned ifId = 0; // of the XFRM interface whose packets alone it applies to; 0: none
    unsigned long long hardAddExpires = 0; // seconds after which the kernel removes it; 0: never
    LinuxXfrmSelector sel;
    std::vector<LinuxXfrmTemplate> templates;
};

struct LinuxXfrmSa {
    int family = 0;
    LinuxAddress src, dst;
    uint32_t spi = 0; // host byte order
    int proto = 0;
    int mode = 0;
    unsigned reqid = 0;
    unsigned ifId = 0; // of the XFRM interface whose packets alone it carries; 0: none
    LinuxXfrmSelector sel;
    std::string encName, authName, aeadName;
    unsigned encKeyBits = 0, authKeyBits = 0, aeadKeyBits = 0;
    unsigned long long bytes = 0, packets = 0, addTime = 0, useTime = 0;
    unsigned long long hardByteLimit = ~0ULL, hardAddExpires = 0;
};

// The kernel's policies and SAs, read as streams: each record goes to visit as soon as it is
// parsed and nothing is kept, so a reader's memory does not follow the machine's IPsec state.
// A dump the kernel makes again (its state changed under the first) calls restart first, which
// forgets what visit was handed; without one such a dump fails with EAGAIN. Each returns 0 or
// an errno value; EPERM means root or CAP_NET_ADMIN is missing.
typedef std::function<void(const LinuxXfrmPolicy &policy)> LinuxXfrmPolicyVisitor;
typedef std::function<void(const LinuxXfrmSa &sa)> LinuxXfrmSaVisitor;
typedef std::function<void(void)> LinuxXfrmRestart;
int LinuxXfrmReadPolicies(const LinuxXfrmPolicyVisitor &visit,
                          const LinuxXfrmRestart &restart = LinuxXfrmRestart());
// The SAs of proto (0: any) from src to dst; the kernel filters them (XFRMA_ADDRESS_FILTER,
// XFRMA_PROTO).
int LinuxXfrmReadSas(const LinuxAddress &src, const LinuxAddress &dst, int proto,
                     const LinuxXfrmSaVisitor &visit,
                     const LinuxXfrmRestart &restart = LinuxXfrmRestart());
// Every SA of the machine.
int LinuxXfrmReadAllSas(const LinuxXfrmSaVisitor &visit,
                        const LinuxXfrmRestart &restart = LinuxXfrmRestart());
// The SA of proto with this SPI towards dst; ENOENT when there is none.
int LinuxXfrmGetSa(const LinuxAddress &dst, uint32_t spi, int proto, LinuxXfrmSa *sa);
// Whether this process may read XFRM state at all (one short request).
int LinuxXfrmCheckAccess(void);
// The family of a socket (SO_DOMAIN), or -1.
int LinuxSocketDomain(int fd);

// Puts in and out policies for traffic of the family on a TCP socket, which may be a dual-stack
// IPv6 socket carrying IPv4: ESP with the template's mode and reqid; a tunnel's outbound
// template goes from its src to its dst, the inbound one the other way. 0 or an errno value.
int LinuxSetSocketPolicies(int fd, int family, const LinuxXfrmTemplate &outbound);

// The addresses of this host's interfaces, of both families.
int LinuxHostAddresses(std::vector<LinuxAddress> *addresses);
// The name of this host's XFRM interface of an interface id; ENOENT when there is none.
int LinuxXfrmInterfaceName(unsigned ifId, std::string *name);

// The source address the kernel would use towards remote; false with errno set when there is
// none: ENETUNREACH without a route, else why the lookup could not be made (EMFILE, ...).
bool LinuxLocalAddressFor(const LinuxAddress &remote, LinuxAddress *local);

// (host_connect.cpp) Binds a socket, before its connect, to this source address (any port) and,
// when device is not empty, to that interface alone. 0 or an errno value.
int LinuxBindSocket(int fd, const LinuxAddress &source, const std::string &device);

// (host_connect.cpp) Starts the connect of a blocking socket and returns once the SYN is out or the
// connect has failed. Each time the kernel answers EAGAIN (the SA is still being negotiated) it
// calls onWait(context), which may wait for the SA and end the connect with an errno value of its
// own, then retries until deadlineMs (monotonic) passes. 0 (the connect is under way or done;
// finishing it is the caller's), ETIMEDOUT, onWait's value, or the connect's errno.
int LinuxStartConnect(int fd, const LinuxAddress &remote, unsigned port, long long deadlineMs,
                      int (*onWait)(void *context), void *context);

// (host_connect.cpp) Waits until deadlineMs (monotonic) for the handshake of a connect that
// LinuxStartConnect left under way, with the socket's blocking mode untouched: a peer that never
// answers holds the run no longer than its deadline, whatever the kernel's SYN retries would.
// 0 once connected (a later blocking connect then returns at once), ETIMEDOUT at the deadline,
// or the handshake's errno.
int LinuxFinishConnect(int fd, long long deadlineMs);

// (selector.cpp) Whether a selector's addresses admit traffic from src to dst, whatever its
// ports.
bool LinuxSelectorAdmitsAddresses(const LinuxXfrmSelector &sel, const LinuxAddress &src,
                                  const LinuxAddress &dst);
// Whether a policy's selector admits this TCP five-tuple (ports in host byte order).
bool LinuxSelectorMatches(const LinuxXfrmSelector &sel, const LinuxAddress &src, unsigned sport,
                          const LinuxAddress &dst, unsigned dport);

// The local end of a socket: a bound socket's port is its own from the bind on. false with
// errno set when it has none to give.
bool LinuxSocketLocalEnd(int fd, LinuxAddress *local, unsigned *localPort);
// The two ends of a connected socket; false when it is not connected.
bool LinuxSocketEndpoints(int fd, LinuxAddress *local, unsigned *localPort, LinuxAddress *remote,
                          unsigned *remotePort);

// Ends a connected socket's connection before its close: shuts down the sending side and reads
// what the peer still sends, discarding it, until the peer's FIN, an error or deadlineMs. Once
// closed the socket and its policies are gone, and the kernel answers what comes for the
// connection (late data with RSTs) from no socket: for a child without kernel policies, in the
// clear. Nothing for a socket that is not connected.
void LinuxShutDownGracefully(int fd, long long deadlineMs);

// Puts a global outbound policy (ESP with this template) for the connected socket's own
// five-tuple in force for seconds, after which the kernel removes it. The socket's policies go
// with the socket, but the connection outlives it: in TIME_WAIT, and for whatever the peer still
// sends, the kernel answers from no socket, under the global policies alone. 0 or an errno.
int LinuxHoldConnectionPolicy(int fd, const LinuxXfrmTemplate &outbound, unsigned seconds);
// Such a policy, an earlier run's: one five-tuple, with a lifetime of its own. A daemon's
// policies have no lifetime, and it keeps none for one source port.
bool LinuxIsConnectionHold(const LinuxXfrmPolicy &policy);
