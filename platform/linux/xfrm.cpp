// The kernel's XFRM state over netlink: per-socket policies, the SAs and policies read as
// streams and parsed from the kernel's structures, and the route lookup for a source address.
#include "platform/linux/xfrm.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/xfrm.h>

#include "platform/linux/netlink.h"

// The records are read from the kernel's own structures, each as its message arrives.
static void FromKernelAddress(int family, const xfrm_address_t &from, LinuxAddress *to)
{
    *to = LinuxAddress();
    // Any other family, such as the 0 of a wildcard selector, leaves the empty record. The
    // kernel's union holds an IPv4 address in its first 4 bytes, and the bytes stay in network
    // order.
    if (family == AF_INET || family == AF_INET6) {
        to->family = family;
        memcpy(to->bytes, &from, family == AF_INET ? 4 : 16);
    }
}

// Ports and their masks are turned to host order here, so later comparisons need no conversion.
// Port 443 arrives as the bytes 01 BB, which a little-endian machine reads as 47873 and ntohs
// makes 443 again. A mask of 0xffff means that exact port, 0 means any.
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
static void FromKernelAlgorithm(const struct nlattr *attribute, std::string *name,
                                unsigned *keyBits)
{
    // An absent or truncated attribute leaves name and keyBits as they were, so the caller must
    // pass fields that already hold their defaults.
    if (attribute == NULL || LinuxNetlinkAttributeLength(attribute) < sizeof(struct xfrm_algo))
        return;
    const struct xfrm_algo *algo = (const struct xfrm_algo *)LinuxNetlinkAttributeData(attribute);
    // The name is a fixed array, so the scan is bounded by its size and does not depend on a
    // terminator.
    name->assign(algo->alg_name, strnlen(algo->alg_name, sizeof(algo->alg_name)));
    *keyBits = algo->alg_key_len;
}

// An absent attribute gives 0, the value the records use for no interface. A longer payload is
// accepted and its first four bytes are used.
static unsigned InterfaceIdOf(const struct nlattr *attribute)
{
    uint32_t id = 0;

    if (attribute != NULL && LinuxNetlinkAttributeLength(attribute) >= sizeof(id))
        memcpy(&id, LinuxNetlinkAttributeData(attribute), sizeof(id));
    return id;
}

// Fills a record from one SA message; false means that the message could not be parsed. The record
// must be fresh, because algorithm fields without an attribute are not written.
static bool FromKernelSa(const struct nlmsghdr *header, LinuxXfrmSa *to)
{
    // Indexed by attribute type, hence one entry more than the highest type. An attribute that was
    // not sent is recognised below by its NULL entry.
    const struct nlattr *attributes[XFRMA_MAX + 1];

    if (!LinuxNetlinkParse(header, sizeof(struct xfrm_usersa_info), attributes, XFRMA_MAX))
        return false;
    // Messages are 4-byte aligned in the datagram; the structure wants 8.
    struct xfrm_usersa_info copy;
    memcpy(&copy, NLMSG_DATA(header), sizeof(copy));
    const struct xfrm_usersa_info *info = &copy;
    to->family = info->family;
    FromKernelAddress(info->family, info->saddr, &to->src);
    FromKernelAddress(info->family, info->id.daddr, &to->dst);
    to->spi = ntohl(info->id.spi);
    to->proto = info->id.proto;
    to->mode = info->mode;
    to->reqid = info->reqid;
    FromKernelSelector(info->sel, &to->sel);
    // An SA has either separate encryption and authentication algorithms or one AEAD. The names
    // that stay empty with 0 key bits tell a reader which form it is.
    FromKernelAlgorithm(attributes[XFRMA_ALG_CRYPT], &to->encName, &to->encKeyBits);
    // xfrm_algo_auth and xfrm_algo_aead begin as xfrm_algo does.
    FromKernelAlgorithm(attributes[XFRMA_ALG_AUTH_TRUNC] != NULL ? attributes[XFRMA_ALG_AUTH_TRUNC]
                                                                 : attributes[XFRMA_ALG_AUTH],
                        &to->authName, &to->authKeyBits);
    FromKernelAlgorithm(attributes[XFRMA_ALG_AEAD], &to->aeadName, &to->aeadKeyBits);
    to->ifId = InterfaceIdOf(attributes[XFRMA_IF_ID]);
    to->bytes = info->curlft.bytes;
    to->packets = info->curlft.packets;
    to->addTime = info->curlft.add_time;
    to->useTime = info->curlft.use_time;
    // The kernel writes no byte limit as all ones, which is also the record's default, while a
    // time limit of 0 means that the SA does not expire by age.
    to->hardByteLimit = info->lft.hard_byte_limit;
    to->hardAddExpires = info->lft.hard_add_expires_seconds;
    return true;
}

