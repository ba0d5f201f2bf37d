// The VICI client: message codec, packet framing, and the exchange with a daemon played by the
// test over a socket pair (streamed events, unknown commands, failures, a daemon that is silent).
#include "platform/linux/vici.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the VICI client from the inside out: messages are encoded and decoded, packets framed and
// parsed, then whole commands exchanged, and last a socket path opened. The message built here
// feeds the codec and framing tests. In the exchange tests the main thread calls ViciCommand on
// one end of a socket pair, while a worker thread reads requests from the other end and sends
// scripted packets back. Both sides work under deadlines, so a missing answer ends in a status and
// not in a hang.
std::string SampleMessage()
{
    std::string m;
    ViciAddKeyValue(&m, "success", "yes");
    ViciAddSectionStart(&m, "tcp4");
    ViciAddKeyValue(&m, "uniqueid", "7");
    ViciAddListStart(&m, "local-ts");
    ViciAddListItem(&m, "10.99.0.1/32[tcp]");
    // An empty item still takes a type byte and a two-byte length on the wire, so it must survive
    // the round trip as an item.
    ViciAddListItem(&m, "");
    ViciAddListEnd(&m);
    // This section is closed with nothing in it, which the decoder must accept and the encoder
    // must write again.
    ViciAddSectionStart(&m, "child-sas");
    ViciAddSectionEnd(&m);
    ViciAddSectionEnd(&m);
    return m;
}

TEST(ViciCodec, DecodesNestedMessageAndEncodesItBack)
{
    const std::string wire = SampleMessage();
    ViciNode root;

    ASSERT_TRUE(ViciDecodeMessage(wire.data(), wire.size(), &root));
    EXPECT_EQ(ViciValue(root, "success"), "yes");
    const ViciNode *ike = ViciFind(root, "tcp4");
    ASSERT_NE(ike, nullptr);
    EXPECT_EQ(ike->kind, VICI_NODE_SECTION);
    EXPECT_EQ(ViciValue(*ike, "uniqueid"), "7");
    const ViciNode *ts = ViciFind(*ike, "local-ts");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->items, (std::vector<std::string>{"10.99.0.1/32[tcp]", ""}));
    EXPECT_EQ(ViciValue(*ike, "local-ts"), ""); // a list is no key-value
    EXPECT_EQ(ViciFind(*ike, "missing"), nullptr);

    std::string again;
    // Comparing the bytes also proves that the tree keeps the order of its elements and the empty
    // ones among them.
    ASSERT_TRUE(ViciEncodeMessage(root, &again));
    EXPECT_EQ(again, wire);
}

TEST(ViciCodec, LengthLimitsOfNamesAndValues)
{
    // The text already in the buffer shows that a refused add leaves it untouched, with no
    // half-written element behind. A name's length has one byte and a value's two, hence the
    // limits of 255 and 65535.
    std::string m = "keep";

    EXPECT_FALSE(ViciAddKeyValue(&m, std::string(256, 'k'), "v"));
    EXPECT_FALSE(ViciAddKeyValue(&m, "k", std::string(65536, 'v')));
    EXPECT_FALSE(ViciAddSectionStart(&m, std::string(256, 's')));
    EXPECT_EQ(m, "keep");
    EXPECT_TRUE(ViciAddKeyValue(&m, std::string(255, 'k'), std::string(65535, 'v')));
    ViciNode root;
    // The first four bytes are the word keep, which is no part of the message.
    ASSERT_TRUE(ViciDecodeMessage(m.data() + 4, m.size() - 4, &root));
    EXPECT_EQ(root.children.at(0).value.size(), 65535u);
}

TEST(ViciCodec, RejectsMalformedMessages)
{
    const std::string valid = SampleMessage();
    // The type bytes are 1 and 2 for opening and closing a section, 3 for a key with its value, 4
    // to 6 for a list's start, item and end. Ten bytes of the valid message cut it inside the
    // first value's length: type, name length and the seven letters of success take nine. The
    // strings are built with explicit lengths because a zero byte would otherwise end them.
    const struct {
        const char *label;
        std::string bytes;
    } cases[] = {
        {"truncated value", valid.substr(0, 10)},
        {"unknown element", std::string("\x09", 1)},
        {"item outside a list", std::string("\x05\x00\x01x", 4)},
        {"section left open", std::string("\x01\x01s", 3)},
        {"section closed twice", std::string("\x01\x01s\x02\x02", 5)},
        {"list left open", std::string("\x04\x01l", 3)},
        {"section inside a list", std::string("\x04\x01l\x01\x01s\x02\x06", 8)},
        {"name longer than the message", std::string("\x03\x09k", 3)},
    };

    for (const auto &c : cases) {
        ViciNode root;
        EXPECT_FALSE(ViciDecodeMessage(c.bytes.data(), c.bytes.size(), &root)) << c.label;
    }
    // Every strict prefix of a valid message is malformed or, at an element boundary, shorter.
    for (size_t n = 1; n < valid.size(); ++n) {
        ViciNode root;
        // Only a cut with no section or list open can decode. Here that is n = 14, right after the
        // first pair: one type byte, one name length, seven letters, two length bytes and the
        // three of yes. What does decode must encode to the same bytes.
        if (ViciDecodeMessage(valid.data(), n, &root)) {
            std::string again;
            ASSERT_TRUE(ViciEncodeMessage(root, &again));
            EXPECT_EQ(again, valid.substr(0, n));
        }
    }
}

