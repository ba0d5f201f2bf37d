// A secure socket provider that grants every demand and records what was asked for.
#include "platform/win32.h"
#include "platform/compat_internal.h"
#include "tests/support/layer_control.h"
#include "tests/support/loopback_host.h"

#include <mutex>
#include <stddef.h>

namespace {

// Both setters check the socket and their arguments first and only then take this lock and write
// the demand into the socket's open record in gRecords, so a refused call leaves no trace. Closing
// the socket marks that record closed, and a later demand on the same socket value starts a new
// one. CompatSecureSocketRecords returns a copy made under the lock. Asking for the provider also
// registers the hook by which CompatReset empties the list.
std::mutex gLock;
std::vector<CompatSecureSocketRecord> gRecords;

} // namespace

// The record of the socket's current life; gLock is held.
static CompatSecureSocketRecord *OpenRecord(SOCKET s)
{
    // The search runs from the newest record back and passes over closed ones, because a socket
    // value can come round again: if 5 is closed and then handed out anew, its next demand appends
    // a second record for 5.
    for (size_t i = gRecords.size(); i > 0; --i) {
        if (gRecords[i - 1].socket == s && !gRecords[i - 1].fClosed)
            return &gRecords[i - 1];
    }
    CompatSecureSocketRecord record = CompatSecureSocketRecord();
    record.socket = s;
    record.v6OnlyAtSecurity = -1;
    gRecords.push_back(record);
    // This points into the vector, so a later push_back or clear can invalidate it; callers must
    // finish with it before they release gLock.
    return &gRecords.back();
}

static int FakeSetSocketSecurity(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *SecuritySettings,
                                 ULONG SecuritySettingsLen, LPWSAOVERLAPPED Overlapped,
                                 LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine)
{
    const int hostFd = CompatSocketHostFd(Socket);
    int v6Only = -1;

    if (hostFd < 0)
        return CompatFailSocketCall(WSAENOTSOCK);
    if (SecuritySettings == NULL || SecuritySettingsLen < sizeof(*SecuritySettings))
        return CompatFailSocketCall(WSAEFAULT);
    // The fake completes every demand before it returns.
    if (Overlapped != NULL || CompletionRoutine != NULL)
        return CompatFailSocketCall(WSAEINVAL);
    // The option is read at the moment of the demand, so the record keeps this value even if the
    // socket's option changes later.
    if (LoopbackHostV6Only(hostFd, &v6Only) != 0)
        v6Only = -1; // not an IPv6 socket

    std::lock_guard<std::mutex> hold(gLock);
    CompatSecureSocketRecord *record = OpenRecord(Socket);
    record->fSecurity = true;
    record->securityProtocol = SecuritySettings->SecurityProtocol;
    record->securityFlags = SecuritySettings->SecurityFlags;
    record->securitySettingsLen = SecuritySettingsLen;
    record->v6OnlyAtSecurity = v6Only;
    return 0;
}

static int FakeSetSocketPeerTargetName(SOCKET Socket, const SOCKET_PEER_TARGET_NAME *PeerTargetName,
                                       ULONG PeerTargetNameLen, LPWSAOVERLAPPED Overlapped,
                                       LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine)
{
    const size_t header = offsetof(SOCKET_PEER_TARGET_NAME, AllStrings);

    if (CompatSocketHostFd(Socket) < 0)
        return CompatFailSocketCall(WSAENOTSOCK);
    // The length must reach AllStrings before PeerTargetNameStringLen may be read, and the
    // unsigned subtraction in the next check would wrap without this one.
    if (PeerTargetName == NULL || PeerTargetNameLen < header)
        return CompatFailSocketCall(WSAEFAULT);
    // The name must lie within the length handed over.
    if ((PeerTargetNameLen - header) / sizeof(WCHAR) < PeerTargetName->PeerTargetNameStringLen)
        return CompatFailSocketCall(WSAEFAULT);
    if (Overlapped != NULL || CompletionRoutine != NULL)
        return CompatFailSocketCall(WSAEINVAL);

    std::lock_guard<std::mutex> hold(gLock);
    CompatSecureSocketRecord *record = OpenRecord(Socket);
    record->fPeerTargetName = true;
    record->peerSecurityProtocol = PeerTargetName->SecurityProtocol;
    record->peerTargetNameStringLen = PeerTargetName->PeerTargetNameStringLen;
    // The name is copied by its count, so it needs no terminator.
    record->peerTargetName.assign(PeerTargetName->AllStrings,
                                  PeerTargetName->PeerTargetNameStringLen);
    record->peerTargetNameLen = PeerTargetNameLen;
    return 0;
}

static void FakeBeforeClose(SOCKET s, int)
{
    std::lock_guard<std::mutex> hold(gLock);
    // At most one record of a socket is open at a time, so marking them all changes only the
    // current one; a socket with no record is passed over.
    for (CompatSecureSocketRecord &record : gRecords) {
        if (record.socket == s)
            record.fClosed = true;
    }
}

// The members are filled by position, so this list has to follow the order in which
// CompatIpsecProvider declares them.
static const CompatIpsecProvider kFakeSecureSocketProvider = {
    FakeSetSocketSecurity,
    FakeSetSocketPeerTargetName,
    NULL, // beforeConnect
    NULL, // afterConnect
    FakeBeforeClose,
    NULL, // messageText
    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

std::vector<CompatSecureSocketRecord> CompatSecureSocketRecords(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gRecords;
}

static void ClearRecords(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    gRecords.clear();
}

const CompatIpsecProvider *CompatFakeSecureSocketProvider(void)
{
    CompatOnReset(ClearRecords);
    return &kFakeSecureSocketProvider;
}
