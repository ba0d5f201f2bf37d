// The Linux IPsec provider: the secure socket extension over per-socket XFRM policies and the
// IKE daemon's children, the filtering engine over the kernel's XFRM records and VICI. Its
// failures carry the Windows codes of platform/win32_errors.h, each with a text of its own.
#pragma once
#include "platform/win32.h"
#include "platform/compat_ipsec.h"
#include "platform/linux/daemon.h"
#include "platform/linux/netlink.h"

// The provider, on LinuxCurrentKernel and LinuxCurrentDaemon.
const CompatIpsecProvider *LinuxIpsecProvider(void);

// The run's settings come from the environment, and only for a run without raised privileges:
// KESTRAVA_VICI_SOCKET names the daemon's VICI socket (else the daemon's own path), and
// KESTRAVA_IPSEC_TIMEOUT_MS how long a run may wait for the kernel and the daemon, counted from
// its first demand for protection or engine session (else 20 s).
