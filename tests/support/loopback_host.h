// The host side of the tests' sockets: loopback listeners, and what the fakes read of a host
// socket. Windows family values in, 0 or an errno out.
#pragma once

int LoopbackHostSocket(int winFamily, bool fListen, int *hostFd, unsigned short *port);
// Waits up to timeoutMs for one connection, gives its peer in the Windows layout and closes it.
int LoopbackHostAcceptOne(int hostFd, int timeoutMs, void *winAddr, int *winAddrLen);
// The socket's IPV6_V6ONLY; an error for a socket that is not IPv6.
int LoopbackHostV6Only(int hostFd, int *value);
// A 127.0.0.1 listener whose accept queue is full, with the one connection that fills it: the
// kernel drops every SYN that comes for it, as on the way to a peer that blocks the port.
int LoopbackHostSilentListener(int *listenerFd, int *fillerFd, unsigned short *port);
