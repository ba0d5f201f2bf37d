// Netlink requests and answers for the XFRM and route lookups, over the kernel seam.
#include "platform/linux/netlink.h"
#include "platform/compat_host.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <linux/netlink.h>

static int SystemOpen(int protocol)
{
    struct sockaddr_nl local;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);

    if (fd < 0)
        return -errno;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    if (bind(fd, (struct sockaddr *)&local, sizeof(local)) != 0) {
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

static long SystemReceive(int fd, void *buffer, size_t size, int flags)
{
    for (;;) {
        const ssize_t received = recv(fd, buffer, size, flags);
        if (received >= 0)
            return (long)received;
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

enum Reading { READ_ON, READ_DONE };

// The messages of one datagram; 0 with *reading READ_DONE once the answer is complete.
static int ReadDatagram(const unsigned char *buffer, size_t length, uint32_t seq,
                        LinuxNetlinkVisitor visit, void *context, Reading *reading)
{
    const struct nlmsghdr *header = (const struct nlmsghdr *)buffer;
    bool fMulti = false;
    size_t left = length;

    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_seq != seq)
            return EIO;
        if ((header->nlmsg_flags & NLM_F_MULTI) != 0)
            fMulti = true;
        if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
            return EIO;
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
        if (header->nlmsg_type == NLMSG_OVERRUN)
            return ENOMEM;
        const int error = visit(header, context);
        if (error != 0)
            return error;
    }
    if (!fMulti)
        *reading = READ_DONE;
    return 0;
}

int LinuxNetlinkExchange(int protocol, LinuxNetlinkRequest *request, LinuxNetlinkVisitor visit,
                         void *context)
{
    const LinuxKernel *kernel = LinuxCurrentKernel();
    struct nlmsghdr *header = (struct nlmsghdr *)request->bytes;
    unsigned char *buffer = NULL;
    size_t bufferSize = 0;
    Reading reading = READ_ON;
    int fd = -1;
    int error = 0;

    // What is printed stays printed, however large the kernel's state.
    fflush(stdout);
    // As a socket that cannot be had, when the layer's hook says so.
    fd = CompatHostCallFails("netlink") ? -ENOBUFS : kernel->open(protocol);
    if (fd < 0) {
        // A socket that cannot be had (no descriptor or memory left) says so; any other
        // failure is a kernel without the family.
        error = -fd == EMFILE || -fd == ENFILE || -fd == ENOBUFS || -fd == ENOMEM ? -fd
                                                                                  : EPROTONOSUPPORT;
        goto Cleanup;
    }
    header->nlmsg_seq = 1;
    error = -kernel->send(fd, request->bytes, request->length);
    if (error != 0) {
        error = ErrnoOfKernel(error);
        goto Cleanup;
    }
    while (error == 0 && reading == READ_ON) {
        // Each datagram is measured first, so none is cut short however large.
        long length = kernel->receive(fd, NULL, 0, MSG_PEEK | MSG_TRUNC);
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
        length = kernel->receive(fd, buffer, bufferSize, 0);
        if (length < 0) {
            error = ErrnoOfKernel((int)-length);
            break;
        }
        if (length == 0) {
            error = EIO;
            break;
        }
        error = ReadDatagram(buffer, (size_t)length, header->nlmsg_seq, visit, context, &reading);
    }

Cleanup:
    if (fd >= 0)
        kernel->close(fd);
    free(buffer);
    return error;
}
