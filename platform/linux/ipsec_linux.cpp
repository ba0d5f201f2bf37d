// The Linux IPsec provider. A socket that demands guaranteed encryption gets, when it connects,
// per-socket XFRM policies bound to the IKE daemon's transport-mode child for the peer; the
// connect waits for the SA and fails unless that SA really encrypts. The filtering engine reads
// the kernel's policies and SAs and the daemon's IKE SAs and hands them out as engine records.
#include "platform/win32.h"
#include "platform/compat_host.h"
#include "platform/compat_internal.h"
#include "platform/linux/ike_state.h"
#include "platform/linux/ipsec_linux.h"
#include "platform/linux/ipsec_map.h"
#include "platform/linux/sha1.h"
#include "platform/linux/vici.h"
#include "platform/linux/xfrm.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

const int kHostAfInet = 2;
const int kHostAfInet6 = 10;
const int kProtoEsp = 50;
const int kDefaultTimeoutMs = 20000;
const int kPollIntervalMs = 250; // how often a waiting connect asks the daemon
const int kKernelPollMs = 20;    // and looks for the kernel's SA
// How long a child we started may go without a sighting of its IKE SA before it counts as lost.
const int kStartGraceMs = 2000;

struct Demand {
    bool fSecurity = false;
    bool fPeerName = false;
    std::wstring peerName;
    unsigned reqid = 0;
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

std::mutex gLock;
std::map<SOCKET, Demand> gDemands;
int gNumOpenEngines = 0;
long long gRunDeadlineMs = 0; // of the run under way: set by its first demand or engine session
std::string gViciSocket;
int gTimeoutMs = 0;

struct Message {
    DWORD code;
    const WCHAR *text;
};

const Message kMessages[] = {
    {ERROR_ACCESS_DENIED,
     L"Setting or reading IPsec policies needs root or the CAP_NET_ADMIN capability.\n"},
    {ERROR_NOT_SUPPORTED,
     L"This kernel offers no XFRM IPsec (per-socket policies or NETLINK_XFRM are missing).\n"},
    {ERROR_NOT_FOUND, L"The IKE daemon has no IKE SA of that id.\n"},
    {ERROR_SERVICE_NOT_ACTIVE,
     L"The IKE daemon does not answer on its VICI socket; is charon running with the vici "
     L"plugin?\n"},
    {ERROR_PRIVILEGE_NOT_HELD,
     L"The IKE daemon's VICI socket refuses this user: only its owner and group may open it "
     L"(charon makes it root:root, mode 0770). Run as root or as a member of that group.\n"},
    {ERROR_INVALID_DATA,
     L"The IKE daemon's answer on its VICI socket could not be read (malformed, too large, "
     L"nested too deeply, or a value out of range).\n"},
    {ERROR_IPSEC_IKE_AUTH_FAIL,
     L"The peer's authenticated IKE identity is not the host name of the target name.\n"},
    {ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR,
     L"The IKE daemon failed to negotiate an SA for this connection.\n"},
    {ERROR_IPSEC_IKE_TIMED_OUT, L"No SA for this connection was negotiated before the deadline.\n"},
    {ERROR_IPSEC_IKE_NO_POLICY,
     L"The IKE daemon has no transport-mode child whose traffic selectors cover this "
     L"connection.\n"},
    {ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
     L"The SA for this connection does not encrypt (AH, a null cipher or GMAC alone).\n"},
};

// Where a failure comes from, for the one table that gives it its Windows code.
enum Source {
    FROM_KERNEL,   // an errno of an XFRM call
    FROM_DAEMON,   // a ViciStatus of a listing
    FROM_INITIATE, // a ViciStatus of the negotiation started over VICI
    FROM_CONNECT,  // an errno of the connect
};

const int kAny = -1;

struct CodeRow {
    Source source;
    int cause; // kAny: every other cause of that source
    DWORD code;
};

// The first row of the source that names the cause, else its kAny row. Any other errno of a
// socket call keeps the Winsock code the layer gives it.
const CodeRow kCodes[] = {
    {FROM_KERNEL, EPERM, ERROR_ACCESS_DENIED},
    {FROM_KERNEL, EACCES, ERROR_ACCESS_DENIED},
    {FROM_KERNEL, kAny, ERROR_NOT_SUPPORTED},
    {FROM_INITIATE, VICI_COMMAND_FAILED, ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR},
    {FROM_INITIATE, VICI_TIMED_OUT, ERROR_IPSEC_IKE_TIMED_OUT},
    // A listing that outlives the deadline has a daemon that does not answer.
    {FROM_DAEMON, VICI_COMMAND_FAILED, ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR},
    {FROM_DAEMON, VICI_NO_ACCESS, ERROR_PRIVILEGE_NOT_HELD},
    {FROM_DAEMON, VICI_MALFORMED, ERROR_INVALID_DATA},
    {FROM_DAEMON, kAny, ERROR_SERVICE_NOT_ACTIVE},
    {FROM_CONNECT, ETIMEDOUT, ERROR_IPSEC_IKE_TIMED_OUT},
};

} // namespace

static DWORD CodeOf(Source source, int cause)
{
    // The initiate fails as any daemon exchange does, but for its own two causes.
    if (source == FROM_INITIATE && cause != VICI_COMMAND_FAILED && cause != VICI_TIMED_OUT)
        source = FROM_DAEMON;
    for (const CodeRow &row : kCodes) {
        if (row.source == source && (row.cause == cause || row.cause == kAny))
            return row.code;
    }
    return (DWORD)CompatWinsockCodeOfErrno(cause);
}

void LinuxIpsecSetViciSocket(const char *path)
{
    std::lock_guard<std::mutex> hold(gLock);
    gViciSocket = path != NULL ? path : "";
}

void LinuxIpsecSetConnectTimeout(int milliseconds)
{
    gTimeoutMs = milliseconds;
}

static int TimeoutMs(void)
{
    if (gTimeoutMs > 0)
        return gTimeoutMs;
    // Settings from the environment count only for a run without raised privileges: a
    // capability or set-id binary must not let its caller choose them.
    const char *fromEnvironment = secure_getenv("KESTRAVA_IPSEC_TIMEOUT_MS");
    unsigned long long value = 0;
    return fromEnvironment != NULL && LinuxParseDecimal(fromEnvironment, 600000, &value) &&
                   value > 0
               ? (int)value
               : kDefaultTimeoutMs;
}

// A run starts with the first demand or engine session while none is open; gLock is held.
static void StartRunIfIdle(void)
{
    if (gDemands.empty() && gNumOpenEngines == 0)
        gRunDeadlineMs = LinuxNowMs() + TimeoutMs();
}

// Everything the provider waits on ends by this one deadline.
static long long RunDeadlineMs(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gRunDeadlineMs;
}

static std::string ViciSocketPath(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (!gViciSocket.empty())
        return gViciSocket;
    const char *fromEnvironment = secure_getenv("KESTRAVA_VICI_SOCKET");
    return fromEnvironment != NULL && fromEnvironment[0] != '\0' ? fromEnvironment
                                                                 : ViciDefaultSocketPath();
}

// One command against the daemon, within the run's deadline.
static ViciStatus Vici(const char *command, const std::string &request, const char *eventName,
                       ViciEventHandler onEvent, void *context)
{
    const long long deadlineMs = RunDeadlineMs();
    int fd = -1;

    // What is printed stays printed, whatever the daemon sends.
    fflush(stdout);
    ViciStatus status = ViciOpen(ViciSocketPath().c_str(), deadlineMs, &fd);
    if (status == VICI_OK)
        status = ViciCommand(fd, command, request, eventName, deadlineMs, onEvent, context, NULL);
    ViciClose(fd);
    return status;
}

// A command whose events go to onEvent one at a time, as they are decoded.
typedef std::function<ViciStatus(const ViciNode &event, size_t wireBytes)> EventReader;

