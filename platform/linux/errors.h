// The provider's failures: one table from where a failure comes from (an errno of the kernel or
// of the connect, a VICI status) to its Windows code, and a text for each code of its own. The
// numbers are in platform/win32_errors.h.
#pragma once
#include "platform/win32.h"

enum LinuxFailureSource {
    FROM_KERNEL,    // an errno of an XFRM call
    FROM_DAEMON,    // a ViciStatus of a listing
    FROM_INITIATE,  // a ViciStatus of the negotiation started over VICI
    FROM_CONNECT,   // an errno of the connect, before the SYN is out (the SA's wait)
    FROM_HANDSHAKE, // an errno of the TCP handshake once the SYN is out
    FROM_PROVIDER,  // a LinuxOwnCause: a refusal or failure the provider finds itself
};

// What the provider itself finds wrong with a connection or a lookup.
enum LinuxOwnCause {
    CAUSE_NO_ENCRYPTION,     // the connection's SA is AH, a null cipher or GMAC alone
    CAUSE_WRONG_PEER,        // no IKE SA owning the connection's SAs authenticated the target
    CAUSE_NO_COVERING_CHILD, // no child covers the connection, or its XFRM interface is missing
    CAUSE_NOT_NEGOTIATED,    // the negotiation failed, or the connection has no SA of its own
    CAUSE_DEADLINE,          // the run's deadline came first
    CAUSE_KEYED_BY_HAND,     // no IKE SA of the daemon keyed the SA
    CAUSE_NO_SUCH_IKE_SA,    // the daemon has no IKE SA of the id asked for
};

// The code a failure of the source with this cause (errno, ViciStatus or LinuxOwnCause) is
// reported with.
DWORD LinuxCodeOf(LinuxFailureSource source, int cause);
// Which text 13825 has in this thread from now: the general one, or that only a child that
// would reroute the host covers the connection and it is not up. Set by the connect that fails
// with it, read when its code is formatted.
void LinuxExplainNoPolicy(bool fOnlyFullTunnel);
// The text of one of the provider's codes; NULL for any other.
const WCHAR *LinuxMessageText(DWORD code);
