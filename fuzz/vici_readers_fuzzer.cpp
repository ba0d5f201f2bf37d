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
    LinuxAddress local, remote;
    const LinuxConnConfig *conn = NULL;
    const LinuxIkeSa *ike = NULL;
    const LinuxChildSa *child = NULL;

    if (!ViciDecodeMessage(data, size, &event))
        return 0;
    LinuxParseConnEvent(event, &conns);
    LinuxParseSaEvent(event, &sas);
    LinuxParseAddress("10.99.0.1", &local);
    LinuxParseAddress("10.99.0.2", &remote);
    LinuxChooseChild(conns, sas, local, remote, 5001, &conn);
    for (const LinuxIkeSa &sa : sas) {
        for (const LinuxChildSa &c : sa.children)
            LinuxFindOwnerOfSa(sas, c.spiOut, c.reqid, sa.localHost, sa.remoteHost, &ike, &child);
    }
    return 0;
}
