// The secure socket extension of the Linux provider: a demand is put in force at the connect,
// which gets per-socket policies for the child that covers it and waits for an SA that
// encrypts; after the connect the SAs between its two ends must encrypt, and with a target name
// the IKE SA that keyed them must have authenticated it.
#include "platform/linux/secure_socket.h"
#include "platform/compat_host.h"
#include "platform/compat_internal.h"
#include "platform/linux/daemon.h"
#include "platform/linux/errors.h"
#include "platform/linux/negotiation.h"
#include "platform/linux/provider.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>

namespace {

// How long the policy of a connection's ports outlasts the run's deadline: twice the kernel's
// TIME_WAIT.
const unsigned kConnectionPolicySeconds = 120;

} // namespace

// The ESP template of a demand's outbound policies.
static LinuxXfrmTemplate OutboundTemplate(const LinuxDemand &demand)
{
    LinuxXfrmTemplate t;

    t.proto = kLinuxProtoEsp;
    t.mode = demand.mode;
    t.reqid = demand.reqid;
    t.src = demand.outerLocal;
    t.dst = demand.outerRemote;
    return t;
}

// The Windows-layout address of a connect.
static bool ParseWindowsAddress(const SOCKADDR *name, int namelen, LinuxAddress *address,
                                unsigned *port)
{
    const UINT8 *bytes = (const UINT8 *)name;

    *address = LinuxAddress();
    if (name == NULL || namelen < 8)
        return false;
    *port = ((unsigned)bytes[2] << 8) | bytes[3];
    if (name->sa_family == AF_INET && namelen >= 16) {
        address->family = kLinuxAfInet;
        memcpy(address->bytes, bytes + 4, 4);
        return true;
    }
    if (name->sa_family == AF_INET6 && namelen >= 28) {
        // A dual-stack socket carries a mapped destination over IPv4, under IPv4 policies.
        *address = LinuxAddressOfV6Bytes(bytes + 8);
        return true;
    }
    return false;
}

int LinuxSetSocketSecurity(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *SecuritySettings,
                           ULONG SecuritySettingsLen, LPWSAOVERLAPPED Overlapped,
                           LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine)
{
    if (CompatSocketHostFd(Socket) < 0)
        return CompatFailSocketCall(WSAENOTSOCK);
    if (SecuritySettings == NULL || SecuritySettingsLen < sizeof(*SecuritySettings))
        return CompatFailSocketCall(WSAEFAULT);
    // The demand is put in force at the connect; nothing is left to complete later.
    if (Overlapped != NULL || CompletionRoutine != NULL)
        return CompatFailSocketCall(WSAEINVAL);
    if (SecuritySettings->SecurityProtocol == SOCKET_SECURITY_PROTOCOL_INVALID ||
        (SecuritySettings->SecurityFlags & SOCKET_SETTINGS_GUARANTEE_ENCRYPTION) == 0)
        return CompatFailSocketCall(WSAEOPNOTSUPP);
    LinuxDemandSecurity(Socket);
    return 0;
}

int LinuxSetSocketPeerTargetName(SOCKET Socket, const SOCKET_PEER_TARGET_NAME *PeerTargetName,
                                 ULONG PeerTargetNameLen, LPWSAOVERLAPPED Overlapped,
                                 LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine)
{
    const size_t header = offsetof(SOCKET_PEER_TARGET_NAME, AllStrings);

    if (CompatSocketHostFd(Socket) < 0)
        return CompatFailSocketCall(WSAENOTSOCK);
    if (PeerTargetName == NULL || PeerTargetNameLen < header ||
        (PeerTargetNameLen - header) / sizeof(WCHAR) < PeerTargetName->PeerTargetNameStringLen)
        return CompatFailSocketCall(WSAEFAULT);
    if (Overlapped != NULL || CompletionRoutine != NULL)
        return CompatFailSocketCall(WSAEINVAL);
    // The name is checked against the peer's IKE identity once the SA stands.
    LinuxDemandPeerName(
        Socket, std::wstring(PeerTargetName->AllStrings, PeerTargetName->PeerTargetNameStringLen));
    return 0;
}

