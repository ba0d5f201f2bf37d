// The Linux provider's questions to the daemon: its records (list-conns, list-sas), the choice
// of the child that covers a connection, a hostile daemon's answers, the peer's identity and
// the certificate hash of the IKE SA.
#include "tests/linux_provider_fixture.h"
#include "platform/linux/ike_state.h"
#include "platform/linux/sha1.h"

#include <dirent.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

// A message that does not decode is recorded as a test failure, but the node is still returned,
// because a function with a return value can use EXPECT and not ASSERT. A broken helper event
// therefore shows up here first and in the checks that follow it second.
ViciNode Decode(const std::string &m)
{
    ViciNode node;
    EXPECT_TRUE(ViciDecodeMessage(m.data(), m.size(), &node));
    return node;
}

// Feeds the events one after another into the same vector, so the records stand in the order of
// the events. Tests that index the result, such as conns[3], depend on that order.
std::vector<LinuxConnConfig> ParseConns(const std::vector<ViciNode> &events)
{
    std::vector<LinuxConnConfig> conns;
    for (const ViciNode &event : events)
        EXPECT_TRUE(LinuxParseConnEvent(event, &conns));
    return conns;
}

// Collects the IKE SAs of several events into one list, as ParseConns does for connections; an
// event that cannot be parsed fails the test without stopping it.
std::vector<LinuxIkeSa> ParseSas(const std::vector<ViciNode> &events)
{
    std::vector<LinuxIkeSa> sas;
    for (const ViciNode &event : events)
        EXPECT_TRUE(LinuxParseSaEvent(event, &sas));
    return sas;
}

// An IKE SA with the peer, with one child SA in that state when child is set.
LinuxIkeSa IkeSa(const char *conn, const char *remote, const char *child = NULL,
                 const char *state = "INSTALLED")
{
    // The local host, the virtual IPs and the selectors stay unset here. TunnelIkeSa and Narrowed
    // add them to the result for the rows that need them.
    LinuxIkeSa sa;
    sa.name = conn;
    sa.state = "ESTABLISHED";
    sa.remoteHost = Address(remote);
    if (child != NULL) {
        LinuxChildSa c;
        c.name = child;
        c.state = state;
        // The child carries no negotiated selectors. The tables still expect such an installed
        // child to be chosen, so missing selectors must not be read as selectors that hold
        // nothing.
        sa.children.push_back(c);
    }
    return sa;
}

// The same with the selectors the child SA got from the peer.
LinuxIkeSa Narrowed(LinuxIkeSa sa, const char *localTs, const char *remoteTs)
{
    // The SA must already have a child, since children[0] is written without a check: call IkeSa
    // with a child name first. The argument is a copy, so a row can wrap a temporary and get the
    // changed value back.
    LinuxTrafficSelector local, remote;
    EXPECT_TRUE(LinuxParseTrafficSelector(localTs, &local)) << localTs;
    EXPECT_TRUE(LinuxParseTrafficSelector(remoteTs, &remote)) << remoteTs;
    sa.children[0].localTs = {local};
    sa.children[0].remoteTs = {remote};
    return sa;
}

// One row of the host-to-host choice: a peer and port, the SAs that stand at that moment, and the
// child expected. The connections are the same for all rows and come from Events().
struct ChoiceCase {
    const char *name;
    const char *remote;
    unsigned port;
    std::vector<LinuxIkeSa> sas;
    // Also the expected name of the connection, since the events give a connection and its child
    // the same name.
    const char *child; // NULL: none can carry it
};

// The test framework finds this overload by argument type and prints the row's name in its
// messages; without it, a struct it cannot print appears as raw bytes.
void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

// This fixture hides a global type of the same name inside the namespace, so code below that means
// the provider's result type has to write ::LinuxChildChoice.
class LinuxChildChoice : public ::testing::TestWithParam<ChoiceCase> {
  public:
    // In the daemon's order: roaming and name-addressed connections first, as a road-warrior
    // or L2TP server lists them, then the site connections.
    static std::vector<ViciNode> Events()
    {
        // The positions matter beyond this fixture: ConnectionRecords reads 0 (roaming), 1
        // (named), 3 (smb) and 5 (subnet) by index. A connection added in front or in the middle
        // shifts those and may also change which child comes first in list order.
        return {
            Decode(ConnEvent("roaming", "%any", "%any", "TRANSPORT", "dynamic", "0.0.0.0/0[tcp]")),
            Decode(
                ConnEvent("named", "10.0.0.1", "peer.example", "TRANSPORT", "dynamic", "dynamic")),
            Decode(ConnEvent("tunnel", "10.0.0.1", "10.0.0.2", "TUNNEL", "10.0.0.1/32",
                             "10.0.0.2/32[tcp/80]")),
            Decode(ConnEvent("smb", "10.0.0.1", "10.0.0.2", "TRANSPORT", "dynamic[tcp]",
                             "dynamic[tcp/445]")),
            Decode(
                ConnEvent("other", "10.0.0.1", "10.0.0.3", "TRANSPORT", "0.0.0.0/0", "0.0.0.0/0")),
            Decode(ConnEvent("subnet", "%any", "10.0.0.0/8", "TRANSPORT", "dynamic", "dynamic")),
            Decode(ConnEvent("site", "10.0.0.1", "10.0.0.2", "TRANSPORT", "dynamic", "dynamic")),
        };
    }
    static std::vector<LinuxConnConfig> Conns()
    {
        return ParseConns(Events());
    }
};

// Makes the same choice twice, once over the complete list and once over the candidates that the
// streaming filter kept, and expects the same child both times. A filter that drops too much shows
// as a difference between the two.
TEST_P(LinuxChildChoice, TakesAChildThatCanReachThePeer)
{
    const ChoiceCase &c = GetParam();
    const std::vector<LinuxConnConfig> conns = Conns();
    const LinuxConnConfig *conn = NULL;
    const LinuxChildConfig *child =
        LinuxChooseChild(conns, c.sas, Address("10.0.0.1"), Address(c.remote), c.port, &conn);
    // Read as a stream, the same events leave only the connections that can carry the
    // connection, with only those children, and the choice among them is the same.
    LinuxChildSearch search;
    // The endpoints and the port are set before the first event goes in, because the filter judges
    // an event as it arrives and has nothing to compare it with otherwise.
    search.local = Address("10.0.0.1");
    search.remote = Address(c.remote);
    search.remotePort = c.port;
    // An assertion inside the loop, because a choice over a stream cut short would say nothing
    // about the filter.
    for (const ViciNode &event : Events())
        ASSERT_TRUE(LinuxSearchChildInEvent(&search, event));
    const LinuxConnConfig *kept = NULL;
    const LinuxChildConfig *fromStream =
        LinuxChooseChild(search.candidates, c.sas, search.local, search.remote, c.port, &kept);
    EXPECT_LT(search.candidates.size(), conns.size());

    if (c.child == NULL) {
        // The streamed name is evaluated only when the expectation fails, which is when child is
        // not null, so a passing row does not dereference a null pointer.
        EXPECT_EQ(child, nullptr) << child->name;
        EXPECT_EQ(fromStream, nullptr) << fromStream->name;
        return;
    }
    // Stops the test here when nothing was chosen, since the lines below dereference both child
    // and conn.
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->name, c.child);
    EXPECT_EQ(conn->name, c.child);
    ASSERT_NE(fromStream, nullptr);
    // Names are compared and not pointers, because this choice was made over search.candidates and
    // the first one over conns, which are separate lists.
    EXPECT_EQ(fromStream->name, c.child);
    EXPECT_EQ(kept->name, c.child);
}

