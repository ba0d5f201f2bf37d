// The negotiation a connect waits for, and what the connect learns before it starts: the
// kernel's SAs and policies for the pair, else the daemon's child.
#include "platform/linux/negotiation.h"
#include "platform/linux/daemon.h"
#include "platform/linux/errors.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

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
    const LinuxChildSa *child =
        LinuxFindChildSa(sas, wait->connName, wait->childName, wait->remote);
    if (child != NULL) {
        if (!LinuxChildSaEncrypts(*child))
            return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
        if (wait->reqid == 0)
            wait->reqid = child->reqid;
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

    const int error = LinuxXfrmReadSas(wait.local, wait.remote, 0, [&](const LinuxXfrmSa &sa) {
        if (sa.spi == 0 || sa.reqid != wait.reqid)
            return;
        if (sa.proto == kLinuxProtoEsp && LinuxSaEncrypts(LinuxAlgorithmsOf(sa)))
            fEncrypts = true;
        fAny = true;
    });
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

// The daemon names no reqid for the child: it is the SA's, known once the child is installed.
static DWORD NegotiateForReqid(LinuxConnectState *wait)
{
    DWORD code = StartChild(wait);

    while (code == 0 && wait->reqid == 0) {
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

// The reqid of the policy's ESP template; 0 when it asks for no ESP (AH alone cannot encrypt).
static unsigned EspReqidOf(const LinuxXfrmPolicy &policy)
{
    for (const LinuxXfrmTemplate &t : policy.templates) {
        if (t.proto == kLinuxProtoEsp && t.mode == 0)
            return t.reqid;
    }
    return 0;
}

int LinuxReadKernelView(const LinuxAddress &local, const LinuxAddress &remote, unsigned port,
                        LinuxKernelView *view)
{
    unsigned bestPriority = 0;
    int error = LinuxXfrmReadSas(local, remote, 0, [&](const LinuxXfrmSa &sa) {
        if (sa.spi == 0 || sa.mode != 0 || sa.reqid == 0 ||
            !LinuxSelectorMatches(sa.sel, local, 0, remote, port) ||
            (view->fSa && (view->fSaEncrypts || sa.proto != kLinuxProtoEsp)))
            return;
        view->fSa = true;
        view->fSaEncrypts = sa.proto == kLinuxProtoEsp && LinuxSaEncrypts(LinuxAlgorithmsOf(sa));
        view->saReqid = sa.reqid;
    });

    // An installed SA that encrypts settles the reqid, and the policies are not read at all.
    if (error != 0 || (view->fSa && view->fSaEncrypts))
        return error;
    view->fPoliciesRead = true;
    error = LinuxXfrmReadPolicies([&](const LinuxXfrmPolicy &policy) {
        if (policy.dir >= 3) {
            view->socketPolicies.insert(policy.index);
            return;
        }
        if (policy.dir != LINUX_XFRM_DIR_OUT || policy.action != 0 ||
            !LinuxSelectorMatches(policy.sel, local, 0, remote, port) ||
            (view->fPolicy && bestPriority <= policy.priority))
            return;
        for (const LinuxXfrmTemplate &t : policy.templates) {
            if (t.mode == 0 && t.reqid != 0) {
                view->fPolicy = true;
                bestPriority = policy.priority;
                view->policyReqid = EspReqidOf(policy);
            }
        }
    });
    return error;
}

// The daemon's side of a connection the kernel knows nothing of: one pass over list-conns
// keeps the connections that can carry it, one over list-sas their IKE SAs with the peer,
// which rank them; the chosen child's reqid comes from its configuration, its installed SA or
// the SA it is started for now.
DWORD LinuxChildFromDaemon(const LinuxAddress &local, const LinuxAddress &remote, unsigned port,
                           LinuxDemand *demand, LinuxConnectState *wait)
{
    LinuxChildSearch search;
    std::vector<LinuxIkeSa> sas;
    const LinuxConnConfig *conn = NULL;

    search.local = local;
    search.remote = remote;
    search.remotePort = port;
    DWORD code = LinuxCurrentDaemon()->searchChild(&search);
    if (code != 0)
        return code;
    if (search.candidates.empty())
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
    const std::vector<LinuxConnConfig> &candidates = search.candidates;
    code = LinuxCurrentDaemon()->listSas(
        candidates.size() == 1 ? "ike" : NULL, candidates[0].name,
        [&](const LinuxIkeSa &sa) {
            if (!LinuxSameAddress(sa.remoteHost, remote))
                return false;
            for (const LinuxConnConfig &candidate : candidates) {
                if (candidate.name == sa.name)
                    return true;
            }
            return false;
        },
        &sas);
    if (code != 0)
        return code;
    const LinuxChildConfig *child = LinuxChooseChild(candidates, sas, local, remote, port, &conn);
    if (child == NULL)
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_COVERING_CHILD);
    // Refused before anything is negotiated or sent when the installed child SA that would
    // carry the connection cannot encrypt.
    const LinuxChildSa *installed = LinuxFindChildSa(sas, conn->name, child->name, remote);
    if (installed != NULL && !LinuxChildSaEncrypts(*installed))
        return LinuxCodeOf(FROM_PROVIDER, CAUSE_NO_ENCRYPTION);
    demand->childName = wait->childName = child->name;
    demand->connName = wait->connName = conn->name;
    demand->reqid = child->reqid != 0 ? child->reqid : installed != NULL ? installed->reqid : 0;
    wait->reqid = demand->reqid;
    if (demand->reqid != 0)
        return 0;
    wait->fAsked = true;
    code = NegotiateForReqid(wait);
    demand->reqid = wait->reqid;
    return code;
}