// What the kernel settles alone: a transport child's policy (a trap or an installed child's),
// or a tunnel's whose SA stands. A tunnel trap is left to the daemon, which knows whether the
// connection must first wait for a virtual IP to leave from.
static bool SettledByKernel(const LinuxKernelView &view, const LinuxAddress &local,
                            const LinuxAddress &remote, LinuxDemand *demand,
                            LinuxConnectState *wait)
{
    // A trap beside its child's narrowed policy would send the connection into that child's
    // SA, which does not hold it: the daemon's selectors tell which child does.
    if (!view.fPolicy || view.fNarrowed || (view.esp.mode == LINUX_XFRM_MODE_TUNNEL && !view.fSa))
        return false;
    demand->reqid = wait->reqid = view.policyReqid;
    demand->mode = view.esp.mode;
    demand->ifId = view.ifId;
    demand->source = local;
    wait->local = local;
    wait->remote = remote;
    if (view.esp.mode == LINUX_XFRM_MODE_TUNNEL) {
        demand->outerLocal = wait->local = view.esp.src;
        demand->outerRemote = wait->remote = view.esp.dst;
    }
    wait->fAsked = true;
    return true;
}

// A tunnel leaves from its source address; a route-based one through its XFRM interface alone,
// which drops what no SA of its interface id carries, since a socket policy cannot name that
// id. Anything else gets the socket policies of the child's template.
static DWORD PutDemandInForce(int hostFd, const LinuxAddress &remote, const LinuxDemand &demand)
{
    std::string device;
    int error = 0;

    if (demand.ifId != 0) {
        error = LinuxXfrmInterfaceName(demand.ifId, &device);
        if (error == ENOENT)
            return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
        if (error != 0)
            return LinuxCodeOf(FROM_CONNECT, error);
    }
    if (demand.mode == LINUX_XFRM_MODE_TUNNEL || demand.ifId != 0) {
        error = LinuxBindSocket(hostFd, demand.source, device);
        if (error != 0)
            return LinuxCodeOf(FROM_CONNECT, error);
    }
    if (demand.ifId != 0)
        return 0;
    error = LinuxSetSocketPolicies(hostFd, remote.family, OutboundTemplate(demand));
    return error != 0 ? LinuxCodeOf(FROM_KERNEL, error) : 0;
}

// The connection outlives its socket (TIME_WAIT, or a peer still sending), and the kernel answers
// for it from no socket, under the global policies alone: for a child without kernel policies,
// in the clear. A policy for the connection's own ports, asking for the same SA, covers those
// answers from the moment the connection stands, so that however the process ends, killed
// before its close too, they leave under ESP; the kernel removes it by itself. The
// connection's own packets keep to its socket policies, which come before any global one.
static DWORD HoldConnectionPorts(int hostFd, const LinuxDemand &demand, long long deadlineMs)
{
    // A route-based connection's packets meet the kernel's policies before they reach its
    // XFRM interface, under no interface id: a policy for its ports would take them there, and
    // no SA of the interface would carry them. Bound to the interface, its TIME_WAIT answers
    // through it as well.
    if (demand.ifId != 0)
        return 0;
    const long long leftMs = std::max(0LL, deadlineMs - LinuxNowMs());
    const unsigned seconds = kConnectionPolicySeconds + (unsigned)((leftMs + 999) / 1000);
    const int error = LinuxHoldConnectionPolicy(hostFd, OutboundTemplate(demand), seconds);
    return error != 0 ? LinuxCodeOf(FROM_KERNEL, error) : 0;
}

