// The VICI codec and its blocking exchange with the IKE daemon over a unix socket.
#include "platform/linux/vici.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// Builds and reads VICI messages and carries them as packets over a unix stream socket. The Add
// functions append elements to a string, and ViciDecodeMessage turns such bytes back into a tree
// of nodes. A packet puts a length, a type byte and, for some types, a name before the message.
// ViciCommand runs one exchange on a descriptor from ViciOpen: it registers for an event if asked,
// sends the request, hands events to the handler until the response comes, then unregisters.
// Deadlines are absolute times on the clock of LinuxNowMs, so successive waits share one budget.
static void AddName(std::string *message, const std::string &name)
{
    message->push_back((char)name.size());
    message->append(name);
}

// The length goes out high byte first: 300 bytes are announced as 1, 44. Callers check the 65535
// limit beforehand, because a larger size would lose its upper bits here.
static void AddValue(std::string *message, const std::string &value)
{
    message->push_back((char)(value.size() >> 8));
    message->push_back((char)(value.size() & 0xff));
    message->append(value);
}

bool ViciAddSectionStart(std::string *message, const std::string &name)
{
    // The length has one byte, so a name of 256 would be announced as 0 and its text read as
    // elements. Testing before the first append leaves the message unchanged on failure.
    if (name.size() > 255)
        return false;
    message->push_back(VICI_SECTION_START);
    AddName(message, name);
    return true;
}

void ViciAddSectionEnd(std::string *message)
{
    message->push_back(VICI_SECTION_END);
}

bool ViciAddKeyValue(std::string *message, const std::string &key, const std::string &value)
{
    // Both limits are tested before anything is appended, so a refused pair leaves no half element
    // behind.
    if (key.size() > 255 || value.size() > 65535)
        return false;
    message->push_back(VICI_KEY_VALUE);
    AddName(message, key);
    AddValue(message, value);
    return true;
}

bool ViciAddListStart(std::string *message, const std::string &name)
{
    if (name.size() > 255)
        return false;
    message->push_back(VICI_LIST_START);
    AddName(message, name);
    return true;
}

bool ViciAddListItem(std::string *message, const std::string &value)
{
    if (value.size() > 65535)
        return false;
    message->push_back(VICI_LIST_ITEM);
    AddValue(message, value);
    return true;
}

void ViciAddListEnd(std::string *message)
{
    message->push_back(VICI_LIST_END);
}

namespace {

// A cursor over bytes it does not own; p and left have to move together, as the length checks rely
// on left alone.
struct Reader {
    const uint8_t *p;
    size_t left;
};

} // namespace

static bool ReadName(Reader *r, std::string *name)
{
    // The first test guards the read of the length byte, the second the text: a length of 5 needs
    // 6 bytes left.
    if (r->left < 1 || r->left < 1u + r->p[0])
        return false;
    name->assign((const char *)r->p + 1, r->p[0]);
    // left is reduced first, because the length is still read through p, which the next line
    // moves.
    r->left -= 1u + r->p[0];
    r->p += 1u + r->p[0];
    return true;
}

static bool ReadValue(Reader *r, std::string *value)
{
    if (r->left < 2)
        return false;
    const size_t n = ((size_t)r->p[0] << 8) | r->p[1];
    if (r->left < 2 + n)
        return false;
    value->assign((const char *)r->p + 2, n);
    r->left -= 2 + n;
    r->p += 2 + n;
    return true;
}

// Rebuilds the tree in one pass, with a stack of open sections above the root. On false, root may
// hold the part decoded so far. Empty input gives an empty root and true.
bool ViciDecodeMessage(const void *data, size_t size, ViciNode *root)
{
    Reader r = {(const uint8_t *)data, size};
    std::vector<ViciNode *> open; // the sections being filled, innermost last
    ViciNode *list = NULL;

    *root = ViciNode();
    open.push_back(root);
    while (r.left > 0) {
        const int type = *r.p;
        ++r.p;
        --r.left;
        ViciNode node;
        switch (type) {
        case VICI_SECTION_START:
            // The stack counts the root too, so VICI_MAX_DEPTH sections may be nested below it. A
            // section inside a list is refused.
            if (list != NULL || open.size() > VICI_MAX_DEPTH || !ReadName(&r, &node.name))
                return false;
            node.kind = VICI_NODE_SECTION;
            open.back()->children.push_back(node);
            // The pointer stays good while the section is open: new nodes go to the innermost
            // section, so the vector holding this one does not grow until it is closed.
            open.push_back(&open.back()->children.back());
            break;
        case VICI_SECTION_END:
            // Size 1 means that only the root is open, and no end element may close that.
            if (list != NULL || open.size() < 2)
                return false;
            open.pop_back();
            break;
        case VICI_KEY_VALUE:
            if (list != NULL || !ReadName(&r, &node.name) || !ReadValue(&r, &node.value))
                return false;
            node.kind = VICI_NODE_KEY_VALUE;
            open.back()->children.push_back(node);
            break;
        case VICI_LIST_START:
            if (list != NULL || !ReadName(&r, &node.name))
                return false;
            node.kind = VICI_NODE_LIST;
            open.back()->children.push_back(node);
            // While list is set, only items and the list's end are accepted, so no sibling can be
            // added that would move this node.
            list = &open.back()->children.back();
            break;
        case VICI_LIST_ITEM: {
            std::string item;
            if (list == NULL || !ReadValue(&r, &item))
                return false;
            list->items.push_back(item);
            break;
        }
        case VICI_LIST_END:
            if (list == NULL)
                return false;
            list = NULL;
            break;
        default:
            return false;
        }
    }
    // Input that stops inside a list or a section is refused, even if each element read was whole.
    return list == NULL && open.size() == 1;
}