const ChoiceCase kChoiceCases[] = {
    {"RoamingAndNamedWithoutSaAreSkipped", "10.0.0.2", 445, {}, "smb"},
    {"PortMismatchIsSkippedAndAHostToHostTunnelCovers", "10.0.0.2", 80, {}, "tunnel"},
    {"FirstStartableInListOrder", "10.0.0.3", 80, {}, "other"},
    {"RoamingWithItsChildSaWithThePeer",
     "10.0.0.9",
     80,
     {IkeSa("roaming", "10.0.0.9", "roaming")},
     "roaming"},
    {"RoamingWithSaWithAnotherPeer",
     "10.0.0.9",
     80,
     {IkeSa("roaming", "10.0.0.8", "roaming")},
     NULL},
    {"RoamingWithIkeSaButNoChildSa", "10.0.0.9", 80, {IkeSa("roaming", "10.0.0.9")}, NULL},
    {"RoamingWithChildSaNotInstalled",
     "10.0.0.9",
     80,
     {IkeSa("roaming", "10.0.0.9", "roaming", "INSTALLING")},
     NULL},
    {"NamedWithItsChildSa", "10.0.0.5", 80, {IkeSa("named", "10.0.0.5", "named")}, "named"},
    {"SubnetCannotBeStarted", "10.0.0.4", 80, {}, NULL},
    {"SubnetWithItsChildSa", "10.0.0.4", 80, {IkeSa("subnet", "10.0.0.4", "subnet")}, "subnet"},
    {"IkeSaWithThePeerBeatsListOrder", "10.0.0.2", 445, {IkeSa("site", "10.0.0.2")}, "site"},
    {"InstalledChildBeatsIkeSa",
     "10.0.0.2",
     445,
     {IkeSa("site", "10.0.0.2"), IkeSa("smb", "10.0.0.2", "smb")},
     "smb"},
    {"InstalledChildSaOfRoamingBeatsStartable",
     "10.0.0.2",
     445,
     {IkeSa("roaming", "10.0.0.2", "roaming")},
     "roaming"},
    {"NoCoveringChild", "192.0.2.4", 445, {}, NULL},
    // It asked for [tcp/445] and got another port: the next child by the ranking.
    {"NarrowedInstalledChildGivesWayToTheNext",
     "10.0.0.2",
     445,
     {Narrowed(IkeSa("smb", "10.0.0.2", "smb"), "10.0.0.1/32[tcp]", "10.0.0.2/32[tcp/5001]")},
     "site"},
    {"NarrowedInstalledChildThatStillHoldsIt",
     "10.0.0.2",
     445,
     {Narrowed(IkeSa("smb", "10.0.0.2", "smb"), "10.0.0.1/32[tcp]", "10.0.0.2/32[tcp/445]")},
     "smb"},
    {"NarrowedOnTheLocalSide",
     "10.0.0.2",
     445,
     {Narrowed(IkeSa("smb", "10.0.0.2", "smb"), "10.0.0.7/32[tcp]", "10.0.0.2/32[tcp/445]")},
     "site"},
};

// The lambda turns the row's name into the test's name, so names must be unique within the table
// and made of letters, digits and underscores; the framework rejects duplicates and other
// characters.
INSTANTIATE_TEST_SUITE_P(Cases, LinuxChildChoice, ::testing::ValuesIn(kChoiceCases),
                         [](const ::testing::TestParamInfo<ChoiceCase> &info) {
                             return std::string(info.param.name);
                         });

// Tunnel children: the gateway is the connection's remote address, and the connection must
// leave from an address the child's local selectors hold.
struct TunnelChoiceCase {
    const char *name;
    const char *route;               // the route's source towards the target
    std::vector<const char *> hosts; // the host's addresses
    const char *target;
    unsigned port;
    // What list-sas would report at that moment; an empty list means that no connection has been
    // started yet.
    std::vector<LinuxIkeSa> sas;
    const char *child;  // NULL: none can carry it
    const char *source; // "": known only once the IKE SA stands
    // The flag expected in the result. It is true in the rows where the child for all addresses is
    // what covers the target but has no installed SA. Rows that leave it out expect false.
    bool fOnlyFullTunnel = false;
};

