// The negotiation a connect waits for, and what the connect learns before it starts: the
// kernel's SAs and policies for the pair, else the daemon's child.
#include "platform/linux/negotiation.h"
#include "platform/linux/daemon.h"
#include "platform/linux/errors.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

const int kPollIntervalMs = 250; // how often a waiting connect asks the daemon
const int kKernelPollMs = 20;    // and looks for the kernel's SA
// How long a child we started may go without a sighting of its IKE SA before it counts as lost.
const int kStartGraceMs = 2000;

} // namespace

LinuxSaAlgorithms LinuxAlgorithmsOf(const LinuxXfrmSa &sa)
{
    LinuxSaAlgorithms algorithms = {sa.proto,       sa.encName,  sa.encKeyBits, sa.authName,
                                    sa.authKeyBits, sa.aeadName, sa.aeadKeyBits};
    return algorithms;
}

// Asks the daemon to start the child and returns at once. A failure answer is only a hint (an
// initiate dropped as a duplicate of one under way is answered so); what counts is what the
// daemon's SAs show afterwards.
static DWORD StartChild(LinuxConnectState *wait)
{
    const ViciStatus status = LinuxCurrentDaemon()->initiate(wait->childName, wait->connName);
    if (status != VICI_OK && status != VICI_COMMAND_FAILED)
        return LinuxCodeOf(FROM_INITIATE, status);
    wait->fStarted = true;
    wait->fRefused = status != VICI_OK;
    wait->startedMs = LinuxNowMs();
    return 0;
}

// The daemon's view of the negotiation: 0 while it may still succeed (wait->reqid is set once
// the child is installed), else the code the connect fails with.
static DWORD PollNegotiation(LinuxConnectState *wait)
{
    std::vector<LinuxIkeSa> sas;
    const DWORD code = LinuxReadPeerSas(wait->connName, wait->remote, &sas);

    // A question cut short by the run's own deadline is no silence of the daemon's.
    if (code == ERROR_SERVICE_NOT_ACTIVE && LinuxNowMs() >= wait->deadlineMs)
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_DEADLINE);
    if (code != 0)
        return code;
    for (const LinuxIkeSa &ike : sas) {
        const std::vector<LinuxIkeSa> one(1, ike);
        const LinuxChildSa *child =
            LinuxFindChildSa(one, wait->connName, wait->childName, wait->remote);
        if (child == NULL)
            continue;
        // The peer may have narrowed the selectors so that the child no longer holds it.
        if (wait->target.family != 0 &&
            !LinuxChildSaHolds(*child, LinuxAddress(), wait->target, wait->targetPort))
            return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
        if (!LinuxChildSaEncrypts(*child))
            return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
        if (wait->reqid == 0)
            wait->reqid = child->reqid;
        wait->fInstalled = true;
        wait->ike = ike;
        return 0;
    }
    if (LinuxHasIkeSa(sas, wait->connName, wait->remote)) {
        wait->fSeenIkeSa = true;
        return 0;
    }
    // Our negotiation has no IKE SA: it failed, or (without a sighting yet) never began.
    if (wait->fStarted &&
        (wait->fSeenIkeSa || wait->fRefused || LinuxNowMs() - wait->startedMs > kStartGraceMs))
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NOT_NEGOTIATED);
    return 0;
}

// Whether the kernel holds the outbound SA of the reqid towards the peer: 1 when one encrypts,
// 0 when there is none yet, or a code (an SA that cannot encrypt, a kernel error) as negative.
static int KernelSaReady(const LinuxConnectState &wait, DWORD *code)
{
    bool fEncrypts = false;
    bool fAny = false;

    const int error = LinuxXfrmReadSas(
        wait.local, wait.remote, 0,
        [&](const LinuxXfrmSa &sa) {
            if (sa.spi == 0 || sa.reqid != wait.reqid)
                return;
            if (sa.proto == kLinuxProtoEsp && LinuxSaEncrypts(LinuxAlgorithmsOf(sa)))
                fEncrypts = true;
            fAny = true;
        },
        [&]() { fEncrypts = fAny = false; });
    if (error != 0) {
        *code = LinuxCodeOf(FROM_KERNEL, error);
        return -1;
    }
    if (fEncrypts)
        return 1;
    if (!fAny)
        return 0;
    *code = LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
    return -1;
}

