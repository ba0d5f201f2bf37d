// For tests: a kernel whose XFRM state is the test's. It answers the provider's netlink
// requests with messages built the way the kernel builds them (the structures of
// <linux/xfrm.h>, attributes, multipart dumps ending in NLMSG_DONE, errors as NLMSG_ERROR), so
// the provider's own parsers read them; it filters a dump by its XFRMA_ADDRESS_FILTER and
// XFRMA_PROTO as the kernel does. Route lookups go to the system's kernel, and so do per-socket
// policies unless the fake is told to keep them: it then lists them among its policies as the
// kernel lists socket policies (indexes of their own, directions 3 and 4), and they hold no
// connect on loopback back (unless it is told to hold them). Global policies put in place
// (XFRM_MSG_UPDPOLICY) are acknowledged and recorded; a fake that keeps socket policies lists them
// too. Link dumps go to the system's kernel too, unless the fake is given XFRM interfaces to list
// in their place.
#pragma once
#include "platform/linux/xfrm.h"

#include <vector>

// The state the fake kernel holds: the policies and SAs it is asked for (the one asked for
// alone; both NULL: the access check). A non-zero return is the errno every XFRM request then
// fails with.
typedef int (*FakeKernelState)(std::vector<LinuxXfrmPolicy> *policies,
                               std::vector<LinuxXfrmSa> *sas);

// From now the Linux provider talks to a fake kernel of this state, or (NULL) to the system's.
void FakeKernelUse(FakeKernelState state, bool fKeepSocketPolicies = false);

// From now (until the next FakeKernelUse) a kept outbound socket policy also holds the
// socket's connect back as the kernel does while no SA of its template stands (EAGAIN, the
// policy given to the system's kernel, which has none: root); once the state lists an SA of the
// template's reqid between its addresses, at the next SA dump, the socket's policies are taken
// off, and the connect goes through.
void FakeKernelHoldConnects(void);

// A global policy put in place since FakeKernelUse, and the lifetime it was given.
struct FakeHeldPolicy {
    LinuxXfrmPolicy policy;
    unsigned long long hardAddExpires;
};
std::vector<FakeHeldPolicy> FakeKernelHeldPolicies(void);

// An XFRM interface as a link dump lists it: its name (of a device of the system's, for a
// socket to bind to), its interface id and, for one whose link is in another namespace, that
// namespace's id (-1: none, the link is in this one).
struct FakeXfrmLink {
    const char *name;
    unsigned ifId;
    int linkNetnsId;
};

// From now link dumps list these alone; none (and each FakeKernelUse): the system's links.
void FakeKernelUseLinks(const std::vector<FakeXfrmLink> &links);

// What the next XFRM requests meet, as a hostile process or a busy kernel would make it: an
// answer from forged ahead of the kernel's, sent from another process's port or from the
// kernel's under another sequence number; a dump answered from forged (the state before a
// change) with NLM_F_DUMP_INTR on its last message; a dump whose socket overruns (ENOBUFS) after
// its first datagram, the rest lost. numRequests: how many requests meet it.
enum FakeKernelTrouble {
    FAKE_KERNEL_FORGED_SENDER,
    FAKE_KERNEL_WRONG_SEQUENCE,
    FAKE_KERNEL_DUMP_INTERRUPTED,
    FAKE_KERNEL_OVERRUN,
};
void FakeKernelMakeTrouble(FakeKernelTrouble trouble, int numRequests,
                           FakeKernelState forged = NULL);
// The XFRM requests sent to the fake kernel since FakeKernelUse.
int FakeKernelRequests(void);