void PrintTo(const TunnelChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

// An IKE SA of the connection with the gateway from local, with these virtual IPs, and its
// child installed when child is set.
LinuxIkeSa TunnelIkeSa(const char *conn, const char *local, std::vector<const char *> vips,
                       const char *child = NULL)
{
    LinuxIkeSa sa = IkeSa(conn, "10.0.0.2", child);
    sa.localHost = Address(local);
    for (const char *vip : vips)
        sa.localVips.push_back(Address(vip));
    return sa;
}

class LinuxTunnelChoice : public ::testing::TestWithParam<TunnelChoiceCase> {};

// Runs the streaming filter over a fixed set of tunnel connections and then the choice itself,
// checking four results together: the child, the gateway, the source address and the full-tunnel
// flag.
TEST_P(LinuxTunnelChoice, TakesTheGatewayAndASourceInsideTheLocalSelectors)
{
    const TunnelChoiceCase &c = GetParam();
    LinuxChildSearch search;
    // This is just the route's suggestion. The address the connection should leave from comes back
    // in choice.source and may be another one of the host.
    search.local = Address(c.route);
    search.remote = Address(c.target);
    search.remotePort = c.port;
    // The host's addresses go in before the events, like the endpoints, so that filter and choice
    // both work on a complete search.
    for (const char *host : c.hosts)
        search.hostAddresses.push_back(Address(host));
    for (const std::string &event : {
             ConnEvent("web", "10.0.0.1", "10.0.0.2", "TUNNEL", "10.1.0.0/24",
                       "10.2.0.0/24[tcp/443]"),
             ConnEvent("site", "10.0.0.1", "10.0.0.2", "TUNNEL", "10.1.0.0/24", "10.2.0.0/24"),
             ConnEvent("rw", "%any", "10.0.0.2", "TUNNEL", "dynamic", "10.3.0.0/24"),
             ConnEvent("roaming", "%any", "%any", "TUNNEL", "10.1.0.0/24", "10.4.0.0/24"),
             ConnEvent("hosts", "10.0.0.1", "10.0.0.2", "TUNNEL", "dynamic", "dynamic"),
             ConnEvent("full", "10.0.0.1", "10.0.0.2", "TUNNEL", "10.1.5.0/24", "0.0.0.0/0"),
             ConnEvent("full6", "10.0.0.1", "10.0.0.2", "TUNNEL", "fd01::/64", "::/0"),
         })
        ASSERT_TRUE(LinuxSearchChildInEvent(&search, Decode(event)));
    ::LinuxChildChoice choice;

    // The choice gets the whole search and not just two addresses, because it may have to pick a
    // source from the host's list.
    const bool fChosen = LinuxChooseCovering(search.candidates, c.sas, search, &choice);
    // Checked before the early return, since the flag is true in rows where nothing was chosen: it
    // tells "no child covers this" apart from "a full tunnel would, but it is not up".
    EXPECT_EQ(choice.fOnlyFullTunnel, c.fOnlyFullTunnel);
    if (c.child == NULL) {
        EXPECT_FALSE(fChosen) << choice.child->name;
        return;
    }
    // choice.child is dereferenced below, so a row that unexpectedly finds nothing has to stop
    // here.
    ASSERT_TRUE(fChosen);
    EXPECT_EQ(choice.child->name, c.child);
    EXPECT_TRUE(choice.fTunnel);
    EXPECT_EQ(LinuxAddressText(choice.gateway), "10.0.0.2");
    // Address family 0 stands for a source not yet known and is compared as an empty text. That is
    // the expected result for "rw" before its IKE SA exists, when no virtual IP has been assigned.
    EXPECT_EQ(choice.source.family != 0 ? LinuxAddressText(choice.source) : "", c.source);
}

const TunnelChoiceCase kTunnelChoiceCases[] = {
    // charon's table 220 gives the inside address for a started or trapped child
    {"SiteFromTheRoutesInsideSource",
     "10.1.0.1",
     {"10.0.0.1", "10.1.0.1"},
     "10.2.0.10",
     80,
     {},
     "site",
     "10.1.0.1"},
    // the route of a child not started leaves from the outer address, which it must not
    {"SiteFromAnAddressOfTheHost",
     "10.0.0.1",
     {"10.0.0.1", "10.1.0.7"},
     "10.2.0.10",
     80,
     {},
     "site",
     "10.1.0.7"},
    {"SiteWithNoAddressOfTheHostInside", "10.0.0.1", {"10.0.0.1"}, "10.2.0.10", 80, {}, NULL, ""},
    {"PortOfTheRemoteSelectors", "10.1.0.1", {"10.1.0.1"}, "10.2.0.10", 443, {}, "web", "10.1.0.1"},
    {"InstalledBeatsListOrder",
     "10.1.0.1",
     {"10.1.0.1"},
     "10.2.0.10",
     443,
     {TunnelIkeSa("site", "10.0.0.1", {}, "site")},
     "site",
     "10.1.0.1"},
    {"RoadWarriorWithoutItsIkeSaYet", "10.0.0.1", {"10.0.0.1"}, "10.3.0.9", 80, {}, "rw", ""},
    {"RoadWarriorFromItsVirtualIp",
     "10.0.0.1",
     {"10.0.0.1", "10.9.0.5"},
     "10.3.0.9",
     80,
     {TunnelIkeSa("rw", "10.0.0.1", {"10.9.0.5"}, "rw")},
     "rw",
     "10.9.0.5"},
    {"RoadWarriorWhoseVipIsOfTheOtherFamily",
     "10.0.0.1",
     {"10.0.0.1"},
     "10.3.0.9",
     80,
     {TunnelIkeSa("rw", "10.0.0.1", {"fd00::5"}, "rw")},
     NULL,
     ""},
    // a roaming connection has no gateway to start towards, and its SAs are other peers'
    {"RoamingTunnelWithoutItsSa", "10.1.0.1", {"10.1.0.1"}, "10.4.0.9", 80, {}, NULL, ""},
    {"HostToHostFromTheIkeSasAddress",
     "10.0.0.1",
     {"10.0.0.1"},
     "10.0.0.2",
     80,
     {TunnelIkeSa("hosts", "10.0.0.1", {})},
     "hosts",
     "10.0.0.1"},
    // The peer agreed to one host of the subnet asked for: no child holds another one.
    {"NarrowedSiteHoldsNoOtherHost",
     "10.1.0.1",
     {"10.1.0.1"},
     "10.2.0.11",
     80,
     {Narrowed(TunnelIkeSa("site", "10.0.0.1", {}, "site"), "10.1.0.0/24", "10.2.0.10/32")},
     NULL,
     ""},
    {"NarrowedSiteGivesWayToTheNext",
     "10.1.0.1",
     {"10.1.0.1"},
     "10.2.0.11",
     443,
     {Narrowed(TunnelIkeSa("site", "10.0.0.1", {}, "site"), "10.1.0.0/24", "10.2.0.10/32")},
     "web",
     "10.1.0.1"},
    {"NarrowedSiteThatStillHoldsTheTarget",
     "10.1.0.1",
     {"10.1.0.1"},
     "10.2.0.10",
     443,
     {Narrowed(TunnelIkeSa("site", "10.0.0.1", {}, "site"), "10.1.0.0/24", "10.2.0.10/32")},
     "site",
     "10.1.0.1"},
    // Started, a child for all addresses would take the host's default route.
    {"FullTunnelIsNeverStarted", "10.1.5.1", {"10.1.5.1"}, "198.51.100.7", 80, {}, NULL, "", true},
    {"FullTunnelWithItsIkeSaButNoChildSa",
     "10.1.5.1",
     {"10.1.5.1"},
     "198.51.100.7",
     80,
     {TunnelIkeSa("full", "10.0.0.1", {})},
     NULL,
     "",
     true},
    {"FullTunnelOnceUp",
     "10.1.5.1",
     {"10.1.5.1"},
     "198.51.100.7",
     80,
     {TunnelIkeSa("full", "10.0.0.1", {}, "full")},
     "full",
     "10.1.5.1"},
    {"FullIpv6TunnelIsNeverStarted", "fd01::1", {"fd01::1"}, "2001:db8::7", 80, {}, NULL, "", true},
    // A site child covers its subnet whatever a full tunnel would.
    {"SiteBesideAFullTunnel",
     "10.1.0.1",
     {"10.1.0.1", "10.1.5.1"},
     "10.2.0.10",
     80,
     {},
     "site",
     "10.1.0.1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxTunnelChoice, ::testing::ValuesIn(kTunnelChoiceCases),
                         [](const ::testing::TestParamInfo<TunnelChoiceCase> &info) {
                             return std::string(info.param.name);
                         });

// Checks what the parser makes of the seven shared events, above all the address forms that decide
// whether a connection can be started.
TEST(LinuxIkeState, ConnectionRecords)
{
    const std::vector<LinuxConnConfig> conns = LinuxChildChoice::Conns();
    ASSERT_EQ(conns.size(), 7u);
    EXPECT_EQ(conns[3].rekeyTime, 14400u);
    EXPECT_EQ(conns[3].localAuthClasses, (std::vector<std::string>{"pre-shared key", "EAP"}));
    EXPECT_TRUE(conns[0].localAddrs.empty());  // "%any" makes the list any address
    EXPECT_TRUE(conns[1].remoteAddrs.empty()); // and so does a host name
    // A subnet is kept as one entry, unlike "%any" and a host name, which empty the list. It
    // limits who the peer may be without naming one peer.
    ASSERT_EQ(conns[5].remoteAddrs.size(), 1u);
    // A connection with a single remote host has an address to start towards; for smb that is
    // 10.0.0.2.
    EXPECT_EQ(LinuxAddressText(conns[3].initiateTo), "10.0.0.2");
    // Roaming, named and subnet have no single address to start towards, which family 0 expresses.
    // This is why the choice table expects them to be chosen just when their child SA is already
    // installed.
    for (int i : {0, 1, 5})
        EXPECT_EQ(conns[i].initiateTo.family, 0) << conns[i].name;
}

// Builds one connection section by hand, because the rounds need names, an order and repeats that
// a regular event would not have.
TEST(LinuxIkeState, AuthenticationRoundsRunFromOneWithoutAGap)
{
    std::string m;
    ViciAddSectionStart(&m, "c");
    // local-2 is sent before local-1, so the expected order can come only from the number in the
    // name and not from arrival. The padded name also precedes local-1, so reading it as number 1
    // would put "padded" into the result.
    const std::pair<const char *, const char *> rounds[] = {{"local-2", "second"},
                                                            {"local-01", "padded"},
                                                            {"local-1", "first"},
                                                            {"local-1", "duplicate"},
                                                            {"local-4", "after a gap"}};
    // Every round becomes a section of its own inside "c". Start and end must balance, or the
    // message no longer decodes.
    for (const auto &round : rounds) {
        ViciAddSectionStart(&m, round.first);
        ViciAddKeyValue(&m, "class", round.second);
        ViciAddSectionEnd(&m);
    }
    ViciAddSectionEnd(&m);
    std::vector<LinuxConnConfig> conns;

    ASSERT_TRUE(LinuxParseConnEvent(Decode(m), &conns));
    ASSERT_EQ(conns.size(), 1u);
    // The first section of each name counts; local-01 is not local-1, and local-3 is missing.
    EXPECT_EQ(conns[0].localAuthClasses, (std::vector<std::string>{"first", "second"}));
}

// One row: the protocol and algorithm names as the daemon spells them, and whether traffic under
// such a child is secret on the wire.
struct EncryptsCase {
    const char *protocol;
    const char *encrAlg;
    bool fEncrypts;
};

TEST(LinuxIkeState, ChildSaEncryptsUnlessAhNullOrGmac)
{
    // AH authenticates without encrypting, and so do ESP with NULL and with NULL_AES_GMAC. ESP
    // without an algorithm name also counts as not encrypting, so a record that lacks the field is
    // not reported as encrypted.
    const EncryptsCase cases[] = {
        {"ESP", "AES_CBC", true},        {"ESP", "AES_GCM_16", true}, {"ESP", "NULL", false},
        {"ESP", "NULL_AES_GMAC", false}, {"AH", "", false},           {"ESP", "", false},
    };
    for (const EncryptsCase &c : cases) {
        LinuxChildSa child;
        child.protocol = c.protocol;
        child.encrAlg = c.encrAlg;
        EXPECT_EQ(LinuxChildSaEncrypts(child), c.fEncrypts) << c.protocol << " " << c.encrAlg;
    }
}

// Follows one complete list-sas event into its record, with values at the edges of their types.
TEST(LinuxIkeState, ListSasRecords)
{
    // Values in VICI are text, so the parser has to know each field's base: the unique ids and the
    // reqid are decimal, the SPIs hexadecimal. The child's section is called "tcp4-5", while its
    // configured name stands in the "name" field.
    const std::string m = ViciMessage({{"tcp4",
                                        {{"uniqueid", "3"},
                                         {"state", "ESTABLISHED"},
                                         {"local-host", "10.99.0.1"},
                                         {"remote-host", "10.99.0.2"},
                                         {"remote-id", "@b.lab"},
                                         {"initiator-spi", "00c3a1f00d123456"},
                                         {"responder-spi", "8000000000000001"},
                                         {"encr-alg", "AES_CBC"},
                                         {"encr-keysize", "128"},
                                         {"child-sas",
                                          {{"tcp4-5",
                                            {{"name", "tcp4"},
                                             {"uniqueid", "5"},
                                             {"reqid", "40"},
                                             {"state", "INSTALLED"},
                                             {"spi-in", "c6626175"},
                                             {"spi-out", "c46400e3"}}}}}}}});

    const std::vector<LinuxIkeSa> sas = ParseSas({Decode(m)});
    ASSERT_EQ(sas.size(), 1u);
    EXPECT_EQ(sas[0].uniqueId, 3u);
    EXPECT_EQ(LinuxAddressText(sas[0].remoteHost), "10.99.0.2");
    // Sixteen hex digits need the full 64 bits, and the leading zeros must not change the value.
    EXPECT_EQ(sas[0].initiatorSpi, 0x00c3a1f00d123456ULL);
    // The top bit is set, so a conversion through a signed 64-bit type would overflow or saturate.
    EXPECT_EQ(sas[0].responderSpi, 0x8000000000000001ULL);
    ASSERT_EQ(sas[0].children.size(), 1u);
    // The decimal 40; read as hexadecimal like the SPIs beside it, it would come out as 64.
    EXPECT_EQ(sas[0].children[0].reqid, 40u);
    // Both child SPIs lie above 0x7fffffff, so they fit in an unsigned 32-bit field but not in a
    // signed one.
    EXPECT_EQ(sas[0].children[0].spiIn, 0xc6626175u);
    EXPECT_EQ(sas[0].children[0].spiOut, 0xc46400e3u);
}

// Authentication rounds local-1, local-2, ... until the event holds about bytes of them.
std::string Rounds(size_t bytes)
{
    std::string m;
    // The size is tested before each round, so the last one may run past bytes. A round with a
    // five-digit number takes about 29 bytes, which makes some 17,000 rounds out of 500000. They
    // are numbered without a gap, so the parser has to take them all.
    for (int round = 1; m.size() < bytes; ++round) {
        ViciAddSectionStart(&m, "local-" + std::to_string(round));
        ViciAddKeyValue(&m, "class", "pubkey");
        ViciAddSectionEnd(&m);
    }
    return m;
}

// Filler is split into several pairs because a VICI value has a 16-bit length and cannot exceed
// 65535 bytes. 400000 becomes six values of 60000 and one of 40000. The names and lengths come on
// top, so the result is slightly larger than bytes, and 0 gives an empty string.
std::string Padding(size_t bytes)
{
    std::string m;
    for (; bytes > 0; bytes -= std::min<size_t>(bytes, 60000))
        ViciAddKeyValue(&m, "pad", std::string(std::min<size_t>(bytes, 60000), 'x'));
    return m;
}

// Maps a command's name to what the fake daemon streams and answers for it; being a map, it holds
// one script per command.
typedef std::map<std::string, ViciFakeDaemon::Script> Scripts;

// Events of a name nobody registered for, until well past the limit of one command's stream.
ViciFakeDaemon::Script Flood(void)
{
    ViciFakeDaemon::Script script("list-conns-of-someone-else", {Padding(450000)});
    // The division rounds down, so the 8 extra events put the stream at least 3,150,000 bytes past
    // the limit whatever its value. One event of 450000 bytes stays under VICI's 512 KiB for a
    // message, so it is the sum that has to end the run.
    script.repeatEvents = VICI_MAX_STREAM_BYTES / 450000 + 8;
    return script;
}

// The loopback connection's IKE SA, standing, without a child SA.
std::string LoopbackIkeSa(void)
{
    // The missing child-sas section is the point: a client that polls for the child sees the IKE
    // SA standing each time and has to go on waiting.
    std::string m;
    ViciAddSectionStart(&m, "lo");
    ViciAddKeyValue(&m, "uniqueid", "1");
    ViciAddKeyValue(&m, "state", "ESTABLISHED");
    ViciAddKeyValue(&m, "local-host", "127.0.0.1");
    ViciAddKeyValue(&m, "remote-host", "127.0.0.1");
    ViciAddSectionEnd(&m);
    return m;
}

// The response of a command that worked. The initiate script uses it so that the run goes on to
// wait for the child.
std::string Succeeded(void)
{
    std::string m;
    ViciAddKeyValue(&m, "success", "yes");
    return m;
}

// Bit values, so that a row can combine them with |, as the mapped-address and nobody rows do.
enum {
    NEEDS_ROOT = 1, // the row reaches the socket's XFRM policies
    MAPPED_V6 = 2,  // -6 with the IPv4-mapped loopback address
    AS_NOBODY = 4,  // runs as nobody against a socket only root may open
};

// One misbehaving daemon and how the tool's run against it must end.
struct HostileCase {
    const char *label;
    // The error code expected, which also selects the expected message through TextOf.
    DWORD code;
    // Used twice: as the deadline given to the client and as the bound on the measured run.
    int timeoutMs;
    int flags;
    ViciFakeDaemon::Behaviour behaviour;
    Scripts scripts;
    // The command the run ends at: the last one the daemon is asked ("" for none); NULL where the
    // row does not say.
    const char *lastCommand = NULL;
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.label;
}

const ViciFakeDaemon::Behaviour kPlain = {};
// Delays the answer to an event unregistration by kStallMs, which lets a row spend the deadline
// between two commands whose own answers are prompt.
const ViciFakeDaemon::Behaviour kLateUnregister = {kStallMs, false};
const ViciFakeDaemon::Behaviour kFullQueue = {0, true};

std::vector<HostileCase> HostileCases(void)
{
    // The length is given explicitly, because a string built from "\0" alone would end at the NUL
    // and be empty. The four zero bytes of the framing rows are built with a length for the same
    // reason.
    const std::string nul("\0", 1);
    // A connection with a reqid leads to list-policies and initiate, so rows that get that far
    // need root. Rows with an empty reqid go through list-sas instead and run without it.
    const ViciFakeDaemon::Script covering = Conns({LoopbackConn("4242")});
    return {
        {"nesting_far_beyond_the_limit", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({Nested(100000)})}}},
        {"nesting_at_the_limit_is_read", ERROR_IPSEC_IKE_NO_POLICY, kNoDeadlineMs, 0, kPlain,
         Scripts{
             {"list-conns", Conns({LoopbackConn("", "10.0.0.1/32", Nested(VICI_MAX_DEPTH - 1))})}}},
        // A reader keeps the connections that can carry the connection, and only so many.
        {"covering_events_beyond_what_is_kept", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("4242", "127.0.0.1/32", Padding(400000))},
                                      VICI_MAX_KEPT_BYTES / 400000 + 2)}}},
        {"flood_of_unregistered_events", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Flood()}}},
        {"broken_framing", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Raw(std::string("\0\0\0\0", 4))}}},
        {"list_conns_stalled", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, 0, kPlain,
         Scripts{{"list-conns", Late(covering)}}, "list-conns"},
        {"list_sas_stalled", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("")})},
                 {"list-sas", Late(ViciFakeDaemon::Script("list-sa"))}},
         "list-sas"},
        // The unregistration after list-conns takes the deadline; list-sas comes too late.
        {"unregistration_stalled", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, 0, kLateUnregister,
         Scripts{{"list-conns", Conns({LoopbackConn("")})}}, "list-conns"},
        {"accept_queue_full", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, 0, kFullQueue, Scripts{}, ""},
        {"list_policies_stalled", ERROR_IPSEC_IKE_TIMED_OUT, kWaitMs, NEEDS_ROOT, kPlain,
         Scripts{{"list-conns", covering},
                 {"list-policies", Late(ViciFakeDaemon::Script("list-policy"))}},
         "list-policies"},
        {"initiate_stalled", ERROR_IPSEC_IKE_TIMED_OUT, kWaitMs, NEEDS_ROOT, kPlain,
         Scripts{{"list-conns", covering},
                 {"initiate", Late(ViciFakeDaemon::Script("control-log"))}},
         "initiate"},
        {"every_step_stalled", ERROR_SERVICE_NOT_ACTIVE, kWaitMs, NEEDS_ROOT, kLateUnregister,
         Scripts{{"list-conns", Late(covering)},
                 {"list-policies", Late(ViciFakeDaemon::Script("list-policy"))},
                 {"initiate", Late(ViciFakeDaemon::Script("control-log"))}},
         "list-conns"},
        // Read in one pass: a search by name for each round took seconds of CPU.
        {"tens_of_thousands_of_authentication_rounds", ERROR_IPSEC_IKE_NO_POLICY, kNoDeadlineMs, 0,
         kPlain, Scripts{{"list-conns", Conns({LoopbackConn("", "10.0.0.1/32", Rounds(500000))})}},
         "list-conns"},
        // The daemon answers every poll at once, but the child never comes: the deadline is
        // ours, and the last question, a poll, was asked before it.
        {"child_without_reqid_never_comes", ERROR_IPSEC_IKE_TIMED_OUT, kWaitMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("")})},
                 {"list-sas", ViciFakeDaemon::Script("list-sa", {LoopbackIkeSa()})},
                 {"initiate", ViciFakeDaemon::Script("control-log", {}, Succeeded())}},
         "list-sas"},
        {"reqid_out_of_range", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("4294967338")})}}},
        {"reqid_with_a_sign", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("-4294967254")})}}},
        {"reqid_with_trailing_junk", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("42abc")})}}},
        {"reqid_with_a_space", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn(" 42")})}}},
        {"selector_with_a_nul", ERROR_INVALID_DATA, kNoDeadlineMs, 0, kPlain,
         Scripts{{"list-conns", Conns({LoopbackConn("42", "127.0.0.1" + nul + "junk")})}}},
        {"mapped_destination_under_dash_6", ERROR_IPSEC_IKE_TIMED_OUT, kWaitMs,
         NEEDS_ROOT | MAPPED_V6, kPlain,
         Scripts{{"list-conns", covering},
                 {"list-policies", ViciFakeDaemon::Script("list-policy", {Trap()})}}},
        {"socket_only_root_may_open", ERROR_PRIVILEGE_NOT_HELD, kNoDeadlineMs,
         NEEDS_ROOT | AS_NOBODY, kPlain, Scripts{{"list-conns", covering}}},
    };
}

