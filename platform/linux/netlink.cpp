// Netlink requests and answers for the XFRM and route lookups, over the kernel seam.
#include "platform/linux/netlink.h"
#include "platform/compat_host.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <linux/netlink.h>

static int SystemOpen(int protocol)
{
    struct sockaddr_nl address;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);

    if (fd < 0)
        return -errno;
    memset(&address, 0, sizeof(address));
    address.nl_family = AF_NETLINK;
    // Connected to the kernel's own port 0, the kernel refuses this socket whatever another
    // process sends it. The connect binds it to a port of the kernel's choosing as it connects,
    // leaving no moment in which it has a port but takes from anyone.
    if (connect(fd, (struct sockaddr *)&address, sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

static int SystemSend(int fd, const void *message, size_t length)
{
    struct sockaddr_nl kernel;

    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent =
            sendto(fd, message, length, 0, (struct sockaddr *)&kernel, sizeof(kernel));
        if (sent >= 0)
            return sent == (ssize_t)length ? 0 : -EIO;
        if (errno != EINTR)
            return -errno;
    }
}

static long SystemReceive(int fd, void *buffer, size_t size, int flags, uint32_t *senderPort)
{
    for (;;) {
        struct sockaddr_nl from;
        socklen_t fromLength = sizeof(from);
        memset(&from, 0, sizeof(from));
        const ssize_t received =
            recvfrom(fd, buffer, size, flags, (struct sockaddr *)&from, &fromLength);
        if (received >= 0) {
            // An address that is not netlink's names no port, and counts as another sender's.
            *senderPort = fromLength >= sizeof(from) && from.nl_family == AF_NETLINK ? from.nl_pid
                                                                                     : UINT32_MAX;
            return (long)received;
        }
        if (errno != EINTR)
            return -errno;
    }
}

static void SystemClose(int fd)
{
    close(fd);
}

static int SystemSetSocketPolicy(int fd, int level, int name, const void *policy, size_t length)
{
    return setsockopt(fd, level, name, policy, (socklen_t)length) == 0 ? 0 : -errno;
}

static const LinuxKernel kSystemKernel = {SystemOpen, SystemSend, SystemReceive, SystemClose,
                                          SystemSetSocketPolicy};

#ifdef KESTRAVA_TEST_SEAMS
static std::atomic<const LinuxKernel *> gKernel(&kSystemKernel);

const LinuxKernel *LinuxSystemKernel(void)
{
    return &kSystemKernel;
}

void LinuxUseKernel(const LinuxKernel *kernel)
{
    gKernel.store(kernel != NULL ? kernel : &kSystemKernel);
}
#endif

const LinuxKernel *LinuxCurrentKernel(void)
{
#ifdef KESTRAVA_TEST_SEAMS
    return gKernel.load();
#else
    return &kSystemKernel;
#endif
}

void LinuxNetlinkStart(LinuxNetlinkRequest *request, uint16_t type, uint16_t flags,
                       const void *fixed, size_t fixedLength)
{
    struct nlmsghdr *header = (struct nlmsghdr *)request->bytes;

    memset(request->bytes, 0, sizeof(request->bytes));
    header->nlmsg_type = type;
    header->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
    if (fixedLength > sizeof(request->bytes) - NLMSG_HDRLEN)
        fixedLength = 0;
    if (fixedLength > 0)
        memcpy(request->bytes + NLMSG_HDRLEN, fixed, fixedLength);
    request->length = NLMSG_ALIGN(NLMSG_HDRLEN + fixedLength);
    header->nlmsg_len = (uint32_t)request->length;
}

bool LinuxNetlinkPut(LinuxNetlinkRequest *request, uint16_t type, const void *data, size_t length)
{
    const size_t total = NLA_ALIGN(NLA_HDRLEN + length);

    if (total > sizeof(request->bytes) - request->length)
        return false;
    struct nlattr *attribute = (struct nlattr *)(request->bytes + request->length);
    attribute->nla_type = type;
    attribute->nla_len = (uint16_t)(NLA_HDRLEN + length);
    memcpy(request->bytes + request->length + NLA_HDRLEN, data, length);
    request->length += total;
    ((struct nlmsghdr *)request->bytes)->nlmsg_len = (uint32_t)request->length;
    return true;
}

// The attributes of length bytes from at, by type.
static void ParseAttributes(const unsigned char *at, size_t left, const struct nlattr **attributes,
                            int maxType)
{
    for (int i = 0; i <= maxType; ++i)
        attributes[i] = NULL;
    // An attribute that does not fit ends the list, as it would for the kernel's own readers.
    while (left >= NLA_HDRLEN) {
        const struct nlattr *attribute = (const struct nlattr *)at;
        if (attribute->nla_len < NLA_HDRLEN || attribute->nla_len > left)
            break;
        const int type = attribute->nla_type & NLA_TYPE_MASK;
        if (type <= maxType)
            attributes[type] = attribute;
        const size_t step = NLA_ALIGN(attribute->nla_len);
        if (step >= left)
            break;
        at += step;
        left -= step;
    }
}

bool LinuxNetlinkParse(const struct nlmsghdr *header, size_t fixedLength,
                       const struct nlattr **attributes, int maxType)
{
    const size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(fixedLength);

    for (int i = 0; i <= maxType; ++i)
        attributes[i] = NULL;
    if (header->nlmsg_len < NLMSG_HDRLEN + fixedLength)
        return false;
    ParseAttributes((const unsigned char *)header + start,
                    header->nlmsg_len > start ? header->nlmsg_len - start : 0, attributes, maxType);
    return true;
}

void LinuxNetlinkParseNested(const struct nlattr *nest, const struct nlattr **attributes,
                             int maxType)
{
    if (nest == NULL) {
        ParseAttributes(NULL, 0, attributes, maxType);
        return;
    }
    ParseAttributes((const unsigned char *)LinuxNetlinkAttributeData(nest),
                    LinuxNetlinkAttributeLength(nest), attributes, maxType);
}

const void *LinuxNetlinkAttributeData(const struct nlattr *attribute)
{
    return (const unsigned char *)attribute + NLA_HDRLEN;
}

size_t LinuxNetlinkAttributeLength(const struct nlattr *attribute)
{
    return attribute->nla_len - NLA_HDRLEN;
}

// The kernel's error as the provider tells them apart: access, memory, a kernel without the
// family or the request, nothing found; any other refusal is EIO.
static int ErrnoOfKernel(int error)
{
    switch (error) {
    case EPERM:
    case EACCES:
    case ENOMEM:
    case ENOBUFS:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EOPNOTSUPP:
        return error;
    case ENOENT:
    case ESRCH:
        return ENOENT;
    default:
        return EIO;
    }
}

// Numbers of this process's own, one for each request: an answer must carry its request's, and
// none can be known in advance by another process.
static uint32_t FirstSequence(void)
{
    uint32_t seed = 0;
    struct timespec now;

    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != (ssize_t)sizeof(seed)) {
        clock_gettime(CLOCK_REALTIME, &now);
        seed = (uint32_t)now.tv_nsec ^ ((uint32_t)now.tv_sec << 12) ^ (uint32_t)getpid();
    }
    return seed;
}

