// The IKE daemon's configuration and SAs, read from its VICI messages.
#include "platform/linux/ike_state.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

bool LinuxParseAddress(const std::string &text, LinuxAddress *address)
{
    *address = LinuxAddress();
    if (inet_pton(AF_INET, text.c_str(), address->bytes) == 1) {
        address->family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), address->bytes) == 1) {
        address->family = AF_INET6;
        return true;
    }
    return false;
}

std::string LinuxAddressText(const LinuxAddress &address)
{
    char text[INET6_ADDRSTRLEN] = "";

    if (address.family == 0 || inet_ntop(address.family, address.bytes, text, sizeof(text)) == NULL)
        return std::string();
    return text;
}

static size_t AddressSize(int family)
{
    return family == AF_INET ? 4 : 16;
}

bool LinuxSameAddress(const LinuxAddress &a, const LinuxAddress &b)
{
    return a.family == b.family && a.family != 0 &&
           memcmp(a.bytes, b.bytes, AddressSize(a.family)) == 0;
}

// -1, 0, 1 as a is below, equal to or above b; both of one family.
static int CompareAddress(const LinuxAddress &a, const LinuxAddress &b)
{
    return memcmp(a.bytes, b.bytes, AddressSize(a.family));
}

static bool ParsePort(const std::string &text, unsigned *port)
{
    char *end = NULL;

    if (text.empty())
        return false;
    const unsigned long value = strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || value > 65535)
        return false;
    *port = (unsigned)value;
    return true;
}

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
    return ParsePort(ports.substr(0, dash), &ts->portFrom) &&
           ParsePort(ports.substr(dash + 1), &ts->portTo) && ts->portFrom <= ts->portTo;
}

bool LinuxParseTrafficSelector(const std::string &text, LinuxTrafficSelector *ts)
{
    const size_t bracket = text.find('[');
    const std::string addresses = text.substr(0, bracket);

    *ts = LinuxTrafficSelector();
    if (bracket != std::string::npos) {
        if (text.back() != ']' ||
            !ParseProtocolAndPorts(text.substr(bracket + 1, text.size() - bracket - 2), ts))
            return false;
    }
    if (addresses == "dynamic") {
        ts->fDynamic = true;
        return true;
    }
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
    prefix = bits;
    if (slash != std::string::npos &&
        (!ParsePort(addresses.substr(slash + 1), &prefix) || prefix > bits))
        return false;
    ts->from = base;
    ts->to = base;
    for (unsigned bit = prefix; bit < bits; ++bit) {
        const uint8_t mask = (uint8_t)(0x80 >> (bit % 8));
        ts->from.bytes[bit / 8] &= (uint8_t)~mask;
        ts->to.bytes[bit / 8] |= mask;
    }
    return true;
}

static bool AddressAllowed(const std::vector<LinuxTrafficSelector> &addresses,
                           const LinuxAddress &address);

bool LinuxSelectorCovers(const LinuxTrafficSelector &ts, const LinuxAddress &address,
                         const std::vector<LinuxTrafficSelector> &hostAddresses, int protocol,
                         unsigned port)
{
    if (ts.protocol != 0 && ts.protocol != protocol)
        return false;
    if (port == 0 ? (ts.portFrom != 0 || ts.portTo != 65535)
                  : (port < ts.portFrom || port > ts.portTo))
        return false;
    // The IKE SA's address: a connection that names its addresses must name this one.
    if (ts.fDynamic)
        return AddressAllowed(hostAddresses, address);
    return ts.from.family == address.family && CompareAddress(ts.from, address) <= 0 &&
           CompareAddress(address, ts.to) <= 0;
}

