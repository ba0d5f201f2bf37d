// The IKE daemon's configuration and SAs, read from its VICI messages.
#include "platform/linux/ike_state.h"

#include <arpa/inet.h>
#include <string.h>

static size_t AddressSize(int family)
{
    return LinuxAddressSize(family);
}

// -1, 0, 1 as a is below, equal to or above b; both of one family.
static int CompareAddress(const LinuxAddress &a, const LinuxAddress &b)
{
    // The bytes are in network order, so comparing them from the front orders addresses by value.
    // Callers test only the sign.
    return memcmp(a.bytes, b.bytes, AddressSize(a.family));
}

// Accepts digits alone: no sign, blank or empty text, though leading zeros pass. On failure *value
// keeps what it had, which the callers with defaults rely on.
bool LinuxParseDecimal(const std::string &text, unsigned long long max, unsigned long long *value)
{
    unsigned long long v = 0;

    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // The limit is tested before multiplying, so v cannot overflow. With max 65535 and v 6553,
        // digit 5 passes because (65535 - 5) / 10 is 6553; digit 6 fails because (65535 - 6) / 10
        // is 6552.
        const unsigned digit = (unsigned)(c - '0');
        // A digit over the limit would wrap max - digit round to a huge bound.
        if (digit > max || v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Sixteen digits fill the 64 bits exactly, so the shift below cannot push out a digit. A "0x"
// prefix is refused, as x is no hex digit.
bool LinuxParseHex(const std::string &text, size_t maxDigits, uint64_t *value)
{
    uint64_t v = 0;

    if (text.empty() || text.size() > maxDigits || maxDigits > 16)
        return false;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = (unsigned)(c - 'A' + 10);
        else
            return false;
        v = (v << 4) | digit;
    }
    *value = v;
    return true;
}

// Also reads protocol numbers and prefix lengths; those callers apply their own lower limit
// afterwards.
static bool ParsePort(const std::string &text, unsigned *port)
{
    unsigned long long value = 0;

    if (!LinuxParseDecimal(text, 65535, &value))
        return false;
    *port = (unsigned)value;
    return true;
}

// Takes the text between the brackets: "tcp/443" gives protocol 6 and ports 443 to 443, while
// "tcp" alone leaves the port range as the caller set it.
static bool ParseProtocolAndPorts(const std::string &text, LinuxTrafficSelector *ts)
{
    const size_t slash = text.find('/');
    const std::string protocol = text.substr(0, slash);

    if (protocol == "tcp")
        ts->protocol = 6;
    else if (protocol == "udp")
        ts->protocol = 17;
    else if (protocol == "icmp")
        ts->protocol = 1;
    else if (protocol == "ipv6-icmp")
        ts->protocol = 58;
    else if (!protocol.empty()) {
        // A name not listed above is not a number either, so it fails here and the selector is
        // refused as a whole.
        unsigned number = 0;
        if (!ParsePort(protocol, &number) || number > 255)
            return false;
        ts->protocol = (int)number;
    }
    if (slash == std::string::npos)
        return true;
    const std::string ports = text.substr(slash + 1);
    const size_t dash = ports.find('-');
    if (ports == "opaque")
        return true;
    if (dash == std::string::npos) {
        if (!ParsePort(ports, &ts->portFrom))
            return false;
        ts->portTo = ts->portFrom;
        return true;
    }
    // A range with its ends reversed is refused, so later comparisons can count on portFrom being
    // no greater than portTo.
    return ParsePort(ports.substr(0, dash), &ts->portFrom) &&
           ParsePort(ports.substr(dash + 1), &ts->portTo) && ts->portFrom <= ts->portTo;
}

// Address, prefix and range forms all end as one inclusive from-to pair, so LinuxSelectorCovers
// needs no prefix arithmetic. On false the selector may be partly filled and must not be used.
bool LinuxParseTrafficSelector(const std::string &text, LinuxTrafficSelector *ts)
{
    const size_t bracket = text.find('[');
    const std::string addresses = text.substr(0, bracket);

    *ts = LinuxTrafficSelector();
    if (bracket != std::string::npos) {
        // The opening bracket exists and the last character is a different one, so the text holds
        // at least two characters from the bracket on and the length passed to substr cannot wrap
        // below zero.
        if (text.back() != ']' ||
            !ParseProtocolAndPorts(text.substr(bracket + 1, text.size() - bracket - 2), ts))
            return false;
    }
    if (addresses == "dynamic") {
        // A dynamic selector has no addresses of its own: from and to stay at their defaults and
        // must not be compared.
        ts->fDynamic = true;
        return true;
    }
    // Neither IPv4 nor IPv6 notation contains a dash, so one here can only separate the two ends
    // of a range.
    const size_t dash = addresses.find('-');
    if (dash != std::string::npos) {
        return LinuxParseAddress(addresses.substr(0, dash), &ts->from) &&
               LinuxParseAddress(addresses.substr(dash + 1), &ts->to) &&
               ts->from.family == ts->to.family && CompareAddress(ts->from, ts->to) <= 0;
    }
    const size_t slash = addresses.find('/');
    LinuxAddress base;
    unsigned prefix = 0;
    if (!LinuxParseAddress(addresses.substr(0, slash), &base))
        return false;
    const unsigned bits = (unsigned)AddressSize(base.family) * 8;
    // Without a slash the prefix is the full length, the loop below does not run, and the range is
    // the single address.
    prefix = bits;
    if (slash != std::string::npos &&
        (!ParsePort(addresses.substr(slash + 1), &prefix) || prefix > bits))
        return false;
    ts->from = base;
    ts->to = base;
    // Clears the host bits in from and sets them in to. For IPv4 with prefix 20, bits 20 to 31 are
    // visited: a third byte of 0x12 becomes 0x10 in from and 0x1F in to, and the fourth becomes
    // 0x00 and 0xFF.
    for (unsigned bit = prefix; bit < bits; ++bit) {
        const uint8_t mask = (uint8_t)(0x80 >> (bit % 8));
        ts->from.bytes[bit / 8] &= (uint8_t)~mask;
        ts->to.bytes[bit / 8] |= mask;
    }
    return true;
}

static bool AddressAllowed(const std::vector<LinuxTrafficSelector> &addresses,
                           const LinuxAddress &address);

// Protocol 0 in the selector matches every protocol. The hostAddresses list is consulted only for
// a dynamic selector, and an empty one then admits any address.
bool LinuxSelectorCovers(const LinuxTrafficSelector &ts, const LinuxAddress &address,
                         const std::vector<LinuxTrafficSelector> &hostAddresses, int protocol,
                         unsigned port)
{
    if (ts.protocol != 0 && ts.protocol != protocol)
        return false;
    // Port 0 from the caller means the port is not known, so only a selector open to all ports
    // will do: 443 to 443 fails for port 0, and 0 to 65535 passes.
    if (port == 0 ? (ts.portFrom != 0 || ts.portTo != 65535)
                  : (port < ts.portFrom || port > ts.portTo))
        return false;
    // The IKE SA's address: a connection that names its addresses must name this one.
    if (ts.fDynamic)
        return AddressAllowed(hostAddresses, address);
    return ts.from.family == address.family && CompareAddress(ts.from, address) <= 0 &&
           CompareAddress(address, ts.to) <= 0;
}

// The daemon's values, read strictly. An absent key leaves the field as it is; a present one
// must be exactly what the field takes.

static bool HasNul(const std::string &text)
{
    // VICI values are counted strings and may contain a zero byte; code reading one as a C string
    // would see a shorter name than the one compared here.
    return text.find('\0') != std::string::npos;
}

// Unlike the number, hex and address readers, this one assigns the field in every case, with
// whatever ViciValue gives for the key.
static bool ReadText(const ViciNode &section, const char *name, std::string *text)
{
    *text = ViciValue(section, name);
    return !HasNul(*text);
}

static bool ReadNumber(const ViciNode &section, const char *name, unsigned long long max,
                       unsigned long long *value)
{
    const ViciNode *node = ViciFind(section, name);
    // A node of that name that is a section or list is treated like an absent key, not as an
    // error.
    return node == NULL || node->kind != VICI_NODE_KEY_VALUE ||
           LinuxParseDecimal(node->value, max, value);
}

static bool ReadReqid(const ViciNode &section, unsigned *reqid)
{
    // Starting from the present reqid keeps it when the key is absent; the 32-bit limit makes the
    // cast back lossless.
    unsigned long long value = *reqid;
    if (!ReadNumber(section, "reqid", 0xFFFFFFFFu, &value))
        return false;
    *reqid = (unsigned)value;
    return true;
}

static bool ReadHex(const ViciNode &section, const char *name, size_t maxDigits, uint64_t *value)
{
    const ViciNode *node = ViciFind(section, name);
    return node == NULL || node->kind != VICI_NODE_KEY_VALUE ||
           LinuxParseHex(node->value, maxDigits, value);
}

static bool ReadSpi(const ViciNode &section, const char *name, uint32_t *spi)
{
    uint64_t value = *spi;
    // Eight hex digits are 32 bits, so the cast below loses nothing.
    if (!ReadHex(section, name, 8, &value))
        return false;
    *spi = (uint32_t)value;
    return true;
}

static bool ReadAddress(const ViciNode &section, const char *name, LinuxAddress *address)
{
    const ViciNode *node = ViciFind(section, name);
    return node == NULL || node->kind != VICI_NODE_KEY_VALUE ||
           LinuxParseAddress(node->value, address);
}

// "%any" and host names stand for any address; one of them makes the whole list so.
static bool ReadAddressList(const ViciNode &section, const char *name,
                            std::vector<LinuxTrafficSelector> *addresses)
{
    const ViciNode *list = ViciFind(section, name);

    addresses->clear();
    if (list == NULL || list->kind != VICI_NODE_LIST)
        return true;
    for (const std::string &item : list->items) {
        LinuxTrafficSelector range;
        if (HasNul(item))
            return false;
        if (item.find('[') != std::string::npos || !LinuxParseTrafficSelector(item, &range) ||
            range.fDynamic) {
            // Ranges already collected must go as well, because AddressAllowed reads an empty list
            // as no restriction; keeping them would turn "any address" into just those ranges.
            addresses->clear();
            return true;
        }
        addresses->push_back(range);
    }
    return true;
}

// A selector this reader cannot parse (a protocol or service by a name it does not know) is
// left out, which only narrows what the child covers.
static bool ReadSelectors(const ViciNode &section, const char *name,
                          std::vector<LinuxTrafficSelector> *selectors)
{
    const ViciNode *list = ViciFind(section, name);

    selectors->clear();
    if (list == NULL || list->kind != VICI_NODE_LIST)
        return true;
    for (const std::string &item : list->items) {
        LinuxTrafficSelector ts;
        if (HasNul(item))
            return false;
        if (LinuxParseTrafficSelector(item, &ts))
            selectors->push_back(ts);
    }
    return true;
}

// Each section under parent (NULL: none) as one record; false at the first that cannot be read.
template <typename Record>
static bool ReadSections(const ViciNode *parent, bool (*read)(const ViciNode &, Record *),
                         std::vector<Record> *records)
{
    if (parent == NULL)
        return true;
    for (const ViciNode &node : parent->children) {
        // A fresh record for each section, so a key absent from one does not inherit the value of
        // the section before it.
        Record record;
        if (node.kind != VICI_NODE_SECTION)
            continue;
        // Records read before the failure stay in the vector, so a caller that gets false should
        // not take its contents for a complete answer.
        if (!read(node, &record))
            return false;
        records->push_back(record);
    }
    return true;
}

static bool ReadChildConfig(const ViciNode &node, LinuxChildConfig *child)
{
    child->name = node.name;
    return !HasNul(child->name) && ReadText(node, "mode", &child->mode) &&
           ReadReqid(node, &child->reqid) && ReadSelectors(node, "local-ts", &child->localTs) &&
           ReadSelectors(node, "remote-ts", &child->remoteTs);
}

// Reads one connection section into its addresses, the host's own authentication rounds and its
// children. One malformed value or child fails the whole connection.
static bool ReadConnConfig(const ViciNode &section, LinuxConnConfig *conn)
{
    conn->name = section.name;
    if (HasNul(conn->name) || !ReadAddressList(section, "local_addrs", &conn->localAddrs) ||
        !ReadAddressList(section, "remote_addrs", &conn->remoteAddrs) ||
        !ReadNumber(section, "rekey_time", ~0ULL, &conn->rekeyTime))
        return false;
    const ViciNode *remoteList = ViciFind(section, "remote_addrs");
    // Only the first remote address is a candidate for starting the connection. It may be a name
    // or a wildcard, so a failed parse is not an error; GatewayOf and LinuxChooseCovering work
    // from the resulting initiateTo.
    if (remoteList != NULL && remoteList->kind == VICI_NODE_LIST && !remoteList->items.empty())
        LinuxParseAddress(remoteList->items[0], &conn->initiateTo);
    // The rounds local-1, local-2, ... as far as they run without a gap, found in one pass: a
    // search by name for each would make a connection of many rounds cost their square.
    std::vector<const ViciNode *> rounds(section.children.size() + 1, NULL);
    // The parse limit is the number of children, which keeps the index inside rounds. The
    // comparison with the rebuilt name rejects spellings such as "local-01", which would parse to
    // 1, and the first of two equal names wins.
    for (const ViciNode &node : section.children) {
        unsigned long long round = 0;
        if (node.name.compare(0, 6, "local-") == 0 &&
            LinuxParseDecimal(node.name.substr(6), section.children.size(), &round) && round > 0 &&
            rounds[round] == NULL && node.name == "local-" + std::to_string(round))
            rounds[round] = &node;
    }
    for (size_t round = 1; round < rounds.size(); ++round) {
        const ViciNode *auth = rounds[round];
        std::string authClass;
        if (auth == NULL || auth->kind != VICI_NODE_SECTION)
            break;
        if (!ReadText(*auth, "class", &authClass))
            return false;
        conn->localAuthClasses.push_back(authClass);
        const ViciNode *certs = ViciFind(*auth, "certs");
        // Certificates are kept from the first round alone, although the classes of the later
        // rounds are recorded too.
        if (round == 1 && certs != NULL && certs->kind == VICI_NODE_LIST) {
            for (const std::string &subject : certs->items) {
                if (HasNul(subject))
                    return false;
            }
            conn->localCerts = certs->items;
        }
    }
    return ReadSections(ViciFind(section, "children"), ReadChildConfig, &conn->children);
}

bool LinuxParseConnEvent(const ViciNode &event, std::vector<LinuxConnConfig> *conns)
{
    return ReadSections(&event, ReadConnConfig, conns);
}

// The name comes from the "name" key, whereas ReadChildConfig uses the section's own name.
// InstalledHolding matches the one against the other to link an SA to its configuration.
static bool ReadChildSa(const ViciNode &node, LinuxChildSa *child)
{
    return ReadText(node, "name", &child->name) &&
           ReadNumber(node, "uniqueid", 0xFFFFFFFFu, &child->uniqueId) &&
           ReadReqid(node, &child->reqid) && ReadText(node, "state", &child->state) &&
           ReadText(node, "mode", &child->mode) && ReadText(node, "protocol", &child->protocol) &&
           ReadText(node, "encr-alg", &child->encrAlg) && ReadSpi(node, "spi-in", &child->spiIn) &&
           ReadSpi(node, "spi-out", &child->spiOut) &&
           ReadSelectors(node, "local-ts", &child->localTs) &&
           ReadSelectors(node, "remote-ts", &child->remoteTs);
}

// Stricter than ReadAddressList: an item that is no plain address fails the record, since
// LinuxTunnelSource may use a virtual IP as the source of the connection.
static bool ReadVips(const ViciNode &section, const char *name, std::vector<LinuxAddress> *vips)
{
    const ViciNode *list = ViciFind(section, name);

    if (list == NULL || list->kind != VICI_NODE_LIST)
        return true;
    for (const std::string &item : list->items) {
        LinuxAddress vip;
        if (!LinuxParseAddress(item, &vip))
            return false;
        vips->push_back(vip);
    }
    return true;
}

static bool ReadIkeSa(const ViciNode &section, LinuxIkeSa *sa)
{
    sa->name = section.name;
    if (HasNul(sa->name) || !ReadNumber(section, "uniqueid", 0xFFFFFFFFu, &sa->uniqueId) ||
        !ReadText(section, "version", &sa->version) || !ReadText(section, "state", &sa->state) ||
        !ReadAddress(section, "local-host", &sa->localHost) ||
        !ReadAddress(section, "remote-host", &sa->remoteHost) ||
        !ReadText(section, "local-id", &sa->localId) ||
        !ReadText(section, "remote-id", &sa->remoteId) ||
        !ReadHex(section, "initiator-spi", 16, &sa->initiatorSpi) ||
        !ReadHex(section, "responder-spi", 16, &sa->responderSpi) ||
        !ReadText(section, "encr-alg", &sa->encrAlg) ||
        !ReadText(section, "encr-keysize", &sa->encrKeySize) ||
        !ReadText(section, "integ-alg", &sa->integAlg) ||
        !ReadText(section, "prf-alg", &sa->prfAlg) ||
        !ReadText(section, "dh-group", &sa->dhGroup) ||
        !ReadVips(section, "local-vips", &sa->localVips))
        return false;
    // The key size remains text in the record; it is parsed here only to refuse a value that is
    // not a number up to 65535. An empty one is allowed.
    unsigned long long keySize = 0;
    if (!sa->encrKeySize.empty() && !LinuxParseDecimal(sa->encrKeySize, 65535, &keySize))
        return false;
    return ReadSections(ViciFind(section, "child-sas"), ReadChildSa, &sa->children);
}

bool LinuxParseSaEvent(const ViciNode &event, std::vector<LinuxIkeSa> *sas)
{
    return ReadSections(&event, ReadIkeSa, sas);
}

// A list keeps the records of events up to a budget, by the wire size of those events.
bool LinuxFindOwnerOfSa(const std::vector<LinuxIkeSa> &sas, uint32_t spi, unsigned reqid,
                        const LinuxAddress &src, const LinuxAddress &dst, const LinuxIkeSa **ike,
                        const LinuxChildSa **child)
{
    // src has to be this host's end, as the SPI compared below is the outbound one. Both results
    // point into sas and stay valid only while that vector is unchanged; on false they are not
    // written.
    for (const LinuxIkeSa &candidate : sas) {
        if (!LinuxSameAddress(candidate.localHost, src) ||
            !LinuxSameAddress(candidate.remoteHost, dst))
            continue;
        for (const LinuxChildSa &c : candidate.children) {
            // The reqid is compared as well as the SPI, so an SA that merely has the same SPI
            // under another reqid is not taken for the kernel's.
            if (c.spiOut == spi && c.reqid == reqid) {
                *ike = &candidate;
                *child = &c;
                return true;
            }
        }
    }
    return false;
}

// Tests for TCP, protocol 6. An empty list covers nothing here, so a caller that means "no limit"
// by it has to test for that first.
static bool AnyCovers(const std::vector<LinuxTrafficSelector> &selectors,
                      const LinuxAddress &address, const std::vector<LinuxTrafficSelector> &dynamic,
                      unsigned port)
{
    for (const LinuxTrafficSelector &ts : selectors) {
        if (LinuxSelectorCovers(ts, address, dynamic, 6, port))
            return true;
    }
    return false;
}

// Looks at addresses alone: protocol and ports of the ranges play no part, as these lists name
// hosts and not traffic.
static bool AddressAllowed(const std::vector<LinuxTrafficSelector> &addresses,
                           const LinuxAddress &address)
{
    if (addresses.empty())
        return true;
    for (const LinuxTrafficSelector &range : addresses) {
        if (range.from.family == address.family && CompareAddress(range.from, address) <= 0 &&
            CompareAddress(address, range.to) <= 0)
            return true;
    }
    return false;
}

// Gives the first match in list order, and the pointer is into sas. A child in another state than
// INSTALLED is passed over, even if its name and peer match.
const LinuxChildSa *LinuxFindChildSa(const std::vector<LinuxIkeSa> &sas,
                                     const std::string &connName, const std::string &childName,
                                     const LinuxAddress &remote)
{
    for (const LinuxIkeSa &sa : sas) {
        if (sa.name != connName || !LinuxSameAddress(sa.remoteHost, remote))
            continue;
        for (const LinuxChildSa &child : sa.children) {
            if (child.name == childName && child.state == "INSTALLED")
                return &child;
        }
    }
    return NULL;
}

// The IKE SA's state is not examined, so true says that the daemon lists one with this peer, not
// that it is established.
bool LinuxHasIkeSa(const std::vector<LinuxIkeSa> &sas, const std::string &connName,
                   const LinuxAddress &remote)
{
    for (const LinuxIkeSa &sa : sas) {
        if (sa.name == connName && LinuxSameAddress(sa.remoteHost, remote))
            return true;
    }
    return false;
}

// Uses the selectors the peers negotiated, which may be narrower than the configured ones that
// ChildCovers tests.
bool LinuxChildSaHolds(const LinuxChildSa &child, const LinuxAddress &source,
                       const LinuxAddress &remote, unsigned remotePort)
{
    const std::vector<LinuxTrafficSelector> none;

    if (!child.remoteTs.empty() && !AnyCovers(child.remoteTs, remote, none, remotePort))
        return false;
    // A source of family 0 is not known yet, so the local side goes untested. The local port is
    // not known either: port 0 demands a local selector open to all ports.
    return source.family == 0 || child.localTs.empty() || AnyCovers(child.localTs, source, none, 0);
}

// An empty algorithm name counts as no encryption, so an SA whose cipher the daemon does not
// report is refused. The nine characters compared are the whole prefix "NULL_AES_", which marks
// authentication without encryption.
bool LinuxChildSaEncrypts(const LinuxChildSa &child)
{
    return child.protocol != "AH" && !child.encrAlg.empty() && child.encrAlg != "NULL" &&
           child.encrAlg.compare(0, 9, "NULL_AES_") != 0;
}

const LinuxIkeSa *LinuxFindIkeSa(const std::vector<LinuxIkeSa> &sas, const std::string &connName,
                                 const LinuxAddress &remote)
{
    for (const LinuxIkeSa &sa : sas) {
        if (sa.name == connName && LinuxSameAddress(sa.remoteHost, remote))
            return &sa;
    }
    return NULL;
}

// The IKE SA a child SA of the list belongs to.
static const LinuxIkeSa *IkeSaOf(const std::vector<LinuxIkeSa> &sas, const LinuxChildSa *child)
{
    // Compares the children's addresses in memory and not their contents, so child must point into
    // this same vector; a copy would find no owner.
    for (const LinuxIkeSa &sa : sas) {
        for (const LinuxChildSa &c : sa.children) {
            if (&c == child)
                return &sa;
        }
    }
    return NULL;
}

static bool IsTunnel(const LinuxChildConfig &child)
{
    return child.mode == "TUNNEL";
}

// The IKE peer of a child for a connection to remote: a tunnel's is the gateway its connection
// is started towards; a roaming tunnel connection has no such gateway, and is of use only as a
// host-to-host tunnel with the target itself.
static LinuxAddress GatewayOf(const LinuxConnConfig &conn, const LinuxChildConfig &child,
                              const LinuxAddress &remote)
{
    return IsTunnel(child) && conn.initiateTo.family != 0 ? conn.initiateTo : remote;
}

// Whether a non-dynamic selector of the list holds the address.
static bool AnyRangeHolds(const std::vector<LinuxTrafficSelector> &selectors,
                          const LinuxAddress &address)
{
    const std::vector<LinuxTrafficSelector> none;

    for (const LinuxTrafficSelector &ts : selectors) {
        // Port 0 asks for a selector open to all ports, because the local port is not chosen yet.
        // Dynamic selectors are skipped, so the empty list passed here is not consulted.
        if (!ts.fDynamic && LinuxSelectorCovers(ts, address, none, 6, 0))
            return true;
    }
    return false;
}

// Puts the same demands on a dynamic selector as AnyRangeHolds does on a range: TCP or every
// protocol, and all ports.
static bool AnyDynamic(const std::vector<LinuxTrafficSelector> &selectors)
{
    for (const LinuxTrafficSelector &ts : selectors) {
        if (ts.fDynamic && (ts.protocol == 0 || ts.protocol == 6) && ts.portFrom == 0 &&
            ts.portTo == 65535)
            return true;
    }
    return false;
}

// Picks the source in a fixed order: a virtual IP, the address in search.local, another host
// address, then the IKE SA's own. False means that the child offers no usable source; true with a
// source of family 0 means that it is not known yet.
bool LinuxTunnelSource(const LinuxChildConfig &child, const LinuxIkeSa *ike,
                       const LinuxChildSearch &search, LinuxAddress *source)
{
    const int family = search.remote.family;

    *source = LinuxAddress();
    // A virtual IP is the only address the peer's selectors hold for this host.
    if (ike != NULL && !ike->localVips.empty()) {
        for (const LinuxAddress &vip : ike->localVips) {
            if (vip.family == family &&
                (AnyDynamic(child.localTs) || AnyRangeHolds(child.localTs, vip))) {
                *source = vip;
                return true;
            }
        }
        // With virtual IPs assigned there is no fallback to the host's other addresses.
        return false;
    }
    // The address already in search.local is preferred, so the connection changes its source only
    // when the child's selectors leave that one out.
    if (search.local.family == family && AnyRangeHolds(child.localTs, search.local)) {
        *source = search.local;
        return true;
    }
    for (const LinuxAddress &address : search.hostAddresses) {
        if (address.family == family && AnyRangeHolds(child.localTs, address)) {
            *source = address;
            return true;
        }
    }
    if (!AnyDynamic(child.localTs))
        return false;
    if (ike == NULL)
        return true; // the IKE SA, once it stands, tells
    // A tunnel can carry the other family than its IKE SA uses. An IPv6 IKE address cannot be the
    // source for an IPv4 target, so such a child has no source here.
    if (ike->localHost.family != family)
        return false;
    *source = ike->localHost;
    return true;
}

// Whether the connection's child can carry the TCP connection, before the daemon's SAs are
// known: a tunnel child's source may still depend on its IKE SA.
static bool ChildCovers(const LinuxConnConfig &conn, const LinuxChildConfig &child,
                        const LinuxChildSearch &search)
{
    const LinuxAddress &local = search.local;
    const LinuxAddress &remote = search.remote;

    // The peer of a tunnel is a gateway, so the target is tested against the child's remote
    // selectors and not directly against the connection's remote addresses; those serve only to
    // resolve a dynamic selector. The source found here is dropped, as just its existence matters.
    if (IsTunnel(child)) {
        LinuxAddress source;
        return AnyCovers(child.remoteTs, remote, conn.remoteAddrs, search.remotePort) &&
               LinuxTunnelSource(child, NULL, search, &source);
    }
    // Transport mode protects the IKE peers' own traffic: the peer is the destination, and the
    // route's source the IKE SA's own address.
    return local.family == remote.family && AddressAllowed(conn.remoteAddrs, remote) &&
           AddressAllowed(conn.localAddrs, local) && child.mode == "TRANSPORT" &&
           AnyCovers(child.localTs, local, conn.localAddrs, 0) &&
           AnyCovers(child.remoteTs, remote, conn.remoteAddrs, search.remotePort);
}

// Takes one event of the daemon's connection listing and adds to the candidates of earlier events.
// Parsing goes into a local list first, so an unreadable event adds nothing to the search.
bool LinuxSearchChildInEvent(LinuxChildSearch *search, const ViciNode &event)
{
    std::vector<LinuxConnConfig> conns;

    if (!LinuxParseConnEvent(event, &conns))
        return false;
    for (LinuxConnConfig &conn : conns) {
        std::vector<LinuxChildConfig> covering;
        for (const LinuxChildConfig &child : conn.children) {
            if (ChildCovers(conn, child, *search))
                covering.push_back(child);
        }
        if (covering.empty())
            continue;
        // The candidate keeps its covering children alone, which is also what keeps the
        // accumulated list small.
        conn.children.swap(covering);
        search->candidates.push_back(conn);
    }
    return true;
}

// Whether a tunnel child's remote selectors hold every address of a family (0.0.0.0/0, ::/0):
// its routes would carry all of the host's traffic.
static bool ReroutesTheHost(const LinuxChildConfig &child)
{
    for (const LinuxTrafficSelector &ts : child.remoteTs) {
        const size_t size = AddressSize(ts.from.family);
        // A dynamic selector holds no range to judge, so its default addresses must not reach the
        // byte test.
        if (ts.fDynamic || ts.from.family == 0)
            continue;
        bool fAll = true;
        // Every byte has to be 0x00 in from and 0xff in to, which is how LinuxParseTrafficSelector
        // expands prefix 0. Prefix 8 fails at the first byte, where both ends are equal.
        for (size_t i = 0; i < size; ++i)
            fAll = fAll && ts.from.bytes[i] == 0 && ts.to.bytes[i] == 0xff;
        if (fAll)
            return true;
    }
    return false;
}

// The child's first installed SA with the gateway whose negotiated selectors hold the
// connection from the source its IKE SA gives; fNarrowed when it has installed SAs but none
// holds it.
static const LinuxChildSa *
InstalledHolding(const std::vector<LinuxIkeSa> &sas, const std::string &connName,
                 const LinuxChildConfig &child, const LinuxAddress &gateway,
                 const LinuxChildSearch &search, LinuxAddress *source, bool *fNarrowed)
{
    for (const LinuxIkeSa &ike : sas) {
        if (ike.name != connName || !LinuxSameAddress(ike.remoteHost, gateway))
            continue;
        // Transport mode uses the source already in search.local. A tunnel's source depends on the
        // IKE SA at hand, for instance through its virtual IPs, so it is worked out anew for each.
        LinuxAddress from = search.local;
        // With no usable source the address is blanked, and LinuxChildSaHolds then leaves the
        // local side untested. LinuxChooseCovering asks LinuxTunnelSource again and drops the
        // child in that case.
        if (IsTunnel(child) && !LinuxTunnelSource(child, &ike, search, &from))
            from = LinuxAddress();
        for (const LinuxChildSa &installed : ike.children) {
            if (installed.name != child.name || installed.state != "INSTALLED")
                continue;
            if (LinuxChildSaHolds(installed, from, search.remote, search.remotePort)) {
                *source = from;
                return &installed;
            }
            *fNarrowed = true;
        }
    }
    return NULL;
}

// Ranks each covering child by how much the daemon still has to do and keeps the best. The conn,
// child, ike and installed pointers of the choice lead into conns and sas, so both vectors must
// outlive it unchanged.
bool LinuxChooseCovering(const std::vector<LinuxConnConfig> &conns,
                         const std::vector<LinuxIkeSa> &sas, const LinuxChildSearch &search,
                         LinuxChildChoice *choice)
{
    // The order is the preference, smaller being better: a child SA already installed, then a
    // standing IKE SA, then a connection to be started from nothing.
    enum { kInstalled, kIkeSa, kStarted, kNone };
    int bestRank = kNone;
    bool fFullTunnelSkipped = false;

    *choice = LinuxChildChoice();
    for (const LinuxConnConfig &candidate : conns) {
        for (const LinuxChildConfig &child : candidate.children) {
            // The test is repeated here, so conns may also hold children that do not cover the
            // connection.
            if (!ChildCovers(candidate, child, search))
                continue;
            const LinuxAddress gateway = GatewayOf(candidate, child, search.remote);
            // A roaming connection may have IKE SAs with many peers and the daemon would start
            // the child on any of them: without its own child SA with this peer it is no use.
            bool fNarrowed = false;
            LinuxAddress source = search.local;
            const LinuxChildSa *installed =
                InstalledHolding(sas, candidate.name, child, gateway, search, &source, &fNarrowed);
            // An installed child brings the IKE SA that owns it, not merely the first with the
            // same name and peer, since several may exist and their sources can differ.
            const LinuxIkeSa *ike = installed != NULL
                                        ? IkeSaOf(sas, installed)
                                        : LinuxFindIkeSa(sas, candidate.name, gateway);
            int rank = kNone;
            // Without a fitting SA a child qualifies only if its connection is started towards
            // this very gateway and no installed SA of it turned out too narrow. For transport
            // mode the gateway is the target, so the first configured remote address has to be the
            // target itself.
            if (installed != NULL)
                rank = kInstalled;
            else if (LinuxSameAddress(candidate.initiateTo, gateway) && !fNarrowed)
                rank = ike != NULL ? kIkeSa : kStarted;
            // Repeated with the IKE SA now known, or NULL, to settle the source of a tunnel. A
            // child that ChildCovers accepted without an IKE SA can still drop out here, for
            // example when none of the virtual IPs fits its selectors.
            if (IsTunnel(child) && !LinuxTunnelSource(child, ike, search, &source))
                rank = kNone;
            // Once up, such a child takes the host's default route: only one already up is used.
            if (rank != kInstalled && rank != kNone && IsTunnel(child) && ReroutesTheHost(child)) {
                // Noted only for a child that was otherwise usable, because the condition requires
                // a rank other than kNone at this point.
                fFullTunnelSkipped = true;
                rank = kNone;
            }
            // Equality keeps the earlier child, so configuration order breaks ties. It also shuts
            // out kNone, as bestRank starts there: ranks of kStarted, kIkeSa, kIkeSa and kNone in
            // turn leave the second child chosen.
            if (rank >= bestRank)
                continue;
            bestRank = rank;
            choice->conn = &candidate;
            choice->child = &child;
            choice->fTunnel = IsTunnel(child);
            choice->gateway = gateway;
            choice->source = source;
            choice->ike = ike;
            choice->installed = installed;
        }
    }
    // Set only when nothing was chosen, so a skipped full tunnel goes unmentioned if another child
    // serves. This is the distinction LinuxExplainNoPolicy takes as its argument.
    choice->fOnlyFullTunnel = choice->child == NULL && fFullTunnelSkipped;
    return choice->child != NULL;
}
