// Per-socket XFRM policies, the connect that waits for its SA, the kernel's SAs and policies
// read as streams over NETLINK_XFRM (libnl for the socket and the attributes), and the route
// lookup for a source address (libnl-route).
#include "platform/linux/xfrm.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <linux/netlink.h>
#include <linux/xfrm.h>
#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>

static void FromNlAddr(struct nl_addr *from, LinuxAddress *to)
{
    *to = LinuxAddress();
    if (from == NULL)
        return;
    const int family = nl_addr_get_family(from);
    const unsigned len = nl_addr_get_len(from);
    if ((family == AF_INET && len == 4) || (family == AF_INET6 && len == 16)) {
        to->family = family;
        memcpy(to->bytes, nl_addr_get_binary_addr(from), len);
    }
}

// The records are read from the kernel's own structures: libnl-xfrm's parsers keep address
// objects of every message alive, so a pass over all policies would grow with them.
static void FromKernelAddress(int family, const xfrm_address_t &from, LinuxAddress *to)
{
    *to = LinuxAddress();
    if (family == AF_INET || family == AF_INET6) {
        to->family = family;
        memcpy(to->bytes, &from, family == AF_INET ? 4 : 16);
    }
}

static void FromKernelSelector(const struct xfrm_selector &from, LinuxXfrmSelector *to)
{
    *to = LinuxXfrmSelector();
    to->family = from.family;
    FromKernelAddress(from.family, from.saddr, &to->src);
    FromKernelAddress(from.family, from.daddr, &to->dst);
    to->prefixSrc = from.prefixlen_s;
    to->prefixDst = from.prefixlen_d;
    to->proto = from.proto;
    to->sport = ntohs(from.sport);
    to->sportMask = ntohs(from.sport_mask);
    to->dport = ntohs(from.dport);
    to->dportMask = ntohs(from.dport_mask);
}

// An algorithm attribute: its name and key length in bits, where the kernel sent one.
static void FromKernelAlgorithm(struct nlattr *attribute, std::string *name, unsigned *keyBits)
{
    if (attribute == NULL || nla_len(attribute) < (int)sizeof(struct xfrm_algo))
        return;
    const struct xfrm_algo *algo = (const struct xfrm_algo *)nla_data(attribute);
    name->assign(algo->alg_name, strnlen(algo->alg_name, sizeof(algo->alg_name)));
    *keyBits = algo->alg_key_len;
}

static bool FromKernelSa(struct nlmsghdr *header, LinuxXfrmSa *to)
{
    struct nlattr *attributes[XFRMA_MAX + 1];

    if (nlmsg_parse(header, sizeof(struct xfrm_usersa_info), attributes, XFRMA_MAX, NULL) < 0)
        return false;
    const struct xfrm_usersa_info *info = (const struct xfrm_usersa_info *)nlmsg_data(header);
    to->family = info->family;
    FromKernelAddress(info->family, info->saddr, &to->src);
    FromKernelAddress(info->family, info->id.daddr, &to->dst);
    to->spi = ntohl(info->id.spi);
    to->proto = info->id.proto;
    to->mode = info->mode;
    to->reqid = info->reqid;
    FromKernelSelector(info->sel, &to->sel);
    FromKernelAlgorithm(attributes[XFRMA_ALG_CRYPT], &to->encName, &to->encKeyBits);
    // xfrm_algo_auth and xfrm_algo_aead begin as xfrm_algo does.
    FromKernelAlgorithm(attributes[XFRMA_ALG_AUTH_TRUNC] != NULL ? attributes[XFRMA_ALG_AUTH_TRUNC]
                                                                 : attributes[XFRMA_ALG_AUTH],
                        &to->authName, &to->authKeyBits);
    FromKernelAlgorithm(attributes[XFRMA_ALG_AEAD], &to->aeadName, &to->aeadKeyBits);
    to->bytes = info->curlft.bytes;
    to->packets = info->curlft.packets;
    to->addTime = info->curlft.add_time;
    to->useTime = info->curlft.use_time;
    to->hardByteLimit = info->lft.hard_byte_limit;
    to->hardAddExpires = info->lft.hard_add_expires_seconds;
    return true;
}

