// The fake kernel: XFRM requests answered from the test's records in the kernel's own message
// layout, three messages to a datagram at most, so a reader meets several in one.
#include "tests/support/fake_kernel.h"

#include "platform/linux/netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/xfrm.h>

namespace {

// FakeSend, FakeReceive and FakeClose tell the two kinds of socket apart by this bound alone: a
// descriptor below it belongs to the system's kernel.
const int kFirstFakeFd = 1 << 20; // above any descriptor of the process
const int kMessagesPerDatagram = 3;

// Any value but 0 will do, since 0 is the kernel's own port and a reader can tell a forged
// datagram only by the port.
const uint32_t kForgerPort = 4242; // another process's netlink port

// A datagram queued on a fake socket, from the kernel (port 0) or another sender; an overrun
// is no datagram but the socket's ENOBUFS, given once.
struct Datagram {
    std::string bytes;
    uint32_t sender = 0;
    bool fOverrun = false;
};

// Read without gLock, as are the two flags: the callback runs while the lock is free, because
// Answer takes gLock itself and a std::mutex cannot be locked twice by one thread.
std::atomic<FakeKernelState> gState(NULL);
// While false, socket policies go straight to the system's kernel, and policy dumps leave out
// gHeldPolicies.
std::atomic<bool> gKeepSocketPolicies(false);
std::vector<LinuxXfrmPolicy> gSocketPolicies; // those kept, under gLock
std::vector<FakeHeldPolicy> gHeldPolicies;    // under gLock
std::mutex gLock;
// Under gLock. A system descriptor gets an entry too once AnswerLinkDump has answered on it, and
// that entry is what sends its next receive here.
std::map<int, std::deque<Datagram>> gSockets; // the answers each fake socket has queued
// Under gLock. It only grows, even across FakeKernelUse, so the number of a closed fake socket is
// not given out again.
int gNextFd = kFirstFakeFd;
std::vector<FakeXfrmLink> gLinks; // under gLock; listed in place of the system's when not empty
// The trouble the next requests meet, and the XFRM requests sent; under gLock.
FakeKernelTrouble gTrouble = FAKE_KERNEL_FORGED_SENDER;
// How many of the coming requests still meet gTrouble; FakeSend takes one off for each it
// troubles.
int gNumTroubled = 0;
// The state that troubled answers are made from; NULL stands for gState.
FakeKernelState gForged = NULL;
int gNumRequests = 0;
// A socket whose connect the system's kernel holds back under its outbound policy until the
// state lists an SA of the policy's template; under gLock.
struct HeldConnect {
    int fd;
    int level;
    int name;
    LinuxXfrmTemplate t;
};
// Has an effect only while gKeepSocketPolicies is set, as FakeSetSocketPolicy leaves for the
// system before it looks here.
std::atomic<bool> gHoldConnects(false);
std::vector<HeldConnect> gHeldConnects;

void PutAddress(const LinuxAddress &from, xfrm_address_t *to)
{
    memset(to, 0, sizeof(*to));
    // Family 0 is an absent address and stays all zeros. Family 2 is AF_INET with 4 bytes; any
    // other family copies 16.
    if (from.family != 0)
        memcpy(to, from.bytes, from.family == 2 ? 4 : 16);
}

void PutSelector(const LinuxXfrmSelector &from, struct xfrm_selector *to)
{
    memset(to, 0, sizeof(*to));
    to->family = (uint16_t)from.family;
    PutAddress(from.src, &to->saddr);
    PutAddress(from.dst, &to->daddr);
    to->prefixlen_s = (uint8_t)from.prefixSrc;
    to->prefixlen_d = (uint8_t)from.prefixDst;
    to->proto = (uint8_t)from.proto;
    to->sport = htons((uint16_t)from.sport);
    to->sport_mask = htons((uint16_t)from.sportMask);
    to->dport = htons((uint16_t)from.dport);
    to->dport_mask = htons((uint16_t)from.dportMask);
}

void Append(std::string *message, const void *data, size_t length)
{
    message->append((const char *)data, length);
    // Pads with zeros to the 4-byte boundary at which the next part must start: a message of 18
    // bytes grows to 20.
    message->resize(NLMSG_ALIGN(message->size()), '\0');
}

// Starts a message and leaves nlmsg_len at 0. Attributes may follow, and Finish must come after
// the last of them.
std::string Header(uint16_t type, uint16_t flags, uint32_t seq, const void *fixed, size_t length)
{
    struct nlmsghdr header;
    std::string message;

    memset(&header, 0, sizeof(header));
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    Append(&message, &header, sizeof(header));
    Append(&message, fixed, length);
    return message;
}

void Attribute(std::string *message, uint16_t type, const std::string &payload)
{
    struct nlattr attribute;

    attribute.nla_type = type;
    // The length counts the attribute's header but not its padding: a payload of 5 bytes gives 9,
    // while the message grows by 12. In a nested attribute the inner padding is part of the
    // payload and does count.
    attribute.nla_len = (uint16_t)(NLA_HDRLEN + payload.size());
    Append(message, &attribute, sizeof(attribute));
    message->append(payload);
    message->resize(NLA_ALIGN(message->size()), '\0');
}

// Writes the total length into the header. The size is already aligned, so messages joined in one
// datagram can be walked with NLMSG_NEXT.
void Finish(std::string *message)
{
    ((struct nlmsghdr *)&(*message)[0])->nlmsg_len = (uint32_t)message->size();
}

// An algorithm as the kernel sends it: the structure's fixed part, then the key's bytes.
template <typename Algorithm>
std::string AlgorithmPayload(const std::string &name, unsigned keyBits)
{
    Algorithm algorithm;
    memset(&algorithm, 0, sizeof(algorithm));
    // Copies one byte less than the field holds, so the zero from memset still ends a name that is
    // too long.
    strncpy(algorithm.alg_name, name.c_str(), sizeof(algorithm.alg_name) - 1);
    algorithm.alg_key_len = keyBits;
    std::string payload((const char *)&algorithm, sizeof(algorithm));
    // Bits are rounded up to whole bytes: 160 bits give 20 bytes, 161 give 21. The key is filler,
    // as the records hold only its length.
    payload.append((keyBits + 7) / 8, '\x5a');
    return payload;
}

std::string SaMessage(const LinuxXfrmSa &sa, uint16_t flags, uint32_t seq)
{
    struct xfrm_usersa_info info;

    memset(&info, 0, sizeof(info));
    info.family = (uint16_t)sa.family;
    PutAddress(sa.src, &info.saddr);
    PutAddress(sa.dst, &info.id.daddr);
    info.id.spi = htonl(sa.spi);
    info.id.proto = (uint8_t)sa.proto;
    info.mode = (uint8_t)sa.mode;
    info.reqid = sa.reqid;
    PutSelector(sa.sel, &info.sel);
    info.curlft.bytes = sa.bytes;
    info.curlft.packets = sa.packets;
    info.curlft.add_time = sa.addTime;
    info.curlft.use_time = sa.useTime;
    info.lft.hard_byte_limit = sa.hardByteLimit;
    info.lft.hard_add_expires_seconds = sa.hardAddExpires;
    // From here on an attribute is written only if the record sets its value, so a reader meets a
    // missing attribute rather than an empty one. The record's interface id 0 means none.
    std::string message = Header(XFRM_MSG_NEWSA, flags, seq, &info, sizeof(info));
    if (sa.ifId != 0)
        Attribute(&message, XFRMA_IF_ID, std::string((const char *)&sa.ifId, 4));
    if (!sa.authName.empty())
        Attribute(&message, XFRMA_ALG_AUTH_TRUNC,
                  AlgorithmPayload<struct xfrm_algo_auth>(sa.authName, sa.authKeyBits));
    if (!sa.encName.empty())
        Attribute(&message, XFRMA_ALG_CRYPT,
                  AlgorithmPayload<struct xfrm_algo>(sa.encName, sa.encKeyBits));
    if (!sa.aeadName.empty())
        Attribute(&message, XFRMA_ALG_AEAD,
                  AlgorithmPayload<struct xfrm_algo_aead>(sa.aeadName, sa.aeadKeyBits));
    Finish(&message);
    return message;
}

std::string PolicyMessage(const LinuxXfrmPolicy &policy, uint16_t flags, uint32_t seq)
{
    struct xfrm_userpolicy_info info;
    std::string templates;

    memset(&info, 0, sizeof(info));
    info.index = policy.index;
    info.dir = (uint8_t)policy.dir;
    info.priority = policy.priority;
    info.action = (uint8_t)policy.action;
    info.lft.hard_add_expires_seconds = policy.hardAddExpires;
    PutSelector(policy.sel, &info.sel);
    for (const LinuxXfrmTemplate &from : policy.templates) {
        struct xfrm_user_tmpl t;
        memset(&t, 0, sizeof(t));
        t.id.proto = (uint8_t)from.proto;
        t.mode = (uint8_t)from.mode;
        t.reqid = from.reqid;
        t.family = (uint16_t)from.family;
        // A template with addresses takes its family from the source address, which overrides the
        // family set just above; without addresses both stay zero.
        if (from.src.family != 0) {
            t.family = (uint16_t)from.src.family;
            PutAddress(from.src, &t.saddr);
            PutAddress(from.dst, &t.id.daddr);
        }
        // All bits set: the template allows every algorithm.
        t.aalgos = t.ealgos = t.calgos = ~0u;
        templates.append((const char *)&t, sizeof(t));
    }
    std::string message = Header(XFRM_MSG_NEWPOLICY, flags, seq, &info, sizeof(info));
    if (policy.ifId != 0)
        Attribute(&message, XFRMA_IF_ID, std::string((const char *)&policy.ifId, 4));
    // The templates travel as one array in a single attribute, back to back, so the reader gets
    // their number from the attribute's length. A policy without templates has no such attribute.
    if (!policy.templates.empty())
        Attribute(&message, XFRMA_TMPL, templates);
    Finish(&message);
    return message;
}

std::string ErrorMessage(int error, const struct nlmsghdr *request)
{
    struct nlmsgerr answer;

    memset(&answer, 0, sizeof(answer));
    // Netlink carries the errno negated. An error of 0 makes the same message an acknowledgement,
    // which is how Answer confirms a policy update.
    answer.error = -error;
    answer.msg = *request;
    std::string message = Header(NLMSG_ERROR, 0, request->nlmsg_seq, &answer, sizeof(answer));
    Finish(&message);
    return message;
}

LinuxXfrmTemplate TemplateOf(const struct xfrm_user_tmpl &from)
{
    LinuxXfrmTemplate t;
    t.proto = from.id.proto;
    t.mode = from.mode;
    t.reqid = from.reqid;
    t.family = from.family;
    // Only tunnel mode names its endpoints. In the other modes the addresses are left as they were
    // constructed, whatever bytes the request held there.
    if (t.mode == XFRM_MODE_TUNNEL) {
        t.src.family = t.dst.family = t.family;
        memcpy(t.src.bytes, &from.saddr, t.family == AF_INET ? 4 : 16);
        memcpy(t.dst.bytes, &from.id.daddr, t.family == AF_INET ? 4 : 16);
    }
    return t;
}

LinuxAddress AddressOf(const xfrm_address_t &from, int family)
{
    LinuxAddress address;
    address.family = family;
    memcpy(address.bytes, &from, family == AF_INET ? 4 : 16);
    return address;
}

// A global policy as the kernel would keep it, with the index it would give it.
void HoldPolicy(const struct nlmsghdr *request)
{
    const struct xfrm_userpolicy_info *info =
        (const struct xfrm_userpolicy_info *)NLMSG_DATA(request);
    const struct nlattr *attributes[XFRMA_MAX + 1];
    FakeHeldPolicy held;

    // The length is checked before info is read. A request that is too short or does not parse
    // leaves no record.
    if (request->nlmsg_len < NLMSG_LENGTH(sizeof(*info)) ||
        !LinuxNetlinkParse(request, sizeof(*info), attributes, XFRMA_MAX))
        return;
    LinuxXfrmPolicy &policy = held.policy;
    policy.dir = info->dir;
    policy.priority = info->priority;
    policy.action = info->action;
    policy.sel.family = info->sel.family;
    policy.sel.src = AddressOf(info->sel.saddr, info->sel.family);
    policy.sel.dst = AddressOf(info->sel.daddr, info->sel.family);
    policy.sel.prefixSrc = info->sel.prefixlen_s;
    policy.sel.prefixDst = info->sel.prefixlen_d;
    policy.sel.proto = info->sel.proto;
    policy.sel.sport = ntohs(info->sel.sport);
    policy.sel.sportMask = ntohs(info->sel.sport_mask);
    policy.sel.dport = ntohs(info->sel.dport);
    policy.sel.dportMask = ntohs(info->sel.dport_mask);
    const struct nlattr *templates = attributes[XFRMA_TMPL];
    // The division drops an incomplete template at the end, and a missing attribute counts as no
    // templates.
    const size_t numTemplates =
        templates != NULL ? LinuxNetlinkAttributeLength(templates) / sizeof(struct xfrm_user_tmpl)
                          : 0;
    for (size_t i = 0; i < numTemplates; ++i)
        policy.templates.push_back(
            TemplateOf(((const struct xfrm_user_tmpl *)LinuxNetlinkAttributeData(templates))[i]));
    held.hardAddExpires = policy.hardAddExpires = info->lft.hard_add_expires_seconds;
    // Taken only now, since all the work above is on local copies; the index depends on the list's
    // size, so computing it and adding the policy must happen under one lock.
    std::lock_guard<std::mutex> hold(gLock);
    // The low three bits hold the direction and the rest counts up, so no two held policies share
    // an index: the second one, outbound (1), gets 0x2000 + 8 + 1 = 0x2009. Socket policies start
    // at 0x1000 instead.
    policy.index = 0x2000 + 8 * (unsigned)gHeldPolicies.size() + (unsigned)policy.dir;
    gHeldPolicies.push_back(held);
}

// The kernel's address filter: each address under its prefix length, one family.
bool PrefixHolds(const xfrm_address_t &net, const LinuxAddress &address, int bits)
{
    // Compares from the highest bit of the first byte on. A prefix of 20 checks two whole bytes
    // and the upper four bits of the third; a prefix of 0 accepts any address. The prefix must not
    // be longer than the address.
    for (int bit = 0; bit < bits; ++bit) {
        const uint8_t mask = (uint8_t)(0x80 >> (bit % 8));
        if ((((const uint8_t *)&net)[bit / 8] & mask) != (address.bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

bool PassesFilter(const LinuxXfrmSa &sa, const struct xfrm_address_filter *filter, int proto)
{
    // Protocol 0 and a NULL filter each mean no restriction. The family is compared before the
    // prefixes, so addresses of different lengths are not matched against each other.
    if (proto != 0 && sa.proto != proto)
        return false;
    return filter == NULL ||
           (sa.family == filter->family && PrefixHolds(filter->saddr, sa.src, filter->splen) &&
            PrefixHolds(filter->daddr, sa.dst, filter->dplen));
}

// The SA a held connect waits for has come: the socket's policies are taken off it, so that
// its next connect leaves as the kernel would send it under that SA.
void ReleaseConnects(const std::vector<LinuxXfrmSa> &sas)
{
    std::lock_guard<std::mutex> hold(gLock);
    for (auto it = gHeldConnects.begin(); it != gHeldConnects.end();) {
        // An SA whose SPI is still 0 does not count as having come. The protocol, the reqid and
        // both tunnel addresses must be those of the socket's template.
        const bool fCame = std::any_of(sas.begin(), sas.end(), [&](const LinuxXfrmSa &sa) {
            return sa.spi != 0 && sa.proto == it->t.proto && sa.reqid == it->t.reqid &&
                   LinuxSameAddress(sa.src, it->t.src) && LinuxSameAddress(sa.dst, it->t.dst);
        });
        // The entry goes only when the system has really taken the policies off; if that fails it
        // stays and is tried again at the next SA request. The erase already yields the next
        // entry, so the loop itself does not advance.
        if (fCame && setsockopt(it->fd, it->level, it->name, NULL, 0) == 0)
            it = gHeldConnects.erase(it);
        else
            ++it;
    }
}

// The answers to one request from this state, datagram by datagram.
std::deque<std::string> Answer(const struct nlmsghdr *request, size_t length, FakeKernelState state)
{
    const uint32_t seq = request->nlmsg_seq;
    // NLM_F_DUMP is made of two bits, so both must be set; testing for a nonzero result would take
    // one of them alone for a dump.
    const bool fDump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::vector<std::string> messages;
    std::vector<LinuxXfrmPolicy> policies;
    std::vector<LinuxXfrmSa> sas;
    int error = 0;

    if (length < NLMSG_HDRLEN || request->nlmsg_len != length)
        error = EINVAL;
    else if (request->nlmsg_type == XFRM_MSG_GETPOLICY && fDump)
        error = state(&policies, NULL);
    else if (request->nlmsg_type == XFRM_MSG_GETSA) {
        // Dumps and lookups of a single SA both come through here, so either can release a held
        // connect. That happens before the reply is built: by the time the reader sees the SA, the
        // socket is free.
        error = state(NULL, &sas);
        if (error == 0)
            ReleaseConnects(sas);
    } else if (request->nlmsg_type == XFRM_MSG_GETSPDINFO ||
               request->nlmsg_type == XFRM_MSG_UPDPOLICY)
        error = state(NULL, NULL);
    else
        error = EOPNOTSUPP;
    // A policy put in place is recorded, not given to the system: it would only outlive the test.
    if (error == 0 && request->nlmsg_type == XFRM_MSG_UPDPOLICY)
        HoldPolicy(request);
    // A policy update ends here on success too, with error 0 as its acknowledgement.
    if (error != 0 || request->nlmsg_type == XFRM_MSG_UPDPOLICY)
        return {ErrorMessage(error, request)};
    if (request->nlmsg_type == XFRM_MSG_GETPOLICY) {
        {
            // The lock covers only the copying of the lists. The state's own policies come first
            // in the dump, then the socket policies, then the held global ones.
            std::lock_guard<std::mutex> hold(gLock);
            policies.insert(policies.end(), gSocketPolicies.begin(), gSocketPolicies.end());
            if (gKeepSocketPolicies.load()) {
                for (const FakeHeldPolicy &held : gHeldPolicies)
                    policies.push_back(held.policy);
            }
        }
        for (const LinuxXfrmPolicy &policy : policies)
            messages.push_back(PolicyMessage(policy, NLM_F_MULTI, seq));
    } else if (request->nlmsg_type == XFRM_MSG_GETSA && fDump) {
        const struct nlattr *attributes[XFRMA_MAX + 1];
        // A fixed part of 0: in an SA dump request the attributes follow directly after the
        // netlink header.
        LinuxNetlinkParse(request, 0, attributes, XFRMA_MAX);
        const struct nlattr *filter = attributes[XFRMA_ADDRESS_FILTER];
        const struct nlattr *proto = attributes[XFRMA_PROTO];
        for (const LinuxXfrmSa &sa : sas) {
            if (PassesFilter(
                    sa,
                    filter != NULL
                        ? (const struct xfrm_address_filter *)LinuxNetlinkAttributeData(filter)
                        : NULL,
                    proto != NULL ? *(const uint8_t *)LinuxNetlinkAttributeData(proto) : 0))
                messages.push_back(SaMessage(sa, NLM_F_MULTI, seq));
        }
    } else if (request->nlmsg_type == XFRM_MSG_GETSA) {
        // A lookup of one SA: the first match is the whole answer, without NLM_F_MULTI and with no
        // closing NLMSG_DONE. The SPI arrives in network order and the record's is in host order.
        const struct xfrm_usersa_id *id = (const struct xfrm_usersa_id *)NLMSG_DATA(request);
        for (const LinuxXfrmSa &sa : sas) {
            if (sa.spi == ntohl(id->spi) && sa.proto == id->proto &&
                PrefixHolds(id->daddr, sa.dst, id->family == 2 ? 32 : 128))
                return {SaMessage(sa, 0, seq)};
        }
        return {ErrorMessage(ESRCH, request)};
    } else {
        // Only XFRM_MSG_GETSPDINFO gets this far, as unsupported types have already been answered
        // with EOPNOTSUPP. The figures are zero whatever the records hold.
        struct xfrmu_spdinfo info;
        memset(&info, 0, sizeof(info));
        std::string message = Header(XFRM_MSG_NEWSPDINFO, 0, seq, &info, sizeof(info));
        Finish(&message);
        return {message};
    }
    // Closes a dump even when it has no records, so the result below holds at least one datagram.
    // Datagrams relies on that when it flags the last one or cuts after the first.
    std::string done = Header(NLMSG_DONE, NLM_F_MULTI, seq, &error, sizeof(error));
    Finish(&done);
    messages.push_back(done);
    std::deque<std::string> datagrams;
    for (size_t i = 0; i < messages.size(); ++i) {
        // Seven records and the closing message make eight, sent as datagrams of three, three and
        // two.
        if (i % kMessagesPerDatagram == 0)
            datagrams.push_back(std::string());
        datagrams.back().append(messages[i]);
    }
    return datagrams;
}

std::string LinkMessage(const FakeXfrmLink &link, int index, uint32_t seq)
{
    struct ifinfomsg info;
    std::string data, linkInfo;

    memset(&info, 0, sizeof(info));
    info.ifi_index = index;
    std::string message = Header(RTM_NEWLINK, NLM_F_MULTI, seq, &info, sizeof(info));
    Attribute(&message, IFLA_IFNAME, std::string(link.name) + '\0');
    // Built from the inside out: the id goes into data, data into linkInfo and linkInfo into the
    // message, because each outer length is fixed when it is appended.
    Attribute(&data, IFLA_XFRM_IF_ID, std::string((const char *)&link.ifId, 4));
    Attribute(&linkInfo, IFLA_INFO_KIND, std::string("xfrm"));
    Attribute(&linkInfo, IFLA_INFO_DATA | NLA_F_NESTED, data);
    Attribute(&message, IFLA_LINKINFO | NLA_F_NESTED, linkInfo);
    // A negative namespace id stands for none, and the attribute is then left out.
    if (link.linkNetnsId >= 0)
        Attribute(&message, IFLA_LINK_NETNSID, std::string((const char *)&link.linkNetnsId, 4));
    Finish(&message);
    return message;
}

// A link dump of the fake's interfaces, one datagram; false for any other request, or none set.
bool AnswerLinkDump(int fd, const struct nlmsghdr *request, size_t length)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gLinks.empty() || length < NLMSG_HDRLEN || request->nlmsg_type != RTM_GETLINK)
        return false;
    std::string datagram;
    // Interface indexes count up from 100 in the order of the list.
    for (size_t i = 0; i < gLinks.size(); ++i)
        datagram += LinkMessage(gLinks[i], (int)(100 + i), request->nlmsg_seq);
    const int none = 0;
    std::string done = Header(NLMSG_DONE, NLM_F_MULTI, request->nlmsg_seq, &none, sizeof(none));
    Finish(&done);
    datagram += done;
    Datagram answer;
    answer.bytes = std::move(datagram);
    // Queued under the system's own descriptor, although the system never saw the request.
    gSockets[fd].push_back(std::move(answer));
    return true;
}

int FakeOpen(int protocol)
{
    // Sockets of other protocols are real ones; of their traffic only a link dump may be answered
    // here.
    if (protocol != NETLINK_XFRM)
        return LinuxSystemKernel()->open(protocol);
    std::lock_guard<std::mutex> hold(gLock);
    const int fd = gNextFd++;
    // Makes the socket's empty queue.
    gSockets[fd];
    return fd;
}

// The kernel flags an interrupted dump from where it noticed the change: here its last message.
void FlagLastMessage(std::string *datagram, uint16_t flag)
{
    size_t left = datagram->size();
    struct nlmsghdr *last = NULL;
    for (struct nlmsghdr *header = (struct nlmsghdr *)&(*datagram)[0]; NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left))
        last = header;
    if (last != NULL)
        last->nlmsg_flags |= flag;
}

// The datagrams one request is answered with, under the trouble it meets.
std::deque<Datagram> Datagrams(const struct nlmsghdr *request, size_t length, bool fTroubled,
                               FakeKernelTrouble trouble, FakeKernelState forged)
{
    const bool fDump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::deque<Datagram> datagrams;

    if (forged == NULL)
        forged = gState.load();
    const auto add = [&](std::deque<std::string> answers, uint32_t sender) {
        for (std::string &bytes : answers) {
            Datagram d;
            d.bytes = std::move(bytes);
            d.sender = sender;
            datagrams.push_back(d);
        }
    };

    if (fTroubled && trouble == FAKE_KERNEL_FORGED_SENDER) {
        add(Answer(request, length, forged), kForgerPort);
    } else if (fTroubled && trouble == FAKE_KERNEL_WRONG_SEQUENCE) {
        // The answer copies its sequence number from the request, so a copy of the request with
        // the number one higher yields a well-formed answer to a question nobody asked. As with
        // the forged sender, it is queued ahead of the true answer, and the reader has to pass
        // over it.
        std::string other((const char *)request, length);
        ((struct nlmsghdr *)&other[0])->nlmsg_seq += 1;
        add(Answer((const struct nlmsghdr *)other.data(), length, forged), 0);
    } else if (fTroubled && trouble == FAKE_KERNEL_DUMP_INTERRUPTED && fDump) {
        // The dump began on the state before the change; the kernel flags it from then on.
        add(Answer(request, length, forged), 0);
        // The last message of the last datagram is NLMSG_DONE, so a reader has to check the flag
        // there as well. No true answer follows: the reader gets the new state only by asking
        // again.
        FlagLastMessage(&datagrams.back().bytes, NLM_F_DUMP_INTR);
        return datagrams;
    }
    add(Answer(request, length, gState.load()), 0);
    if (fTroubled && trouble == FAKE_KERNEL_OVERRUN && fDump) {
        // What came after the first datagram did not fit the socket, and the rest is cut.
        Datagram overrun;
        overrun.fOverrun = true;
        // A dump of eight messages is cut to its first three; the receive after that gives
        // ENOBUFS, and the closing message never comes.
        datagrams.resize(1);
        datagrams.push_back(overrun);
    }
    return datagrams;
}

int FakeSend(int fd, const void *message, size_t length)
{
    bool fTroubled = false;
    FakeKernelTrouble trouble = FAKE_KERNEL_FORGED_SENDER;
    FakeKernelState forged = NULL;

    if (fd < kFirstFakeFd)
        return AnswerLinkDump(fd, (const struct nlmsghdr *)message, length)
                   ? 0
                   : LinuxSystemKernel()->send(fd, message, length);
    {
        // Held only to take this request's share of the trouble, and released before Datagrams,
        // which runs the callback and locks gLock again further down.
        std::lock_guard<std::mutex> hold(gLock);
        ++gNumRequests;
        fTroubled = gNumTroubled > 0;
        if (fTroubled)
            --gNumTroubled;
        trouble = gTrouble;
        forged = gForged;
    }
    std::deque<Datagram> answers =
        Datagrams((const struct nlmsghdr *)message, length, fTroubled, trouble, forged);
    std::lock_guard<std::mutex> hold(gLock);
    // The whole answer is queued under one lock, so the answers to two requests on one socket do
    // not mix.
    for (Datagram &answer : answers)
        gSockets[fd].push_back(std::move(answer));
    return 0;
}

long FakeReceive(int fd, void *buffer, size_t size, int flags, uint32_t *senderPort)
{
    std::lock_guard<std::mutex> hold(gLock);
    // A system descriptor with an entry in gSockets has had a link dump answered here, so it is
    // read from the queue below.
    if (fd < kFirstFakeFd && gSockets.count(fd) == 0)
        return LinuxSystemKernel()->receive(fd, buffer, size, flags, senderPort);
    std::deque<Datagram> &queue = gSockets[fd];
    // A socket with nothing queued would block for ever: the provider never reads past its
    // answer, so this is a fault of the reader under test.
    if (queue.empty())
        return -EAGAIN;
    if (queue.front().fOverrun) {
        queue.pop_front();
        return -ENOBUFS;
    }
    // A copy, because the queue's own datagram may be removed before the sender and length are
    // read from it.
    const Datagram datagram = queue.front();
    if (size > 0)
        memcpy(buffer, datagram.bytes.data(), std::min(size, datagram.bytes.size()));
    // Without MSG_PEEK the whole datagram goes, including what did not fit the buffer, as on a
    // real datagram socket.
    if ((flags & MSG_PEEK) == 0)
        queue.pop_front();
    *senderPort = datagram.sender;
    // With MSG_TRUNC the full length is given: for a datagram of 900 bytes, a peek with size 0
    // returns 900 and leaves it queued, so the reader can size its buffer first.
    return (flags & MSG_TRUNC) != 0 ? (long)datagram.bytes.size()
                                    : (long)std::min(size, datagram.bytes.size());
}

void FakeClose(int fd)
{
    {
        std::lock_guard<std::mutex> hold(gLock);
        // Done for system descriptors too: the system may give the number out again, and a
        // leftover entry would divert the new socket's receives to this queue.
        gSockets.erase(fd);
    }
    if (fd < kFirstFakeFd)
        LinuxSystemKernel()->close(fd);
}

// A socket policy as the kernel keeps it: the selector left empty, the template as given.
int FakeSetSocketPolicy(int fd, int level, int name, const void *value, size_t length)
{
    if (!gKeepSocketPolicies.load())
        return LinuxSystemKernel()->setSocketPolicy(fd, level, name, value, length);
    // With both lists NULL the state is asked only whether the call fails.
    const int error = gState.load()(NULL, NULL);
    if (error != 0)
        return -error;
    if (length < sizeof(struct xfrm_userpolicy_info))
        return -EINVAL;
    const struct xfrm_userpolicy_info *info = (const struct xfrm_userpolicy_info *)value;
    const struct xfrm_user_tmpl *templates = (const struct xfrm_user_tmpl *)(info + 1);
    const size_t numTemplates = (length - sizeof(*info)) / sizeof(struct xfrm_user_tmpl);
    LinuxXfrmPolicy policy;
    // Socket policies are listed with directions above the global ones: outbound, 1, becomes 1 + 3
    // = 4.
    policy.dir = info->dir + XFRM_POLICY_MAX;
    policy.priority = info->priority;
    policy.action = info->action;
    for (size_t i = 0; i < numTemplates; ++i)
        policy.templates.push_back(TemplateOf(templates[i]));
    // The system's kernel holds the connect back: it has no SA of the template, and never will.
    const bool fHold =
        gHoldConnects.load() && info->dir == XFRM_POLICY_OUT && !policy.templates.empty();
    if (fHold) {
        const int systemError =
            LinuxSystemKernel()->setSocketPolicy(fd, level, name, value, length);
        // A policy the system refuses is neither recorded nor held, and the caller gets the
        // system's own error.
        if (systemError != 0)
            return systemError;
    }
    std::lock_guard<std::mutex> hold(gLock);
    if (fHold)
        gHeldConnects.push_back({fd, level, name, policy.templates[0]});
    // Same scheme as for global policies, from another base: the first socket policy, outbound,
    // gets 0x1000 + 4 = 0x1004.
    policy.index = 0x1000 + 8 * (unsigned)gSocketPolicies.size() + (unsigned)policy.dir;
    gSocketPolicies.push_back(policy);
    return 0;
}

const LinuxKernel kFakeKernel = {FakeOpen, FakeSend, FakeReceive, FakeClose, FakeSetSocketPolicy};

} // namespace

// Starts a test from a clean slate, or with a NULL state gives the system's kernel back. It clears
// links, trouble and the holding of connects, so the calls that set those must come after it.
void FakeKernelUse(FakeKernelState state, bool fKeepSocketPolicies)
{
    {
        std::lock_guard<std::mutex> hold(gLock);
        gSocketPolicies.clear();
        gHeldPolicies.clear();
        gLinks.clear();
        gNumTroubled = 0;
        gNumRequests = 0;
        gHeldConnects.clear();
    }
    gHoldConnects.store(false);
    gKeepSocketPolicies.store(fKeepSocketPolicies);
    // Stored before the fake is put in place, so that no request reaches the fake while the state
    // is still NULL.
    gState.store(state);
    LinuxUseKernel(state != NULL ? &kFakeKernel : LinuxSystemKernel());
}

std::vector<FakeHeldPolicy> FakeKernelHeldPolicies(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gHeldPolicies;
}

void FakeKernelUseLinks(const std::vector<FakeXfrmLink> &links)
{
    std::lock_guard<std::mutex> hold(gLock);
    gLinks = links;
}

// The next numRequests requests on fake sockets meet the trouble, and those after them are
// answered normally. A second call replaces what is left of the first.
void FakeKernelMakeTrouble(FakeKernelTrouble trouble, int numRequests, FakeKernelState forged)
{
    std::lock_guard<std::mutex> hold(gLock);
    gTrouble = trouble;
    gNumTroubled = numRequests;
    gForged = forged;
}

// Counts the requests sent on fake sockets since FakeKernelUse, the troubled ones included; link
// dumps are not among them.
int FakeKernelRequests(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gNumRequests;
}

void FakeKernelHoldConnects(void)
{
    gHoldConnects.store(true);
}
