// The Linux provider's traffic selectors, what they cover, and the source address the route
// gives a connection.
#include "tests/linux_provider_fixture.h"

namespace {

// Runs the selector parser and the coverage check over a table of texts, addresses and ports, then
// asks the routing table which source address leads to loopback. Each row is parsed first and the
// result goes to the coverage check with protocol 6, TCP, so a row can fail at either step. The
// closing checks of the first test use a selector without an address of its own, which is judged
// against a list the caller passes in.
struct CoverCase {
    const char *ts;
    const char *address;
    unsigned port; // 0: not known yet
    bool fCovers;
};

TEST(LinuxTrafficSelectors, ParseAndCover)
{
    const CoverCase cases[] = {
        {"10.99.0.2/32[tcp]", "10.99.0.2", 5001, true},
        {"10.99.0.2/32[tcp]", "10.99.0.3", 5001, false},
        {"10.99.0.0/24", "10.99.0.255", 80, true},
        {"10.99.0.0/23", "10.99.1.7", 80, true},
        {"10.99.0.0/24", "10.99.1.0", 80, false},
        {"10.99.0.0/24[udp]", "10.99.0.2", 80, false},
        {"0.0.0.0/0[tcp/445]", "192.0.2.1", 445, true},
        {"0.0.0.0/0[tcp/445]", "192.0.2.1", 446, false},
        {"0.0.0.0/0[tcp/445]", "192.0.2.1", 0, false}, // an unknown port is no port 445
        {"0.0.0.0/0[tcp/1000-2000]", "192.0.2.1", 2000, true},
        {"0.0.0.0/0[6]", "192.0.2.1", 1, true},
        {"10.0.0.5-10.0.0.9", "10.0.0.9", 1, true},
        {"10.0.0.5-10.0.0.9", "10.0.0.10", 1, false},
        {"fd00:99::/64[tcp]", "fd00:99::2", 5001, true},
        {"fd00:99::/64[tcp]", "fd00:98::2", 5001, false},
        {"::/0", "10.99.0.2", 1, false}, // families never mix
        {"fd00:99::1/128", "fd00:99::1", 0, true},
    };

    for (const CoverCase &c : cases) {
        LinuxTrafficSelector ts;
        ASSERT_TRUE(LinuxParseTrafficSelector(c.ts, &ts)) << c.ts;
        EXPECT_EQ(LinuxSelectorCovers(ts, Address(c.address), {}, 6, c.port), c.fCovers)
            << c.ts << " " << c.address << " port " << c.port;
    }
    // A refused text may be well formed in its parts: here a prefix exceeds 32 bits, a range runs
    // backwards or mixes families, a port exceeds 65535.
    for (const char *bad : {"10.99.0.0/33", "10.99.0.9-10.99.0.1", "nonsense", "10.0.0.1[tcp",
                            "10.0.0.1[tcp/70000]", "10.0.0.1-fd00::1", "10.0.0.1[bogus]"}) {
        LinuxTrafficSelector ts;
        EXPECT_FALSE(LinuxParseTrafficSelector(bad, &ts)) << bad;
    }
    // "dynamic" is the IKE SA's own address: the connection's addresses when it names them.
    LinuxTrafficSelector dynamic;
    ASSERT_TRUE(LinuxParseTrafficSelector("dynamic[tcp]", &dynamic));
    LinuxTrafficSelector host;
    ASSERT_TRUE(LinuxParseTrafficSelector("10.0.0.2", &host));
    EXPECT_TRUE(LinuxSelectorCovers(dynamic, Address("10.0.0.2"), {host}, 6, 1));
    EXPECT_FALSE(LinuxSelectorCovers(dynamic, Address("10.0.0.3"), {host}, 6, 1));
    // With an empty list nothing narrows the address, so the one refused just above is now
    // covered.
    EXPECT_TRUE(LinuxSelectorCovers(dynamic, Address("10.0.0.3"), {}, 6, 1));
    // The address matches here; protocol 17, UDP, is what the [tcp] part refuses.
    EXPECT_FALSE(LinuxSelectorCovers(dynamic, Address("10.0.0.2"), {host}, 17, 1));
}

TEST(LinuxRoute, SourceAddressComesFromTheRoutingTable)
{
    LinuxAddress local;
    ASSERT_TRUE(LinuxLocalAddressFor(Address("127.0.0.1"), &local));
    EXPECT_EQ(LinuxAddressText(local), "127.0.0.1");
    // Opening a listener is the probe for ::1 on this host; only its success matters, so it is
    // closed again at once.
    CompatListener listener6 = {};
    if (!CompatOpenLoopbackListener(AF_INET6, true, &listener6))
        GTEST_SKIP() << "no IPv6 loopback here";
    CompatCloseListener(&listener6);
    ASSERT_TRUE(LinuxLocalAddressFor(Address("::1"), &local));
    EXPECT_EQ(LinuxAddressText(local), "::1");
}

} // namespace
