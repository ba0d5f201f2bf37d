// A client of the IKE daemon's VICI interface: the message codec, the packet framing and the
// blocking request/event exchange over its unix socket.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

// Packet types of the wire protocol.
enum {
    VICI_CMD_REQUEST = 0,
    VICI_CMD_RESPONSE = 1,
    VICI_CMD_UNKNOWN = 2,
    VICI_EVENT_REGISTER = 3,
    VICI_EVENT_UNREGISTER = 4,
    VICI_EVENT_CONFIRM = 5,
    VICI_EVENT_UNKNOWN = 6,
    VICI_EVENT = 7,
};

// Element types of a message.
enum {
    VICI_SECTION_START = 1,
    VICI_SECTION_END = 2,
    VICI_KEY_VALUE = 3,
    VICI_LIST_START = 4,
    VICI_LIST_ITEM = 5,
    VICI_LIST_END = 6,
};

// Limits on what the daemon may send. The daemon refuses packets above VICI_MAX_PACKET, and so
// do we; its own replies nest sections four or five deep, so VICI_MAX_DEPTH leaves ample room
// and keeps every walk of a decoded tree shallow. One command reads at most
// VICI_MAX_STREAM_BYTES of packets, and a reader that keeps events keeps at most
// VICI_MAX_KEPT_BYTES of them, counted as they were sent.
#define VICI_MAX_PACKET (512 * 1024)
#define VICI_MAX_DEPTH 64
#define VICI_MAX_STREAM_BYTES (256u * 1024 * 1024)
#define VICI_MAX_KEPT_BYTES (16u * 1024 * 1024)

enum ViciNodeKind { VICI_NODE_KEY_VALUE, VICI_NODE_LIST, VICI_NODE_SECTION };

// A decoded message is a section without a name; its elements keep their wire order.
struct ViciNode {
    ViciNodeKind kind = VICI_NODE_SECTION;
    std::string name;
    std::string value;              // key-value
    std::vector<std::string> items; // list
    std::vector<ViciNode> children; // section
};

// Encoding appends to a message; each returns false when a name or value is too long for the
// wire (names 255 bytes, values 65535) and leaves the message unchanged then.
bool ViciAddSectionStart(std::string *message, const std::string &name);
void ViciAddSectionEnd(std::string *message);
bool ViciAddKeyValue(std::string *message, const std::string &key, const std::string &value);
bool ViciAddListStart(std::string *message, const std::string &name);
bool ViciAddListItem(std::string *message, const std::string &value);
void ViciAddListEnd(std::string *message);

// false for a malformed message: a truncated element, an unknown element type, an item outside
// a list, a section or list left open or closed twice, sections nested deeper than
// VICI_MAX_DEPTH.
bool ViciDecodeMessage(const void *data, size_t size, ViciNode *root);
// (Outside the shipped binary.)
bool ViciEncodeMessage(const ViciNode &root, std::string *message);

// A packet is its 32-bit big-endian length, its type, for the named types a one-byte-counted
// name, and a message.
struct ViciPacket {
    int type = 0;
    std::string name;
    std::string message;
};
bool ViciTypeIsNamed(int type);
bool ViciFramePacket(const ViciPacket &packet, std::string *wire);
// Parses one packet body (without the length prefix).
bool ViciParsePacket(const void *data, size_t size, ViciPacket *packet);

// Lookups in a section: the first child of that name, or NULL; the value of a key-value child,
// or "" when there is none.
const ViciNode *ViciFind(const ViciNode &section, const char *name);
std::string ViciValue(const ViciNode &section, const char *name);

// The outcome of a conversation with the daemon.
enum ViciStatus {
    VICI_OK = 0,
    VICI_NO_DAEMON,      // the socket is missing or nobody listens on it
    VICI_NO_ACCESS,      // the socket refuses this user
    VICI_IO_ERROR,       // the connection broke
    VICI_TIMED_OUT,      // no answer within the deadline
    VICI_MALFORMED,      // the answer could not be read: framing, elements, a limit or a value
    VICI_UNKNOWN,        // the daemon does not know the command or event
    VICI_COMMAND_FAILED, // the response says success = no
};

// The monotonic clock every deadline of the Linux provider is on, in milliseconds.
long long LinuxNowMs(void);

const char *ViciDefaultSocketPath(void);
// Connects within the deadline (a daemon whose accept queue is full makes a connect wait).
ViciStatus ViciOpen(const char *socketPath, long long deadlineMs, int *fd);
void ViciClose(int fd);

// One packet each way within the deadline. *streamBytes, when given, counts what was read and
// the read fails with VICI_MALFORMED once it passes VICI_MAX_STREAM_BYTES.
ViciStatus ViciReadPacket(int fd, long long deadlineMs, size_t *streamBytes, ViciPacket *packet);
ViciStatus ViciWritePacket(int fd, const ViciPacket &packet, long long deadlineMs);

// Called with each streamed event as soon as it is decoded; the event is gone once it returns,
// so what a reader holds is what it keeps. wireBytes is the event's size as sent. Any status but
// VICI_OK ends the command with it (VICI_MALFORMED for a value that cannot be read).
typedef ViciStatus (*ViciEventHandler)(void *context, const ViciNode &event, size_t wireBytes);

// Sends a command and waits for its response, all before deadlineMs. With eventName set,
// registers for that event first, hands every such event that arrives before the response
// (the streamed result of list-sas, list-conns) to onEvent, and unregisters afterwards.
// response may be NULL.
ViciStatus ViciCommand(int fd, const char *command, const std::string &request,
                       const char *eventName, long long deadlineMs, ViciEventHandler onEvent,
                       void *context, ViciNode *response);

// The collecting reader: keeps every event, VICI_MAX_KEPT_BYTES of them at most (outside the
// shipped binary).
struct ViciEvents {
    std::vector<ViciNode> events;
    size_t keptBytes = 0;
};
ViciStatus ViciCollectEvent(void *context, const ViciNode &event, size_t wireBytes);