static ViciStatus CallEventReader(void *context, const ViciNode &event, size_t wireBytes)
{
    return (*(const EventReader *)context)(event, wireBytes);
}

static ViciStatus Stream(const char *command, const std::string &request, const char *eventName,
                         const EventReader &onEvent)
{
    return Vici(command, request, eventName, CallEventReader, (void *)&onEvent);
}

// A reader holds what it keeps from the events, counted as they were sent, up to the limit.
static ViciStatus CountKept(size_t wireBytes, size_t *keptBytes)
{
    if (wireBytes > VICI_MAX_KEPT_BYTES - *keptBytes)
        return VICI_MALFORMED;
    *keptBytes += wireBytes;
    return VICI_OK;
}

static std::string Filter(const char *key, const std::string &value)
{
    std::string request;

    ViciAddKeyValue(&request, key, value);
    return request;
}

// The IKE SAs of list-sas (narrowed by the request to one name or unique id) that keep
// admits; nothing else is held while the stream is read.
static DWORD ListSas(const std::string &request,
                     const std::function<bool(const LinuxIkeSa &sa)> &keep,
                     std::vector<LinuxIkeSa> *kept)
{
    size_t keptBytes = 0;
    const ViciStatus status =
        Stream("list-sas", request, "list-sa", [&](const ViciNode &event, size_t wireBytes) {
            std::vector<LinuxIkeSa> sas;
            bool fKept = false;
            if (!LinuxParseSaEvent(event, &sas))
                return VICI_MALFORMED;
            for (const LinuxIkeSa &sa : sas) {
                if (keep(sa)) {
                    kept->push_back(sa);
                    fKept = true;
                }
            }
            return fKept ? CountKept(wireBytes, &keptBytes) : VICI_OK;
        });

    return status == VICI_OK ? 0 : CodeOf(FROM_DAEMON, status);
}

// The connections that can carry the search's connection, read from one list-conns stream.
static DWORD SearchChild(LinuxChildSearch *search)
{
    size_t keptBytes = 0;
    const ViciStatus status = Stream(
        "list-conns", std::string(), "list-conn", [&](const ViciNode &event, size_t wireBytes) {
            const size_t numBefore = search->candidates.size();
            if (!LinuxSearchChildInEvent(search, event))
                return VICI_MALFORMED;
            return search->candidates.size() > numBefore ? CountKept(wireBytes, &keptBytes)
                                                         : VICI_OK;
        });

    return status == VICI_OK ? 0 : CodeOf(FROM_DAEMON, status);
}

// The configuration of one connection by name.
static DWORD ReadConn(const std::string &name, bool *fFound, LinuxConnConfig *conn)
{
    *fFound = false;
    const ViciStatus status =
        Stream("list-conns", Filter("ike", name), "list-conn", [&](const ViciNode &event, size_t) {
            std::vector<LinuxConnConfig> conns;
            if (!LinuxParseConnEvent(event, &conns))
                return VICI_MALFORMED;
            for (const LinuxConnConfig &candidate : conns) {
                if (!*fFound && candidate.name == name) {
                    *conn = candidate;
                    *fFound = true;
                }
            }
            return VICI_OK;
        });

    return status == VICI_OK ? 0 : CodeOf(FROM_DAEMON, status);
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
        address->family = kHostAfInet;
        memcpy(address->bytes, bytes + 4, 4);
        return true;
    }
    if (name->sa_family == AF_INET6 && namelen >= 28) {
        // A dual-stack socket carries a mapped destination over IPv4, under IPv4 policies.
        static const UINT8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(bytes + 8, kMapped, 12) == 0) {
            address->family = kHostAfInet;
            memcpy(address->bytes, bytes + 20, 4);
        } else {
            address->family = kHostAfInet6;
            memcpy(address->bytes, bytes + 8, 16);
        }
        return true;
    }
    return false;
}

// The secure socket extension.

static int LinuxSetSocketSecurity(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *SecuritySettings,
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
    std::lock_guard<std::mutex> hold(gLock);
    StartRunIfIdle();
    gDemands[Socket].fSecurity = true;
    return 0;
}

static int LinuxSetSocketPeerTargetName(SOCKET Socket,
                                        const SOCKET_PEER_TARGET_NAME *PeerTargetName,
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
    std::lock_guard<std::mutex> hold(gLock);
    StartRunIfIdle();
    Demand &demand = gDemands[Socket];
    demand.fPeerName = true;
    // The name is checked against the peer's IKE identity once the SA stands.
    demand.peerName.assign(PeerTargetName->AllStrings, PeerTargetName->PeerTargetNameStringLen);
    return 0;
}

static bool FindDemand(SOCKET s, Demand *demand)
{
    std::lock_guard<std::mutex> hold(gLock);
    std::map<SOCKET, Demand>::const_iterator it = gDemands.find(s);
    if (it == gDemands.end() || !it->second.fSecurity)
        return false;
    *demand = it->second;
    return true;
}

struct TrapSearch {
    std::string childName;
    bool fTrapped;
};

static ViciStatus FindTrapOfChild(void *context, const ViciNode &event, size_t)
{
    TrapSearch *search = (TrapSearch *)context;

    for (const ViciNode &policy : event.children) {
        if (ViciValue(policy, "child") == search->childName)
            search->fTrapped = true;
    }
    return VICI_OK;
}

static bool ChildIsTrapped(const std::string &childName)
{
    std::string request;
    TrapSearch search = {childName, false};

    ViciAddKeyValue(&request, "trap", "yes");
    ViciAddKeyValue(&request, "child", childName);
    return Vici("list-policies", request, "list-policy", FindTrapOfChild, &search) == VICI_OK &&
           search.fTrapped;
}

static LinuxSaAlgorithms AlgorithmsOf(const LinuxXfrmSa &sa)
{
    LinuxSaAlgorithms algorithms = {sa.proto,       sa.encName,  sa.encKeyBits, sa.authName,
                                    sa.authKeyBits, sa.aeadName, sa.aeadKeyBits};
    return algorithms;
}

// One negotiation the connect waits for: the daemon's child, the kernel SA it installs.
struct WaitContext {
    std::string childName; // both empty when the kernel named the reqid: nothing to start
    std::string connName;
    LinuxAddress local;
    LinuxAddress remote;
    unsigned reqid;
    long long deadlineMs;
    bool fAsked;     // whether a trap or our initiate negotiates it is settled
    bool fStarted;   // initiated here, so its IKE SA vanishing is its failure
    bool fRefused;   // the initiate was answered with a failure
    bool fSeenIkeSa; // an IKE SA of the connection with the peer was seen since
    long long startedMs;
    long long nextPollMs;
    DWORD code;
};

// Asks the daemon to start the child and returns at once: a blocking initiate holds one of the
// daemon's worker threads for the whole negotiation, and a few probes at once would stall it.
// A failure answer is only a hint (an initiate dropped as a duplicate of one under way is
// answered so); what counts is what the daemon's SAs show afterwards.
static DWORD StartChild(WaitContext *wait)
{
    std::string request;

    ViciAddKeyValue(&request, "child", wait->childName);
    ViciAddKeyValue(&request, "ike", wait->connName);
    ViciAddKeyValue(&request, "timeout", "-1");
    const ViciStatus status = Vici("initiate", request, NULL, NULL, NULL);
    if (status != VICI_OK && status != VICI_COMMAND_FAILED)
        return CodeOf(FROM_INITIATE, status);
    wait->fStarted = true;
    wait->fRefused = status != VICI_OK;
    wait->startedMs = LinuxNowMs();
    return 0;
}

