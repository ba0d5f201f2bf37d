// The Linux provider's records as tests compare them; host headers only, as the provider's own
// address conversions.
#include "tests/support/linux_records.h"

#include <arpa/inet.h>

// Reduces the provider's records to values a test can compare directly: an address becomes its
// text, and a search over connections and IKE SAs becomes a pointer to the chosen child. Family 0
// and a family inet_ntop refuses both give an empty string.
std::string LinuxAddressText(const LinuxAddress &address)
{
    char text[INET6_ADDRSTRLEN] = "";

    if (address.family == 0 || inet_ntop(address.family, address.bytes, text, sizeof(text)) == NULL)
        return std::string();
    return text;
}

const LinuxChildConfig *LinuxChooseChild(const std::vector<LinuxConnConfig> &conns,
                                         const std::vector<LinuxIkeSa> &sas,
                                         const LinuxAddress &local, const LinuxAddress &remote,
                                         unsigned remotePort, const LinuxConnConfig **conn)
{
    LinuxChildSearch search;
    LinuxChildChoice choice;

    search.local = local;
    search.remote = remote;
    search.remotePort = remotePort;
    // On failure *conn is left as it was, so read it only after a non-NULL return.
    if (!LinuxChooseCovering(conns, sas, search, &choice))
        return NULL;
    if (conn != NULL)
        *conn = choice.conn;
    return choice.child;
}
