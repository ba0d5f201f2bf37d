// The secure socket extension of the Linux provider: the demands, and what happens before and
// after the connect.
#pragma once
#include "platform/win32.h"

int LinuxSetSocketSecurity(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *SecuritySettings,
                           ULONG SecuritySettingsLen, LPWSAOVERLAPPED Overlapped,
                           LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine);
int LinuxSetSocketPeerTargetName(SOCKET Socket, const SOCKET_PEER_TARGET_NAME *PeerTargetName,
                                 ULONG PeerTargetNameLen, LPWSAOVERLAPPED Overlapped,
                                 LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine);
int LinuxBeforeConnect(SOCKET s, int hostFd, const SOCKADDR *name, int namelen);
int LinuxAfterConnect(SOCKET s, int hostFd);
void LinuxBeforeClose(SOCKET s, int hostFd);