static bool FromKernelPolicy(struct nlmsghdr *header, LinuxXfrmPolicy *to)
{
    struct nlattr *attributes[XFRMA_MAX + 1];

    if (nlmsg_parse(header, sizeof(struct xfrm_userpolicy_info), attributes, XFRMA_MAX, NULL) < 0)
        return false;
    const struct xfrm_userpolicy_info *info =
        (const struct xfrm_userpolicy_info *)nlmsg_data(header);
    to->index = info->index;
    to->dir = info->dir;
    to->priority = info->priority;
    to->action = info->action;
    FromKernelSelector(info->sel, &to->sel);
    struct nlattr *templates = attributes[XFRMA_TMPL];
    const int numTemplates =
        templates != NULL ? nla_len(templates) / (int)sizeof(struct xfrm_user_tmpl) : 0;
    for (int i = 0; i < numTemplates; ++i) {
        const struct xfrm_user_tmpl *from = (const struct xfrm_user_tmpl *)nla_data(templates) + i;
        LinuxXfrmTemplate t;
        t.proto = from->id.proto;
        t.mode = from->mode;
        t.reqid = from->reqid;
        t.family = from->family;
        to->templates.push_back(t);
    }
    return true;
}

// libnl reads NLDBG and NLCB as it loads, before main, and would then print what the tool reads
// from the kernel, keys included, for whoever runs it. An executable's pre-initialisers run
// before any library's initialisers, so the caller's settings are taken out of the environment
// here; nothing of the tool's own reads them.
static void DropLibnlSettings(int, char **, char **envp)
{
    char **kept = envp;

    for (char **entry = envp; *entry != NULL; ++entry) {
        if (strncmp(*entry, "NLDBG=", 6) != 0 && strncmp(*entry, "NLCB=", 5) != 0)
            *kept++ = *entry;
    }
    *kept = NULL;
}

__attribute__((section(".preinit_array"),
               used)) static void (*const gDropLibnlSettings)(int, char **,
                                                              char **) = DropLibnlSettings;

static std::atomic<LinuxXfrmDumpFunction> gDump(NULL);

void LinuxXfrmSetDump(LinuxXfrmDumpFunction dump)
{
    gDump.store(dump);
}

// Every netlink socket of the tool. libnl takes its default callbacks and debug level from NLCB
// and NLDBG when it loads; either would print every message read, keys included, for whoever
// runs this binary, so the callbacks are the library's own defaults and its debug output off.
static struct nl_sock *NewNetlinkSocket(void)
{
    struct nl_cb *callbacks = nl_cb_alloc(NL_CB_DEFAULT);
    struct nl_sock *sock = NULL;

    nl_debug = 0;
    if (callbacks != NULL) {
        sock = nl_socket_alloc_cb(callbacks);
        nl_cb_put(callbacks);
    }
    return sock;
}

namespace {

struct Reading {
    const LinuxXfrmPolicyVisitor *onPolicy = NULL;
    const LinuxXfrmSaVisitor *onSa = NULL;
    int error = 0;
};

} // namespace

static int OnMessage(struct nl_msg *msg, void *arg)
{
    Reading *reading = (Reading *)arg;
    struct nlmsghdr *header = nlmsg_hdr(msg);

    if (reading->onPolicy != NULL && header->nlmsg_type == XFRM_MSG_NEWPOLICY) {
        LinuxXfrmPolicy policy;
        if (!FromKernelPolicy(header, &policy)) {
            reading->error = EIO;
            return NL_STOP;
        }
        (*reading->onPolicy)(policy);
    } else if (reading->onSa != NULL && header->nlmsg_type == XFRM_MSG_NEWSA) {
        LinuxXfrmSa sa;
        if (!FromKernelSa(header, &sa)) {
            reading->error = EIO;
            return NL_STOP;
        }
        (*reading->onSa)(sa);
    }
    return NL_OK;
}

static int ErrnoOfNl(int error)
{
    switch (-error) {
    case NLE_PERM:
        return EPERM;
    case NLE_OBJ_NOTFOUND:
        return ENOENT;
    case NLE_NOMEM:
        return ENOMEM;
    default:
        return EIO;
    }
}