// Templates are appended, so the record must start empty; OnMessage makes a new one for each
// message.
static bool FromKernelPolicy(const struct nlmsghdr *header, LinuxXfrmPolicy *to)
{
    const struct nlattr *attributes[XFRMA_MAX + 1];

    if (!LinuxNetlinkParse(header, sizeof(struct xfrm_userpolicy_info), attributes, XFRMA_MAX))
        return false;
    // Copied for the same alignment reason as in FromKernelSa.
    struct xfrm_userpolicy_info copy;
    memcpy(&copy, NLMSG_DATA(header), sizeof(copy));
    const struct xfrm_userpolicy_info *info = &copy;
    to->index = info->index;
    to->dir = info->dir;
    to->priority = info->priority;
    to->action = info->action;
    to->ifId = InterfaceIdOf(attributes[XFRMA_IF_ID]);
    to->hardAddExpires = info->lft.hard_add_expires_seconds;
    FromKernelSelector(info->sel, &to->sel);
    const struct nlattr *templates = attributes[XFRMA_TMPL];
    // The attribute is a plain array of templates without a count, so the count comes from its
    // length: 128 bytes at 64 bytes a template give 2. A partial one at the end is dropped by the
    // division.
    const size_t numTemplates =
        templates != NULL ? LinuxNetlinkAttributeLength(templates) / sizeof(struct xfrm_user_tmpl)
                          : 0;
    for (size_t i = 0; i < numTemplates; ++i) {
        const struct xfrm_user_tmpl *from =
            (const struct xfrm_user_tmpl *)LinuxNetlinkAttributeData(templates) + i;
        LinuxXfrmTemplate t;
        t.proto = from->id.proto;
        t.mode = from->mode;
        t.reqid = from->reqid;
        t.family = from->family;
        // Only a tunnel has outer addresses. For other modes src and dst stay empty, whatever the
        // kernel's structure holds there.
        if (t.mode == XFRM_MODE_TUNNEL) {
            FromKernelAddress(from->family, from->saddr, &t.src);
            FromKernelAddress(from->family, from->id.daddr, &t.dst);
        }
        to->templates.push_back(t);
    }
    return true;
}

namespace {

// What one exchange hands its records to. The pointers are borrowed and must stay valid until
// Exchange returns; a NULL visitor means that records of its kind are skipped.
struct Reading {
    const LinuxXfrmPolicyVisitor *onPolicy = NULL;
    const LinuxXfrmSaVisitor *onSa = NULL;
    const LinuxXfrmRestart *onRestart = NULL;
    int error = 0;
};

} // namespace

// Receives the messages of an XFRM exchange and passes parsed records to the visitors in arg.
// Returns 0 to go on or an errno value, EIO for a record that cannot be parsed.
static int OnMessage(const struct nlmsghdr *header, void *arg)
{
    Reading *reading = (Reading *)arg;

    // A NULL header announces that the dump starts again, so records already delivered will come a
    // second time.
    if (header == NULL) {
        // Both tests are needed: single requests leave the pointer NULL, while the public readers
        // pass a default argument that is an empty function, and calling that would throw.
        if (reading->onRestart == NULL || !*reading->onRestart)
            return EAGAIN; // a visitor that cannot forget what it was handed
        (*reading->onRestart)();
        return 0;
    }
    // Messages of other types fall through and count as success. LinuxXfrmCheckAccess relies on
    // this, as it sets no visitor at all.
    if (reading->onPolicy != NULL && header->nlmsg_type == XFRM_MSG_NEWPOLICY) {
        LinuxXfrmPolicy policy;
        if (!FromKernelPolicy(header, &policy))
            return EIO;
        (*reading->onPolicy)(policy);
    } else if (reading->onSa != NULL && header->nlmsg_type == XFRM_MSG_NEWSA) {
        LinuxXfrmSa sa;
        if (!FromKernelSa(header, &sa))
            return EIO;
        (*reading->onSa)(sa);
    }
    return 0;
}

