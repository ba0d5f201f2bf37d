// The Linux IPsec provider: the secure socket extension over per-socket XFRM policies and the
// IKE daemon's children, the filtering engine over the kernel's XFRM records and VICI. Its
// failures carry the Windows codes of platform/win32_errors.h, each with a text of its own.
#pragma once
#include "platform/win32.h"
#include "platform/compat_ipsec.h"
#include "platform/linux/daemon.h"
#include "platform/linux/netlink.h"

// The provider, talking to this kernel and this daemon from now on (the host's main gives the
// system's kernel and the daemon over VICI).
const CompatIpsecProvider *LinuxIpsecProvider(const LinuxKernel *kernel, const LinuxDaemon *daemon);

// The VICI socket (default: KESTRAVA_VICI_SOCKET from the environment, else the daemon's own
// path) and how long a run may wait for the kernel and the daemon, counted from its first demand
// for protection or engine session (default: KESTRAVA_IPSEC_TIMEOUT_MS from the environment,
// else 20 s); NULL / 0 restore them.
void LinuxIpsecSetViciSocket(const char *path);
void LinuxIpsecSetConnectTimeout(int milliseconds);
