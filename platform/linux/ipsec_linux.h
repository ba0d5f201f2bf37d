// The Linux IPsec provider: the secure socket extension over per-socket XFRM policies and the
// IKE daemon's children, the filtering engine over the kernel's XFRM records and VICI.
#pragma once
#include "platform/win32.h"
#include "platform/compat_ipsec.h"
#include "platform/linux/netlink.h"

// The Windows codes its failures carry; FormatMessageW has a text of the provider's for each
// while it is installed.
#define ERROR_ACCESS_DENIED 5                          // not root, no CAP_NET_ADMIN
#define ERROR_INVALID_DATA 13                          // the daemon's answer could not be read
#define ERROR_SERVICE_NOT_ACTIVE 1062                  // nobody answers on the VICI socket
#define ERROR_NOT_FOUND 1168                           // no such IKE SA
#define ERROR_PRIVILEGE_NOT_HELD 1314                  // the VICI socket refuses this user
#define ERROR_IPSEC_IKE_AUTH_FAIL 13801                // the peer's identity is not the SPN's host
#define ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR 13804 // the negotiation failed
#define ERROR_IPSEC_IKE_TIMED_OUT 13805                // no SA before the deadline
#define ERROR_IPSEC_IKE_NO_POLICY 13825                // no child covers the connection
#define ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG 13873      // the SA does not encrypt

// The provider, talking to this kernel from now on (the host's main gives the system's).
const CompatIpsecProvider *LinuxIpsecProvider(const LinuxKernel *kernel);

// The VICI socket (default: KESTRAVA_VICI_SOCKET from the environment, else the daemon's own
// path) and how long a run may wait for the kernel and the daemon, counted from its first demand
// for protection or engine session (default: KESTRAVA_IPSEC_TIMEOUT_MS from the environment,
// else 20 s); NULL / 0 restore them.
void LinuxIpsecSetViciSocket(const char *path);
void LinuxIpsecSetConnectTimeout(int milliseconds);
