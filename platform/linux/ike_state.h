// What the IKE daemon reports over VICI, as plain records: the configured connections and their
// children (list-conns) and the established IKE SAs with their child SAs (list-sas). Nothing
// here includes Windows or kernel declarations, so both sides of the provider can use it.
#pragma once
#include "platform/linux/address.h"
#include "platform/linux/vici.h"

#include <stdint.h>
#include <string>
#include <vector>

// One traffic selector as the daemon prints it: "10.0.0.0/24", "10.0.0.1-10.0.0.9",
// "fd00::1/128[tcp]", "0.0.0.0/0[tcp/445]", "dynamic", each optionally with "[proto/port]".
struct LinuxTrafficSelector {
    bool fDynamic = false; // stands for the IKE SA's own address
    LinuxAddress from;
    LinuxAddress to;
    int protocol = 0; // 0: any
    unsigned portFrom = 0;
    unsigned portTo = 65535;
};

bool LinuxParseTrafficSelector(const std::string &text, LinuxTrafficSelector *ts);
// port 0: the port is not known yet and only a selector for any port covers it.
// A "dynamic" selector stands for the IKE SA's address, any of hostAddresses (none: any).
bool LinuxSelectorCovers(const LinuxTrafficSelector &ts, const LinuxAddress &address,
                         const std::vector<LinuxTrafficSelector> &hostAddresses, int protocol,
                         unsigned port);

struct LinuxChildConfig {
    std::string name;
    std::string mode;   // "TRANSPORT", "TUNNEL", ...
    unsigned reqid = 0; // 0: the daemon chooses one per SA
    std::vector<LinuxTrafficSelector> localTs;
    std::vector<LinuxTrafficSelector> remoteTs;
};

struct LinuxConnConfig {
    std::string name;
    // Addresses, subnets or ranges; empty: any (also for "%any" or a host name).
    std::vector<LinuxTrafficSelector> localAddrs;
    std::vector<LinuxTrafficSelector> remoteAddrs;
    // The daemon initiates to the first remote address; a family of 0 when that is no single
    // address ("%any", a host name, a range or subnet): such a connection cannot be started
    // towards a chosen peer.
    LinuxAddress initiateTo;
    unsigned long long rekeyTime = 0;
    std::vector<std::string> localAuthClasses; // one per round, in order
    std::vector<std::string> localCerts;       // the first round's certificate subjects
    std::vector<LinuxChildConfig> children;
};

struct LinuxChildSa {
    std::string name;
    unsigned long long uniqueId = 0;
    unsigned reqid = 0;
    std::string state; // "INSTALLED", ...
    std::string mode;
    std::string protocol; // "ESP", "AH"
    std::string encrAlg;  // "AES_CBC", "NULL", ...; empty for AH
    uint32_t spiIn = 0;
    uint32_t spiOut = 0;
    // The selectors it got, which the peer may have narrowed from those it asked for; none
    // listed: those of its configuration.
    std::vector<LinuxTrafficSelector> localTs;
    std::vector<LinuxTrafficSelector> remoteTs;
};

struct LinuxIkeSa {
    std::string name;
    unsigned long long uniqueId = 0;
    std::string version; // "1" or "2"
    std::string state;   // "ESTABLISHED", ...
    LinuxAddress localHost;
    LinuxAddress remoteHost;
    std::string localId;
    std::string remoteId;
    uint64_t initiatorSpi = 0;
    uint64_t responderSpi = 0;
    std::string encrAlg, encrKeySize, integAlg, prfAlg, dhGroup;
    std::vector<LinuxAddress> localVips; // the virtual IPs the peer gave this host
    std::vector<LinuxChildSa> children;
};

// The daemon's numbers, strictly: digits only (no sign, space or prefix), the whole text, at
// most max; hex at most maxDigits digits. false for anything else.
bool LinuxParseDecimal(const std::string &text, unsigned long long max, unsigned long long *value);
bool LinuxParseHex(const std::string &text, size_t maxDigits, uint64_t *value);

// The records of one list-conn or list-sa event, appended. false when a value the records
// take cannot be read: a number or address that is not exactly one, a text with a NUL in it.
bool LinuxParseConnEvent(const ViciNode &event, std::vector<LinuxConnConfig> *conns);
bool LinuxParseSaEvent(const ViciNode &event, std::vector<LinuxIkeSa> *sas);