// A route-based connection is carried by the SA the kernel chooses among the policies of its
// interface id, whatever child was chosen for it: once bound, its source port is known, and the
// policy that applies is read with it. What cannot encrypt is refused before anything is sent,
// and the wait and the checks after the connect follow that policy's reqid.
static DWORD FollowInterfacePolicy(int hostFd, const LinuxAddress &remote, unsigned port,
                                   LinuxDemand *demand, LinuxConnectState *wait)
{
    LinuxAddress bound;
    unsigned boundPort = 0;
    LinuxKernelView view;

    if (!LinuxSocketLocalEnd(hostFd, &bound, &boundPort))
        return LinuxCodeOf(FROM_CONNECT, errno);
    const int error = LinuxReadInterfaceView(demand->ifId, bound, boundPort, remote, port, &view);
    if (error != 0)
        return LinuxCodeOf(FROM_KERNEL, error);
    // The interface drops what no policy of its id takes.
    if (!view.fPolicy)
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
    if (view.policyReqid == 0 || (view.fSa && !view.fSaEncrypts))
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
    if (view.policyReqid == demand->reqid)
        return 0;
    demand->reqid = wait->reqid = view.policyReqid;
    if (view.esp.mode == LINUX_XFRM_MODE_TUNNEL) {
        demand->outerLocal = wait->local = view.esp.src;
        demand->outerRemote = wait->remote = view.esp.dst;
    }
    // Another child's SA is negotiated on the kernel's acquire; the daemon's child is not it.
    wait->childName.clear();
    wait->connName.clear();
    return 0;
}

int LinuxBeforeConnect(SOCKET s, int hostFd, const SOCKADDR *name, int namelen)
{
    LinuxDemand demand;
    LinuxAddress remote;
    LinuxAddress local;
    unsigned port = 0;
    LinuxKernelView view;
    DWORD code = 0;

    if (!LinuxFindDemand(s, &demand))
        return 0;
    LinuxExplainNoPolicy(false);
    if (!ParseWindowsAddress(name, namelen, &remote, &port))
        return (int)LinuxCodeOf(FROM_CONNECT, EAFNOSUPPORT);
    // A tunnel's connection leaves from an address of its own and its packets are routed to the
    // gateway: a target this host has no route to may still be reached through one.
    const int routeError = LinuxLocalAddressFor(remote, &local) ? 0 : errno;
    if (routeError != 0 && routeError != ENETUNREACH)
        return (int)LinuxCodeOf(FROM_CONNECT, routeError);
    LinuxConnectState wait = {.local = local, .remote = remote, .deadlineMs = LinuxRunDeadlineMs()};
    // The policy the kernel would apply names the child's reqid, and with an installed SA or a
    // transport trap the daemon's configuration need not be read; what cannot encrypt is
    // refused before anything is negotiated or sent. A kernel that cannot be read here refuses
    // the socket policies below with its own code.
    if (LinuxReadKernelView(local, remote, port, &view) == 0) {
        demand.fSocketPoliciesKnown = view.fPoliciesRead;
        demand.socketPoliciesBefore = view.socketPolicies;
        if ((view.fSa && !view.fSaEncrypts) || (view.fPolicy && view.policyReqid == 0))
            return (int)LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
        SettledByKernel(view, local, remote, &demand, &wait);
    }
    if (demand.reqid == 0) {
        // A target no child covers is refused as such, whether or not a route leads to it.
        code = LinuxChildFromDaemon(local, remote, port, view, &demand, &wait);
        if (code != 0)
            return (int)code;
    }
    code = PutDemandInForce(hostFd, remote, demand);
    if (code == 0 && demand.ifId != 0)
        code = FollowInterfacePolicy(hostFd, remote, port, &demand, &wait);
    if (code != 0)
        return (int)code;
    LinuxSettleDemand(s, demand);
    const int connectError =
        LinuxStartConnect(hostFd, remote, port, wait.deadlineMs, LinuxWaitForSa, &wait);
    if (connectError == ECONNABORTED && wait.code != 0)
        return (int)wait.code;
    if (connectError != 0)
        return (int)LinuxCodeOf(FROM_CONNECT, connectError);
    // The SYN is out under an SA that encrypts; a peer that never answers (ESP or the port
    // dropped on the way) ends the run at its deadline, not after the kernel's SYN retries.
    const int handshakeError = LinuxFinishConnect(hostFd, wait.deadlineMs);
    if (handshakeError != 0)
        return (int)LinuxCodeOf(FROM_HANDSHAKE, handshakeError);
    return (int)HoldConnectionPorts(hostFd, demand, wait.deadlineMs);
}

