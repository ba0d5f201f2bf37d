// The end of a connection under socket policies, on the host's own loopback sockets, and the
// system's netlink sockets.
#include "platform/linux/netlink.h"
#include "platform/linux/xfrm.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <thread>

namespace {

// A connection under socket policies ends before its socket goes: a server that greets after
// the client is done gets its data read and the client's FIN, never a RST (which the kernel
// would send from no socket, under no policy); one that never closes is waited for only until
// the deadline, and one that sends without end as well.
enum Server { CLOSES, NEVER_CLOSES, FLOODS };

struct CloseCase {
    const char *name;
    Server server;
    int deadlineMs;
};

void PrintTo(const CloseCase &c, std::ostream *os)
{
    *os << c.name;
}

// A listener on a loopback port of the kernel's choosing, and a client connected to it.
void ConnectOnLoopback(int *listener, int *client)
{
    sockaddr_in to = {};
    socklen_t toLen = sizeof(to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(*listener, (sockaddr *)&to, sizeof(to)), 0);
    ASSERT_EQ(listen(*listener, 1), 0);
    ASSERT_EQ(getsockname(*listener, (sockaddr *)&to, &toLen), 0);
    *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(*client, (sockaddr *)&to, sizeof(to)), 0);
}

class LinuxGracefulClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(LinuxGracefulClose, TheConnectionEndsWhileTheSocketLives)
{
    const CloseCase &c = GetParam();
    int listener = -1, client = -1;
    ASSERT_NO_FATAL_FAILURE(ConnectOnLoopback(&listener, &client));
    int socketError = -1;
    std::thread server([&] {
        const int s = accept(listener, NULL, NULL);
        usleep(300 * 1000); // the client has closed by now
        (void)!write(s, "hello\n", 6);
        usleep(100 * 1000);
        socklen_t errorLen = sizeof(socketError);
        getsockopt(s, SOL_SOCKET, SO_ERROR, &socketError, &errorLen);
        static const char kBlock[65536] = {};
        const long long untilMs = LinuxNowMs() + c.deadlineMs + 500;
        while (c.server == FLOODS && send(s, kBlock, sizeof(kBlock), MSG_NOSIGNAL) > 0)
            ;
        if (c.server == NEVER_CLOSES)
            usleep((useconds_t)(untilMs - LinuxNowMs()) * 1000);
        close(s);
    });

    const long long startMs = LinuxNowMs();
    LinuxShutDownGracefully(client, startMs + c.deadlineMs);
    const long long elapsedMs = LinuxNowMs() - startMs;
    close(client);
    server.join();
    close(listener);

    EXPECT_EQ(socketError, 0) << "the server's socket was reset after its late greeting";
    // The server that closes ends the wait; the others, the deadline.
    if (c.server == CLOSES)
        EXPECT_LT(elapsedMs, c.deadlineMs);
    else
        EXPECT_GE(elapsedMs, c.deadlineMs);
}

const CloseCase kCloseCases[] = {
    {"LateGreeterThatCloses", CLOSES, 20000},
    {"LateGreeterThatNeverCloses", NEVER_CLOSES, 1000},
    {"PeerThatSendsWithoutEnd", FLOODS, 1000},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxGracefulClose, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase> &info) {
                             return std::string(info.param.name);
                         });

// The policy that covers a closed connection's ports: for that five-tuple alone, asking for the
// reqid's ESP SA, and gone once its time is up without anyone removing it.
TEST(LinuxConnectionPolicy, CoversTheConnectionsPortsUntilTheKernelDropsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "global XFRM policies need root";
    int listener = -1, client = -1;
    ASSERT_NO_FATAL_FAILURE(ConnectOnLoopback(&listener, &client));
    LinuxAddress local, remote;
    unsigned localPort = 0, remotePort = 0;
    ASSERT_TRUE(LinuxSocketEndpoints(client, &local, &localPort, &remote, &remotePort));
    auto held = [&] {
        int n = 0;
        LinuxXfrmReadPolicies([&](const LinuxXfrmPolicy &p) {
            if (p.dir == LINUX_XFRM_DIR_OUT && p.sel.proto == IPPROTO_TCP &&
                p.sel.sport == localPort && p.sel.dport == remotePort &&
                p.sel.sportMask == 0xffff && p.sel.dportMask == 0xffff && p.templates.size() == 1 &&
                p.templates[0].reqid == 4242 && p.templates[0].mode == 0)
                ++n;
        });
        return n;
    };

    LinuxXfrmTemplate esp;
    esp.proto = kLinuxProtoEsp;
    esp.reqid = 4242;
    ASSERT_EQ(LinuxHoldConnectionPolicy(client, esp, 1), 0);
    close(client);
    close(listener);
    EXPECT_EQ(held(), 1);
    // The kernel's own timer removes it; the wait is far past its second.
    for (int i = 0; i < 50 && held() != 0; ++i)
        usleep(100 * 1000);
    EXPECT_EQ(held(), 0);
}

// The system's netlink sockets are connected to the kernel: what another process sends to
// their port never arrives (root may send to another port, and is refused).
TEST(LinuxNetlinkSocket, TakesNothingFromAnotherPort)
{
    const int protocols[] = {NETLINK_ROUTE, NETLINK_XFRM};

    for (int protocol : protocols) {
        SCOPED_TRACE(protocol);
        const int fd = LinuxSystemKernel()->open(protocol);
        if (fd == -EPROTONOSUPPORT)
            continue; // a kernel without XFRM
        ASSERT_GE(fd, 0);
        struct sockaddr_nl own = {};
        socklen_t ownLen = sizeof(own);
        ASSERT_EQ(getsockname(fd, (struct sockaddr *)&own, &ownLen), 0);
        const int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
        ASSERT_GE(forger, 0);
        struct nlmsghdr forged = {};
        forged.nlmsg_len = sizeof(forged);
        forged.nlmsg_type = NLMSG_DONE;
        const ssize_t sent =
            sendto(forger, &forged, sizeof(forged), 0, (struct sockaddr *)&own, sizeof(own));
        EXPECT_EQ(sent, -1);
        if (geteuid() == 0) {
            EXPECT_EQ(errno, ECONNREFUSED);
        }
        char buffer[64];
        EXPECT_EQ(recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
        close(forger);
        LinuxSystemKernel()->close(fd);
    }
}

} // namespace
