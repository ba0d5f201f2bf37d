// The tests' loopback listeners: sockets of their own, outside the layer's registry.
#include "platform/win32.h"
#include "platform/compat_host.h"
#include "tests/support/layer_control.h"
#include "tests/support/loopback_host.h"

// Gives the host-side socket helpers the Windows-typed interface the tests use, turning their
// errno results into true or false. The listener is filled only when opening succeeds, so a failed
// open leaves the caller's structure as it was.
bool CompatOpenLoopbackListener(int family, bool fListen, CompatListener *listener)
{
    int hostFd = -1;
    unsigned short port = 0;

    if (LoopbackHostSocket(family, fListen, &hostFd, &port) != 0)
        return false;
    listener->hostFd = hostFd;
    listener->family = family;
    listener->port = port;
    return true;
}

bool CompatAcceptOne(CompatListener *listener, int timeoutMs, SOCKADDR_STORAGE *peer,
                     int *peerLen)
{
    *peerLen = (int)sizeof(*peer);
    return LoopbackHostAcceptOne(listener->hostFd, timeoutMs, peer, peerLen) == 0;
}

void CompatCloseListener(CompatListener *listener)
{
    if (listener->hostFd >= 0)
        CompatHostClose(listener->hostFd);
    // Makes a second close do nothing, so a descriptor number that has since been reused is not
    // closed by mistake.
    listener->hostFd = -1;
}
