// What the connect learns before it starts (the kernel's view, the daemon's child) and the
// negotiation it waits for.
#pragma once
#include "platform/win32.h"
#include "platform/linux/ipsec_map.h"
#include "platform/linux/provider.h"
#include "platform/linux/xfrm.h"

#include <set>
#include <string>

// The algorithms of a kernel SA, for the mapping table's rules.
LinuxSaAlgorithms LinuxAlgorithmsOf(const LinuxXfrmSa &sa);

// What the kernel knows of a connection before it is made: the daemon's outbound policy the
// kernel would apply to it (a trap, or an installed child's), the SAs of that policy's
// template, and the socket policies that exist already. An SA's own selector says nothing of
// which connections its child covers (the daemon installs transport SAs without ports): only
// the policies' selectors do.
struct LinuxKernelView {
    bool fPolicy = false;
    unsigned policyReqid = 0; // of its ESP template; 0: it asks for AH alone
    LinuxXfrmTemplate esp;    // that template: mode, reqid, a tunnel's outer addresses
    unsigned ifId = 0;        // the policy's XFRM interface, for a route-based child
    bool fSa = false;         // an SA of the template stands
    bool fSaEncrypts = false; // and one of them encrypts
    // A policy of the same reqid that comes first but admits the pair's addresses, not the
    // ports: the installed child's, narrowed by the peer, beside the trap for what it asked for.
    // The SA of the reqid does not hold the connection then.
    bool fNarrowed = false;
    bool fPoliciesRead = false;
    std::set<unsigned> socketPolicies;
};

// 0 or the errno of the kernel's answer.
int LinuxReadKernelView(const LinuxAddress &local, const LinuxAddress &remote, unsigned port,
                        LinuxKernelView *view);
// The same for the packets of a route-based connection once they reach its XFRM interface,
// where the kernel looks again among the policies of the interface's id alone, with the
// connection's real source port.
int LinuxReadInterfaceView(unsigned ifId, const LinuxAddress &local, unsigned localPort,
                           const LinuxAddress &remote, unsigned port, LinuxKernelView *view);

// One negotiation the connect waits for: the daemon's child, the kernel SA it installs between
// the IKE peers (the connection's own ends in transport mode, the gateways for a tunnel).
struct LinuxConnectState {
    std::string childName = {}; // both empty when the kernel named the reqid: nothing to start
    std::string connName = {};
    LinuxAddress local = {};
    LinuxAddress remote = {};
    LinuxAddress target = {}; // the connection's own destination, which the child must hold
    unsigned targetPort = 0;
    unsigned reqid = 0;
    long long deadlineMs = 0;
    bool fAsked = false;     // whether a trap or our initiate negotiates it is settled
    bool fStarted = false;   // initiated here, so its IKE SA vanishing is its failure
    bool fRefused = false;   // the initiate was answered with a failure
    bool fSeenIkeSa = false; // an IKE SA of the connection with the peer was seen since
    bool fInstalled = false; // the daemon shows the child installed; ike is its IKE SA
    LinuxIkeSa ike = {};
    long long startedMs = 0;
    long long nextPollMs = 0;
    DWORD code = 0; // what ended the negotiation, when the daemon or the kernel did
};

// The daemon's side of a connection the kernel has not settled: the child that carries it, its
// reqid, mode, IKE peers and source address, put in the demand and the state (a tunnel child
// not yet installed or trapped is negotiated first); 0 or the code the connect fails with.
DWORD LinuxChildFromDaemon(const LinuxAddress &local, const LinuxAddress &remote, unsigned port,
                           const LinuxKernelView &view, LinuxDemand *demand,
                           LinuxConnectState *state);

// The connect's wait, each time the kernel has no SA for it yet (context: the
// LinuxConnectState). 0 once the kernel holds an SA that encrypts; ETIMEDOUT, or ECONNABORTED
// with the state's code when the negotiation is lost.
int LinuxWaitForSa(void *context);