// Sends one request and hands each answer to the reading as it arrives; a dump ends with its
// NLMSG_DONE, any other request with its one answer or its error.
static int Exchange(struct nl_msg *request, Reading *reading)
{
    struct nl_sock *sock = NULL;
    int error = 0;

    if (request == NULL)
        return ENOMEM;
    // What is printed stays printed, however large the kernel's state.
    fflush(stdout);
    sock = NewNetlinkSocket();
    if (sock == NULL) {
        error = ENOMEM;
        goto Cleanup;
    }
    nl_socket_disable_auto_ack(sock);
    nl_socket_enable_msg_peek(sock);
    if (nl_connect(sock, NETLINK_XFRM) != 0) {
        error = EPROTONOSUPPORT;
        goto Cleanup;
    }
    if (nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, OnMessage, reading) < 0) {
        error = ENOMEM;
        goto Cleanup;
    }
    error = nl_send_auto(sock, request);
    if (error >= 0)
        error = nl_recvmsgs_default(sock);
    error = error < 0 ? ErrnoOfNl(error) : reading->error;

Cleanup:
    if (sock != NULL)
        nl_socket_free(sock);
    nlmsg_free(request);
    return error;
}

// What the kernel's filtered SA dump lets through: src and dst whole, one protocol.
static bool SaPassesFilter(const LinuxXfrmSa &sa, const LinuxAddress *src, const LinuxAddress *dst,
                           int proto)
{
    return src == NULL || ((proto == 0 || sa.proto == proto) && LinuxSameAddress(sa.src, *src) &&
                           LinuxSameAddress(sa.dst, *dst));
}

static int ReadTestSas(LinuxXfrmDumpFunction dump, const LinuxAddress *src, const LinuxAddress *dst,
                       int proto, const LinuxXfrmSaVisitor &visit)
{
    std::vector<LinuxXfrmSa> sas;
    const int error = dump(NULL, &sas);

    for (size_t i = 0; error == 0 && i < sas.size(); ++i) {
        if (SaPassesFilter(sas[i], src, dst, proto))
            visit(sas[i]);
    }
    return error;
}

int LinuxXfrmReadPolicies(const LinuxXfrmPolicyVisitor &visit)
{
    const LinuxXfrmDumpFunction dump = gDump.load();
    Reading reading;

    if (dump != NULL) {
        std::vector<LinuxXfrmPolicy> policies;
        const int error = dump(&policies, NULL);
        for (size_t i = 0; error == 0 && i < policies.size(); ++i)
            visit(policies[i]);
        return error;
    }
    reading.onPolicy = &visit;
    return Exchange(nlmsg_alloc_simple(XFRM_MSG_GETPOLICY, NLM_F_DUMP), &reading);
}

static void PutAddress(const LinuxAddress &from, xfrm_address_t *to)
{
    memcpy(to, from.bytes, from.family == AF_INET ? 4 : 16);
}

int LinuxXfrmReadSas(const LinuxAddress &src, const LinuxAddress &dst, int proto,
                     const LinuxXfrmSaVisitor &visit)
{
    const LinuxXfrmDumpFunction dump = gDump.load();
    struct xfrm_address_filter filter;
    struct nl_msg *request = NULL;
    Reading reading;

    if (dump != NULL)
        return ReadTestSas(dump, &src, &dst, proto, visit);
    memset(&filter, 0, sizeof(filter));
    PutAddress(src, &filter.saddr);
    PutAddress(dst, &filter.daddr);
    filter.family = (uint16_t)src.family;
    filter.splen = filter.dplen = src.family == AF_INET ? 32 : 128;
    request = nlmsg_alloc_simple(XFRM_MSG_GETSA, NLM_F_DUMP);
    if (request != NULL && (nla_put(request, XFRMA_ADDRESS_FILTER, sizeof(filter), &filter) < 0 ||
                            (proto != 0 && nla_put_u8(request, XFRMA_PROTO, (uint8_t)proto) < 0))) {
        nlmsg_free(request);
        return ENOMEM;
    }
    reading.onSa = &visit;
    return Exchange(request, &reading);
}

int LinuxXfrmReadAllSas(const LinuxXfrmSaVisitor &visit)
{
    const LinuxXfrmDumpFunction dump = gDump.load();
    Reading reading;

    if (dump != NULL)
        return ReadTestSas(dump, NULL, NULL, 0, visit);
    reading.onSa = &visit;
    return Exchange(nlmsg_alloc_simple(XFRM_MSG_GETSA, NLM_F_DUMP), &reading);
}