static int Exchange(LinuxNetlinkRequest *request, Reading *reading)
{
    return LinuxNetlinkExchange(NETLINK_XFRM, request, OnMessage, reading);
}

int LinuxXfrmReadPolicies(const LinuxXfrmPolicyVisitor &visit, const LinuxXfrmRestart &restart)
{
    LinuxNetlinkRequest request;
    Reading reading;

    LinuxNetlinkStart(&request, XFRM_MSG_GETPOLICY, NLM_F_DUMP, NULL, 0);
    reading.onPolicy = &visit;
    // The address of a reference parameter, possibly a default-argument temporary. That lives
    // until the caller's full expression ends, which is long enough because it is used only during
    // this call.
    reading.onRestart = &restart;
    return Exchange(&request, &reading);
}

// Writes just 4 bytes for IPv4, so callers clear the target first; otherwise the other 12 bytes of
// the union would go to the kernel uninitialised. Every family but AF_INET is copied as 16 bytes.
static void PutAddress(const LinuxAddress &from, xfrm_address_t *to)
{
    memcpy(to, from.bytes, from.family == AF_INET ? 4 : 16);
}

int LinuxXfrmReadSas(const LinuxAddress &src, const LinuxAddress &dst, int proto,
                     const LinuxXfrmSaVisitor &visit, const LinuxXfrmRestart &restart)
{
    struct xfrm_address_filter filter;
    const uint8_t proto8 = (uint8_t)proto;
    LinuxNetlinkRequest request;
    Reading reading;

    memset(&filter, 0, sizeof(filter));
    PutAddress(src, &filter.saddr);
    PutAddress(dst, &filter.daddr);
    filter.family = (uint16_t)src.family;
    // Full-length prefixes make the filter match these two hosts exactly. One family field covers
    // both ends, so src and dst must be of the same family.
    filter.splen = filter.dplen = src.family == AF_INET ? 32 : 128;
    LinuxNetlinkStart(&request, XFRM_MSG_GETSA, NLM_F_DUMP, NULL, 0);
    // For proto 0 the attribute is left out, which the kernel takes as no restriction. Its payload
    // is a single byte, hence the narrowed copy.
    if (!LinuxNetlinkPut(&request, XFRMA_ADDRESS_FILTER, &filter, sizeof(filter)) ||
        (proto != 0 && !LinuxNetlinkPut(&request, XFRMA_PROTO, &proto8, sizeof(proto8))))
        return ENOMEM;
    reading.onSa = &visit;
    reading.onRestart = &restart;
    return Exchange(&request, &reading);
}

int LinuxXfrmReadAllSas(const LinuxXfrmSaVisitor &visit, const LinuxXfrmRestart &restart)
{
    LinuxNetlinkRequest request;
    Reading reading;

    LinuxNetlinkStart(&request, XFRM_MSG_GETSA, NLM_F_DUMP, NULL, 0);
    reading.onSa = &visit;
    reading.onRestart = &restart;
    return Exchange(&request, &reading);
}

