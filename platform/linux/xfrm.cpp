// Per-socket XFRM policies, the connect that waits for its SA, and the kernel's SA and policy
// dumps read with libnl-xfrm, and the route lookup for a source address (libnl-route).
#include "platform/linux/xfrm.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <linux/xfrm.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/xfrm/lifetime.h>
#include <netlink/xfrm/sa.h>
#include <netlink/xfrm/selector.h>
#include <netlink/xfrm/sp.h>
#include <netlink/xfrm/template.h>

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

static void FromNlSelector(struct xfrmnl_sel *from, LinuxXfrmSelector *to)
{
    *to = LinuxXfrmSelector();
    if (from == NULL)
        return;
    to->family = xfrmnl_sel_get_family(from);
    FromNlAddr(xfrmnl_sel_get_saddr(from), &to->src);
    FromNlAddr(xfrmnl_sel_get_daddr(from), &to->dst);
    to->prefixSrc = xfrmnl_sel_get_prefixlen_s(from);
    to->prefixDst = xfrmnl_sel_get_prefixlen_d(from);
    to->proto = xfrmnl_sel_get_proto(from);
    // libnl has turned the ports and the SPI into host byte order already.
    to->sport = (uint16_t)xfrmnl_sel_get_sport(from);
    to->sportMask = (uint16_t)xfrmnl_sel_get_sportmask(from);
    to->dport = (uint16_t)xfrmnl_sel_get_dport(from);
    to->dportMask = (uint16_t)xfrmnl_sel_get_dportmask(from);
}

static void FromNlTemplate(struct xfrmnl_user_tmpl *from, void *arg)
{
    std::vector<LinuxXfrmTemplate> *templates = (std::vector<LinuxXfrmTemplate> *)arg;
    LinuxXfrmTemplate t;

    t.proto = xfrmnl_user_tmpl_get_proto(from);
    t.mode = xfrmnl_user_tmpl_get_mode(from);
    t.reqid = (unsigned)xfrmnl_user_tmpl_get_reqid(from);
    t.family = xfrmnl_user_tmpl_get_family(from);
    templates->push_back(t);
}