// The kernel found no SA for the connect: the kernel's acquire negotiates a trapped child, any
// other is started here. Returns once the kernel holds an SA that encrypts, so that no SYN
// leaves under an SA that does not; ECONNABORTED with wait->code when the negotiation is lost.
int LinuxWaitForSa(void *context)
{
    LinuxConnectState *wait = (LinuxConnectState *)context;

    if (!wait->fAsked) {
        wait->fAsked = true;
        if (!LinuxCurrentDaemon()->childIsTrapped(wait->childName))
            wait->code = StartChild(wait);
    }
    while (wait->code == 0) {
        const long long now = LinuxNowMs();
        if (now >= wait->deadlineMs)
            return ETIMEDOUT;
        const int ready = KernelSaReady(*wait, &wait->code);
        if (ready != 0)
            return ready > 0 ? 0 : ECONNABORTED;
        // A child the kernel named is negotiated on its acquire; the daemon has nothing to add.
        if (!wait->connName.empty() && now >= wait->nextPollMs) {
            wait->nextPollMs = now + kPollIntervalMs;
            wait->code = PollNegotiation(wait);
            if (wait->code != 0)
                break;
        }
        usleep(kKernelPollMs * 1000);
    }
    return ECONNABORTED;
}

// Starts the child and waits until the daemon shows it installed: its reqid, when the daemon
// names none, and a tunnel's outer addresses and virtual IP are known only then.
static DWORD NegotiateUntilInstalled(LinuxConnectState *wait)
{
    DWORD code = StartChild(wait);

    while (code == 0 && !wait->fInstalled) {
        // The sleep ends by the deadline, and no question is asked after it.
        const long long leftMs = wait->deadlineMs - LinuxNowMs();
        usleep((useconds_t)std::max<long long>(0, std::min<long long>(leftMs, kPollIntervalMs)) *
               1000);
        if (LinuxNowMs() >= wait->deadlineMs)
            return LinuxCodeOf(FROM_PROVIDER, CAUSE_DEADLINE);
        code = PollNegotiation(wait);
    }
    return code;
}

// The policy's ESP template; false when it asks for no ESP (AH alone cannot encrypt).
static bool EspTemplateOf(const LinuxXfrmPolicy &policy, LinuxXfrmTemplate *esp)
{
    for (const LinuxXfrmTemplate &t : policy.templates) {
        if (t.proto == kLinuxProtoEsp &&
            (t.mode == LINUX_XFRM_MODE_TRANSPORT || t.mode == LINUX_XFRM_MODE_TUNNEL)) {
            *esp = t;
            return true;
        }
    }
    return false;
}

static bool AsksForIpsec(const LinuxXfrmPolicy &policy)
{
    for (const LinuxXfrmTemplate &t : policy.templates) {
        if ((t.mode == LINUX_XFRM_MODE_TRANSPORT || t.mode == LINUX_XFRM_MODE_TUNNEL) &&
            t.reqid != 0)
            return true;
    }
    return false;
}