// Sections nested as deep as the limit decode; one more, or a daemon's hundred thousand, fail
// without a walk of that depth anywhere.
TEST(ViciCodec, NestingUpToTheLimit)
{
    // The limit is tested on both sides, so an off-by-one in the depth count shows up in either
    // direction.
    const struct {
        int depth;
        bool fDecodes;
    } cases[] = {{1, true}, {VICI_MAX_DEPTH, true}, {VICI_MAX_DEPTH + 1, false}, {100000, false}};

    for (const auto &c : cases) {
        std::string m;
        // Each level costs three bytes to open and one to close, so the deepest case is 400000
        // bytes of otherwise well-formed input.
        for (int i = 0; i < c.depth; ++i)
            ViciAddSectionStart(&m, "n");
        for (int i = 0; i < c.depth; ++i)
            ViciAddSectionEnd(&m);
        ViciNode root;
        EXPECT_EQ(ViciDecodeMessage(m.data(), m.size(), &root), c.fDecodes) << c.depth;
        // The encoder has to reach the same depth as the decoder, or a message that was accepted
        // could not be written back.
        if (c.fDecodes) {
            std::string again;
            ASSERT_TRUE(ViciEncodeMessage(root, &again));
            EXPECT_EQ(again, m);
        }
    }
}

TEST(ViciCodec, CollectingReaderKeepsItsBudget)
{
    ViciEvents events;
    const ViciNode event;

    // The budget counts the size passed in, not the node, which is empty here. The second event
    // lands exactly on the limit and is kept; one byte more is refused.
    EXPECT_EQ(ViciCollectEvent(&events, event, VICI_MAX_KEPT_BYTES - 10), VICI_OK);
    EXPECT_EQ(ViciCollectEvent(&events, event, 10), VICI_OK);
    EXPECT_EQ(ViciCollectEvent(&events, event, 1), VICI_MALFORMED);
    // The refused event must not have been stored before the check.
    EXPECT_EQ(events.events.size(), 2u);
}

TEST(ViciFraming, PacketsRoundTripAndNamedTypesCarryTheirName)
{
    ViciPacket request;
    request.type = VICI_CMD_REQUEST;
    request.name = "list-sas";
    request.message = SampleMessage();
    std::string wire;

    ASSERT_TRUE(ViciFramePacket(request, &wire));
    // The length is four bytes, highest first, and does not count itself. The casts to uint8_t
    // keep a byte above 127 from being sign-extended.
    const uint32_t n = ((uint32_t)(uint8_t)wire[0] << 24) | ((uint32_t)(uint8_t)wire[1] << 16) |
                       ((uint32_t)(uint8_t)wire[2] << 8) | (uint8_t)wire[3];
    EXPECT_EQ(n, wire.size() - 4);
    EXPECT_EQ(wire[4], VICI_CMD_REQUEST);
    // The name follows the type with a one-byte length, 8 for list-sas.
    EXPECT_EQ(wire[5], 8);
    ViciPacket parsed;
    // The parser expects a packet without its length header, hence the four bytes skipped.
    ASSERT_TRUE(ViciParsePacket(wire.data() + 4, wire.size() - 4, &parsed));
    EXPECT_EQ(parsed.type, request.type);
    EXPECT_EQ(parsed.name, request.name);
    EXPECT_EQ(parsed.message, request.message);

    // A response has no name: its message follows the type at once.
    ViciPacket response;
    response.type = VICI_CMD_RESPONSE;
    response.name = "ignored";
    response.message = "\x03\x01k\x00\x01v";
    wire.clear();
    ASSERT_TRUE(ViciFramePacket(response, &wire));
    ASSERT_TRUE(ViciParsePacket(wire.data() + 4, wire.size() - 4, &parsed));
    // The same packet object still held list-sas from the parse before, so the parser has to
    // overwrite the name even when the type carries none.
    EXPECT_EQ(parsed.name, "");
    EXPECT_EQ(parsed.message, response.message);

    ViciPacket bad;
    bad.type = 8;
    EXPECT_FALSE(ViciFramePacket(bad, &wire));
    EXPECT_FALSE(ViciParsePacket("\x08", 1, &parsed));
    EXPECT_FALSE(ViciParsePacket("\0\5ab", 4, &parsed)); // name runs past the packet
    EXPECT_FALSE(ViciParsePacket("", 0, &parsed));
    bad.type = VICI_CMD_REQUEST;
    // The message alone already fills the limit, and the type and name come on top.
    bad.message.assign(VICI_MAX_PACKET, 'x');
    EXPECT_FALSE(ViciFramePacket(bad, &wire));
}