// What the text of each code must say.
const char *TextOf(DWORD code)
{
    // Each code used in the hostile table has a case here; a row with a new code needs its text
    // added.
    switch (code) {
    case ERROR_INVALID_DATA:
        return "answer on its VICI socket could not be read";
    case ERROR_SERVICE_NOT_ACTIVE:
        return "does not answer on its VICI socket";
    case ERROR_PRIVILEGE_NOT_HELD:
        return "VICI socket refuses this user (charon makes it 0770, root:root at each start)";
    case ERROR_IPSEC_IKE_TIMED_OUT:
        return "before the deadline";
    case ERROR_IPSEC_IKE_NO_POLICY:
        return "no transport- or tunnel-mode child";
    default:
        return "?";
    }
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included.
// These are the same in every call, which makes the number useful for comparing two moments but
// not as a count by itself.
size_t OpenDescriptors(void)
{
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != NULL && readdir(dir) != NULL)
        ++n;
    // Left open, the directory would itself raise the next count and look like a leak.
    if (dir != NULL)
        closedir(dir);
    return n;
}

// The base is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second copy of the Test base class.
class LinuxHostileDaemon : public LinuxProviderRun,
                           public ::testing::WithParamInterface<HostileCase> {
  protected:
    void TearDown() override
    {
        // Runs after a failed assertion too, so a row's short deadline does not carry over into
        // the next test.
        ViciFakeUseTimeout(0);
        LinuxProviderRun::TearDown();
    }
};