static uint32_t NextSequence(void)
{
    static std::atomic<uint32_t> next(FirstSequence());
    uint32_t seq = 0;

    while (seq == 0) // the kernel's own notices carry 0
        seq = next.fetch_add(1);
    return seq;
}

namespace {

// How often a dump is made again when the kernel's state changed under it or its answers were
// lost; each attempt is the kernel's work alone, and none waits.
const int kDumpAttempts = 3;
// Datagrams dropped (another sender's, or of no request of ours) before the reading gives up.
const int kMaxDropped = 64;

enum Reading { READ_ON, READ_DONE, READ_INTERRUPTED, READ_OVERRUN };

} // namespace

// The messages of one datagram; 0 with *reading READ_DONE once the answer is complete. Messages
// of another sequence number are no answer of ours and are passed over; *fOurs tells whether the
// datagram held any that was.
static int ReadDatagram(const unsigned char *buffer, size_t length, uint32_t seq,
                        LinuxNetlinkVisitor visit, void *context, Reading *reading, bool *fOurs)
{
    const struct nlmsghdr *header = (const struct nlmsghdr *)buffer;
    bool fMulti = false;
    size_t left = length;

    *fOurs = false;
    if (!NLMSG_OK(header, left))
        return EIO;
    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_seq != seq)
            continue;
        *fOurs = true;
        if ((header->nlmsg_flags & NLM_F_MULTI) != 0)
            fMulti = true;
        // The kernel's state changed under the dump: what it gave may miss or repeat records.
        if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
            *reading = READ_INTERRUPTED;
            return 0;
        }
        if (header->nlmsg_type == NLMSG_DONE) {
            *reading = READ_DONE;
            return 0;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
            const struct nlmsgerr *answer = (const struct nlmsgerr *)NLMSG_DATA(header);
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(*answer)))
                return EIO;
            *reading = READ_DONE;
            return answer->error == 0 ? 0 : ErrnoOfKernel(-answer->error);
        }
        if (header->nlmsg_type == NLMSG_NOOP)
            continue;
        if (header->nlmsg_type == NLMSG_OVERRUN) {
            *reading = READ_OVERRUN;
            return ENOBUFS;
        }
        const int error = visit(header, context);
        if (error != 0)
            return error;
    }
    if (*fOurs && !fMulti)
        *reading = READ_DONE;
    return 0;
}