// The view of the outbound policies that admit the five-tuple (a source port of 0 stands for
// one not yet known); fInterface keeps those of the XFRM interface ifId alone.
static int ReadView(const LinuxAddress &local, unsigned localPort, const LinuxAddress &remote,
                    unsigned port, bool fInterface, unsigned ifId, LinuxKernelView *view)
{
    unsigned bestPriority = 0;
    // Of the policies of the pair's addresses that do not admit the ports: the first priority of
    // each reqid. Few: those of the children between these two addresses.
    std::map<unsigned, unsigned> portsOnly;

    view->fPoliciesRead = true;
    const LinuxXfrmPolicyVisitor keepBest = [&](const LinuxXfrmPolicy &policy) {
        if (policy.dir >= 3) {
            view->socketPolicies.insert(policy.index);
            return;
        }
        if (policy.dir != LINUX_XFRM_DIR_OUT || policy.action != 0 ||
            (fInterface && policy.ifId != ifId) || !AsksForIpsec(policy))
            return;
        // The kernel applies the policy of the lowest priority value whose selector, ports
        // included, admits the connection.
        if (!LinuxSelectorMatches(policy.sel, local, localPort, remote, port)) {
            LinuxXfrmTemplate esp;
            // A closed connection's hold is for its ports alone, not a child narrowed to them.
            if (!LinuxIsConnectionHold(policy) &&
                LinuxSelectorAdmitsAddresses(policy.sel, local, remote) &&
                EspTemplateOf(policy, &esp) && esp.reqid != 0) {
                auto it = portsOnly.emplace(esp.reqid, policy.priority).first;
                it->second = std::min(it->second, policy.priority);
            }
            return;
        }
        if (view->fPolicy && bestPriority <= policy.priority)
            return;
        view->fPolicy = true;
        bestPriority = policy.priority;
        view->esp = LinuxXfrmTemplate();
        view->policyReqid = EspTemplateOf(policy, &view->esp) ? view->esp.reqid : 0;
        view->ifId = policy.ifId;
    };
    const LinuxXfrmRestart forgetPolicies = [&]() {
        view->socketPolicies.clear();
        view->fPolicy = false;
        bestPriority = 0;
        view->esp = LinuxXfrmTemplate();
        view->policyReqid = 0;
        view->ifId = 0;
    };
    int error = LinuxXfrmReadPolicies(keepBest, forgetPolicies);
    if (error != 0 || !view->fPolicy || view->policyReqid == 0)
        return error;
    const auto narrowed = portsOnly.find(view->policyReqid);
    view->fNarrowed = narrowed != portsOnly.end() && narrowed->second < bestPriority;
    const bool fTunnel = view->esp.mode == LINUX_XFRM_MODE_TUNNEL;
    error = LinuxXfrmReadSas(
        fTunnel ? view->esp.src : local, fTunnel ? view->esp.dst : remote, kLinuxProtoEsp,
        [&](const LinuxXfrmSa &sa) {
            if (sa.spi == 0 || sa.reqid != view->policyReqid || sa.mode != view->esp.mode ||
                sa.ifId != view->ifId)
                return;
            view->fSa = true;
            view->fSaEncrypts = view->fSaEncrypts || LinuxSaEncrypts(LinuxAlgorithmsOf(sa));
        },
        [&]() { view->fSa = view->fSaEncrypts = false; });
    return error;
}

int LinuxReadKernelView(const LinuxAddress &local, const LinuxAddress &remote, unsigned port,
                        LinuxKernelView *view)
{
    return ReadView(local, 0, remote, port, false, 0, view);
}

int LinuxReadInterfaceView(unsigned ifId, const LinuxAddress &local, unsigned localPort,
                           const LinuxAddress &remote, unsigned port, LinuxKernelView *view)
{
    return ReadView(local, localPort, remote, port, true, ifId, view);
}

// Whether the kernel's SAs of the reqid between the gateways belong to an XFRM interface: its
// id, else 0 (or the errno of the kernel's answer as negative).
static long RouteBasedInterface(const LinuxAddress &local, const LinuxAddress &remote,
                                unsigned reqid)
{
    unsigned ifId = 0;
    const int error = LinuxXfrmReadSas(
        local, remote, kLinuxProtoEsp,
        [&](const LinuxXfrmSa &sa) {
            if (sa.spi != 0 && sa.reqid == reqid && sa.ifId != 0)
                ifId = sa.ifId;
        },
        [&]() { ifId = 0; });
    return error != 0 ? -(long)error : (long)ifId;
}

