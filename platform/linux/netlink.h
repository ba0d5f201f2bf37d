// The kernel seam of the Linux provider: netlink sockets as a table of calls, the real one over
// the system's sockets, and a small netlink layer of our own on top (requests built in place,
// answers read one datagram at a time, attributes checked against their lengths). It reads
// nothing from the environment.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct nlmsghdr;
struct nlattr;

// How the provider reaches the kernel's netlink families. Each call returns 0 or a value >= 0 on
// success, an errno value negated on failure.
struct LinuxKernel {
    // A socket of this netlink protocol, bound to a port of the kernel's choosing and connected
    // to the kernel, so that the kernel refuses it what any other port sends.
    int (*open)(int protocol);
    int (*send)(int fd, const void *message, size_t length);
    // One datagram; flags as recv's (MSG_PEEK, MSG_TRUNC). Its whole length with MSG_TRUNC.
    // *senderPort is the port id it came from: 0 for the kernel.
    long (*receive)(int fd, void *buffer, size_t size, int flags, uint32_t *senderPort);
    void (*close)(int fd);
    // A per-socket XFRM policy (IP_XFRM_POLICY or IPV6_XFRM_POLICY at level) on a socket.
    int (*setSocketPolicy)(int fd, int level, int name, const void *policy, size_t length);
};

// The kernel the provider talks to: the system's netlink sockets, unless a test chose another.
const LinuxKernel *LinuxCurrentKernel(void);
#ifdef KESTRAVA_TEST_SEAMS
// The system's netlink sockets, and the test's choice of kernel (NULL: the system's again).
const LinuxKernel *LinuxSystemKernel(void);
void LinuxUseKernel(const LinuxKernel *kernel);
#endif

// A request: header, fixed part and attributes, built in place; small enough for the stack.
struct LinuxNetlinkRequest {
    alignas(4) unsigned char bytes[256];
    size_t length;
};

void LinuxNetlinkStart(LinuxNetlinkRequest *request, uint16_t type, uint16_t flags,
                       const void *fixed, size_t fixedLength);
// false when the request has no room left (it is then unchanged).
bool LinuxNetlinkPut(LinuxNetlinkRequest *request, uint16_t type, const void *data, size_t length);

// The attributes after a message's fixed part, by type (the last of a type counts); those of a
// type above maxType are skipped. false when the message is shorter than its fixed part.
bool LinuxNetlinkParse(const struct nlmsghdr *header, size_t fixedLength,
                       const struct nlattr **attributes, int maxType);
// The attributes nested in one (NULL: none), by type, as LinuxNetlinkParse reads a message's.
void LinuxNetlinkParseNested(const struct nlattr *nest, const struct nlattr **attributes,
                             int maxType);
const void *LinuxNetlinkAttributeData(const struct nlattr *attribute);
size_t LinuxNetlinkAttributeLength(const struct nlattr *attribute);

// Called for each answer other than an error, an acknowledgement or the end of a dump; a
// non-zero value (an errno) ends the reading with it. header NULL: the dump starts over, and
// what it handed so far is to be forgotten.
typedef int (*LinuxNetlinkVisitor)(const struct nlmsghdr *header, void *context);

// Sends the request on a fresh socket of the protocol and hands each answer to visit: a dump
// until its NLMSG_DONE, anything else until the datagram that holds its answer (with NLM_F_ACK:
// its acknowledgement). Only what the kernel sent under the request's own sequence number
// counts. A dump that the kernel's state changed under (NLM_F_DUMP_INTR) or whose answers the
// socket could not hold is made again, a few times at most. 0 or an errno value: EMFILE,
// ENFILE, ENOBUFS or ENOMEM when no socket could be had, EPROTONOSUPPORT for a kernel without
// the family; the kernel's own error comes as EPERM, ENOENT, ENOMEM or else EIO; a dump still
// interrupted at the last attempt as EAGAIN, one still overrun as ENOBUFS.
int LinuxNetlinkExchange(int protocol, LinuxNetlinkRequest *request, LinuxNetlinkVisitor visit,
                         void *context);