// Framing and parsing both ask this, so they agree on whether a name follows the type byte.
bool ViciTypeIsNamed(int type)
{
    return type == VICI_CMD_REQUEST || type == VICI_EVENT_REGISTER ||
           type == VICI_EVENT_UNREGISTER || type == VICI_EVENT;
}

// Appends the packet to wire only after its checks pass. A named packet with a 7-byte name and no
// message has a body of 1 + 1 + 7 = 9 bytes, sent as 0, 0, 0, 9 and the body.
bool ViciFramePacket(const ViciPacket &packet, std::string *wire)
{
    std::string body;

    if (packet.type < VICI_CMD_REQUEST || packet.type > VICI_EVENT)
        return false;
    body.push_back((char)packet.type);
    if (ViciTypeIsNamed(packet.type)) {
        if (packet.name.size() > 255)
            return false;
        AddName(&body, packet.name);
    }
    body.append(packet.message);
    // The limit covers type, name and message but not the four length bytes, the same measure
    // ViciReadPacket applies to what comes in.
    if (body.size() > VICI_MAX_PACKET)
        return false;
    const uint32_t n = (uint32_t)body.size();
    wire->push_back((char)(n >> 24));
    wire->push_back((char)(n >> 16));
    wire->push_back((char)(n >> 8));
    wire->push_back((char)n);
    wire->append(body);
    return true;
}

bool ViciParsePacket(const void *data, size_t size, ViciPacket *packet)
{
    Reader r = {(const uint8_t *)data, size};

    if (r.left < 1 || *r.p > VICI_EVENT)
        return false;
    packet->type = *r.p;
    ++r.p;
    --r.left;
    packet->name.clear();
    if (ViciTypeIsNamed(packet->type) && !ReadName(&r, &packet->name))
        return false;
    // Whatever follows the type and name is the message, kept encoded; its elements are not
    // checked here.
    packet->message.assign((const char *)r.p, r.left);
    return true;
}

// Looks at direct children only and returns the first of that name. The pointer leads into the
// section and lasts no longer than its nodes do.
const ViciNode *ViciFind(const ViciNode &section, const char *name)
{
    for (const ViciNode &child : section.children) {
        if (child.name == name)
            return &child;
    }
    return NULL;
}

// A missing name, a section or a list gives an empty string, which a caller cannot tell from a key
// whose value is empty.
std::string ViciValue(const ViciNode &section, const char *name)
{
    const ViciNode *node = ViciFind(section, name);
    return node != NULL && node->kind == VICI_NODE_KEY_VALUE ? node->value : std::string();
}

const char *ViciDefaultSocketPath(void)
{
    return "/var/run/charon.vici";
}

// The monotonic clock keeps deadlines steady when the wall clock is set; its values mean nothing
// as a date.
long long LinuxNowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static ViciStatus StatusOfConnectError(int error)
{
    if (error == EACCES || error == EPERM)
        return VICI_NO_ACCESS;
    if (error == EAGAIN || error == ETIMEDOUT)
        return VICI_TIMED_OUT;
    if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR)
        return VICI_NO_DAEMON;
    return VICI_IO_ERROR;
}

