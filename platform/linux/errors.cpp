// The provider's one error table and its texts.
#include "platform/linux/errors.h"
#include "platform/compat_host.h"
#include "platform/linux/vici.h"

#include <errno.h>

namespace {

struct Message {
    DWORD code;
    const WCHAR *text;
};

// The table is keyed by code alone and searched from the top. A code without an entry gets no text
// from LinuxMessageText, even if kCodes can yield it, as with ERROR_NOT_ENOUGH_MEMORY or
// WSAEMFILE. Each text carries its own newline.
const Message kMessages[] = {
    {ERROR_ACCESS_DENIED,
     L"Setting or reading IPsec policies needs root or the CAP_NET_ADMIN capability.\n"},
    {ERROR_NOT_SUPPORTED,
     L"This kernel offers no XFRM IPsec (per-socket policies or NETLINK_XFRM are missing).\n"},
    {ERROR_NOT_FOUND, L"The IKE daemon has no IKE SA of that id.\n"},
    {ERROR_SERVICE_NOT_ACTIVE,
     L"The IKE daemon does not answer on its VICI socket; is charon running with the vici "
     L"plugin?\n"},
    {ERROR_PRIVILEGE_NOT_HELD,
     L"The IKE daemon's VICI socket refuses this user (charon makes it 0770, root:root at each "
     L"start): run as root, or set charon { group = <group> } in strongswan.conf and join that "
     L"group.\n"},
    {ERROR_IO_DEVICE,
     L"The kernel refused a netlink request of this tool on its XFRM or route socket, or its "
     L"answer could not be read.\n"},
    {ERROR_INVALID_DATA,
     L"The IKE daemon's answer on its VICI socket could not be read (malformed, too large, "
     L"nested too deeply, or a value out of range).\n"},
    {ERROR_IPSEC_IKE_AUTH_FAIL,
     L"The peer's authenticated IKE identity is not the host name of the target name.\n"},
    {ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR,
     L"The IKE daemon failed to negotiate an SA for this connection.\n"},
    {ERROR_IPSEC_IKE_TIMED_OUT, L"No SA for this connection was negotiated before the deadline.\n"},
    {ERROR_IPSEC_IKE_NO_POLICY,
     L"The IKE daemon has no transport- or tunnel-mode child whose traffic selectors (local_ts, "
     L"remote_ts) cover this connection from an address of this host, or its XFRM interface is "
     L"missing.\n"},
    {ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG,
     L"The SA for this connection does not encrypt (AH, a null cipher or GMAC alone).\n"},
    {ERROR_IPSEC_IKE_INVALID_MM_FOR_QM,
     L"No IKE SA of the daemon keyed the SA for this connection: it was keyed by hand, and "
     L"nothing vouches for its keys.\n"},
};

// The second text for ERROR_IPSEC_IKE_NO_POLICY stands outside kMessages because a lookup by code
// could not tell the two apart.
const WCHAR kOnlyFullTunnelText[] =
    L"Only a tunnel child that would reroute all of this host's traffic (remote selectors of "
    L"0.0.0.0/0 or ::/0) covers this connection, and it is not up; a probe never starts one.\n";

// One flag per thread, so a connect that fails in one thread does not change the text another
// thread is about to format.
thread_local bool tOnlyFullTunnel = false;

// Errno values are positive and LinuxOwnCause counts from 0, so -1 cannot be mistaken for one of
// those causes.
const int kAny = -1;

// Rows are tried in table order, so a kAny row has to stay below the specific rows of its source;
// placed above them it would hide them.
struct CodeRow {
    LinuxFailureSource source;
    int cause; // kAny: every other cause of that source
    DWORD code;
};

// The first row of the source that names the cause, else its kAny row. Any other errno of a
// socket call keeps the Winsock code the layer gives it.
const CodeRow kCodes[] = {
    {FROM_KERNEL, EPERM, ERROR_ACCESS_DENIED},
    {FROM_KERNEL, EACCES, ERROR_ACCESS_DENIED},
    {FROM_KERNEL, EMFILE, WSAEMFILE},
    {FROM_KERNEL, ENFILE, WSAEMFILE},
    {FROM_KERNEL, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {FROM_KERNEL, ENOBUFS, WSAENOBUFS},
    // A kernel without XFRM, its netlink family or per-socket policies for this program.
    {FROM_KERNEL, EPROTONOSUPPORT, ERROR_NOT_SUPPORTED},
    {FROM_KERNEL, EAFNOSUPPORT, ERROR_NOT_SUPPORTED},
    {FROM_KERNEL, ENOPROTOOPT, ERROR_NOT_SUPPORTED},
    {FROM_KERNEL, EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {FROM_KERNEL, kAny, ERROR_IO_DEVICE},
    {FROM_INITIATE, VICI_COMMAND_FAILED, ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR},
    {FROM_INITIATE, VICI_TIMED_OUT, ERROR_IPSEC_IKE_TIMED_OUT},
    // A listing that outlives the deadline has a daemon that does not answer.
    {FROM_DAEMON, VICI_COMMAND_FAILED, ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR},
    {FROM_DAEMON, VICI_NO_ACCESS, ERROR_PRIVILEGE_NOT_HELD},
    {FROM_DAEMON, VICI_MALFORMED, ERROR_INVALID_DATA},
    {FROM_DAEMON, kAny, ERROR_SERVICE_NOT_ACTIVE},
    {FROM_CONNECT, ETIMEDOUT, ERROR_IPSEC_IKE_TIMED_OUT},
    {FROM_PROVIDER, CAUSE_NO_ENCRYPTION, ERROR_IPSEC_IKE_INVALID_ENCRYPT_ALG},
    {FROM_PROVIDER, CAUSE_WRONG_PEER, ERROR_IPSEC_IKE_AUTH_FAIL},
    {FROM_PROVIDER, CAUSE_NO_COVERING_CHILD, ERROR_IPSEC_IKE_NO_POLICY},
    {FROM_PROVIDER, CAUSE_NOT_NEGOTIATED, ERROR_IPSEC_IKE_GENERAL_PROCESSING_ERROR},
    {FROM_PROVIDER, CAUSE_DEADLINE, ERROR_IPSEC_IKE_TIMED_OUT},
    {FROM_PROVIDER, CAUSE_KEYED_BY_HAND, ERROR_IPSEC_IKE_INVALID_MM_FOR_QM},
    {FROM_PROVIDER, CAUSE_NO_SUCH_IKE_SA, ERROR_NOT_FOUND},
};

} // namespace

// FROM_INITIATE has no kAny row. Switching the source sends its remaining causes through the
// FROM_DAEMON rows: VICI_NO_ACCESS on an initiate ends as ERROR_PRIVILEGE_NOT_HELD instead of
// being taken for an errno below.
DWORD LinuxCodeOf(LinuxFailureSource source, int cause)
{
    // The initiate fails as any daemon exchange does, but for its own two causes.
    if (source == FROM_INITIATE && cause != VICI_COMMAND_FAILED && cause != VICI_TIMED_OUT)
        source = FROM_DAEMON;
    for (const CodeRow &row : kCodes) {
        if (row.source == source && (row.cause == cause || row.cause == kAny))
            return row.code;
    }
    // Reached by FROM_HANDSHAKE, which has no rows, and by FROM_CONNECT for an errno other than
    // ETIMEDOUT. An ETIMEDOUT before the SYN is therefore an IKE timeout, while one during the
    // handshake keeps its socket meaning.
    return (DWORD)CompatWinsockCodeOfErrno(cause);
}

// The value stays until the thread's next call, so a connect that fails with
// ERROR_IPSEC_IKE_NO_POLICY must also pass false when the general text applies; otherwise the text
// of an earlier failure would show again.
void LinuxExplainNoPolicy(bool fOnlyFullTunnel)
{
    tOnlyFullTunnel = fOnlyFullTunnel;
}

const WCHAR *LinuxMessageText(DWORD code)
{
    // This test has to come before the search, since kMessages also has an entry for the code and
    // would answer first. The texts are static, so the caller must not free what it gets.
    if (code == ERROR_IPSEC_IKE_NO_POLICY && tOnlyFullTunnel)
        return kOnlyFullTunnelText;
    for (const Message &message : kMessages) {
        if (message.code == code)
            return message.text;
    }
    return NULL;
}