// Runs the real tool against one scripted daemon and checks how it ends: code and message, last
// command, elapsed time and open descriptors.
TEST_P(LinuxHostileDaemon, EndsWithItsCodeByTheDeadlineAndLeavesNothingOpen)
{
    const HostileCase &c = GetParam();
    if ((c.flags & NEEDS_ROOT) != 0 && geteuid() != 0)
        GTEST_SKIP() << "per-socket XFRM policies need root";
    // The daemon comes first because its path is needed to point the client at it, and it lives
    // until the end of the test.
    ViciFakeDaemon daemon(c.scripts, c.behaviour);
    ViciFakeUseSocket(daemon.Path().c_str());
    ViciFakeUseTimeout(c.timeoutMs);
    if ((c.flags & AS_NOBODY) != 0) {
        // Done while still root, since nobody could not change the mode of root's socket. With
        // 0600, opening it fails for the other user.
        ASSERT_EQ(chmod(daemon.Path().c_str(), 0600), 0);
    }
    // Taken after the daemon is set up, so what it holds open by then is in both counts and the
    // difference belongs to the run.
    const size_t descriptors = OpenDescriptors();

    const long long startMs = LinuxNowMs();
    if ((c.flags & AS_NOBODY) != 0) {
        // Changes just the effective user, which leaves the real one root and allows the way back
        // below. It works only from root, so a row with AS_NOBODY must also carry NEEDS_ROOT.
        ASSERT_EQ(seteuid(65534), 0);
    }
    // Nothing between the two changes of user may leave the test early, or the following tests
    // would run as nobody.
    const RunOutput run = (c.flags & MAPPED_V6) != 0
                              ? RunTool({L"-6", L"-p", port, L"::ffff:127.0.0.1"})
                              : RunTool({L"-p", port, L"127.0.0.1"});
    if ((c.flags & AS_NOBODY) != 0) {
        ASSERT_EQ(seteuid(0), 0);
    }
    // Measured before the checks, so that their own work does not count towards the deadline.
    const long long elapsedMs = LinuxNowMs() - startMs;

    ExpectFailure(run, c.code, TextOf(c.code));
    if (c.lastCommand != NULL) {
        const std::vector<std::string> commands = daemon.Commands();
        // With no command received, the comparison uses an empty text, which is what the row with
        // the full accept queue expects: that client did not get as far as asking.
        EXPECT_EQ(commands.empty() ? "" : commands.back(), c.lastCommand);
    }
    // One deadline has to cover the whole run. In the row where every step stalls, a fresh timeout
    // for each command would add up and exceed this bound.
    EXPECT_LE(elapsedMs, c.timeoutMs + kMarginMs);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Table, LinuxHostileDaemon, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             return std::string(info.param.label);
                         });