// On VICI_OK the caller owns *fd and ends it with ViciClose; on any other status *fd is -1 and
// nothing stays open.
ViciStatus ViciOpen(const char *socketPath, long long deadlineMs, int *fd)
{
    struct sockaddr_un address;
    ViciStatus status = VICI_OK;
    int s = -1;

    *fd = -1;
    // A path as long as sun_path is refused too, since the strcpy below also writes the
    // terminating zero.
    if (strlen(socketPath) >= sizeof(address.sun_path))
        return VICI_NO_DAEMON;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, socketPath);
    s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return VICI_IO_ERROR;
    // A unix socket has no connect in progress to poll for: while the daemon's accept queue is
    // full, a blocking connect waits for room, as long as the send timeout allows.
    for (;;) {
        const long long left = deadlineMs - LinuxNowMs();
        // This also keeps a zero timeout from reaching setsockopt, where it would mean waiting
        // without limit.
        if (left <= 0) {
            status = VICI_TIMED_OUT;
            break;
        }
        // 2500 ms left becomes 2 s and 500000 microseconds.
        struct timeval timeout = {(time_t)(left / 1000), (suseconds_t)(left % 1000) * 1000};
        if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
            status = VICI_IO_ERROR;
            break;
        }
        if (connect(s, (struct sockaddr *)&address, sizeof(address)) == 0)
            break;
        // EAGAIN is the send timeout running out; both errors go round again, where the time left
        // is computed anew and ends the loop once it is used up.
        if (errno != EINTR && errno != EAGAIN) {
            status = StatusOfConnectError(errno);
            break;
        }
    }
    if (status != VICI_OK) {
        close(s);
        return status;
    }
    *fd = s;
    return VICI_OK;
}

void ViciClose(int fd)
{
    if (fd >= 0)
        close(fd);
}

static ViciStatus WaitFor(int fd, short events, long long deadlineMs)
{
    for (;;) {
        const long long left = deadlineMs - LinuxNowMs();
        if (left <= 0)
            return VICI_TIMED_OUT;
        struct pollfd p = {fd, events, 0};
        // The cap keeps the value within an int; a poll that ends with nothing ready goes round to
        // test the deadline again.
        const int n = poll(&p, 1, left > 60000 ? 60000 : (int)left);
        // An error or hang-up also counts as ready: the send or recv that follows then reports it.
        if (n > 0)
            return VICI_OK;
        if (n < 0 && errno != EINTR)
            return VICI_IO_ERROR;
    }
}

