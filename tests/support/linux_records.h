// For tests, benchmarks and fuzzers: the Linux provider's records in the short forms they
// compare, an address as text and the child chosen for a connection.
#pragma once
#include "platform/linux/ike_state.h"

#include <string>
#include <vector>

// inet_ntop's text; empty for no address.
std::string LinuxAddressText(const LinuxAddress &address);

// The child LinuxChooseCovering chooses for the TCP connection from local to remotePort at
// remote, and its connection in *conn (conn may be NULL); NULL when none can carry it.
const LinuxChildConfig *LinuxChooseChild(const std::vector<LinuxConnConfig> &conns,
                                         const std::vector<LinuxIkeSa> &sas,
                                         const LinuxAddress &local, const LinuxAddress &remote,
                                         unsigned remotePort, const LinuxConnConfig **conn);