int LinuxXfrmGetSa(const LinuxAddress &dst, uint32_t spi, int proto, LinuxXfrmSa *sa)
{
    struct xfrm_usersa_id id;
    bool fFound = false;
    // The reply is checked against the request before it is kept, so *sa changes only for the SA
    // that was asked for. The comparison is in host order, as FromKernelSa has already converted
    // the SPI.
    const LinuxXfrmSaVisitor keep = [&](const LinuxXfrmSa &record) {
        if (record.spi == spi && record.proto == proto && LinuxSameAddress(record.dst, dst)) {
            *sa = record;
            fFound = true;
        }
    };
    LinuxNetlinkRequest request;
    Reading reading;

    memset(&id, 0, sizeof(id));
    PutAddress(dst, &id.daddr);
    id.spi = htonl(spi);
    id.family = (uint16_t)dst.family;
    id.proto = (uint8_t)proto;
    // Without NLM_F_DUMP this is a lookup of one SA by destination, SPI and protocol, not a walk
    // through the whole table.
    LinuxNetlinkStart(&request, XFRM_MSG_GETSA, 0, &id, sizeof(id));
    reading.onSa = &keep;
    int error = Exchange(&request, &reading);
    // An exchange that succeeds without delivering the wanted SA becomes ENOENT; an error of the
    // exchange itself is passed on unchanged.
    if (error == 0 && !fFound)
        error = ENOENT;
    return error;
}

// No visitor is set, so the reply's content is dropped and only the error value of the exchange
// matters.
int LinuxXfrmCheckAccess(void)
{
    const uint32_t flags = 0;
    LinuxNetlinkRequest request;
    Reading reading;

    // The kernel asks for CAP_NET_ADMIN before any XFRM request; this one answers in one line.
    LinuxNetlinkStart(&request, XFRM_MSG_GETSPDINFO, 0, &flags, sizeof(flags));
    return Exchange(&request, &reading);
}

// A dual-stack socket reports AF_INET6 even while it carries IPv4, so this is not the family of
// its traffic. On -1 errno holds the cause.
int LinuxSocketDomain(int fd)
{
    int domain = 0;
    socklen_t domainLen = sizeof(domain);

    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLen) == 0 ? domain : -1;
}

// The kernel's template for a policy of this direction: a tunnel's outer addresses turn round
// for the inbound one.
static void ToKernelTemplate(const LinuxXfrmTemplate &from, bool fInbound, struct xfrm_user_tmpl *t)
{
    // The zeroes carry meaning: an SPI of 0 ties the template to no particular SA, and a transport
    // template keeps empty addresses.
    memset(t, 0, sizeof(*t));
    t->id.proto = IPPROTO_ESP;
    t->mode = from.mode == LINUX_XFRM_MODE_TUNNEL ? XFRM_MODE_TUNNEL : XFRM_MODE_TRANSPORT;
    t->family = (uint16_t)from.family;
    // A tunnel's template takes the family of its outer addresses, which may differ from the
    // traffic's, as with IPv4 carried inside IPv6. With an outbound tunnel from A to B, the
    // inbound template reads from B to A.
    if (t->mode == XFRM_MODE_TUNNEL) {
        t->family = (uint16_t)from.src.family;
        PutAddress(fInbound ? from.dst : from.src, &t->saddr);
        PutAddress(fInbound ? from.src : from.dst, &t->id.daddr);
    }
    // On output the kernel matches the reqid exactly; 0 would match no SA of the daemon.
    t->reqid = from.reqid;
    // These are bit masks of permitted algorithms; all ones leave the choice to the SA.
    t->aalgos = t->ealgos = t->calgos = ~0u;
}

// Installs the outbound policy first, then the inbound one. If the second fails the first stays on
// the socket, so after an error the caller must not treat the socket as untouched.
int LinuxSetSocketPolicies(int fd, int family, const LinuxXfrmTemplate &outbound)
{
    // The kernel expects the templates directly behind the policy in one buffer and derives their
    // number from the option's length, so the order of these two members matters.
    struct {
        struct xfrm_userpolicy_info p;
        struct xfrm_user_tmpl t;
    } b;
    const int dirs[] = {XFRM_POLICY_OUT, XFRM_POLICY_IN};
    const int domain = LinuxSocketDomain(fd);

    // The option is the socket's family; the policy's family is the traffic's.
    if (domain < 0)
        return errno;
    for (int dir : dirs) {
        memset(&b, 0, sizeof(b));
        // Apart from the family the selector stays zero, which matches all addresses, ports and
        // protocols; the policy already applies to this socket alone.
        b.p.sel.family = (uint16_t)family;
        // XFRM_INF means no limit. The time limits stay 0, so the policy does not expire.
        b.p.lft.soft_byte_limit = b.p.lft.hard_byte_limit = XFRM_INF;
        b.p.lft.soft_packet_limit = b.p.lft.hard_packet_limit = XFRM_INF;
        b.p.dir = (uint8_t)dir;
        b.p.action = XFRM_POLICY_ALLOW;
        LinuxXfrmTemplate t = outbound;
        t.family = family;
        ToKernelTemplate(t, dir == XFRM_POLICY_IN, &b.t);
        // For IPv4 traffic on an IPv6 socket, domain is AF_INET6 and family AF_INET: the option
        // goes to the IPv6 level while the selector says IPv4. The call returns a negative errno
        // value, turned positive below.
        const int error = LinuxCurrentKernel()->setSocketPolicy(
            fd, domain == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
            domain == AF_INET ? IP_XFRM_POLICY : IPV6_XFRM_POLICY, &b, sizeof(b));
        if (error != 0)
            return -error;
    }
    return 0;
}

