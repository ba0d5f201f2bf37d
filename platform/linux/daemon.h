// The daemon seam: every question the provider asks the IKE daemon, as a table of calls that
// answer plain records (VICI in what ships). Each returns 0 or the Windows code of its failure,
// all within the run's deadline.
#pragma once
#include "platform/win32.h"
#include "platform/linux/ike_state.h"
#include "platform/linux/xfrm.h"

#include <functional>
#include <string>
#include <vector>

typedef std::function<bool(const LinuxIkeSa &sa)> LinuxIkeSaFilter;

struct LinuxDaemon {
    // The connections that can carry the search's connection, from one list-conns stream.
    DWORD (*searchChild)(LinuxChildSearch *search);
    // The IKE SAs that keep admits, nothing else held while the stream is read; the daemon
    // narrows the listing to one IKE name ("ike") or unique id ("ike-id"), or (NULL) none.
    DWORD(*listSas)
    (const char *filterKey, const std::string &filterValue, const LinuxIkeSaFilter &keep,
     std::vector<LinuxIkeSa> *kept);
    // The configuration of one connection by name.
    DWORD (*readConn)(const std::string &name, bool *fFound, LinuxConnConfig *conn);
    // Whether the daemon holds a trap policy of the child.
    bool (*childIsTrapped)(const std::string &childName);
    // Starts the child and returns at once: VICI_OK, VICI_COMMAND_FAILED (a hint only: an
    // initiate dropped as a duplicate of one under way is answered so) or another failure.
    ViciStatus (*initiate)(const std::string &childName, const std::string &connName);
    // The hash of the round's certificate when the daemon can name it: the one certificate the
    // round is configured with; *hash stays empty when there is none or several. A list-certs
    // that fails fails with its code, as any other command does.
    DWORD (*certificateHash)(const std::vector<std::string> &subjects, std::string *hash);
};

// The daemon the provider talks to: over VICI, on the socket of the run's settings (tests
// script a daemon behind that socket).
const LinuxDaemon *LinuxCurrentDaemon(void);

// Questions built on the table. The connection's IKE SAs with the peer:
DWORD LinuxReadPeerSas(const std::string &connName, const LinuxAddress &remote,
                       std::vector<LinuxIkeSa> *sas);
// The IKE SAs that keyed one of these outbound SAs, from the connection's IKE SAs when its
// name is known, else from one pass over the daemon's that keeps only them.
DWORD LinuxReadOwners(const std::string &connName, const std::vector<LinuxXfrmSa> &sas,
                      std::vector<LinuxIkeSa> *owners);
