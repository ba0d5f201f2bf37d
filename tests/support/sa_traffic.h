// Quick-mode SA traffic between the hosts of the lookup suites: 10.0.0.n and 2001:db8::n.
#pragma once
#include "common/win32.h"

#include <string.h>

// Host byte order, as SA traffic carries it.
inline UINT32 HostV4(UINT8 n)
{
    return 0x0A000000u | n;
}

// IPv6 hosts differ in their last byte alone, so a comparison of fewer than 16 bytes shows.
inline IN6_ADDR HostV6(UINT8 n)
{
    IN6_ADDR address = {};
    const UINT8 prefix[4] = {0x20, 0x01, 0x0d, 0xb8};
    memcpy(&address, prefix, sizeof(prefix));
    ((UINT8 *)&address)[15] = n;
    return address;
}

// Outbound SA traffic from host `local` to host `remote`.
inline IPSEC_TRAFFIC0 Traffic(FWP_IP_VERSION ipVersion, UINT8 local, UINT8 remote,
                              IPSEC_TRAFFIC_TYPE type = IPSEC_TRAFFIC_TYPE_TRANSPORT)
{
    IPSEC_TRAFFIC0 traffic;
    memset(&traffic, 0, sizeof(traffic));
    traffic.ipVersion = ipVersion;
    traffic.trafficType = type;
    if (ipVersion == FWP_IP_VERSION_V4) {
        traffic.localV4Address = HostV4(local);
        traffic.remoteV4Address = HostV4(remote);
    } else {
        const IN6_ADDR localV6 = HostV6(local);
        const IN6_ADDR remoteV6 = HostV6(remote);
        memcpy(traffic.localV6Address, &localV6, 16);
        memcpy(traffic.remoteV6Address, &remoteV6, 16);
    }
    return traffic;
}