namespace {

struct RouteAnswer {
    int family;
    LinuxAddress *local;
};

} // namespace

// Stores the preferred source address of a route reply in the caller's record. It reports no
// failure of its own: without a usable address local->family keeps its cleared value, which
// LinuxLocalAddressFor tests afterwards.
static int OnRoute(const struct nlmsghdr *header, void *context)
{
    RouteAnswer *answer = (RouteAnswer *)context;
    const struct nlattr *attributes[RTA_MAX + 1];

    if (header == NULL) {
        *answer->local = LinuxAddress();
        return 0;
    }
    if (header->nlmsg_type != RTM_NEWROUTE ||
        !LinuxNetlinkParse(header, sizeof(struct rtmsg), attributes, RTA_MAX))
        return 0;
    const struct rtmsg *route = (const struct rtmsg *)NLMSG_DATA(header);
    const struct nlattr *source = attributes[RTA_PREFSRC];
    const size_t length = route->rtm_family == AF_INET ? 4 : 16;
    // The payload must have exactly the length of its family, since the copy below takes that many
    // bytes.
    if (source != NULL && route->rtm_family == answer->family &&
        LinuxNetlinkAttributeLength(source) == length) {
        answer->local->family = route->rtm_family;
        memcpy(answer->local->bytes, LinuxNetlinkAttributeData(source), length);
    }
    return 0;
}

bool LinuxLocalAddressFor(const LinuxAddress &remote, LinuxAddress *local)
{
    const size_t length = remote.family == AF_INET ? 4 : 16;
    struct rtmsg route;
    LinuxNetlinkRequest request;
    RouteAnswer answer = {remote.family, local};

    *local = LinuxAddress();
    if (remote.family != AF_INET && remote.family != AF_INET6) {
        errno = ENETUNREACH;
        return false;
    }
    // An rtnetlink lookup asks the routing table alone; a connected socket would pass through
    // the XFRM lookup too and fire any trap policy towards the peer.
    memset(&route, 0, sizeof(route));
    route.rtm_family = (unsigned char)remote.family;
    // The whole address is the lookup key: 4 * 8 = 32 bits for IPv4, 16 * 8 = 128 for IPv6.
    route.rtm_dst_len = (unsigned char)(length * 8);
    LinuxNetlinkStart(&request, RTM_GETROUTE, 0, &route, sizeof(route));
    int error = LinuxNetlinkPut(&request, RTA_DST, remote.bytes, length)
                    ? LinuxNetlinkExchange(NETLINK_ROUTE, &request, OnRoute, &answer)
                    : ENOMEM;
    // A socket that cannot be had (no descriptor left) is no missing route.
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
        error = ENETUNREACH;
    // By now even an exchange that returned 0 has become ENETUNREACH, so success rests solely on
    // OnRoute having stored an address of the right family. A route without a preferred source
    // therefore counts as none.
    if (error == ENETUNREACH && local->family == remote.family)
        error = 0;
    if (error != 0)
        *local = LinuxAddress();
    errno = error;
    return error == 0;
}