int LinuxXfrmGetSa(const LinuxAddress &dst, uint32_t spi, int proto, LinuxXfrmSa *sa)
{
    const LinuxXfrmDumpFunction dump = gDump.load();
    struct xfrm_usersa_id id;
    struct nl_msg *request = NULL;
    bool fFound = false;
    const LinuxXfrmSaVisitor keep = [&](const LinuxXfrmSa &record) {
        if (record.spi == spi && record.proto == proto && LinuxSameAddress(record.dst, dst)) {
            *sa = record;
            fFound = true;
        }
    };
    Reading reading;
    int error = 0;

    if (dump != NULL) {
        error = ReadTestSas(dump, NULL, NULL, 0, keep);
    } else {
        memset(&id, 0, sizeof(id));
        PutAddress(dst, &id.daddr);
        id.spi = htonl(spi);
        id.family = (uint16_t)dst.family;
        id.proto = (uint8_t)proto;
        request = nlmsg_alloc_simple(XFRM_MSG_GETSA, 0);
        if (request != NULL && nlmsg_append(request, &id, sizeof(id), NLMSG_ALIGNTO) < 0) {
            nlmsg_free(request);
            return ENOMEM;
        }
        reading.onSa = &keep;
        error = Exchange(request, &reading);
    }
    if (error == 0 && !fFound)
        error = ENOENT;
    return error;
}

int LinuxXfrmCheckAccess(void)
{
    const LinuxXfrmDumpFunction dump = gDump.load();
    struct nl_msg *request = NULL;
    uint32_t flags = 0;
    Reading reading;

    if (dump != NULL)
        return dump(NULL, NULL);
    // The kernel asks for CAP_NET_ADMIN before any XFRM request; this one answers in one line.
    request = nlmsg_alloc_simple(XFRM_MSG_GETSPDINFO, 0);
    if (request != NULL && nlmsg_append(request, &flags, sizeof(flags), NLMSG_ALIGNTO) < 0) {
        nlmsg_free(request);
        return ENOMEM;
    }
    return Exchange(request, &reading);
}

static int SocketDomain(int fd)
{
    int domain = 0;
    socklen_t domainLen = sizeof(domain);

    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLen) == 0 ? domain : -1;
}

int LinuxSetSocketPolicies(int fd, int family, unsigned reqid)
{
    struct {
        struct xfrm_userpolicy_info p;
        struct xfrm_user_tmpl t;
    } b;
    const int dirs[] = {XFRM_POLICY_OUT, XFRM_POLICY_IN};
    const int domain = SocketDomain(fd);

    // The option is the socket's family; the policy's family is the traffic's.
    if (domain < 0)
        return errno;
    for (int dir : dirs) {
        memset(&b, 0, sizeof(b));
        b.p.sel.family = (uint16_t)family;
        b.p.lft.soft_byte_limit = b.p.lft.hard_byte_limit = XFRM_INF;
        b.p.lft.soft_packet_limit = b.p.lft.hard_packet_limit = XFRM_INF;
        b.p.dir = (uint8_t)dir;
        b.p.action = XFRM_POLICY_ALLOW;
        b.t.id.proto = IPPROTO_ESP;
        b.t.family = (uint16_t)family;
        b.t.mode = XFRM_MODE_TRANSPORT;
        // On output the kernel matches the reqid exactly; 0 would match no SA of the daemon.
        b.t.reqid = reqid;
        b.t.aalgos = b.t.ealgos = b.t.calgos = ~0u;
        if (setsockopt(fd, domain == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                       domain == AF_INET ? IP_XFRM_POLICY : IPV6_XFRM_POLICY, &b, sizeof(b)) != 0)
            return errno;
    }
    return 0;
}

// domain AF_INET6 gives an IPv4 address in its mapped form, as a dual-stack socket takes it.
static socklen_t ToSockaddr(const LinuxAddress &address, unsigned port, int domain,
                            sockaddr_storage *ss)
{
    memset(ss, 0, sizeof(*ss));
    if (address.family == AF_INET && domain != AF_INET6) {
        sockaddr_in *s4 = (sockaddr_in *)ss;
        s4->sin_family = AF_INET;
        s4->sin_port = htons((uint16_t)port);
        memcpy(&s4->sin_addr, address.bytes, 4);
        return sizeof(*s4);
    }
    sockaddr_in6 *s6 = (sockaddr_in6 *)ss;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons((uint16_t)port);
    if (address.family == AF_INET) {
        s6->sin6_addr.s6_addr[10] = 0xff;
        s6->sin6_addr.s6_addr[11] = 0xff;
        memcpy(&s6->sin6_addr.s6_addr[12], address.bytes, 4);
    } else {
        memcpy(&s6->sin6_addr, address.bytes, 16);
    }
    return sizeof(*s6);
}