static std::vector<LinuxTrafficSelector> ParseAddressList(const ViciNode &section, const char *name)
{
    std::vector<LinuxTrafficSelector> addresses;
    const ViciNode *list = ViciFind(section, name);

    if (list == NULL || list->kind != VICI_NODE_LIST)
        return addresses;
    for (const std::string &item : list->items) {
        LinuxTrafficSelector range;
        // "%any" and host names stand for any address; one of them makes the whole list so.
        if (item.find('[') != std::string::npos || !LinuxParseTrafficSelector(item, &range) ||
            range.fDynamic)
            return std::vector<LinuxTrafficSelector>();
        addresses.push_back(range);
    }
    return addresses;
}

static std::vector<LinuxTrafficSelector> ParseSelectors(const ViciNode &section, const char *name)
{
    std::vector<LinuxTrafficSelector> selectors;
    const ViciNode *list = ViciFind(section, name);

    if (list == NULL || list->kind != VICI_NODE_LIST)
        return selectors;
    for (const std::string &item : list->items) {
        LinuxTrafficSelector ts;
        if (LinuxParseTrafficSelector(item, &ts))
            selectors.push_back(ts);
    }
    return selectors;
}

std::vector<LinuxConnConfig> LinuxParseConns(const std::vector<ViciNode> &events)
{
    std::vector<LinuxConnConfig> conns;

    for (const ViciNode &event : events) {
        for (const ViciNode &section : event.children) {
            if (section.kind != VICI_NODE_SECTION)
                continue;
            LinuxConnConfig conn;
            conn.name = section.name;
            conn.localAddrs = ParseAddressList(section, "local_addrs");
            conn.remoteAddrs = ParseAddressList(section, "remote_addrs");
            const ViciNode *remoteList = ViciFind(section, "remote_addrs");
            if (remoteList != NULL && remoteList->kind == VICI_NODE_LIST &&
                !remoteList->items.empty())
                LinuxParseAddress(remoteList->items[0], &conn.initiateTo);
            conn.rekeyTime = strtoull(ViciValue(section, "rekey_time").c_str(), NULL, 10);
            for (int round = 1;; ++round) {
                const ViciNode *auth =
                    ViciFind(section, ("local-" + std::to_string(round)).c_str());
                if (auth == NULL || auth->kind != VICI_NODE_SECTION)
                    break;
                conn.localAuthClasses.push_back(ViciValue(*auth, "class"));
                const ViciNode *certs = ViciFind(*auth, "certs");
                if (round == 1 && certs != NULL && certs->kind == VICI_NODE_LIST)
                    conn.localCerts = certs->items;
            }
            const ViciNode *children = ViciFind(section, "children");
            if (children != NULL) {
                for (const ViciNode &childNode : children->children) {
                    if (childNode.kind != VICI_NODE_SECTION)
                        continue;
                    LinuxChildConfig child;
                    child.name = childNode.name;
                    child.mode = ViciValue(childNode, "mode");
                    child.reqid =
                        (unsigned)strtoul(ViciValue(childNode, "reqid").c_str(), NULL, 10);
                    child.localTs = ParseSelectors(childNode, "local-ts");
                    child.remoteTs = ParseSelectors(childNode, "remote-ts");
                    conn.children.push_back(child);
                }
            }
            conns.push_back(conn);
        }
    }
    return conns;
}

static uint64_t ParseHex(const std::string &text)
{
    return text.empty() ? 0 : strtoull(text.c_str(), NULL, 16);
}

