// What the parts of the Linux provider share: the run's settings and its one deadline, and the
// registry of the sockets' demands. The secure socket writes a demand as the connect learns it;
// the engine asks the registry for the demands and keeps no state of the connect's.
#pragma once
#include "platform/win32.h"
#include "platform/linux/ike_state.h"
#include "platform/linux/xfrm.h"

#include <set>
#include <string>
#include <vector>

struct LinuxDemand {
    bool fSecurity = false;
    bool fPeerName = false;
    std::wstring peerName;
    unsigned reqid = 0;
    // How the connection is carried: in transport mode between its own ends, or in a tunnel
    // between the gateways (outer addresses) from source, through the XFRM interface of ifId
    // for a route-based child.
    int mode = 0;
    LinuxAddress outerLocal;
    LinuxAddress outerRemote;
    LinuxAddress source;
    unsigned ifId = 0;
    std::string childName; // both empty when the kernel named the reqid and the daemon was
    std::string connName;  // not asked
    std::set<unsigned> socketPoliciesBefore; // the socket policies that existed before ours,
    bool fSocketPoliciesKnown = false;       // when the kernel's policies were read
    // Once connected: the two ends, the SAs between them, and the IKE SAs that keyed the
    // outbound ones when they have been read.
    bool fConnected = false;
    LinuxAddress local;
    LinuxAddress remote;
    std::vector<LinuxXfrmSa> sas;
    std::vector<LinuxIkeSa> owners;
};

// A socket's demand for guaranteed encryption and its peer's name; each may start the run.
void LinuxDemandSecurity(SOCKET s);
void LinuxDemandPeerName(SOCKET s, const std::wstring &name);
// The demand of a socket that asked for security; false for any other socket.
bool LinuxFindDemand(SOCKET s, LinuxDemand *demand);
// What the connect settled (reqid, child, the policies before it), then what it connected.
void LinuxSettleDemand(SOCKET s, const LinuxDemand &demand);
void LinuxRecordConnection(SOCKET s, const LinuxAddress &local, const LinuxAddress &remote,
                           const std::vector<LinuxXfrmSa> &sas,
                           const std::vector<LinuxIkeSa> &owners);
void LinuxForgetDemand(SOCKET s);
// Every socket's demand, as it stands.
std::vector<LinuxDemand> LinuxDemands(void);

// An engine session opened (it may start the run) or closed.
void LinuxEngineOpened(void);
void LinuxEngineClosed(void);
// Everything the provider waits on ends by this one deadline, set when the run starts: at the
// first demand or engine session while none is open.
long long LinuxRunDeadlineMs(void);
// The daemon's VICI socket for this run.
std::string LinuxViciSocketPath(void);
