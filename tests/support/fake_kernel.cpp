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

#include <linux/netlink.h>
#include <linux/xfrm.h>

namespace {

const int kFirstFakeFd = 1 << 20; // above any descriptor of the process
const int kMessagesPerDatagram = 3;

const uint32_t kForgerPort = 4242; // another process's netlink port

// A datagram queued on a fake socket, from the kernel (port 0) or another sender; an overrun
// is no datagram but the socket's ENOBUFS, given once.
struct Datagram {
    std::string bytes;
    uint32_t sender = 0;
    bool fOverrun = false;
};

std::atomic<FakeKernelState> gState(NULL);
std::atomic<bool> gKeepSocketPolicies(false);
std::vector<LinuxXfrmPolicy> gSocketPolicies; // those kept, under gLock
std::mutex gLock;
std::map<int, std::deque<Datagram>> gSockets; // the answers each fake socket has queued
int gNextFd = kFirstFakeFd;
// The trouble the next requests meet, and the XFRM requests sent; under gLock.
FakeKernelTrouble gTrouble = FAKE_KERNEL_FORGED_SENDER;
int gNumTroubled = 0;
FakeKernelState gForged = NULL;
int gNumRequests = 0;

void PutAddress(const LinuxAddress &from, xfrm_address_t *to)
{
    memset(to, 0, sizeof(*to));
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
    message->resize(NLMSG_ALIGN(message->size()), '\0');
}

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
    attribute.nla_len = (uint16_t)(NLA_HDRLEN + payload.size());
    Append(message, &attribute, sizeof(attribute));
    message->append(payload);
    message->resize(NLA_ALIGN(message->size()), '\0');
}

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
    strncpy(algorithm.alg_name, name.c_str(), sizeof(algorithm.alg_name) - 1);
    algorithm.alg_key_len = keyBits;
    std::string payload((const char *)&algorithm, sizeof(algorithm));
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
    PutSelector(policy.sel, &info.sel);
    for (const LinuxXfrmTemplate &from : policy.templates) {
        struct xfrm_user_tmpl t;
        memset(&t, 0, sizeof(t));
        t.id.proto = (uint8_t)from.proto;
        t.mode = (uint8_t)from.mode;
        t.reqid = from.reqid;
        t.family = (uint16_t)from.family;
        if (from.src.family != 0) {
            t.family = (uint16_t)from.src.family;
            PutAddress(from.src, &t.saddr);
            PutAddress(from.dst, &t.id.daddr);
        }
        t.aalgos = t.ealgos = t.calgos = ~0u;
        templates.append((const char *)&t, sizeof(t));
    }
    std::string message = Header(XFRM_MSG_NEWPOLICY, flags, seq, &info, sizeof(info));
    if (policy.ifId != 0)
        Attribute(&message, XFRMA_IF_ID, std::string((const char *)&policy.ifId, 4));
    if (!policy.templates.empty())
        Attribute(&message, XFRMA_TMPL, templates);
    Finish(&message);
    return message;
}

std::string ErrorMessage(int error, const struct nlmsghdr *request)
{
    struct nlmsgerr answer;

    memset(&answer, 0, sizeof(answer));
    answer.error = -error;
    answer.msg = *request;
    std::string message = Header(NLMSG_ERROR, 0, request->nlmsg_seq, &answer, sizeof(answer));
    Finish(&message);
    return message;
}