std::vector<LinuxIkeSa> LinuxParseSas(const std::vector<ViciNode> &events)
{
    std::vector<LinuxIkeSa> sas;

    for (const ViciNode &event : events) {
        for (const ViciNode &section : event.children) {
            if (section.kind != VICI_NODE_SECTION)
                continue;
            LinuxIkeSa sa;
            sa.name = section.name;
            sa.uniqueId = strtoull(ViciValue(section, "uniqueid").c_str(), NULL, 10);
            sa.version = ViciValue(section, "version");
            sa.state = ViciValue(section, "state");
            LinuxParseAddress(ViciValue(section, "local-host"), &sa.localHost);
            LinuxParseAddress(ViciValue(section, "remote-host"), &sa.remoteHost);
            sa.localId = ViciValue(section, "local-id");
            sa.remoteId = ViciValue(section, "remote-id");
            sa.initiatorSpi = ParseHex(ViciValue(section, "initiator-spi"));
            sa.responderSpi = ParseHex(ViciValue(section, "responder-spi"));
            sa.encrAlg = ViciValue(section, "encr-alg");
            sa.encrKeySize = ViciValue(section, "encr-keysize");
            sa.integAlg = ViciValue(section, "integ-alg");
            sa.prfAlg = ViciValue(section, "prf-alg");
            sa.dhGroup = ViciValue(section, "dh-group");
            const ViciNode *children = ViciFind(section, "child-sas");
            if (children != NULL) {
                for (const ViciNode &childNode : children->children) {
                    if (childNode.kind != VICI_NODE_SECTION)
                        continue;
                    LinuxChildSa child;
                    child.name = ViciValue(childNode, "name");
                    child.uniqueId = strtoull(ViciValue(childNode, "uniqueid").c_str(), NULL, 10);
                    child.reqid =
                        (unsigned)strtoul(ViciValue(childNode, "reqid").c_str(), NULL, 10);
                    child.state = ViciValue(childNode, "state");
                    child.mode = ViciValue(childNode, "mode");
                    child.protocol = ViciValue(childNode, "protocol");
                    child.encrAlg = ViciValue(childNode, "encr-alg");
                    child.spiIn = (uint32_t)ParseHex(ViciValue(childNode, "spi-in"));
                    child.spiOut = (uint32_t)ParseHex(ViciValue(childNode, "spi-out"));
                    sa.children.push_back(child);
                }
            }
            sas.push_back(sa);
        }
    }
    return sas;
}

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

bool LinuxHasIkeSa(const std::vector<LinuxIkeSa> &sas, const std::string &connName,
                   const LinuxAddress &remote)
{
    for (const LinuxIkeSa &sa : sas) {
        if (sa.name == connName && LinuxSameAddress(sa.remoteHost, remote))
            return true;
    }
    return false;
}

bool LinuxChildSaEncrypts(const LinuxChildSa &child)
{
    return child.protocol != "AH" && !child.encrAlg.empty() && child.encrAlg != "NULL" &&
           child.encrAlg.compare(0, 9, "NULL_AES_") != 0;
}

const LinuxChildConfig *LinuxChooseChild(const std::vector<LinuxConnConfig> &conns,
                                         const std::vector<LinuxIkeSa> &sas,
                                         const LinuxAddress &local, const LinuxAddress &remote,
                                         unsigned remotePort, const LinuxConnConfig **conn)
{
    enum { kInstalled, kIkeSa, kStarted, kNone };
    const LinuxChildConfig *best = NULL;
    int bestRank = kNone;

    for (const LinuxConnConfig &candidate : conns) {
        // Transport mode protects the IKE peers' own traffic: the peer is the destination.
        if (!AddressAllowed(candidate.remoteAddrs, remote) ||
            !AddressAllowed(candidate.localAddrs, local))
            continue;
        for (const LinuxChildConfig &child : candidate.children) {
            if (child.mode != "TRANSPORT" ||
                !AnyCovers(child.localTs, local, candidate.localAddrs, 0) ||
                !AnyCovers(child.remoteTs, remote, candidate.remoteAddrs, remotePort))
                continue;
            // A roaming connection may have IKE SAs with many peers and the daemon would start
            // the child on any of them: without its own child SA with this peer it is no use.
            int rank = kNone;
            if (LinuxFindChildSa(sas, candidate.name, child.name, remote) != NULL)
                rank = kInstalled;
            else if (LinuxSameAddress(candidate.initiateTo, remote))
                rank = LinuxHasIkeSa(sas, candidate.name, remote) ? kIkeSa : kStarted;
            if (rank < bestRank) {
                best = &child;
                bestRank = rank;
                if (conn != NULL)
                    *conn = &candidate;
            }
        }
    }
    return best;
}
