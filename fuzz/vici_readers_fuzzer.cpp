// The list-conns and list-sas readers over any decodable event, then what the provider does
// with their records: choose the child for a connection and find the owner of an SA.
#include "platform/linux/ike_state.h"
#include "platform/linux/vici.h"

#include <stdint.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ViciNode event;
    std::vector<LinuxConnConfig> conns;
    std::vector<LinuxIkeSa> sas;
    LinuxChildSearch search;
    LinuxChildChoice choice;
    const LinuxIkeSa *ike = NULL;
    const LinuxChildSa *child = NULL;

    if (!ViciDecodeMessage(data, size, &event))
        return 0;
    LinuxParseConnEvent(event, &conns);
    LinuxParseSaEvent(event, &sas);
    LinuxParseAddress("10.99.0.1", &search.local);
    LinuxParseAddress("10.99.0.2", &search.remote);
    search.remotePort = 5001;
    LinuxChooseCovering(conns, sas, search, &choice);
    for (const LinuxIkeSa &sa : sas) {
        for (const LinuxChildSa &c : sa.children)
            LinuxFindOwnerOfSa(sas, c.spiOut, c.reqid, sa.localHost, sa.remoteHost, &ike, &child);
    }
    return 0;
}