bool LinuxLocalAddressFor(const LinuxAddress &remote, LinuxAddress *local)
{
    struct nl_sock *sock = NULL;
    struct nl_addr *dst = NULL;
    struct rtnl_route *route = NULL;
    bool fOk = false;
    int error = ENETUNREACH;

    *local = LinuxAddress();
    // An rtnetlink lookup asks the routing table alone; a connected socket would pass through
    // the XFRM lookup too and fire any trap policy towards the peer.
    sock = NewNetlinkSocket();
    dst = nl_addr_build(remote.family, remote.bytes, remote.family == AF_INET ? 4 : 16);
    errno = 0;
    if (sock == NULL || dst == NULL) {
        error = ENOMEM;
    } else if (nl_connect(sock, NETLINK_ROUTE) != 0) {
        // A socket that cannot be had (no descriptor left) is no missing route.
        error = errno != 0 ? errno : ENETUNREACH;
    } else if (rtnl_route_lookup(sock, dst, &route) == 0) {
        FromNlAddr(rtnl_route_get_pref_src(route), local);
        fOk = local->family == remote.family;
    }
    if (route != NULL)
        rtnl_route_put(route);
    if (dst != NULL)
        nl_addr_put(dst);
    if (sock != NULL)
        nl_socket_free(sock);
    errno = fOk ? 0 : error;
    return fOk;
}

int LinuxStartConnect(int fd, const LinuxAddress &remote, unsigned port, long long deadlineMs,
                      int (*onWait)(void *context), void *context)
{
    sockaddr_storage ss;
    const socklen_t len = ToSockaddr(remote, port, SocketDomain(fd), &ss);
    const int flags = fcntl(fd, F_GETFL);
    int error = 0;

    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    for (;;) {
        if (connect(fd, (sockaddr *)&ss, len) == 0 || errno == EINPROGRESS) {
            error = 0;
            break;
        }
        error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN)
            break;
        if (onWait != NULL) {
            error = onWait(context);
            if (error != 0)
                break;
        }
        if (LinuxNowMs() >= deadlineMs) {
            error = ETIMEDOUT;
            break;
        }
        usleep(20000);
    }
    fcntl(fd, F_SETFL, flags);
    return error;
}