std::string Hex(const std::string &bytes)
{
    std::string hex;
    // Two digits and the terminating NUL that snprintf writes.
    char two[3];
    // Unsigned on purpose for the format: a signed char holding 0xa9 would be widened to ffffffa9
    // and cut to "ff" by the buffer.
    for (unsigned char b : bytes) {
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

TEST(LinuxSha1, KnownDigests)
{
    // The FIPS 180 examples, and lengths around the padding's block boundary.
    EXPECT_EQ(Hex(LinuxSha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Hex(LinuxSha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // These 56 bytes, the padding's marker byte and the 8-byte length make 65, one more than a
    // block, so the padding spills into a second block.
    EXPECT_EQ(Hex(LinuxSha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes are exactly 15625 blocks, which exercises the state carried from block to
    // block.
    EXPECT_EQ(Hex(LinuxSha1(std::string(1000000, 'a'))),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // The input fills one block exactly, so the padding needs a whole block to itself.
    EXPECT_EQ(Hex(LinuxSha1(std::string(64, 'a'))), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

// A connection whose first round authenticates with the certificate of that subject.
std::string CertConnEvent(const std::vector<std::string> &certs)
{
    return ViciMessage(
        {{"tcp4", {{"local-1", {{"class", "public key"}, {"certs", ViciList(certs)}}}}}});
}

// The data field takes the bytes as they are, and the hash is expected over exactly these. No real
// certificate is needed, so the rows pass short texts such as "abc".
std::string CertEvent(const std::string &der, const char *hasPrivateKey)
{
    return ViciMessage({{"type", "X509"}, {"has_privkey", hasPrivateKey}, {"data", der}});
}

// One row of the certificate lookup: what the connection configures, what the daemon lists, and
// the resulting hash or error.
struct CertCase {
    const char *name;
    std::vector<std::string> certs;   // the round's configured certificate subjects
    ViciFakeDaemon::Script listCerts; // the daemon's answer to list-certs
    std::string hash;                 // empty: the brackets stay empty
    DWORD code;                       // of the lookup
};

void PrintTo(const CertCase &c, std::ostream *os)
{
    *os << c.name;
}

class LinuxCertificateHash : public LinuxEngine, public ::testing::WithParamInterface<CertCase> {
  protected:
    void TearDown() override
    {
        ViciFakeUseTimeout(0);
        LinuxEngine::TearDown();
    }
};

// Goes through the public lookup by id, with the daemon answering list-sas, list-conns and
// list-certs, and checks the hash in the local credentials as well as the release of everything
// handed out.
TEST_P(LinuxCertificateHash, IsTheSha1OfTheRoundsOneCertificate)
{
    const CertCase &c = GetParam();
    ViciFakeDaemon daemon({{"list-sas", {"list-sa", {IkeSaEvent()}, ""}},
                           {"list-conns", {"list-conn", {CertConnEvent(c.certs)}, ""}},
                           {"list-certs", c.listCerts}});
    ViciFakeUseSocket(daemon.Path().c_str());
    // Short enough for the row whose list-certs answer stalls to end soon, while the prompt rows
    // finish well within it.
    ViciFakeUseTimeout(2000);
    HANDLE engine = NULL;
    IKEEXT_SA_DETAILS0 *mm = NULL;

    ASSERT_EQ(FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &engine), 0u);
    // A failing lookup is an expected result in some rows, so its code is compared with the row
    // and the details are read just on success.
    ASSERT_EQ(IkeextSaGetById0(engine, 3, &mm), c.code);
    if (c.code == 0) {
        ASSERT_EQ(mm->ikeCredentials.numCredentials, 1u);
        // A reference into the memory that mm owns, as is hash below; neither may be used after
        // FwpmFreeMemory0.
        const IKEEXT_CREDENTIAL0 &local = mm->ikeCredentials.credentials[0].localCredentials;
        EXPECT_EQ(local.authenticationMethodType, IKEEXT_CERTIFICATE);
        // The certificate structure must be there even in rows that expect an empty hash: an
        // undecided certificate shows as zero bytes, not as a missing pointer.
        ASSERT_NE(local.certificate, nullptr);
        const FWP_BYTE_BLOB &hash = local.certificate->certHash;
        EXPECT_EQ(Hex(std::string((const char *)hash.data, hash.size)), c.hash);
        FwpmFreeMemory0((void **)&mm);
    }
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
    // Last in order, after the details are freed and the engine is closed, so that what remains in
    // the ledger would be a leak of the lookup.
    EXPECT_TRUE(CompatLedgerEmpty());
}

// The event list is sent repeat times over, so one event with a repeat of 2 stands for the same
// certificate listed twice.
ViciFakeDaemon::Script Certs(const std::vector<std::string> &events, int repeat = 1)
{
    ViciFakeDaemon::Script script("list-cert", events);
    script.repeatEvents = repeat;
    return script;
}

// The SHA-1 of "abc", the bytes the matching rows send as certificate data; the same digest is
// checked in KnownDigests.
const std::string kOneCertHash = "a9993e364706816aba3e25717850c26c9cd0d89d";

// Ambiguity is not an error: with none or two configured, or with "abc" and "abd" both listed, the
// lookup succeeds and the hash stays empty. A malformed, oversized or missing answer fails the
// lookup instead. The oversized row sends 300 times 60000 bytes, about 18 MB of one and the same
// certificate, so repeats must count towards the limit.
const CertCase kCertCases[] = {
    {"OneCertificate", {"CN=a.lab"}, Certs({CertEvent("abc", "yes")}), kOneCertHash, 0},
    {"NoneConfigured", {}, Certs({CertEvent("abc", "yes")}), "", 0},
    {"TwoConfigured", {"CN=a.lab", "CN=b.lab"}, Certs({CertEvent("abc", "yes")}), "", 0},
    {"TwoListedForTheSubject",
     {"CN=a.lab"},
     Certs({CertEvent("abc", "yes"), CertEvent("abd", "yes")}),
     "",
     0},
    {"OnlyWithoutPrivateKey", {"CN=a.lab"}, Certs({CertEvent("abc", "no")}), "", 0},
    {"DaemonListsNone", {"CN=a.lab"}, Certs({}), "", 0},
    // The same certificate listed again and again is still one, up to what a reader keeps.
    {"OneCertificateListedTwice",
     {"CN=a.lab"},
     Certs({CertEvent("abc", "yes")}, 2),
     kOneCertHash,
     0},
    {"ListCertsMalformed", {"CN=a.lab"}, Raw(std::string("\0\0\0\0", 4)), "", ERROR_INVALID_DATA},
    {"CertificatesPastWhatIsKept",
     {"CN=a.lab"},
     Certs({CertEvent(std::string(60000, 'c'), "yes")}, 300),
     "",
     ERROR_INVALID_DATA},
    {"ListCertsNeverAnswers",
     {"CN=a.lab"},
     Late(Certs({CertEvent("abc", "yes")})),
     "",
     ERROR_SERVICE_NOT_ACTIVE},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinuxCertificateHash, ::testing::ValuesIn(kCertCases),
                         [](const ::testing::TestParamInfo<CertCase> &info) {
                             return std::string(info.param.name);
                         });

// -s holds only when the IKE SA that owns the connection's outbound SA authenticated the SPN's
// host. The peer chooses the SPI: another peer's IKE SA may carry the same one.
const uint32_t kOwnSpi = 0xc46400e3;

// Stands in for the kernel's dump: no policies and one SA between the loopback addresses with
// kOwnSpi and reqid 0. Either pointer may be null when the caller wants just the other list.
int ConnectionSaDump(std::vector<LinuxXfrmPolicy> *policies, std::vector<LinuxXfrmSa> *sas)
{
    if (policies != NULL)
        policies->clear();
    // Assigns and does not append, so a second dump into the same vector still yields one SA.
    if (sas != NULL)
        *sas = {Sa("127.0.0.1", "127.0.0.1", kOwnSpi, 0)};
    return 0;
}

// One row: the IKE SAs the daemon reports, and the result of the identity check over them.
struct IdentityCase {
    const char *label;
    std::vector<std::string> ikeSas; // in list-sas order
    DWORD code;
};

const IdentityCase kIdentityCases[] = {
    {"own_ike_sa_with_the_spn_host",
     {IkeSaEvent("3", "127.0.0.1", "127.0.0.1", "@host.lab", "c46400e3", "0")},
     0},
    {"other_peer_first_with_the_same_spi_and_the_spn_host",
     {IkeSaEvent("8", "127.0.0.1", "127.0.0.8", "@host.lab", "c46400e3", "0"),
      IkeSaEvent("3", "127.0.0.1", "127.0.0.1", "@wrong.lab", "c46400e3", "0")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
    {"only_another_peer_has_the_spi",
     {IkeSaEvent("8", "127.0.0.1", "127.0.0.8", "@host.lab", "c46400e3", "0")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
    {"same_spi_and_hosts_for_another_reqid",
     {IkeSaEvent("3", "127.0.0.1", "127.0.0.1", "@host.lab", "c46400e3", "7")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
    // During a rekey the IKE SA lists the old child beside the new: each names its own SPI.
    {"same_hosts_and_reqid_with_another_spi_first",
     {IkeSaEvent("9", "127.0.0.1", "127.0.0.1", "@host.lab", "c0ffee00", "0"),
      IkeSaEvent("3", "127.0.0.1", "127.0.0.1", "@wrong.lab", "c46400e3", "0")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
    {"same_spi_from_another_local_address",
     {IkeSaEvent("3", "127.0.0.6", "127.0.0.1", "@host.lab", "c46400e3", "0")},
     ERROR_IPSEC_IKE_AUTH_FAIL},
};

void PrintTo(const IdentityCase &c, std::ostream *os)
{
    *os << c.label;
}

class LinuxPeerIdentity : public LinuxProviderRun,
                          public ::testing::WithParamInterface<IdentityCase> {
  protected:
    void TearDown() override
    {
        // Takes the dump function out again, also after a failed assertion, so that later tests do
        // not see this SA.
        FakeKernelUse(NULL);
        LinuxProviderRun::TearDown();
    }
};

// Calls the provider's check after the connect directly, with the SA list coming from the fake
// kernel and the identities from the fake daemon.
TEST_P(LinuxPeerIdentity, IsThatOfTheIkeSaOwningTheConnectionsSa)
{
    ViciFakeDaemon daemon({{"list-sas", {"list-sa", GetParam().ikeSas, ""}}});
    ViciFakeUseSocket(daemon.Path().c_str());
    FakeKernelUse(ConnectionSaDump);
    // Connected first, so that only the check after the connect runs, over the dump above.
    const SOCKET s = ConnectToListener();
    ASSERT_NE(s, INVALID_SOCKET);
    SOCKET_SECURITY_SETTINGS settings = {};
    settings.SecurityProtocol = SOCKET_SECURITY_PROTOCOL_IPSEC;
    settings.SecurityFlags = SOCKET_SETTINGS_GUARANTEE_ENCRYPTION;
    ASSERT_EQ(WSASetSocketSecurity(s, &settings, sizeof(settings), NULL, NULL), 0);
    const std::wstring spn = L"host/host.lab";
    // The structure ends in the name's characters, so the buffer is the offset of that array plus
    // the text: 13 characters for this name, with no terminator.
    std::vector<char> name(offsetof(SOCKET_PEER_TARGET_NAME, AllStrings) +
                           spn.size() * sizeof(WCHAR));
    SOCKET_PEER_TARGET_NAME *target = (SOCKET_PEER_TARGET_NAME *)name.data();
    // Counted in characters, while the buffer size above and the copy below are in bytes.
    target->PeerTargetNameStringLen = (ULONG)spn.size();
    // The copy relies on WCHAR and wchar_t having the same width, since the source is a wstring.
    memcpy(target->AllStrings, spn.data(), spn.size() * sizeof(WCHAR));
    ASSERT_EQ(WSASetSocketPeerTargetName(s, target, (ULONG)name.size(), NULL, NULL), 0);

    EXPECT_EQ((DWORD)CompatCurrentIpsecProvider()->afterConnect(s, CompatSocketHostFd(s)),
              GetParam().code);
    // One question is enough for the check, and the daemon has a script for that command alone.
    // Another command here would mean that the check does more than look up the owner.
    EXPECT_EQ(daemon.Commands(), std::vector<std::string>{"list-sas"});
    EXPECT_EQ(closesocket(s), 0);
    WSACleanup();
}

INSTANTIATE_TEST_SUITE_P(Table, LinuxPeerIdentity, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
