// The Linux IPsec provider: the secure socket extension over per-socket XFRM policies and the
// IKE daemon's children, the filtering engine over the kernel's XFRM records and VICI.
#pragma once
#include "platform/win32.h"
#include "platform/compat_ipsec.h"

// The codes its failures carry; FormatMessageW has a text for each while it is installed.
enum {
    LINUX_IPSEC_E_NO_ACCESS = 5,         // ERROR_ACCESS_DENIED: not root, no CAP_NET_ADMIN
    LINUX_IPSEC_E_KERNEL = 50,           // ERROR_NOT_SUPPORTED: no XFRM in this kernel
    LINUX_IPSEC_E_NOT_FOUND = 1168,      // ERROR_NOT_FOUND: no such IKE SA
    LINUX_IPSEC_E_NO_DAEMON = 1062,      // ERROR_SERVICE_NOT_ACTIVE: VICI does not answer
    LINUX_IPSEC_E_PEER_IDENTITY = 13801, // ERROR_IPSEC_IKE_AUTH_FAIL
    LINUX_IPSEC_E_NEGOTIATION = 13804,   // ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR
    LINUX_IPSEC_E_TIMED_OUT = 13805,     // ERROR_IPSEC_IKE_TIMED_OUT
    LINUX_IPSEC_E_NO_CHILD = 13825,      // ERROR_IPSEC_IKE_NO_POLICY
    LINUX_IPSEC_E_NO_ENCRYPTION = 13873, // ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG
};

const CompatIpsecProvider *LinuxIpsecProvider(void);

// The VICI socket (default: KESTRAVA_VICI_SOCKET from the environment, else the daemon's own
// path) and how long a connect may wait for its SA (default: KESTRAVA_IPSEC_TIMEOUT_MS from the
// environment, else 20 s); NULL / 0 restore them.
void LinuxIpsecSetViciSocket(const char *path);
void LinuxIpsecSetConnectTimeout(int milliseconds);