// The target name holds only when every IKE SA that keyed an outbound SA of the connection
// authenticated that name; an IKE SA with another peer that happens to use the same SPI owns
// none of them.
static DWORD CheckPeerIdentity(const LinuxDemand &demand, const std::vector<LinuxXfrmSa> &outbound,
                               const std::vector<LinuxIkeSa> &owners)
{
    bool fOwned = false;

    const std::string wanted = LinuxSpnHostName(demand.peerName);
    for (const LinuxXfrmSa &sa : outbound) {
        const LinuxIkeSa *ike = NULL;
        const LinuxChildSa *child = NULL;
        if (!LinuxFindOwnerOfSa(owners, sa.spi, sa.reqid, sa.src, sa.dst, &ike, &child))
            continue;
        if (wanted.empty() || LinuxIdentityName(ike->remoteId) != wanted)
            return LinuxCodeOf(FROM_PROVIDER, CAUSE_WRONG_PEER);
        fOwned = true;
    }
    return fOwned ? 0 : LinuxCodeOf(FROM_PROVIDER, CAUSE_WRONG_PEER);
}

int LinuxAfterConnect(SOCKET s, int hostFd)
{
    LinuxDemand demand;
    LinuxAddress local, remote;
    unsigned localPort = 0, remotePort = 0;
    std::vector<LinuxXfrmSa> pairSas;
    std::vector<LinuxXfrmSa> outbound;
    std::vector<LinuxIkeSa> owners;

    if (!LinuxFindDemand(s, &demand))
        return 0;
    if (!LinuxSocketEndpoints(hostFd, &local, &localPort, &remote, &remotePort))
        return (int)LinuxCodeOf(FROM_CONNECT, ENOTCONN);
    // What carried a route-based connection is the SA of the interface's policy for its ports.
    if (demand.ifId != 0) {
        LinuxKernelView view;
        const int error =
            LinuxReadInterfaceView(demand.ifId, local, localPort, remote, remotePort, &view);
        if (error != 0)
            return (int)LinuxCodeOf(FROM_KERNEL, error);
        if (!view.fPolicy)
            return (int)LinuxCodeOf(FROM_PROVIDER, CAUSE_NOT_NEGOTIATED);
        if (view.policyReqid == 0)
            return (int)LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
        demand.reqid = view.policyReqid;
        demand.mode = view.esp.mode;
        if (view.esp.mode == LINUX_XFRM_MODE_TUNNEL) {
            demand.outerLocal = view.esp.src;
            demand.outerRemote = view.esp.dst;
        }
    }
    // A tunnel's SAs are between the gateways.
    const bool fTunnel = demand.mode == LINUX_XFRM_MODE_TUNNEL;
    const int error = LinuxXfrmReadSas(
        fTunnel ? demand.outerLocal : local, fTunnel ? demand.outerRemote : remote, kLinuxProtoEsp,
        [&](const LinuxXfrmSa &sa) {
            if (sa.spi != 0)
                pairSas.push_back(sa);
        },
        [&]() { pairSas.clear(); });
    if (error != 0)
        return (int)LinuxCodeOf(FROM_KERNEL, error);
    for (const LinuxXfrmSa &sa : pairSas) {
        if (sa.reqid == demand.reqid && sa.ifId == demand.ifId)
            outbound.push_back(sa);
    }
    if (outbound.empty())
        return (int)LinuxCodeOf(FROM_PROVIDER, CAUSE_NOT_NEGOTIATED);
    for (const LinuxXfrmSa &sa : outbound) {
        if (!LinuxSaEncrypts(LinuxAlgorithmsOf(sa)))
            return (int)LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
    }
    if (demand.fPeerName) {
        const DWORD code = LinuxReadOwners(demand.connName, outbound, &owners);
        if (code != 0)
            return (int)code;
    }
    // The lookup of a verbose run asks the registry for these.
    LinuxRecordConnection(s, local, remote, pairSas, owners);
    return demand.fPeerName ? (int)CheckPeerIdentity(demand, outbound, owners) : 0;
}

// A connection under our socket policies ends while the socket still holds them: after a plain
// close, what the peer still sends would be answered from no socket, under the policy held for
// its ports since the connect alone.
void LinuxBeforeClose(SOCKET s, int hostFd)
{
    LinuxDemand demand;
    const bool fDemand = LinuxFindDemand(s, &demand) && demand.reqid != 0;

    LinuxForgetDemand(s);
    if (fDemand)
        LinuxShutDownGracefully(hostFd, LinuxRunDeadlineMs());
}
