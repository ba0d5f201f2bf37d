// The host side of the tests' loopback listeners: Windows family values in, 0 or an errno out.
#pragma once

int LoopbackHostSocket(int winFamily, bool fListen, int *hostFd, unsigned short *port);
// Waits up to timeoutMs for one connection, gives its peer in the Windows layout and closes it.
int LoopbackHostAcceptOne(int hostFd, int timeoutMs, void *winAddr, int *winAddrLen);
