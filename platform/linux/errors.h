// The provider's failures: one table from where a failure comes from (an errno of the kernel or
// of the connect, a VICI status) to its Windows code, and a text for each code of its own. The
// numbers are in platform/win32_errors.h.
#pragma once
#include "platform/win32.h"

enum LinuxFailureSource {
    FROM_KERNEL,   // an errno of an XFRM call
    FROM_DAEMON,   // a ViciStatus of a listing
    FROM_INITIATE, // a ViciStatus of the negotiation started over VICI
    FROM_CONNECT,  // an errno of the connect
};

// The code a failure of the source with this cause (errno or ViciStatus) is reported with.
DWORD LinuxCodeOf(LinuxFailureSource source, int cause);
// The text of one of the provider's codes; NULL for any other.
const WCHAR *LinuxMessageText(DWORD code);