static ViciStatus SendAll(int fd, const std::string &wire, long long deadlineMs)
{
    size_t done = 0;

    while (done < wire.size()) {
        const ViciStatus status = WaitFor(fd, POLLOUT, deadlineMs);
        if (status != VICI_OK)
            return status;
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, and MSG_DONTWAIT
        // leaves the waiting to WaitFor, which knows the deadline. A partial send continues from
        // done.
        const ssize_t n =
            send(fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return VICI_IO_ERROR;
        if (n > 0)
            done += (size_t)n;
    }
    return VICI_OK;
}

static ViciStatus ReceiveAll(int fd, void *data, size_t size, long long deadlineMs)
{
    size_t done = 0;

    while (done < size) {
        const ViciStatus status = WaitFor(fd, POLLIN, deadlineMs);
        if (status != VICI_OK)
            return status;
        const ssize_t n = recv(fd, (char *)data + done, size - done, MSG_DONTWAIT);
        // Zero means the daemon closed the stream before the bytes asked for had all come.
        if (n == 0)
            return VICI_IO_ERROR;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return VICI_IO_ERROR;
        if (n > 0)
            done += (size_t)n;
    }
    return VICI_OK;
}

ViciStatus ViciWritePacket(int fd, const ViciPacket &packet, long long deadlineMs)
{
    std::string wire;

    if (!ViciFramePacket(packet, &wire))
        return VICI_MALFORMED;
    return SendAll(fd, wire, deadlineMs);
}

// After a failure the stream may stand in the middle of a packet, so the connection cannot be read
// on from there.
ViciStatus ViciReadPacket(int fd, long long deadlineMs, size_t *streamBytes, ViciPacket *packet)
{
    uint8_t header[4];
    ViciStatus status = ReceiveAll(fd, header, sizeof(header), deadlineMs);

    if (status != VICI_OK)
        return status;
    const uint32_t n = ((uint32_t)header[0] << 24) | ((uint32_t)header[1] << 16) |
                       ((uint32_t)header[2] << 8) | header[3];
    // A body needs at least its type byte, and the upper bound is tested before the length decides
    // how much memory is allocated.
    if (n == 0 || n > VICI_MAX_PACKET)
        return VICI_MALFORMED;
    // The running total bounds an exchange of many packets, each within its own limit; it is
    // tested before the body is read.
    if (streamBytes != NULL) {
        *streamBytes += sizeof(header) + n;
        if (*streamBytes > VICI_MAX_STREAM_BYTES)
            return VICI_MALFORMED;
    }
    std::string body(n, '\0');
    status = ReceiveAll(fd, &body[0], n, deadlineMs);
    if (status != VICI_OK)
        return status;
    return ViciParsePacket(body.data(), body.size(), packet) ? VICI_OK : VICI_MALFORMED;
}

static ViciStatus SendPacket(int fd, int type, const char *name, const std::string &message,
                             long long deadlineMs)
{
    ViciPacket packet;

    packet.type = type;
    packet.name = name != NULL ? name : "";
    packet.message = message;
    return ViciWritePacket(fd, packet, deadlineMs);
}

// Event registration is answered by a confirmation; events registered for earlier may come in
// between, anything else is a protocol error.
static ViciStatus ChangeRegistration(int fd, int type, const char *eventName, long long deadlineMs,
                                     size_t *streamBytes)
{
    ViciPacket answer;
    ViciStatus status = SendPacket(fd, type, eventName, std::string(), deadlineMs);

    while (status == VICI_OK) {
        status = ViciReadPacket(fd, deadlineMs, streamBytes, &answer);
        if (status != VICI_OK)
            break;
        if (answer.type == VICI_EVENT_CONFIRM)
            return VICI_OK;
        if (answer.type == VICI_EVENT_UNKNOWN)
            return VICI_UNKNOWN;
        // An event falls through to the next read and is dropped: the handler gets none that
        // arrive before the confirmation.
        if (answer.type != VICI_EVENT)
            return VICI_MALFORMED;
    }
    return status;
}

// Reads packets up to the command's response: events of eventName go to onEvent as they come.
static ViciStatus ReadUntilResponse(int fd, const char *eventName, long long deadlineMs,
                                    size_t *streamBytes, ViciEventHandler onEvent, void *context,
                                    ViciNode *response)
{
    ViciPacket packet;
    ViciNode message;

    for (;;) {
        ViciStatus status = ViciReadPacket(fd, deadlineMs, streamBytes, &packet);
        if (status != VICI_OK)
            return status;
        // Events registered for earlier on this connection may still arrive: skip them.
        if (packet.type == VICI_EVENT && (eventName == NULL || packet.name != eventName))
            continue;
        if (packet.type == VICI_CMD_UNKNOWN)
            return VICI_UNKNOWN;
        if (packet.type != VICI_EVENT && packet.type != VICI_CMD_RESPONSE)
            return VICI_MALFORMED;
        if (!ViciDecodeMessage(packet.message.data(), packet.message.size(), &message))
            return VICI_MALFORMED;
        if (packet.type == VICI_EVENT) {
            // A status other than VICI_OK from the handler ends the exchange at once, with the
            // response still unread on the connection.
            status = onEvent != NULL ? onEvent(context, message, packet.message.size()) : VICI_OK;
            if (status != VICI_OK)
                return status;
            continue;
        }
        // Only a literal "no" counts as failure; a response without the key passes. The caller
        // gets the response in both cases, so it can read the reason.
        status = ViciValue(message, "success") == "no" ? VICI_COMMAND_FAILED : VICI_OK;
        if (response != NULL)
            *response = std::move(message);
        return status;
    }
}

ViciStatus ViciCommand(int fd, const char *command, const std::string &request,
                       const char *eventName, long long deadlineMs, ViciEventHandler onEvent,
                       void *context, ViciNode *response)
{
    ViciStatus status = VICI_OK;
    // One count runs through registration, events, response and unregistration.
    size_t streamBytes = 0;
    bool fRegistered = false;

    if (eventName != NULL) {
        // Registration comes before the request, so that events the command raises at once are not
        // missed.
        status = ChangeRegistration(fd, VICI_EVENT_REGISTER, eventName, deadlineMs, &streamBytes);
        if (status != VICI_OK)
            goto Cleanup;
        fRegistered = true;
    }
    status = SendPacket(fd, VICI_CMD_REQUEST, command, request, deadlineMs);
    if (status != VICI_OK)
        goto Cleanup;
    status = ReadUntilResponse(fd, eventName, deadlineMs, &streamBytes, onEvent, context, response);

Cleanup:
    // The answer is complete whatever the daemon says to this; after a failure the caller
    // closes the connection, which ends the registration as well.
    if (fRegistered && (status == VICI_OK || status == VICI_COMMAND_FAILED))
        (void)ChangeRegistration(fd, VICI_EVENT_UNREGISTER, eventName, deadlineMs, &streamBytes);
    return status;
}