static bool PrefixMatches(const LinuxAddress &net, int prefix, const LinuxAddress &address)
{
    if (prefix == 0)
        return true;
    if (net.family != address.family)
        return false;
    for (int bit = 0; bit < prefix; ++bit) {
        const uint8_t mask = (uint8_t)(0x80 >> (bit % 8));
        if ((net.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

bool LinuxSelectorAdmitsAddresses(const LinuxXfrmSelector &sel, const LinuxAddress &src,
                                  const LinuxAddress &dst)
{
    if (sel.family != 0 && sel.family != src.family)
        return false;
    return PrefixMatches(sel.src, sel.prefixSrc, src) && PrefixMatches(sel.dst, sel.prefixDst, dst);
}

bool LinuxSelectorMatches(const LinuxXfrmSelector &sel, const LinuxAddress &src, unsigned sport,
                          const LinuxAddress &dst, unsigned dport)
{
    if (sel.proto != 0 && sel.proto != IPPROTO_TCP)
        return false;
    if (((sport ^ sel.sport) & sel.sportMask) != 0 || ((dport ^ sel.dport) & sel.dportMask) != 0)
        return false;
    return LinuxSelectorAdmitsAddresses(sel, src, dst);
}

static bool FromSockaddr(const sockaddr_storage &ss, LinuxAddress *address, unsigned *port)
{
    *address = LinuxAddress();
    if (ss.ss_family == AF_INET) {
        const sockaddr_in *s4 = (const sockaddr_in *)&ss;
        address->family = AF_INET;
        memcpy(address->bytes, &s4->sin_addr, 4);
        *port = ntohs(s4->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const sockaddr_in6 *s6 = (const sockaddr_in6 *)&ss;
        // A dual-stack socket talking IPv4 names its ends as mapped addresses.
        static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(&s6->sin6_addr, kMapped, 12) == 0) {
            address->family = AF_INET;
            memcpy(address->bytes, (const uint8_t *)&s6->sin6_addr + 12, 4);
        } else {
            address->family = AF_INET6;
            memcpy(address->bytes, &s6->sin6_addr, 16);
        }
        *port = ntohs(s6->sin6_port);
        return true;
    }
    return false;
}

bool LinuxSocketEndpoints(int fd, LinuxAddress *local, unsigned *localPort, LinuxAddress *remote,
                          unsigned *remotePort)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);

    if (getsockname(fd, (sockaddr *)&ss, &len) != 0 || !FromSockaddr(ss, local, localPort))
        return false;
    len = sizeof(ss);
    return getpeername(fd, (sockaddr *)&ss, &len) == 0 && FromSockaddr(ss, remote, remotePort);
}

void LinuxShutDownGracefully(int fd, long long deadlineMs)
{
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    char discard[4096];

    if (getpeername(fd, (sockaddr *)&ss, &len) != 0 || shutdown(fd, SHUT_WR) != 0)
        return;
    for (;;) {
        const long long leftMs = deadlineMs - LinuxNowMs();
        pollfd p = {fd, POLLIN, 0};
        if (leftMs <= 0)
            return;
        const int ready = poll(&p, 1, (int)std::min<long long>(leftMs, 1000));
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        const ssize_t n = recv(fd, discard, sizeof(discard), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return;
    }
}

static void PutSelectorAddress(const LinuxAddress &from, xfrm_address_t *to)
{
    memcpy(to, from.bytes, from.family == AF_INET ? 4 : 16);
}

int LinuxHoldConnectionPolicy(int fd, unsigned reqid, unsigned seconds)
{
    LinuxAddress local, remote;
    unsigned localPort = 0, remotePort = 0;
    struct {
        struct nlmsghdr header;
        struct xfrm_userpolicy_info policy;
        struct nlattr attribute;
        struct xfrm_user_tmpl t;
    } request;
    struct {
        struct nlmsghdr header;
        struct nlmsgerr error;
    } answer;
    sockaddr_nl kernel;
    int error = 0;

    if (!LinuxSocketEndpoints(fd, &local, &localPort, &remote, &remotePort))
        return ENOTCONN;
    static_assert(sizeof(request.policy) % NLA_ALIGNTO == 0 && sizeof(request.t) % 4 == 0,
                  "the request is laid out without padding");
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = XFRM_MSG_UPDPOLICY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    xfrm_selector &sel = request.policy.sel;
    sel.family = (uint16_t)local.family;
    PutSelectorAddress(local, &sel.saddr);
    PutSelectorAddress(remote, &sel.daddr);
    sel.prefixlen_s = sel.prefixlen_d = local.family == AF_INET ? 32 : 128;
    sel.proto = IPPROTO_TCP;
    sel.sport = htons((uint16_t)localPort);
    sel.dport = htons((uint16_t)remotePort);
    sel.sport_mask = sel.dport_mask = 0xffff;
    request.policy.lft.soft_byte_limit = request.policy.lft.hard_byte_limit = XFRM_INF;
    request.policy.lft.soft_packet_limit = request.policy.lft.hard_packet_limit = XFRM_INF;
    // The kernel removes it by itself, whatever becomes of this process.
    request.policy.lft.hard_add_expires_seconds = seconds;
    request.policy.priority = 0; // before every other policy for these exact ports
    request.policy.dir = XFRM_POLICY_OUT;
    request.policy.action = XFRM_POLICY_ALLOW;
    request.attribute.nla_len = (uint16_t)(NLA_HDRLEN + sizeof(request.t));
    request.attribute.nla_type = XFRMA_TMPL;
    request.t.id.proto = IPPROTO_ESP;
    request.t.family = (uint16_t)local.family;
    request.t.mode = XFRM_MODE_TRANSPORT;
    request.t.reqid = reqid;
    request.t.aalgos = request.t.ealgos = request.t.calgos = ~0u;

    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_XFRM);
    if (sock < 0)
        return errno;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    const timeval patience = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    if (sendto(sock, &request, sizeof(request), 0, (sockaddr *)&kernel, sizeof(kernel)) < 0)
        error = errno;
    else if (recv(sock, &answer, sizeof(answer), 0) < (ssize_t)sizeof(answer))
        error = EIO;
    else
        error = answer.header.nlmsg_type == NLMSG_ERROR ? -answer.error.error : EIO;
    close(sock);
    return error;
}