static void FromNlSa(struct xfrmnl_sa *from, LinuxXfrmSa *to)
{
    char name[128];
    unsigned keyBits = 0;
    unsigned truncBits = 0;

    to->family = xfrmnl_sa_get_family(from);
    FromNlAddr(xfrmnl_sa_get_saddr(from), &to->src);
    FromNlAddr(xfrmnl_sa_get_daddr(from), &to->dst);
    to->spi = (uint32_t)xfrmnl_sa_get_spi(from);
    to->proto = xfrmnl_sa_get_proto(from);
    to->mode = xfrmnl_sa_get_mode(from);
    to->reqid = (unsigned)xfrmnl_sa_get_reqid(from);
    FromNlSelector(xfrmnl_sa_get_sel(from), &to->sel);
    name[0] = '\0';
    if (xfrmnl_sa_get_crypto_params(from, name, &keyBits, NULL) == 0) {
        to->encName = name;
        to->encKeyBits = keyBits;
    }
    name[0] = '\0';
    if (xfrmnl_sa_get_auth_params(from, name, &keyBits, &truncBits, NULL) == 0) {
        to->authName = name;
        to->authKeyBits = keyBits;
    }
    name[0] = '\0';
    if (xfrmnl_sa_get_aead_params(from, name, &keyBits, &truncBits, NULL) == 0) {
        to->aeadName = name;
        to->aeadKeyBits = keyBits;
    }
    unsigned long long bytes = 0, packets = 0, addTime = 0, useTime = 0;
    if (xfrmnl_sa_get_curlifetime(from, &bytes, &packets, &addTime, &useTime) == 0) {
        to->bytes = bytes;
        to->packets = packets;
        to->addTime = addTime;
        to->useTime = useTime;
    }
    struct xfrmnl_ltime_cfg *limits = xfrmnl_sa_get_lifetime_cfg(from);
    if (limits != NULL) {
        to->hardByteLimit = xfrmnl_ltime_cfg_get_hard_bytelimit(limits);
        to->hardAddExpires = xfrmnl_ltime_cfg_get_hard_addexpires(limits);
    }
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

static void ReadPolicies(struct nl_cache *cache, std::vector<LinuxXfrmPolicy> *policies)
{
    for (struct nl_object *o = nl_cache_get_first(cache); o != NULL; o = nl_cache_get_next(o)) {
        struct xfrmnl_sp *sp = (struct xfrmnl_sp *)o;
        LinuxXfrmPolicy policy;
        policy.index = (unsigned)xfrmnl_sp_get_index(sp);
        policy.dir = xfrmnl_sp_get_dir(sp);
        policy.priority = (unsigned)xfrmnl_sp_get_priority(sp);
        policy.action = xfrmnl_sp_get_action(sp);
        FromNlSelector(xfrmnl_sp_get_sel(sp), &policy.sel);
        xfrmnl_sp_foreach_usertemplate(sp, FromNlTemplate, &policy.templates);
        policies->push_back(policy);
    }
}

static void ReadSas(struct nl_cache *cache, std::vector<LinuxXfrmSa> *sas)
{
    for (struct nl_object *o = nl_cache_get_first(cache); o != NULL; o = nl_cache_get_next(o)) {
        LinuxXfrmSa sa;
        FromNlSa((struct xfrmnl_sa *)o, &sa);
        sas->push_back(sa);
    }
}

int LinuxXfrmDump(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    const LinuxXfrmDumpFunction dump = gDump.load();
    struct nl_sock *sock = NULL;
    struct nl_cache *policyCache = NULL;
    struct nl_cache *saCache = NULL;
    int error = 0;

    if (dump != NULL)
        return dump(policies, sas);
    // What is printed stays printed, however large the kernel's state.
    fflush(stdout);
    error = ENOMEM;
    sock = NewNetlinkSocket();
    if (sock == NULL)
        goto Cleanup;
    error = EPROTONOSUPPORT;
    if (nl_connect(sock, NETLINK_XFRM) != 0)
        goto Cleanup;
    error = 0;
    if (policies != NULL) {
        policies->clear();
        error = xfrmnl_sp_alloc_cache(sock, &policyCache);
        if (error != 0)
            goto Cleanup;
        ReadPolicies(policyCache, policies);
    }
    if (sas != NULL) {
        sas->clear();
        error = xfrmnl_sa_alloc_cache(sock, &saCache);
        if (error != 0)
            goto Cleanup;
        ReadSas(saCache, sas);
    }

Cleanup:
    if (saCache != NULL)
        nl_cache_free(saCache);
    if (policyCache != NULL)
        nl_cache_free(policyCache);
    if (sock != NULL)
        nl_socket_free(sock);
    if (error < 0)
        error = error == -NLE_PERM ? EPERM : EIO;
    return error;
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

    *local = LinuxAddress();
    // An rtnetlink lookup asks the routing table alone; a connected socket would pass through
    // the XFRM lookup too and fire any trap policy towards the peer.
    sock = NewNetlinkSocket();
    dst = nl_addr_build(remote.family, remote.bytes, remote.family == AF_INET ? 4 : 16);
    if (sock != NULL && dst != NULL && nl_connect(sock, NETLINK_ROUTE) == 0 &&
        rtnl_route_lookup(sock, dst, &route) == 0) {
        FromNlAddr(rtnl_route_get_pref_src(route), local);
        fOk = local->family == remote.family;
    }
    if (route != NULL)
        rtnl_route_put(route);
    if (dst != NULL)
        nl_addr_put(dst);
    if (sock != NULL)
        nl_socket_free(sock);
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

bool LinuxSelectorMatches(const LinuxXfrmSelector &sel, const LinuxAddress &src, unsigned sport,
                          const LinuxAddress &dst, unsigned dport)
{
    if (sel.family != 0 && sel.family != src.family)
        return false;
    if (sel.proto != 0 && sel.proto != IPPROTO_TCP)
        return false;
    if (((sport ^ sel.sport) & sel.sportMask) != 0 || ((dport ^ sel.dport) & sel.dportMask) != 0)
        return false;
    return PrefixMatches(sel.src, sel.prefixSrc, src) && PrefixMatches(sel.dst, sel.prefixDst, dst);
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