// One attempt of the exchange, on a socket of its own; *reading tells how the answer ended.
static int ExchangeOnce(int protocol, LinuxNetlinkRequest *request, LinuxNetlinkVisitor visit,
                        void *context, Reading *reading)
{
    const LinuxKernel *kernel = LinuxCurrentKernel();
    struct nlmsghdr *header = (struct nlmsghdr *)request->bytes;
    unsigned char *buffer = NULL;
    size_t bufferSize = 0;
    int numDropped = 0;
    int fd = -1;
    int error = 0;

    // As a socket that cannot be had, when the layer's hook says so.
    fd = CompatHostCallFails("netlink") ? -ENOBUFS : kernel->open(protocol);
    if (fd < 0) {
        // A socket that cannot be had (no descriptor or memory left) says so; any other
        // failure is a kernel without the family.
        error = -fd == EMFILE || -fd == ENFILE || -fd == ENOBUFS || -fd == ENOMEM ? -fd
                                                                                  : EPROTONOSUPPORT;
        goto Cleanup;
    }
    header->nlmsg_seq = NextSequence();
    error = -kernel->send(fd, request->bytes, request->length);
    if (error != 0) {
        error = ErrnoOfKernel(error);
        goto Cleanup;
    }
    while (error == 0 && *reading == READ_ON) {
        uint32_t sender = 0;
        bool fOurs = false;
        // Each datagram is measured first, so none is cut short however large.
        long length = kernel->receive(fd, NULL, 0, MSG_PEEK | MSG_TRUNC, &sender);
        if (length == -ENOBUFS) {
            // The socket could not hold what the kernel sent: some of it is lost.
            *reading = READ_OVERRUN;
            error = ENOBUFS;
            break;
        }
        if (length < 0) {
            error = ErrnoOfKernel((int)-length);
            break;
        }
        if ((size_t)length > bufferSize) {
            unsigned char *larger = (unsigned char *)realloc(buffer, (size_t)length);
            if (larger == NULL) {
                error = ENOMEM;
                break;
            }
            buffer = larger;
            bufferSize = (size_t)length;
        }
        length = kernel->receive(fd, buffer, bufferSize, 0, &sender);
        if (length < 0) {
            error = ErrnoOfKernel((int)-length);
            break;
        }
        if (length == 0) {
            error = EIO;
            break;
        }
        // Only the kernel answers; what another process sends is no answer, whatever it says.
        if (sender == 0)
            error = ReadDatagram(buffer, (size_t)length, header->nlmsg_seq, visit, context, reading,
                                 &fOurs);
        if (error == 0 && !fOurs && ++numDropped > kMaxDropped)
            error = EIO;
    }

Cleanup:
    if (fd >= 0)
        kernel->close(fd);
    free(buffer);
    return error;
}

int LinuxNetlinkExchange(int protocol, LinuxNetlinkRequest *request, LinuxNetlinkVisitor visit,
                         void *context)
{
    const struct nlmsghdr *header = (const struct nlmsghdr *)request->bytes;
    const bool fDump = (header->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;

    // What is printed stays printed, however large the kernel's state.
    fflush(stdout);
    for (int attempt = 1;; ++attempt) {
        Reading reading = READ_ON;
        int error = ExchangeOnce(protocol, request, visit, context, &reading);
        if (reading != READ_INTERRUPTED && reading != READ_OVERRUN)
            return error;
        if (!fDump || attempt == kDumpAttempts)
            return reading == READ_INTERRUPTED ? EAGAIN : ENOBUFS;
        error = visit(NULL, context);
        if (error != 0)
            return error;
    }
}