// The daemon's side of a socket pair: reads one packet, answers with the script's packets.
class FakeDaemon {
  public:
    FakeDaemon()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[0];
        daemon = fds[1];
    }
    // The order matters: the shutdown ends a read the worker is blocked in, the join waits for the
    // thread, and only then are the descriptors closed, so the worker cannot be using one that is
    // gone.
    ~FakeDaemon()
    {
        shutdown(client, SHUT_RDWR); // a client that gave up must not leave the daemon waiting
        if (worker.joinable())
            worker.join();
        close(client);
        if (daemon >= 0)
            close(daemon);
    }
    // False stands for every status but VICI_OK, the closed connection included, and that is what
    // ends a worker's loop.
    bool Read(ViciPacket *packet)
    {
        return ViciReadPacket(daemon, LinuxNowMs() + 10000, NULL, packet) == VICI_OK;
    }
    void Send(int type, const std::string &name, const std::string &message)
    {
        ViciPacket p;
        p.type = type;
        p.name = name;
        p.message = message;
        std::string wire;
        ViciFramePacket(p, &wire);
        EXPECT_EQ(write(daemon, wire.data(), wire.size()), (ssize_t)wire.size());
    }
    // Sends bytes without framing them, so a test can produce headers that ViciFramePacket would
    // not.
    void SendRaw(const std::string &bytes)
    {
        EXPECT_EQ(write(daemon, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    int client = -1;
    // Set to -1 by a test that has closed this end itself, which keeps the destructor from closing
    // it twice.
    int daemon = -1;
    std::thread worker;
    // Filled by the worker without a lock; read it only after the join.
    std::vector<ViciPacket> seen;
};

long long Deadline(int ms)
{
    // The client takes a point in time on the LinuxNowMs clock, not a duration, so it is computed
    // anew for each command.
    return LinuxNowMs() + ms;
}

std::string Kv(const char *k, const char *v)
{
    std::string m;
    ViciAddKeyValue(&m, k, v);
    return m;
}

TEST(ViciExchange, StreamedEventsThenResponseWithRegistrationAround)
{
    FakeDaemon d;
    d.worker = std::thread([&d] {
        ViciPacket p;
        while (d.Read(&p)) {
            d.seen.push_back(p);
            if (p.type == VICI_EVENT_REGISTER || p.type == VICI_EVENT_UNREGISTER) {
                d.Send(VICI_EVENT_CONFIRM, "", "");
                // The unregistration is the last packet of a command with events, so the worker
                // stops here and the join below can return.
                if (p.type == VICI_EVENT_UNREGISTER)
                    return;
            } else if (p.type == VICI_CMD_REQUEST) {
                d.Send(VICI_EVENT, "list-sa", Kv("n", "1"));
                d.Send(VICI_EVENT, "other-event", Kv("n", "x")); // not asked for: dropped
                d.Send(VICI_EVENT, "list-sa", Kv("n", "2"));
                d.Send(VICI_CMD_RESPONSE, "", Kv("done", "yes"));
            }
        }
    });
    ViciEvents events;
    ViciNode response;

    EXPECT_EQ(ViciCommand(d.client, "list-sas", Kv("noblock", "yes"), "list-sa", Deadline(5000),
                          ViciCollectEvent, &events, &response),
              VICI_OK);
    // Joining first makes the worker's writes to seen visible and complete.
    d.worker.join();
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(ViciValue(events.events[0], "n"), "1");
    EXPECT_EQ(ViciValue(events.events[1], "n"), "2");
    EXPECT_EQ(ViciValue(response, "done"), "yes");
    ASSERT_EQ(d.seen.size(), 3u);
    EXPECT_EQ(d.seen[0].type, VICI_EVENT_REGISTER);
    EXPECT_EQ(d.seen[0].name, "list-sa");
    EXPECT_EQ(d.seen[1].type, VICI_CMD_REQUEST);
    EXPECT_EQ(d.seen[1].name, "list-sas");
    EXPECT_EQ(d.seen[1].message, Kv("noblock", "yes"));
    EXPECT_EQ(d.seen[2].type, VICI_EVENT_UNREGISTER);
}

TEST(ViciExchange, DaemonAnswersThatMapToStatuses)
{
    // The third response opens a section and never closes it, so the packet arrives whole but its
    // message does not decode. The second decodes well, and the failure is read from its success
    // key.
    const struct {
        const char *label;
        int type;
        std::string message;
        ViciStatus status;
    } cases[] = {
        {"unknown command", VICI_CMD_UNKNOWN, "", VICI_UNKNOWN},
        {"command failed", VICI_CMD_RESPONSE, Kv("success", "no"), VICI_COMMAND_FAILED},
        {"malformed response", VICI_CMD_RESPONSE, std::string("\x01\x01s", 3), VICI_MALFORMED},
        {"unexpected packet type", VICI_EVENT_CONFIRM, "", VICI_MALFORMED},
    };

    for (const auto &c : cases) {
        FakeDaemon d;
        // No event is named, so the request is the only packet to read and answer. The references
        // stay valid because d joins the thread at the end of each round.
        d.worker = std::thread([&d, &c] {
            ViciPacket p;
            if (d.Read(&p))
                d.Send(c.type, "", c.message);
        });
        ViciNode response;
        EXPECT_EQ(
            ViciCommand(d.client, "initiate", "", NULL, Deadline(5000), NULL, NULL, &response),
            c.status)
            << c.label;
    }
}

TEST(ViciExchange, UnknownEventRegistrationAndBrokenFraming)
{
    {
        FakeDaemon d;
        d.worker = std::thread([&d] {
            ViciPacket p;
            if (d.Read(&p))
                d.Send(VICI_EVENT_UNKNOWN, "", "");
        });
        // The worker answers the registration alone, so the status has to come from that refusal.
        EXPECT_EQ(ViciCommand(d.client, "list-sas", "", "no-such-event", Deadline(5000), NULL, NULL,
                              NULL),
                  VICI_UNKNOWN);
    }
    {
        // A length of zero, and one above the daemon's own limit, are broken framing.
        for (const std::string &header :
             {std::string("\0\0\0\0", 4), std::string("\0\x08\0\x01", 4)}) {
            // The second header reads 0x00080001, or 524289, one more than 512 KiB. The client
            // must refuse both lengths from the header alone, as nothing follows it.
            FakeDaemon d;
            d.worker = std::thread([&d, header] {
                ViciPacket p;
                if (d.Read(&p))
                    d.SendRaw(header);
            });
            EXPECT_EQ(ViciCommand(d.client, "version", "", NULL, Deadline(5000), NULL, NULL, NULL),
                      VICI_MALFORMED);
        }
    }
    {
        FakeDaemon d; // the daemon hangs up mid-answer
        d.worker = std::thread([&d] {
            ViciPacket p;
            if (d.Read(&p)) {
                // The header promises 16 bytes and only the type byte follows before the close. A
                // stream that ends inside a packet is an I/O error, not a malformed message.
                d.SendRaw(std::string("\0\0\0\x10\x01", 5));
                close(d.daemon);
                d.daemon = -1;
            }
        });
        EXPECT_EQ(ViciCommand(d.client, "version", "", NULL, Deadline(5000), NULL, NULL, NULL),
                  VICI_IO_ERROR);
    }
}

TEST(ViciExchange, SilentDaemonTimesOut)
{
    FakeDaemon d;
    d.worker = std::thread([&d] {
        ViciPacket p;
        d.Read(&p); // reads the request and never answers
    });

    // The worker returns but its end of the pair stays open, so the client sees no end of stream
    // and only the deadline can end the wait.
    EXPECT_EQ(ViciCommand(d.client, "version", "", NULL, Deadline(2000), NULL, NULL, NULL),
              VICI_TIMED_OUT);
    shutdown(d.daemon, SHUT_RDWR);
}

TEST(ViciOpen, MissingSocketIsNoDaemon)
{
    // Starting from a value other than -1 shows that a failed open sets the descriptor itself.
    int fd = 7;
    char dir[] = "/tmp/kestrava-vici-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/charon.vici";

    EXPECT_EQ(ViciOpen(path.c_str(), Deadline(1000), &fd), VICI_NO_DAEMON);
    EXPECT_EQ(fd, -1);
    // A socket file nobody listens on any more.
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof(a)), 0);
    // Closing a bound Unix socket leaves its file in place, so the path now exists but a connect
    // to it is refused.
    close(s);
    EXPECT_EQ(ViciOpen(path.c_str(), Deadline(1000), &fd), VICI_NO_DAEMON);
    // Two hundred characters do not fit in sun_path, which holds 108 bytes on Linux; such a path
    // counts as no daemon too.
    EXPECT_EQ(ViciOpen(std::string(200, 'x').c_str(), Deadline(1000), &fd), VICI_NO_DAEMON);
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