// The connection's IKE SAs with the peer.
static DWORD ReadPeerSas(const std::string &connName, const LinuxAddress &remote,
                         std::vector<LinuxIkeSa> *sas)
{
    return ListSas(
        Filter("ike", connName),
        [&](const LinuxIkeSa &sa) {
            return sa.name == connName && LinuxSameAddress(sa.remoteHost, remote);
        },
        sas);
}

// The daemon's view of the negotiation: 0 while it may still succeed (wait->reqid is set once
// the child is installed), else the code the connect fails with.
static DWORD PollNegotiation(WaitContext *wait)
{
    std::vector<LinuxIkeSa> sas;
    const DWORD code = ReadPeerSas(wait->connName, wait->remote, &sas);

    if (code != 0)
        return code;
    const LinuxChildSa *child =
        LinuxFindChildSa(sas, wait->connName, wait->childName, wait->remote);
    if (child != NULL) {
        if (!LinuxChildSaEncrypts(*child))
            return ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG;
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
        return ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR;
    return 0;
}

// Whether the kernel holds the outbound SA of the reqid towards the peer: 1 when one encrypts,
// 0 when there is none yet, or a code (an SA that cannot encrypt, a kernel error) as negative.
static int KernelSaReady(const WaitContext &wait, DWORD *code)
{
    bool fEncrypts = false;
    bool fAny = false;

    const int error = LinuxXfrmReadSas(wait.local, wait.remote, 0, [&](const LinuxXfrmSa &sa) {
        if (sa.spi == 0 || sa.reqid != wait.reqid)
            return;
        if (sa.proto == kProtoEsp && LinuxSaEncrypts(AlgorithmsOf(sa)))
            fEncrypts = true;
        fAny = true;
    });
    if (error != 0) {
        *code = CodeOf(FROM_KERNEL, error);
        return -1;
    }
    if (fEncrypts)
        return 1;
    if (!fAny)
        return 0;
    *code = ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG;
    return -1;
}

// The kernel found no SA for the connect: the kernel's acquire negotiates a trapped child, any
// other is started here. Returns once the kernel holds an SA that encrypts, so that no SYN
// leaves under an SA that does not; ECONNABORTED with wait->code when the negotiation is lost.
static int WaitForSa(void *context)
{
    WaitContext *wait = (WaitContext *)context;

    if (!wait->fAsked) {
        wait->fAsked = true;
        if (!ChildIsTrapped(wait->childName))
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
static DWORD NegotiateForReqid(WaitContext *wait)
{
    DWORD code = StartChild(wait);

    while (code == 0 && wait->reqid == 0) {
        if (LinuxNowMs() >= wait->deadlineMs)
            return ERROR_IPSEC_IKE_TIMED_OUT;
        usleep(kPollIntervalMs * 1000);
        code = PollNegotiation(wait);
    }
    return code;
}

// The reqid of the policy's ESP template; 0 when it asks for no ESP (AH alone cannot encrypt).
static unsigned EspReqidOf(const LinuxXfrmPolicy &policy)
{
    for (const LinuxXfrmTemplate &t : policy.templates) {
        if (t.proto == kProtoEsp && t.mode == 0)
            return t.reqid;
    }
    return 0;
}

// What the kernel knows of a connection before it is made: an installed transport SA that
// covers it, the outbound policy the kernel would apply to it (the daemon's trap or the
// installed child's), and the socket policies that exist already.
struct KernelView {
    bool fSa = false;
    bool fSaEncrypts = false;
    unsigned saReqid = 0;
    bool fPolicy = false;
    unsigned policyReqid = 0; // of its ESP template; 0: it asks for AH alone
    bool fPoliciesRead = false;
    std::set<unsigned> socketPolicies;
};

static int ReadKernelView(const LinuxAddress &local, const LinuxAddress &remote, unsigned port,
                          KernelView *view)
{
    unsigned bestPriority = 0;
    int error = LinuxXfrmReadSas(local, remote, 0, [&](const LinuxXfrmSa &sa) {
        if (sa.spi == 0 || sa.mode != 0 || sa.reqid == 0 ||
            !LinuxSelectorMatches(sa.sel, local, 0, remote, port) ||
            (view->fSa && (view->fSaEncrypts || sa.proto != kProtoEsp)))
            return;
        view->fSa = true;
        view->fSaEncrypts = sa.proto == kProtoEsp && LinuxSaEncrypts(AlgorithmsOf(sa));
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
static DWORD ChildFromDaemon(const LinuxAddress &local, const LinuxAddress &remote, unsigned port,
                             Demand *demand, WaitContext *wait)
{
    LinuxChildSearch search;
    std::vector<LinuxIkeSa> sas;
    const LinuxConnConfig *conn = NULL;

    search.local = local;
    search.remote = remote;
    search.remotePort = port;
    DWORD code = SearchChild(&search);
    if (code != 0)
        return code;
    if (search.candidates.empty())
        return ERROR_IPSEC_IKE_NO_POLICY;
    const std::vector<LinuxConnConfig> &candidates = search.candidates;
    code = ListSas(
        candidates.size() == 1 ? Filter("ike", candidates[0].name) : std::string(),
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
        return ERROR_IPSEC_IKE_NO_POLICY;
    // Refused before anything is negotiated or sent when the installed child SA that would
    // carry the connection cannot encrypt.
    const LinuxChildSa *installed = LinuxFindChildSa(sas, conn->name, child->name, remote);
    if (installed != NULL && !LinuxChildSaEncrypts(*installed))
        return ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG;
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

static int LinuxBeforeConnect(SOCKET s, int hostFd, const SOCKADDR *name, int namelen)
{
    Demand demand;
    LinuxAddress remote;
    LinuxAddress local;
    unsigned port = 0;
    KernelView view;
    DWORD code = 0;

    if (!FindDemand(s, &demand))
        return 0;
    if (!ParseWindowsAddress(name, namelen, &remote, &port))
        return (int)CodeOf(FROM_CONNECT, EAFNOSUPPORT);
    if (!LinuxLocalAddressFor(remote, &local))
        return (int)CodeOf(FROM_CONNECT, ENETUNREACH);
    WaitContext wait = {
        std::string(), std::string(), local, remote, 0, RunDeadlineMs(), false, false,
        false,         false,         0,     0,      0};
    // An installed or trapped child names its reqid in the kernel, and then the daemon's
    // configuration need not be read; what cannot encrypt is refused before anything is
    // negotiated or sent. A kernel that cannot be read here refuses the socket policies below
    // with its own code.
    if (ReadKernelView(local, remote, port, &view) == 0) {
        demand.fSocketPoliciesKnown = view.fPoliciesRead;
        demand.socketPoliciesBefore = view.socketPolicies;
        if ((view.fSa && !view.fSaEncrypts) || (!view.fSa && view.fPolicy && view.policyReqid == 0))
            return ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG;
        demand.reqid = view.fSa ? view.saReqid : view.policyReqid;
        wait.reqid = demand.reqid;
        wait.fAsked = demand.reqid != 0;
    }
    if (demand.reqid == 0) {
        code = ChildFromDaemon(local, remote, port, &demand, &wait);
        if (code != 0)
            return (int)code;
    }
    const int error = LinuxSetSocketPolicies(hostFd, remote.family, demand.reqid);
    if (error != 0)
        return (int)CodeOf(FROM_KERNEL, error);
    {
        std::lock_guard<std::mutex> hold(gLock);
        gDemands[s] = demand;
    }
    const int connectError =
        LinuxStartConnect(hostFd, remote, port, wait.deadlineMs, WaitForSa, &wait);
    if (connectError == 0)
        return 0;
    if (connectError == ECONNABORTED && wait.code != 0)
        return (int)wait.code;
    return (int)CodeOf(FROM_CONNECT, connectError);
}

// The IKE SAs that keyed one of these outbound SAs, from the connection's IKE SAs when its
// name is known, else from one pass over the daemon's that keeps only them.
static DWORD ReadOwners(const std::string &connName, const std::vector<LinuxXfrmSa> &sas,
                        std::vector<LinuxIkeSa> *owners)
{
    const std::string request = connName.empty() ? std::string() : Filter("ike", connName);

    return ListSas(
        request,
        [&](const LinuxIkeSa &ike) {
            const std::vector<LinuxIkeSa> one(1, ike);
            const LinuxIkeSa *owner = NULL;
            const LinuxChildSa *child = NULL;
            for (const LinuxXfrmSa &sa : sas) {
                if (LinuxFindOwnerOfSa(one, sa.spi, sa.reqid, sa.src, sa.dst, &owner, &child))
                    return true;
            }
            return false;
        },
        owners);
}

// The target name holds only when every IKE SA that keyed an outbound SA of the connection
// authenticated that name; an IKE SA with another peer that happens to use the same SPI owns
// none of them.
static DWORD CheckPeerIdentity(const Demand &demand, const std::vector<LinuxXfrmSa> &outbound,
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
            return ERROR_IPSEC_IKE_AUTH_FAIL;
        fOwned = true;
    }
    return fOwned ? 0 : ERROR_IPSEC_IKE_AUTH_FAIL;
}

static int LinuxAfterConnect(SOCKET s, int hostFd)
{
    Demand demand;
    LinuxAddress local, remote;
    unsigned localPort = 0, remotePort = 0;
    std::vector<LinuxXfrmSa> pairSas;
    std::vector<LinuxXfrmSa> outbound;
    std::vector<LinuxIkeSa> owners;

    if (!FindDemand(s, &demand))
        return 0;
    if (!LinuxSocketEndpoints(hostFd, &local, &localPort, &remote, &remotePort))
        return (int)CodeOf(FROM_CONNECT, ENOTCONN);
    const int error = LinuxXfrmReadSas(local, remote, kProtoEsp, [&](const LinuxXfrmSa &sa) {
        if (sa.spi != 0)
            pairSas.push_back(sa);
    });
    if (error != 0)
        return (int)CodeOf(FROM_KERNEL, error);
    for (const LinuxXfrmSa &sa : pairSas) {
        if (sa.reqid == demand.reqid)
            outbound.push_back(sa);
    }
    if (outbound.empty())
        return ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR;
    for (const LinuxXfrmSa &sa : outbound) {
        if (!LinuxSaEncrypts(AlgorithmsOf(sa)))
            return ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG;
    }
    if (demand.fPeerName) {
        const DWORD code = ReadOwners(demand.connName, outbound, &owners);
        if (code != 0)
            return (int)code;
    }
    {
        // The lookup of a verbose run reads these again from here.
        std::lock_guard<std::mutex> hold(gLock);
        Demand &kept = gDemands[s];
        kept.fConnected = true;
        kept.local = local;
        kept.remote = remote;
        kept.sas = pairSas;
        kept.owners = owners;
    }
    return demand.fPeerName ? (int)CheckPeerIdentity(demand, outbound, owners) : 0;
}

static void LinuxBeforeClose(SOCKET s, int)
{
    std::lock_guard<std::mutex> hold(gLock);
    gDemands.erase(s);
}

static const WCHAR *LinuxMessageText(DWORD code)
{
    for (const Message &message : kMessages) {
        if (message.code == code)
            return message.text;
    }
    return NULL;
}

// The filtering engine. Every answer is one block of engine memory; the parts it points to are
// owned by that block and released with it.

namespace {

struct Block {
    std::vector<void *> parts;
    bool fIncomplete = false; // a part could not be allocated: the answer must not go out
};

struct EngineSession {
    // The policies that can apply between one pair of addresses, read once for both
    // enumerations, and the IKE SAs read for the SA contexts.
    bool fPolicies = false;
    LinuxAddress local;
    LinuxAddress remote;
    std::vector<LinuxXfrmPolicy> policies;
    std::vector<LinuxIkeSa> ikeSas;
};

struct FilterEnum {
    std::vector<FWPM_FILTER0> filters;
    size_t position = 0;
};

struct SaEnum {
    EngineSession *engine = NULL;
    std::vector<LinuxXfrmSa> sas;
    size_t position = 0;
};

std::map<void *, Block> gBlocks; // by the pointer handed out; gLock is held

} // namespace

// A zeroed part of the block's answer; NULL, and the block marked incomplete, when there is no
// memory for it (the layer's hook may say so, as for any call that can fail).
template <typename T> static T *Part(Block *block, size_t count = 1)
{
    DWORD code = 0;
    void *part = NULL;

    if (!CompatCallFails("engine memory", &code))
        part = calloc(count == 0 ? 1 : count, sizeof(T));
    if (part != NULL)
        block->parts.push_back(part);
    else
        block->fIncomplete = true;
    return (T *)part;
}

// Hands out a complete answer; the caller has checked that no part of it is missing.
static void *HandOut(Block *block, void *top)
{
    std::lock_guard<std::mutex> hold(gLock);
    gBlocks[top] = *block;
    CompatRegistryAdd("engine memory", top);
    return top;
}

static void FreeParts(Block *block)
{
    for (void *part : block->parts)
        free(part);
    block->parts.clear();
}

// The way out of an engine call that builds an answer: on failure its parts go, and the code is
// the call's.
static DWORD EndEngineCall(Block *block, DWORD result)
{
    if (result != ERROR_SUCCESS) {
        FreeParts(block);
        CompatFailEngineCall(result);
    }
    return result;
}

static bool IsOpenEngine(HANDLE engineHandle)
{
    return engineHandle != NULL && CompatRegistryHolds("engine", engineHandle);
}

static DWORD LinuxEngineOpen(const wchar_t *, UINT32, SEC_WINNT_AUTH_IDENTITY_W *,
                             const FWPM_SESSION0 *, HANDLE *engineHandle)
{
    if (engineHandle == NULL)
        return CompatFailEngineCall(ERROR_INVALID_PARAMETER);
    const int error = LinuxXfrmCheckAccess();
    if (error != 0)
        return CompatFailEngineCall(CodeOf(FROM_KERNEL, error));
    EngineSession *engine = new EngineSession;
    {
        std::lock_guard<std::mutex> hold(gLock);
        StartRunIfIdle();
        ++gNumOpenEngines;
    }
    CompatRegistryAdd("engine", engine);
    *engineHandle = engine;
    return ERROR_SUCCESS;
}

static DWORD LinuxEngineClose(HANDLE engineHandle)
{
    if (!IsOpenEngine(engineHandle))
        return CompatFailEngineCall(ERROR_INVALID_HANDLE);
    CompatRegistryRemove("engine", engineHandle);
    delete (EngineSession *)engineHandle;
    std::lock_guard<std::mutex> hold(gLock);
    --gNumOpenEngines;
    return ERROR_SUCCESS;
}

// The five-tuple the enumeration template names.
struct FiveTuple {
    LinuxAddress local, remote;
    unsigned localPort = 0, remotePort = 0;
};

static bool SameGuid(const GUID &a, const GUID &b)
{
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

static void AddressOfCondition(const FWP_CONDITION_VALUE0 &value, LinuxAddress *address)
{
    *address = LinuxAddress();
    if (value.type == FWP_UINT32) {
        // IPv4 addresses come in host byte order.
        address->family = kHostAfInet;
        address->bytes[0] = (UINT8)(value.uint32 >> 24);
        address->bytes[1] = (UINT8)(value.uint32 >> 16);
        address->bytes[2] = (UINT8)(value.uint32 >> 8);
        address->bytes[3] = (UINT8)value.uint32;
    } else if (value.type == FWP_BYTE_ARRAY16_TYPE && value.byteArray16 != NULL) {
        address->family = kHostAfInet6;
        memcpy(address->bytes, value.byteArray16->byteArray16, 16);
    }
}

static FiveTuple TupleOfTemplate(const FWPM_FILTER_ENUM_TEMPLATE0 *t)
{
    FiveTuple tuple;

    for (UINT32 i = 0; t->filterCondition != NULL && i < t->numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0 &c = t->filterCondition[i];
        if (SameGuid(c.fieldKey, FWPM_CONDITION_IP_LOCAL_PORT))
            tuple.localPort = c.conditionValue.uint16;
        else if (SameGuid(c.fieldKey, FWPM_CONDITION_IP_REMOTE_PORT))
            tuple.remotePort = c.conditionValue.uint16;
        else if (SameGuid(c.fieldKey, FWPM_CONDITION_IP_LOCAL_ADDRESS))
            AddressOfCondition(c.conditionValue, &tuple.local);
        else if (SameGuid(c.fieldKey, FWPM_CONDITION_IP_REMOTE_ADDRESS))
            AddressOfCondition(c.conditionValue, &tuple.remote);
    }
    return tuple;
}

static FWPM_FILTER0 FilterOfPolicy(const LinuxXfrmPolicy &policy, int family)
{
    FWPM_FILTER0 filter;

    memset(&filter, 0, sizeof(filter));
    filter.layerKey =
        family == kHostAfInet ? FWPM_LAYER_OUTBOUND_TRANSPORT_V4 : FWPM_LAYER_OUTBOUND_TRANSPORT_V6;
    filter.filterId = policy.index;
    filter.weight.type = FWP_UINT32;
    filter.weight.uint32 = policy.priority;
    const GUID *callout = NULL;
    if (policy.action == 0 && !policy.templates.empty())
        callout = LinuxCalloutForTemplate(family, policy.templates.back().mode);
    if (callout != NULL) {
        filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
        filter.action.calloutKey = *callout;
    } else {
        filter.action.type = policy.action == 0 ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    }
    return filter;
}

static std::vector<Demand> Demands(void)
{
    std::vector<Demand> demands;
    std::lock_guard<std::mutex> hold(gLock);

    for (const auto &entry : gDemands)
        demands.push_back(entry.second);
    return demands;
}

// This process's socket policies: those asking for a demand's reqid that were put in place
// after it looked at the kernel. A demand whose SA stood already did not read the policies:
// for it, any socket policy asking for its reqid counts, one of another process's as well,
// which asks for the same SA.
static bool IsOwnSocketPolicy(const LinuxXfrmPolicy &policy, const std::vector<Demand> &demands)
{
    if (policy.dir < 3)
        return false;
    for (const Demand &demand : demands) {
        if (demand.reqid == 0 ||
            (demand.fSocketPoliciesKnown && demand.socketPoliciesBefore.count(policy.index) != 0))
            continue;
        for (const LinuxXfrmTemplate &t : policy.templates) {
            if (t.proto == kProtoEsp && t.mode == 0 && t.reqid == demand.reqid)
                return true;
        }
    }
    return false;
}

// The policies that apply to the connection's outbound packets, in the kernel's order of
// precedence: this process's socket policies, then the global ones by priority.
static std::vector<const LinuxXfrmPolicy *>
ApplicablePolicies(const std::vector<LinuxXfrmPolicy> &policies, const FiveTuple &tuple)
{
    const std::vector<Demand> demands = Demands();
    std::vector<const LinuxXfrmPolicy *> socketPolicies;
    std::vector<const LinuxXfrmPolicy *> globalPolicies;

    for (const LinuxXfrmPolicy &policy : policies) {
        if (policy.dir == LINUX_XFRM_DIR_SOCKET_OUT && IsOwnSocketPolicy(policy, demands))
            socketPolicies.push_back(&policy);
        else if (policy.dir == LINUX_XFRM_DIR_OUT &&
                 LinuxSelectorMatches(policy.sel, tuple.local, tuple.localPort, tuple.remote,
                                      tuple.remotePort))
            globalPolicies.push_back(&policy);
    }
    std::stable_sort(globalPolicies.begin(), globalPolicies.end(),
                     [](const LinuxXfrmPolicy *a, const LinuxXfrmPolicy *b) {
                         return a->priority < b->priority;
                     });
    socketPolicies.insert(socketPolicies.end(), globalPolicies.begin(), globalPolicies.end());
    return socketPolicies;
}

// The outbound policies whose selector admits traffic from local to remote, and the socket
// policies, read in one pass and kept for the engine's later questions about the same pair.
static int PairPolicies(EngineSession *engine, const LinuxAddress &local,
                        const LinuxAddress &remote)
{
    if (engine->fPolicies && LinuxSameAddress(engine->local, local) &&
        LinuxSameAddress(engine->remote, remote))
        return 0;
    engine->fPolicies = false;
    engine->policies.clear();
    const int error = LinuxXfrmReadPolicies([&](const LinuxXfrmPolicy &policy) {
        if (policy.dir == LINUX_XFRM_DIR_SOCKET_OUT ||
            (policy.dir == LINUX_XFRM_DIR_OUT &&
             LinuxSelectorAdmitsAddresses(policy.sel, local, remote)))
            engine->policies.push_back(policy);
    });
    if (error != 0)
        return error;
    engine->fPolicies = true;
    engine->local = local;
    engine->remote = remote;
    return 0;
}

static DWORD LinuxFilterCreateEnumHandle(HANDLE engineHandle,
                                         const FWPM_FILTER_ENUM_TEMPLATE0 *enumTemplate,
                                         HANDLE *enumHandle)
{
    EngineSession *engine = (EngineSession *)engineHandle;

    if (!IsOpenEngine(engineHandle))
        return CompatFailEngineCall(ERROR_INVALID_HANDLE);
    if (enumTemplate == NULL || enumHandle == NULL)
        return CompatFailEngineCall(ERROR_INVALID_PARAMETER);
    const FiveTuple tuple = TupleOfTemplate(enumTemplate);
    const int error = PairPolicies(engine, tuple.local, tuple.remote);
    if (error != 0)
        return CompatFailEngineCall(CodeOf(FROM_KERNEL, error));
    FilterEnum *filterEnum = new FilterEnum;
    for (const LinuxXfrmPolicy *policy : ApplicablePolicies(engine->policies, tuple))
        filterEnum->filters.push_back(FilterOfPolicy(*policy, tuple.remote.family));
    CompatRegistryAdd("filter enum", filterEnum);
    *enumHandle = filterEnum;
    return ERROR_SUCCESS;
}

static DWORD LinuxFilterEnum(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                             FWPM_FILTER0 ***entries, UINT32 *numEntriesReturned)
{
    DWORD result = ERROR_SUCCESS;
    FilterEnum *filterEnum = (FilterEnum *)enumHandle;
    Block block;
    FWPM_FILTER0 **array = NULL;
    FWPM_FILTER0 *records = NULL;
    size_t n = 0;

    result = ERROR_INVALID_HANDLE;
    if (!IsOpenEngine(engineHandle) || !CompatRegistryHolds("filter enum", enumHandle))
        goto Cleanup;
    result = ERROR_INVALID_PARAMETER;
    if (entries == NULL || numEntriesReturned == NULL)
        goto Cleanup;
    n = std::min<size_t>(filterEnum->filters.size() - filterEnum->position, numEntriesRequested);
    array = Part<FWPM_FILTER0 *>(&block, n);
    records = Part<FWPM_FILTER0>(&block, n);
    result = ERROR_NOT_ENOUGH_MEMORY;
    if (block.fIncomplete)
        goto Cleanup;
    for (size_t i = 0; i < n; ++i) {
        records[i] = filterEnum->filters[filterEnum->position + i];
        array[i] = &records[i];
    }
    filterEnum->position += n;
    *entries = (FWPM_FILTER0 **)HandOut(&block, array);
    *numEntriesReturned = (UINT32)n;
    result = ERROR_SUCCESS;

Cleanup:
    return EndEngineCall(&block, result);
}

// Closing an enumeration of either kind: the engine must be open and the handle one of its own.
template <typename Enum>
static DWORD DestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle, const char *kind)
{
    if (!IsOpenEngine(engineHandle) || !CompatRegistryHolds(kind, enumHandle))
        return CompatFailEngineCall(ERROR_INVALID_HANDLE);
    CompatRegistryRemove(kind, enumHandle);
    delete (Enum *)enumHandle;
    return ERROR_SUCCESS;
}

static DWORD LinuxFilterDestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle)
{
    return DestroyEnumHandle<FilterEnum>(engineHandle, enumHandle, "filter enum");
}

// The SAs the contexts are made of: those of this process's connections, as read when they
// were made, or without one every SA of the machine; and the IKE SAs that keyed them. 0, or the
// code the enumeration fails with.
static DWORD ReadContextSas(EngineSession *engine, SaEnum *saEnum)
{
    const std::vector<Demand> demands = Demands();
    std::string connName;
    bool fAnyConnected = false;
    bool fOwnersRead = false;
    int error = 0;

    for (const Demand &demand : demands) {
        if (!demand.fConnected)
            continue;
        if (fAnyConnected && (!LinuxSameAddress(demand.local, engine->local) ||
                              !LinuxSameAddress(demand.remote, engine->remote)))
            engine->fPolicies = false; // more than one pair: no cache fits them all
        fAnyConnected = true;
        saEnum->sas.insert(saEnum->sas.end(), demand.sas.begin(), demand.sas.end());
        engine->ikeSas.insert(engine->ikeSas.end(), demand.owners.begin(), demand.owners.end());
        fOwnersRead = fOwnersRead || !demand.owners.empty();
        connName = demand.connName;
        error = PairPolicies(engine, demand.local, demand.remote);
        if (error != 0)
            return CodeOf(FROM_KERNEL, error);
    }
    if (!fAnyConnected) {
        error = LinuxXfrmReadAllSas([saEnum](const LinuxXfrmSa &sa) { saEnum->sas.push_back(sa); });
        if (error == 0) {
            engine->fPolicies = false;
            engine->policies.clear();
            error = LinuxXfrmReadPolicies([engine](const LinuxXfrmPolicy &policy) {
                if (policy.dir == LINUX_XFRM_DIR_OUT || policy.dir == LINUX_XFRM_DIR_SOCKET_OUT)
                    engine->policies.push_back(policy);
            });
        }
        if (error != 0)
            return CodeOf(FROM_KERNEL, error);
    }
    if (fOwnersRead)
        return 0;
    // Without the daemon the SAs still show; only their IKE SA stays unknown. A daemon that
    // answers what cannot be read fails the lookup.
    const DWORD code =
        ReadOwners(demands.size() == 1 ? connName : std::string(), saEnum->sas, &engine->ikeSas);
    return code == ERROR_SERVICE_NOT_ACTIVE ? 0 : code;
}

static DWORD LinuxSaContextCreateEnumHandle(HANDLE engineHandle,
                                            const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *enumTemplate,
                                            HANDLE *enumHandle)
{
    DWORD result = ERROR_SUCCESS;
    EngineSession *engine = (EngineSession *)engineHandle;
    SaEnum *saEnum = NULL;

    result = ERROR_INVALID_HANDLE;
    if (!IsOpenEngine(engineHandle))
        goto Cleanup;
    result = ERROR_INVALID_PARAMETER;
    if (enumTemplate == NULL || enumHandle == NULL)
        goto Cleanup;
    saEnum = new SaEnum;
    saEnum->engine = engine;
    engine->ikeSas.clear();
    result = ReadContextSas(engine, saEnum);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    CompatRegistryAdd("sa enum", saEnum);
    *enumHandle = saEnum;
    saEnum = NULL;

Cleanup:
    delete saEnum;
    if (result != ERROR_SUCCESS)
        CompatFailEngineCall(result);
    return result;
}

static void FillTraffic(const LinuxXfrmSa &sa, bool fOutbound, IPSEC_TRAFFIC0 *traffic)
{
    const LinuxAddress &local = fOutbound ? sa.src : sa.dst;
    const LinuxAddress &remote = fOutbound ? sa.dst : sa.src;

    traffic->ipVersion = sa.family == kHostAfInet ? FWP_IP_VERSION_V4 : FWP_IP_VERSION_V6;
    if (sa.family == kHostAfInet) {
        traffic->localV4Address = ((UINT32)local.bytes[0] << 24) | ((UINT32)local.bytes[1] << 16) |
                                  ((UINT32)local.bytes[2] << 8) | local.bytes[3];
        traffic->remoteV4Address = ((UINT32)remote.bytes[0] << 24) |
                                   ((UINT32)remote.bytes[1] << 16) |
                                   ((UINT32)remote.bytes[2] << 8) | remote.bytes[3];
    } else {
        memcpy(traffic->localV6Address, local.bytes, 16);
        memcpy(traffic->remoteV6Address, remote.bytes, 16);
    }
    traffic->trafficType = LinuxMapTrafficType(sa.mode);
    const unsigned remotePort = fOutbound ? sa.sel.dport : sa.sel.sport;
    const unsigned remoteMask = fOutbound ? sa.sel.dportMask : sa.sel.sportMask;
    traffic->remotePort = remoteMask != 0 ? (UINT16)remotePort : 0;
}

static void FillTransform(Block *block, const LinuxXfrmSa &sa, IPSEC_SA0 *record)
{
    const LinuxTransform t = LinuxMapSaTransform(AlgorithmsOf(sa));

    record->spi = sa.spi;
    record->saTransformType = t.type;
    switch (t.type) {
    case IPSEC_TRANSFORM_AH:
    case IPSEC_TRANSFORM_ESP_AUTH:
    case IPSEC_TRANSFORM_ESP_AUTH_FW: {
        IPSEC_SA_AUTH_INFORMATION0 *auth = Part<IPSEC_SA_AUTH_INFORMATION0>(block);
        if (auth != NULL) {
            auth->authTransform.authTransformId.authType = t.authType;
            auth->authTransform.authTransformId.authConfig = t.authConfig;
        }
        record->ahInformation = auth;
        break;
    }
    case IPSEC_TRANSFORM_ESP_CIPHER: {
        IPSEC_SA_CIPHER_INFORMATION0 *cipher = Part<IPSEC_SA_CIPHER_INFORMATION0>(block);
        if (cipher != NULL) {
            cipher->cipherTransform.cipherTransformId.cipherType = t.cipherType;
            cipher->cipherTransform.cipherTransformId.cipherConfig = t.cipherConfig;
        }
        record->espCipherInformation = cipher;
        break;
    }
    default: {
        IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0 *both =
            Part<IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0>(block);
        if (both != NULL) {
            both->saCipherInformation.cipherTransform.cipherTransformId.cipherType = t.cipherType;
            both->saCipherInformation.cipherTransform.cipherTransformId.cipherConfig =
                t.cipherConfig;
            both->saAuthInformation.authTransform.authTransformId.authType = t.authType;
            both->saAuthInformation.authTransform.authTransformId.authConfig = t.authConfig;
        }
        record->espAuthAndCipherInformation = both;
        break;
    }
    }
}

static IPSEC_SA_DETAILS0 *DetailsOf(Block *block, const LinuxXfrmSa &sa, bool fOutbound,
                                    const FWPM_FILTER0 *filter, const LinuxIkeSa *ike,
                                    const LinuxChildSa *child)
{
    IPSEC_SA_DETAILS0 *details = Part<IPSEC_SA_DETAILS0>(block);
    IPSEC_SA0 *transform = Part<IPSEC_SA0>(block);

    if (details == NULL || transform == NULL)
        return NULL;
    details->ipVersion = sa.family == kHostAfInet ? FWP_IP_VERSION_V4 : FWP_IP_VERSION_V6;
    details->saDirection = fOutbound ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    FillTraffic(sa, fOutbound, &details->traffic);
    IPSEC_SA_BUNDLE0 *bundle = &details->saBundle;
    bundle->lifetime.lifetimeSeconds = LinuxSaturate32(sa.hardAddExpires);
    bundle->lifetime.lifetimeKilobytes = LinuxKilobytesOfLimit(sa.hardByteLimit);
    bundle->idleTimeoutSeconds = 0; // the kernel has no idle timeout for SAs
    bundle->qmSaId = child != NULL ? (UINT32)child->uniqueId : 0;
    bundle->numSAs = 1;
    bundle->saList = transform;
    bundle->ipVersion = details->ipVersion;
    bundle->mmSaId = ike != NULL ? ike->uniqueId : 0;
    FillTransform(block, sa, transform);
    if (filter != NULL) {
        FWPM_FILTER0 *copy = Part<FWPM_FILTER0>(block);
        if (copy != NULL)
            *copy = *filter;
        details->transportFilter = copy;
        details->traffic.ipsecFilterId = filter->filterId;
    }
    return details;
}

// The SA of this SPI towards dst: among those read, else asked of the kernel by its SPI.
static bool FindSa(const std::vector<LinuxXfrmSa> &sas, uint32_t spi, const LinuxAddress &dst,
                   LinuxXfrmSa *found)
{
    if (spi == 0)
        return false;
    for (const LinuxXfrmSa &sa : sas) {
        if (sa.spi == spi && LinuxSameAddress(sa.dst, dst)) {
            *found = sa;
            return true;
        }
    }
    return LinuxXfrmGetSa(dst, spi, kProtoEsp, found) == 0;
}

// The policy that carries an outbound SA: the first applicable policy whose template asks for
// the SA's reqid, else a socket policy of another process that does.
static const LinuxXfrmPolicy *PolicyOfSa(const std::vector<LinuxXfrmPolicy> &policies,
                                         const LinuxXfrmSa &sa)
{
    FiveTuple tuple;
    tuple.local = sa.src;
    tuple.remote = sa.dst;
    tuple.remotePort = sa.sel.dportMask != 0 ? sa.sel.dport : 0;
    tuple.localPort = sa.sel.sportMask != 0 ? sa.sel.sport : 0;
    std::vector<const LinuxXfrmPolicy *> candidates = ApplicablePolicies(policies, tuple);

    for (const LinuxXfrmPolicy &policy : policies) {
        if (policy.dir == LINUX_XFRM_DIR_SOCKET_OUT)
            candidates.push_back(&policy);
    }
    for (const LinuxXfrmPolicy *policy : candidates) {
        for (const LinuxXfrmTemplate &t : policy->templates) {
            if (t.proto == sa.proto && t.reqid == sa.reqid && t.mode == sa.mode)
                return policy;
        }
    }
    return NULL;
}

static DWORD LinuxSaContextEnum(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                IPSEC_SA_CONTEXT0 ***entries, UINT32 *numEntriesReturned)
{
    DWORD result = ERROR_SUCCESS;
    SaEnum *saEnum = (SaEnum *)enumHandle;
    Block block;
    std::vector<IPSEC_SA_CONTEXT0 *> contexts;
    IPSEC_SA_CONTEXT0 **array = NULL;
    size_t start = 0;

    result = ERROR_INVALID_HANDLE;
    if (!IsOpenEngine(engineHandle) || !CompatRegistryHolds("sa enum", enumHandle))
        goto Cleanup;
    result = ERROR_INVALID_PARAMETER;
    if (entries == NULL || numEntriesReturned == NULL)
        goto Cleanup;
    start = saEnum->position;
    // One context per outbound SA of a local source; larval SAs (SPI 0) are not SAs yet.
    for (size_t i = saEnum->position;
         i < saEnum->sas.size() && contexts.size() < numEntriesRequested; ++i) {
        const LinuxXfrmSa &sa = saEnum->sas[i];
        const LinuxIkeSa *ike = NULL;
        const LinuxChildSa *child = NULL;
        LinuxAddress route;
        saEnum->position = i + 1;
        if (sa.spi == 0)
            continue;
        if (!LinuxFindOwnerOfSa(saEnum->engine->ikeSas, sa.spi, sa.reqid, sa.src, sa.dst, &ike,
                                &child) &&
            (!LinuxLocalAddressFor(sa.dst, &route) || !LinuxSameAddress(route, sa.src)))
            continue; // an inbound SA, or one that is not this host's
        FWPM_FILTER0 filter;
        const LinuxXfrmPolicy *policy = PolicyOfSa(saEnum->engine->policies, sa);
        if (policy != NULL)
            filter = FilterOfPolicy(*policy, sa.family);
        IPSEC_SA_CONTEXT0 *context = Part<IPSEC_SA_CONTEXT0>(&block);
        if (context == NULL)
            break; // ends the enumeration with the code below, its position as it was
        context->saContextId = child != NULL ? child->uniqueId : sa.spi;
        context->outboundSa =
            DetailsOf(&block, sa, true, policy != NULL ? &filter : NULL, ike, child);
        LinuxXfrmSa inbound;
        if (child != NULL && FindSa(saEnum->sas, child->spiIn, sa.src, &inbound))
            context->inboundSa = DetailsOf(&block, inbound, false, NULL, ike, child);
        contexts.push_back(context);
    }
    array = Part<IPSEC_SA_CONTEXT0 *>(&block, contexts.size());
    result = ERROR_NOT_ENOUGH_MEMORY;
    if (block.fIncomplete) {
        saEnum->position = start;
        goto Cleanup;
    }
    for (size_t i = 0; i < contexts.size(); ++i)
        array[i] = contexts[i];
    *entries = (IPSEC_SA_CONTEXT0 **)HandOut(&block, array);
    *numEntriesReturned = (UINT32)contexts.size();
    result = ERROR_SUCCESS;

Cleanup:
    return EndEngineCall(&block, result);
}

static DWORD LinuxSaContextDestroyEnumHandle(HANDLE engineHandle, HANDLE enumHandle)
{
    return DestroyEnumHandle<SaEnum>(engineHandle, enumHandle, "sa enum");
}

static void FillIkeTraffic(const LinuxIkeSa &ike, IKEEXT_TRAFFIC0 *traffic)
{
    const LinuxAddress &local = ike.localHost;
    const LinuxAddress &remote = ike.remoteHost;

    traffic->ipVersion = local.family == kHostAfInet ? FWP_IP_VERSION_V4 : FWP_IP_VERSION_V6;
    if (local.family == kHostAfInet) {
        traffic->localV4Address = ((UINT32)local.bytes[0] << 24) | ((UINT32)local.bytes[1] << 16) |
                                  ((UINT32)local.bytes[2] << 8) | local.bytes[3];
        traffic->remoteV4Address = ((UINT32)remote.bytes[0] << 24) |
                                   ((UINT32)remote.bytes[1] << 16) |
                                   ((UINT32)remote.bytes[2] << 8) | remote.bytes[3];
    } else {
        memcpy(traffic->localV6Address, local.bytes, 16);
        memcpy(traffic->remoteV6Address, remote.bytes, 16);
    }
}

// The certificates list-certs streams for one subject; the DER of those with a private key.
struct CertificateSearch {
    std::vector<std::string> ders;
    size_t keptBytes;
};

static ViciStatus KeepOwnCertificate(void *context, const ViciNode &event, size_t wireBytes)
{
    CertificateSearch *search = (CertificateSearch *)context;
    const std::string data = ViciValue(event, "data");

    if (data.empty() || ViciValue(event, "has_privkey") != "yes")
        return VICI_OK;
    if (wireBytes > VICI_MAX_KEPT_BYTES - search->keptBytes)
        return VICI_MALFORMED;
    search->keptBytes += wireBytes;
    search->ders.push_back(data);
    return VICI_OK;
}

// The hash of the round's certificate when the daemon can name it: the one certificate the
// round is configured with, as list-certs gives it. Empty otherwise (none or several).
static std::string CertificateHash(const std::vector<std::string> &subjects)
{
    CertificateSearch search = {std::vector<std::string>(), 0};
    std::string request;

    if (subjects.size() != 1)
        return std::string();
    ViciAddKeyValue(&request, "type", "X509");
    ViciAddKeyValue(&request, "subject", subjects[0]);
    if (Vici("list-certs", request, "list-cert", KeepOwnCertificate, &search) != VICI_OK ||
        search.ders.empty())
        return std::string();
    for (const std::string &der : search.ders) {
        if (der != search.ders[0])
            return std::string();
    }
    return LinuxSha1(search.ders[0]);
}

// The IKE SA of this unique id: one the engine or a connection of this process has read
// already, else the daemon's by its id.
static DWORD FindIkeSa(const EngineSession *engine, UINT64 id, LinuxIkeSa *ike)
{
    std::vector<LinuxIkeSa> found;
    const std::vector<Demand> demands = Demands();

    for (const LinuxIkeSa &candidate : engine->ikeSas) {
        if (candidate.uniqueId == id)
            found.push_back(candidate);
    }
    for (const Demand &demand : demands) {
        for (const LinuxIkeSa &candidate : demand.owners) {
            if (candidate.uniqueId == id)
                found.push_back(candidate);
        }
    }
    if (found.empty()) {
        const DWORD code = ListSas(
            Filter("ike-id", std::to_string(id)),
            [id](const LinuxIkeSa &candidate) { return candidate.uniqueId == id; }, &found);
        if (code != 0)
            return code;
    }
    if (found.empty())
        return ERROR_NOT_FOUND;
    *ike = found.front();
    return 0;
}

static DWORD LinuxIkeextSaGetById(HANDLE engineHandle, UINT64 id, IKEEXT_SA_DETAILS0 **sa)
{
    DWORD result = ERROR_SUCCESS;
    LinuxIkeSa found;
    LinuxConnConfig config;
    bool fConfig = false;
    const LinuxIkeSa *ike = &found;
    const LinuxConnConfig *conn = NULL;
    Block block;
    IKEEXT_SA_DETAILS0 *details = NULL;
    IKEEXT_PROPOSAL0 *proposal = NULL;
    IKEEXT_CREDENTIAL_PAIR0 *pairs = NULL;
    unsigned long long keyLength = 0;
    size_t rounds = 0;

    result = ERROR_INVALID_HANDLE;
    if (!IsOpenEngine(engineHandle))
        goto Cleanup;
    result = ERROR_INVALID_PARAMETER;
    if (sa == NULL)
        goto Cleanup;
    result = ERROR_NOT_FOUND;
    if (id == 0)
        goto Cleanup;
    result = FindIkeSa((EngineSession *)engineHandle, id, &found);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    result = ReadConn(found.name, &fConfig, &config);
    if (result != ERROR_SUCCESS)
        goto Cleanup;
    conn = fConfig ? &config : NULL;
    rounds = conn != NULL ? conn->localAuthClasses.size() : 0;
    details = Part<IKEEXT_SA_DETAILS0>(&block);
    pairs = rounds > 0 ? Part<IKEEXT_CREDENTIAL_PAIR0>(&block, rounds) : NULL;
    result = ERROR_NOT_ENOUGH_MEMORY;
    if (block.fIncomplete)
        goto Cleanup;
    details->saId = ike->uniqueId;
    details->keyModuleType = ike->version == "1" ? IKEEXT_KEY_MODULE_IKE : IKEEXT_KEY_MODULE_IKEV2;
    FillIkeTraffic(*ike, &details->ikeTraffic);
    details->ipVersion = details->ikeTraffic.ipVersion;
    proposal = &details->ikeProposal;
    proposal->cipherAlgorithm.algoIdentifier = LinuxMapIkeCipher(ike->encrAlg, ike->encrKeySize);
    // The reader has made sure a key size is a number.
    LinuxParseDecimal(ike->encrKeySize, 65535, &keyLength);
    proposal->cipherAlgorithm.keyLen = (UINT32)keyLength;
    proposal->integrityAlgorithm.algoIdentifier = LinuxMapIkeIntegrity(ike->integAlg);
    proposal->dhGroup = LinuxMapIkeDhGroup(ike->dhGroup);
    proposal->maxLifetimeSeconds = conn != NULL ? LinuxSaturate32(conn->rekeyTime) : 0;
    // IKEv2's SPIs are the counterparts of the cookie pair.
    details->cookiePair.initiator = ike->initiatorSpi;
    details->cookiePair.responder = ike->responderSpi;
    for (size_t i = 0; i < rounds; ++i) {
        IKEEXT_CREDENTIAL0 *local = &pairs[i].localCredentials;
        local->authenticationMethodType = LinuxMapAuthClass(conn->localAuthClasses[i]);
        if (local->authenticationMethodType == IKEEXT_CERTIFICATE) {
            local->certificate = Part<IKEEXT_CERTIFICATE_CREDENTIAL0>(&block);
            const std::string hash = i == 0 ? CertificateHash(conn->localCerts) : "";
            UINT8 *bytes = hash.empty() ? NULL : Part<UINT8>(&block, hash.size());
            if (local->certificate != NULL && bytes != NULL) {
                memcpy(bytes, hash.data(), hash.size());
                local->certificate->certHash.size = (UINT32)hash.size();
                local->certificate->certHash.data = bytes;
            }
        }
        pairs[i].peerCredentials.authenticationMethodType = local->authenticationMethodType;
    }
    details->ikeCredentials.numCredentials = (UINT32)rounds;
    details->ikeCredentials.credentials = pairs;
    result = ERROR_NOT_ENOUGH_MEMORY;
    if (block.fIncomplete)
        goto Cleanup;
    *sa = (IKEEXT_SA_DETAILS0 *)HandOut(&block, details);
    result = ERROR_SUCCESS;

Cleanup:
    return EndEngineCall(&block, result);
}

static void LinuxFreeMemory(void **p)
{
    if (p == NULL || *p == NULL)
        return;
    Block block;
    {
        std::lock_guard<std::mutex> hold(gLock);
        std::map<void *, Block>::iterator it = gBlocks.find(*p);
        if (it == gBlocks.end()) {
            CompatRegistryRemove("engine memory", *p); // reports the bad release
            *p = NULL;
            return;
        }
        block = it->second;
        gBlocks.erase(it);
    }
    CompatRegistryRemove("engine memory", *p);
    FreeParts(&block);
    *p = NULL;
}

static const CompatIpsecProvider kLinuxProvider = {
    LinuxSetSocketSecurity,
    LinuxSetSocketPeerTargetName,
    LinuxBeforeConnect,
    LinuxAfterConnect,
    LinuxBeforeClose,
    LinuxMessageText,
    LinuxEngineOpen,
    LinuxEngineClose,
    LinuxFilterCreateEnumHandle,
    LinuxFilterEnum,
    LinuxFilterDestroyEnumHandle,
    LinuxSaContextCreateEnumHandle,
    LinuxSaContextEnum,
    LinuxSaContextDestroyEnumHandle,
    LinuxIkeextSaGetById,
    LinuxFreeMemory,
};

const CompatIpsecProvider *LinuxIpsecProvider(const LinuxKernel *kernel)
{
    LinuxUseKernel(kernel);
    return &kLinuxProvider;
}