// The socket must still be connected, because the selector is built from its two ends. seconds
// must not be 0, which the kernel takes as no expiry and LinuxIsConnectionHold would not
// recognise.
int LinuxHoldConnectionPolicy(int fd, const LinuxXfrmTemplate &outbound, unsigned seconds)
{
    LinuxAddress local, remote;
    unsigned localPort = 0, remotePort = 0;
    struct xfrm_userpolicy_info policy;
    struct xfrm_user_tmpl t;
    LinuxNetlinkRequest request;
    Reading reading;

    if (!LinuxSocketEndpoints(fd, &local, &localPort, &remote, &remotePort))
        return ENOTCONN;
    memset(&policy, 0, sizeof(policy));
    struct xfrm_selector &sel = policy.sel;
    sel.family = (uint16_t)local.family;
    PutAddress(local, &sel.saddr);
    PutAddress(remote, &sel.daddr);
    // Host prefixes together with full port masks narrow the policy to this one connection, so
    // other traffic between the same hosts is not affected.
    sel.prefixlen_s = sel.prefixlen_d = local.family == AF_INET ? 32 : 128;
    sel.proto = IPPROTO_TCP;
    sel.sport = htons((uint16_t)localPort);
    sel.dport = htons((uint16_t)remotePort);
    sel.sport_mask = sel.dport_mask = 0xffff;
    policy.lft.soft_byte_limit = policy.lft.hard_byte_limit = XFRM_INF;
    policy.lft.soft_packet_limit = policy.lft.hard_packet_limit = XFRM_INF;
    // The kernel removes it by itself, whatever becomes of this process.
    policy.lft.hard_add_expires_seconds = seconds;
    policy.priority = 0; // before every other policy for these exact ports
    policy.dir = XFRM_POLICY_OUT;
    policy.action = XFRM_POLICY_ALLOW;
    LinuxXfrmTemplate wanted = outbound;
    wanted.family = local.family;
    ToKernelTemplate(wanted, false, &t);
    // An update replaces a policy with the same selector, where XFRM_MSG_NEWPOLICY would fail with
    // EEXIST. The request has no reply of its own, so NLM_F_ACK is what brings back the kernel's
    // verdict.
    LinuxNetlinkStart(&request, XFRM_MSG_UPDPOLICY, NLM_F_ACK, &policy, sizeof(policy));
    if (!LinuxNetlinkPut(&request, XFRMA_TMPL, &t, sizeof(t)))
        return ENOMEM;
    return Exchange(&request, &reading);
}

// Recognises the shape that LinuxHoldConnectionPolicy installs: a lifetime, TCP, and both ports
// exact. The addresses, template and direction are not looked at.
bool LinuxIsConnectionHold(const LinuxXfrmPolicy &policy)
{
    return policy.hardAddExpires != 0 && policy.sel.proto == IPPROTO_TCP &&
           policy.sel.sportMask == 0xffff && policy.sel.dportMask == 0xffff;
}

static int OnAddress(const struct nlmsghdr *header, void *context)
{
    std::vector<LinuxAddress> *addresses = (std::vector<LinuxAddress> *)context;
    const struct nlattr *attributes[IFA_MAX + 1];

    // The dump begins again; without clearing, addresses already gathered would be listed twice.
    if (header == NULL) {
        addresses->clear();
        return 0;
    }
    if (header->nlmsg_type != RTM_NEWADDR ||
        !LinuxNetlinkParse(header, sizeof(struct ifaddrmsg), attributes, IFA_MAX))
        return 0;
    const struct ifaddrmsg *info = (const struct ifaddrmsg *)NLMSG_DATA(header);
    // IFA_LOCAL is the interface's own end of a point-to-point link; else IFA_ADDRESS is.
    const struct nlattr *own =
        attributes[IFA_LOCAL] != NULL ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
    const size_t length = info->ifa_family == AF_INET ? 4 : 16;
    // The family is tested as well as the length, because the line above assigns 16 to every
    // family but AF_INET.
    if (own == NULL || (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) ||
        LinuxNetlinkAttributeLength(own) != length)
        return 0;
    LinuxAddress address;
    address.family = info->ifa_family;
    memcpy(address.bytes, LinuxNetlinkAttributeData(own), length);
    // Duplicates are kept: an address configured on two interfaces appears twice.
    addresses->push_back(address);
    return 0;
}