// Reads a list-conns stream for one connection, one event at a time: keeps, in stream order,
// only the connections with a child that can carry it (as LinuxChooseCovering judges), each with
// those children alone. false when the event cannot be read. local is the route's source
// towards remote; a tunnel's connection may also leave from another of the host's addresses.
struct LinuxChildSearch {
    LinuxAddress local;
    LinuxAddress remote;
    unsigned remotePort = 0;
    std::vector<LinuxAddress> hostAddresses;
    std::vector<LinuxConnConfig> candidates;
};
bool LinuxSearchChildInEvent(LinuxChildSearch *search, const ViciNode &event);

// The child that carries a connection, the IKE peer it is keyed with (the target itself for
// transport mode, the gateway for a tunnel) and the source address the connection must leave
// from: for a tunnel, the IKE SA's virtual IP, else the route's source or another address of
// the host inside the child's local selectors. A family of 0 for the source: a selector that
// stands for the IKE SA's own address, with no IKE SA yet to tell it.
struct LinuxChildChoice {
    const LinuxConnConfig *conn = NULL;
    const LinuxChildConfig *child = NULL;
    bool fTunnel = false;
    LinuxAddress gateway;
    LinuxAddress source;
    const LinuxIkeSa *ike = NULL;         // the connection's IKE SA with the gateway, if any
    const LinuxChildSa *installed = NULL; // the child's installed SA with the gateway, if any
    // None chosen, and only tunnels that would take the host's default route (remote selectors
    // of 0.0.0.0/0 or ::/0) cover the connection, none of them up: a probe starts none.
    bool fOnlyFullTunnel = false;
};

// The source address of a tunnel child's connection, as LinuxChildChoice has it, with ike its
// IKE SA (NULL: none yet); false when its local selectors hold no address this host can use.
bool LinuxTunnelSource(const LinuxChildConfig &child, const LinuxIkeSa *ike,
                       const LinuxChildSearch &search, LinuxAddress *source);

// The child that can carry the search's TCP connection to its remote port (the local port is not
// known before the connect): a transport-mode child whose selectors cover it, or a tunnel-mode
// child whose remote selectors hold the target and local ones the source, and that has an
// installed SA with its IKE peer or whose connection is started towards that peer. A child
// whose installed SAs with the peer were all narrowed so that none holds the connection is none
// that can carry it: started again it would be narrowed alike. An installed SA comes first, then
// a connection with an IKE SA with the peer, then one to be started; among equals, the daemon's
// order. false when none can.
bool LinuxChooseCovering(const std::vector<LinuxConnConfig> &conns,
                         const std::vector<LinuxIkeSa> &sas, const LinuxChildSearch &search,
                         LinuxChildChoice *choice);

// The IKE SA and child that own a kernel SA: the child's outbound SPI and reqid are the SA's,
// and the IKE SA's local and remote hosts its source and destination. false when none does.
bool LinuxFindOwnerOfSa(const std::vector<LinuxIkeSa> &sas, uint32_t spi, unsigned reqid,
                        const LinuxAddress &src, const LinuxAddress &dst, const LinuxIkeSa **ike,
                        const LinuxChildSa **child);

// The installed child SA of that connection and child with this peer; NULL when there is none.
const LinuxChildSa *LinuxFindChildSa(const std::vector<LinuxIkeSa> &sas,
                                     const std::string &connName, const std::string &childName,
                                     const LinuxAddress &remote);
// The connection's IKE SA with this peer, in any state (one under way counts); NULL when none.
const LinuxIkeSa *LinuxFindIkeSa(const std::vector<LinuxIkeSa> &sas, const std::string &connName,
                                 const LinuxAddress &remote);
// Whether the connection has an IKE SA with this peer, in any state (one under way counts).
bool LinuxHasIkeSa(const std::vector<LinuxIkeSa> &sas, const std::string &connName,
                   const LinuxAddress &remote);
// Whether an installed child SA's negotiated selectors hold the TCP connection from source (a
// family of 0: not known yet, only the remote side is judged) to the remote port.
bool LinuxChildSaHolds(const LinuxChildSa &child, const LinuxAddress &source,
                       const LinuxAddress &remote, unsigned remotePort);
// Whether a child SA as the daemon reports it encrypts: not AH, no null cipher, no GMAC alone.
bool LinuxChildSaEncrypts(const LinuxChildSa &child);