// A tunnel child: its outer addresses come from its installed SA's IKE SA, a trap the kernel
// holds for the connection, or the negotiation that is started for it here; its source address
// from the IKE SA or the host's addresses.
static DWORD SettleTunnel(const LinuxChildChoice &choice, const LinuxChildSearch &search,
                          const LinuxKernelView &view, LinuxDemand *demand, LinuxConnectState *wait)
{
    const LinuxChildConfig &child = *choice.child;
    LinuxIkeSa ike;
    DWORD code = 0;

    demand->mode = LINUX_XFRM_MODE_TUNNEL;
    demand->source = choice.source;
    const bool fTrap = view.fPolicy && view.fPoliciesRead && view.ifId == 0 &&
                       view.esp.mode == LINUX_XFRM_MODE_TUNNEL && view.policyReqid != 0 &&
                       (child.reqid == 0 || child.reqid == view.policyReqid) &&
                       choice.source.family != 0 && LinuxSameAddress(choice.source, search.local);
    if (choice.installed != NULL && choice.ike != NULL) {
        ike = *choice.ike;
        demand->reqid = choice.installed->reqid;
    } else if (fTrap) {
        // The connect's own acquire negotiates it, as a plain connect's would.
        demand->reqid = view.policyReqid;
        demand->outerLocal = wait->local = view.esp.src;
        demand->outerRemote = wait->remote = view.esp.dst;
        wait->reqid = demand->reqid;
        wait->fAsked = true;
        return 0;
    } else {
        wait->reqid = child.reqid;
        wait->fAsked = true;
        code = NegotiateUntilInstalled(wait);
        if (code != 0)
            return code;
        ike = wait->ike;
        demand->reqid = wait->reqid;
        if (!LinuxTunnelSource(child, &ike, search, &demand->source))
            return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
    }
    if (demand->source.family == 0 && !LinuxTunnelSource(child, &ike, search, &demand->source))
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
    demand->outerLocal = wait->local = ike.localHost;
    demand->outerRemote = wait->remote = ike.remoteHost;
    wait->reqid = demand->reqid;
    wait->fAsked = true;
    const long ifId = RouteBasedInterface(ike.localHost, ike.remoteHost, demand->reqid);
    if (ifId < 0)
        return LinuxCodeOf(FROM_KERNEL, (int)-ifId);
    demand->ifId = (unsigned)ifId;
    return 0;
}

// The daemon's side of a connection the kernel has not settled: one pass over list-conns keeps
// the connections that can carry it, one over list-sas their IKE SAs with the peers, which
// rank them; the chosen child's reqid comes from its configuration, its installed SA or the SA
// it is started for now.
DWORD LinuxChildFromDaemon(const LinuxAddress &local, const LinuxAddress &remote, unsigned port,
                           const LinuxKernelView &view, LinuxDemand *demand,
                           LinuxConnectState *wait)
{
    LinuxChildSearch search;
    std::vector<LinuxIkeSa> sas;
    LinuxChildChoice choice;

    search.local = local;
    search.remote = remote;
    search.remotePort = port;
    // A socket that cannot be had (no descriptor left) fails as the route lookup's would.
    const int error = LinuxHostAddresses(&search.hostAddresses);
    if (error != 0)
        return LinuxCodeOf(FROM_CONNECT, error);
    DWORD code = LinuxCurrentDaemon()->searchChild(&search);
    if (code != 0)
        return code;
    if (search.candidates.empty())
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
    const std::vector<LinuxConnConfig> &candidates = search.candidates;
    code = LinuxCurrentDaemon()->listSas(
        candidates.size() == 1 ? "ike" : NULL, candidates[0].name,
        [&](const LinuxIkeSa &sa) {
            for (const LinuxConnConfig &candidate : candidates) {
                if (candidate.name == sa.name &&
                    (LinuxSameAddress(sa.remoteHost, remote) ||
                     LinuxSameAddress(sa.remoteHost, candidate.initiateTo)))
                    return true;
            }
            return false;
        },
        &sas);
    if (code != 0)
        return code;
    if (!LinuxChooseCovering(candidates, sas, search, &choice)) {
        LinuxExplainNoPolicy(choice.fOnlyFullTunnel);
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
    }
    // Refused before anything is negotiated or sent when the installed child SA that would
    // carry the connection cannot encrypt.
    const LinuxChildSa *installed = choice.installed;
    if (installed != NULL && !LinuxChildSaEncrypts(*installed))
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
    const LinuxChildConfig *child = choice.child;
    demand->childName = wait->childName = child->name;
    demand->connName = wait->connName = choice.conn->name;
    wait->local = local;
    wait->remote = choice.gateway;
    wait->target = remote;
    wait->targetPort = port;
    if (choice.fTunnel)
        return SettleTunnel(choice, search, view, demand, wait);
    demand->reqid = child->reqid != 0 ? child->reqid : installed != NULL ? installed->reqid : 0;
    wait->reqid = demand->reqid;
    if (demand->reqid != 0)
        return 0;
    wait->fAsked = true;
    code = NegotiateUntilInstalled(wait);
    demand->reqid = wait->reqid;
    return code;
}