int LinuxHostAddresses(std::vector<LinuxAddress> *addresses)
{
    struct ifaddrmsg any;
    LinuxNetlinkRequest request;

    addresses->clear();
    // A zeroed request has the family AF_UNSPEC, which asks for the addresses of both IP families
    // in one dump.
    memset(&any, 0, sizeof(any));
    LinuxNetlinkStart(&request, RTM_GETADDR, NLM_F_DUMP, &any, sizeof(any));
    return LinuxNetlinkExchange(NETLINK_ROUTE, &request, OnAddress, addresses);
}

namespace {

// State shared by the OnLink calls of one dump: the id looked for, the caller's string, and
// whether a match has been stored.
struct InterfaceSearch {
    unsigned ifId;
    std::string *name;
    bool fFound;
};

} // namespace

static int OnLink(const struct nlmsghdr *header, void *context)
{
    InterfaceSearch *search = (InterfaceSearch *)context;
    const struct nlattr *attributes[IFLA_MAX + 1];
    const struct nlattr *info[IFLA_INFO_MAX + 1];
    const struct nlattr *data[IFLA_XFRM_MAX + 1];

    // The match may come from the abandoned pass, so it is forgotten and the search begins anew.
    if (header == NULL) {
        search->name->clear();
        search->fFound = false;
        return 0;
    }
    // The first match wins; the rest of the dump is still read but skipped.
    if (search->fFound || header->nlmsg_type != RTM_NEWLINK ||
        !LinuxNetlinkParse(header, sizeof(struct ifinfomsg), attributes, IFLA_MAX))
        return 0;
    // An XFRM interface looks its policies and SAs up in the namespace it was created in; the
    // kernel names that namespace (IFLA_LINK_NETNSID) only when it is another than the one the
    // interface is in now, and nothing of this namespace's daemon carries its packets.
    if (attributes[IFLA_LINK_NETNSID] != NULL)
        return 0;
    LinuxNetlinkParseNested(attributes[IFLA_LINKINFO], info, IFLA_INFO_MAX);
    const struct nlattr *kind = info[IFLA_INFO_KIND];
    const struct nlattr *name = attributes[IFLA_IFNAME];
    if (kind == NULL || name == NULL ||
        std::string((const char *)LinuxNetlinkAttributeData(kind),
                    strnlen((const char *)LinuxNetlinkAttributeData(kind),
                            LinuxNetlinkAttributeLength(kind))) != "xfrm")
        return 0;
    // Attribute numbers inside IFLA_INFO_DATA depend on the kind of link, so they can be read as
    // IFLA_XFRM_* only after the kind has been checked.
    LinuxNetlinkParseNested(info[IFLA_INFO_DATA], data, IFLA_XFRM_MAX);
    uint32_t ifId = 0;
    if (data[IFLA_XFRM_IF_ID] == NULL || LinuxNetlinkAttributeLength(data[IFLA_XFRM_IF_ID]) < 4)
        return 0;
    memcpy(&ifId, LinuxNetlinkAttributeData(data[IFLA_XFRM_IF_ID]), sizeof(ifId));
    if (ifId != search->ifId)
        return 0;
    search->name->assign(
        (const char *)LinuxNetlinkAttributeData(name),
        strnlen((const char *)LinuxNetlinkAttributeData(name), LinuxNetlinkAttributeLength(name)));
    search->fFound = !search->name->empty();
    return 0;
}

// Goes through a dump of the links and lets OnLink pick the one with this id. The name is cleared
// first, so it is empty when the result is ENOENT.
int LinuxXfrmInterfaceName(unsigned ifId, std::string *name)
{
    struct ifinfomsg any;
    LinuxNetlinkRequest request;
    InterfaceSearch search = {ifId, name, false};

    name->clear();
    memset(&any, 0, sizeof(any));
    LinuxNetlinkStart(&request, RTM_GETLINK, NLM_F_DUMP, &any, sizeof(any));
    const int error = LinuxNetlinkExchange(NETLINK_ROUTE, &request, OnLink, &search);
    if (error != 0)
        return error;
    return search.fFound ? 0 : ENOENT;
}