// The kernel's address filter: each address under its prefix length, one family.
bool PrefixHolds(const xfrm_address_t &net, const LinuxAddress &address, int bits)
{
    for (int bit = 0; bit < bits; ++bit) {
        const uint8_t mask = (uint8_t)(0x80 >> (bit % 8));
        if ((((const uint8_t *)&net)[bit / 8] & mask) != (address.bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

bool PassesFilter(const LinuxXfrmSa &sa, const struct xfrm_address_filter *filter, int proto)
{
    if (proto != 0 && sa.proto != proto)
        return false;
    return filter == NULL ||
           (sa.family == filter->family && PrefixHolds(filter->saddr, sa.src, filter->splen) &&
            PrefixHolds(filter->daddr, sa.dst, filter->dplen));
}

// The answers to one request from this state, datagram by datagram.
std::deque<std::string> Answer(const struct nlmsghdr *request, size_t length, FakeKernelState state)
{
    const uint32_t seq = request->nlmsg_seq;
    const bool fDump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::vector<std::string> messages;
    std::vector<LinuxXfrmPolicy> policies;
    std::vector<LinuxXfrmSa> sas;
    int error = 0;

    if (length < NLMSG_HDRLEN || request->nlmsg_len != length)
        error = EINVAL;
    else if (request->nlmsg_type == XFRM_MSG_GETPOLICY && fDump)
        error = state(&policies, NULL);
    else if (request->nlmsg_type == XFRM_MSG_GETSA)
        error = state(NULL, &sas);
    else if (request->nlmsg_type == XFRM_MSG_GETSPDINFO ||
             request->nlmsg_type == XFRM_MSG_UPDPOLICY)
        error = state(NULL, NULL);
    else
        error = EOPNOTSUPP;
    // A policy put in place is acknowledged and kept nowhere: it would only outlive the test.
    if (error != 0 || request->nlmsg_type == XFRM_MSG_UPDPOLICY)
        return {ErrorMessage(error, request)};
    if (request->nlmsg_type == XFRM_MSG_GETPOLICY) {
        {
            std::lock_guard<std::mutex> hold(gLock);
            policies.insert(policies.end(), gSocketPolicies.begin(), gSocketPolicies.end());
        }
        for (const LinuxXfrmPolicy &policy : policies)
            messages.push_back(PolicyMessage(policy, NLM_F_MULTI, seq));
    } else if (request->nlmsg_type == XFRM_MSG_GETSA && fDump) {
        const struct nlattr *attributes[XFRMA_MAX + 1];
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
        const struct xfrm_usersa_id *id = (const struct xfrm_usersa_id *)NLMSG_DATA(request);
        for (const LinuxXfrmSa &sa : sas) {
            if (sa.spi == ntohl(id->spi) && sa.proto == id->proto &&
                PrefixHolds(id->daddr, sa.dst, id->family == 2 ? 32 : 128))
                return {SaMessage(sa, 0, seq)};
        }
        return {ErrorMessage(ESRCH, request)};
    } else {
        struct xfrmu_spdinfo info;
        memset(&info, 0, sizeof(info));
        std::string message = Header(XFRM_MSG_NEWSPDINFO, 0, seq, &info, sizeof(info));
        Finish(&message);
        return {message};
    }
    std::string done = Header(NLMSG_DONE, NLM_F_MULTI, seq, &error, sizeof(error));
    Finish(&done);
    messages.push_back(done);
    std::deque<std::string> datagrams;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i % kMessagesPerDatagram == 0)
            datagrams.push_back(std::string());
        datagrams.back().append(messages[i]);
    }
    return datagrams;
}

int FakeOpen(int protocol)
{
    if (protocol != NETLINK_XFRM)
        return LinuxSystemKernel()->open(protocol);
    std::lock_guard<std::mutex> hold(gLock);
    const int fd = gNextFd++;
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
        std::string other((const char *)request, length);
        ((struct nlmsghdr *)&other[0])->nlmsg_seq += 1;
        add(Answer((const struct nlmsghdr *)other.data(), length, forged), 0);
    } else if (fTroubled && trouble == FAKE_KERNEL_DUMP_INTERRUPTED && fDump) {
        // The dump began on the state before the change; the kernel flags it from then on.
        add(Answer(request, length, forged), 0);
        FlagLastMessage(&datagrams.back().bytes, NLM_F_DUMP_INTR);
        return datagrams;
    }
    add(Answer(request, length, gState.load()), 0);
    if (fTroubled && trouble == FAKE_KERNEL_OVERRUN && fDump) {
        // What came after the first datagram did not fit the socket, and the rest is cut.
        Datagram overrun;
        overrun.fOverrun = true;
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
        return LinuxSystemKernel()->send(fd, message, length);
    {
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
    for (Datagram &answer : answers)
        gSockets[fd].push_back(std::move(answer));
    return 0;
}

long FakeReceive(int fd, void *buffer, size_t size, int flags, uint32_t *senderPort)
{
    if (fd < kFirstFakeFd)
        return LinuxSystemKernel()->receive(fd, buffer, size, flags, senderPort);
    std::lock_guard<std::mutex> hold(gLock);
    std::deque<Datagram> &queue = gSockets[fd];
    // A socket with nothing queued would block for ever: the provider never reads past its
    // answer, so this is a fault of the reader under test.
    if (queue.empty())
        return -EAGAIN;
    if (queue.front().fOverrun) {
        queue.pop_front();
        return -ENOBUFS;
    }
    const Datagram datagram = queue.front();
    if (size > 0)
        memcpy(buffer, datagram.bytes.data(), std::min(size, datagram.bytes.size()));
    if ((flags & MSG_PEEK) == 0)
        queue.pop_front();
    *senderPort = datagram.sender;
    return (flags & MSG_TRUNC) != 0 ? (long)datagram.bytes.size()
                                    : (long)std::min(size, datagram.bytes.size());
}

void FakeClose(int fd)
{
    if (fd < kFirstFakeFd) {
        LinuxSystemKernel()->close(fd);
        return;
    }
    std::lock_guard<std::mutex> hold(gLock);
    gSockets.erase(fd);
}

// A socket policy as the kernel keeps it: the selector left empty, the template as given.
int FakeSetSocketPolicy(int fd, int level, int name, const void *value, size_t length)
{
    if (!gKeepSocketPolicies.load())
        return LinuxSystemKernel()->setSocketPolicy(fd, level, name, value, length);
    const int error = gState.load()(NULL, NULL);
    if (error != 0)
        return -error;
    if (length < sizeof(struct xfrm_userpolicy_info))
        return -EINVAL;
    const struct xfrm_userpolicy_info *info = (const struct xfrm_userpolicy_info *)value;
    const struct xfrm_user_tmpl *templates = (const struct xfrm_user_tmpl *)(info + 1);
    const size_t numTemplates = (length - sizeof(*info)) / sizeof(struct xfrm_user_tmpl);
    LinuxXfrmPolicy policy;
    policy.dir = info->dir + XFRM_POLICY_MAX;
    policy.priority = info->priority;
    policy.action = info->action;
    for (size_t i = 0; i < numTemplates; ++i) {
        LinuxXfrmTemplate t;
        t.proto = templates[i].id.proto;
        t.mode = templates[i].mode;
        t.reqid = templates[i].reqid;
        t.family = templates[i].family;
        if (t.mode == XFRM_MODE_TUNNEL) {
            t.src.family = t.dst.family = t.family;
            memcpy(t.src.bytes, &templates[i].saddr, t.family == AF_INET ? 4 : 16);
            memcpy(t.dst.bytes, &templates[i].id.daddr, t.family == AF_INET ? 4 : 16);
        }
        policy.templates.push_back(t);
    }
    std::lock_guard<std::mutex> hold(gLock);
    policy.index = 0x1000 + 8 * (unsigned)gSocketPolicies.size() + (unsigned)policy.dir;
    gSocketPolicies.push_back(policy);
    return 0;
}

const LinuxKernel kFakeKernel = {FakeOpen, FakeSend, FakeReceive, FakeClose, FakeSetSocketPolicy};

} // namespace

void FakeKernelUse(FakeKernelState state, bool fKeepSocketPolicies)
{
    {
        std::lock_guard<std::mutex> hold(gLock);
        gSocketPolicies.clear();
        gNumTroubled = 0;
        gNumRequests = 0;
    }
    gKeepSocketPolicies.store(fKeepSocketPolicies);
    gState.store(state);
    LinuxUseKernel(state != NULL ? &kFakeKernel : LinuxSystemKernel());
}

void FakeKernelMakeTrouble(FakeKernelTrouble trouble, int numRequests, FakeKernelState forged)
{
    std::lock_guard<std::mutex> hold(gLock);
    gTrouble = trouble;
    gNumTroubled = numRequests;
    gForged = forged;
}

int FakeKernelRequests(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gNumRequests;
}
