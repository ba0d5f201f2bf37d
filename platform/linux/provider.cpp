// The Linux IPsec provider. A socket that demands guaranteed encryption gets, when it connects,
// per-socket XFRM policies bound to the IKE daemon's child that covers it (transport mode with
// the peer, or a tunnel through a gateway; a route-based tunnel binds it to its XFRM interface
// instead); the connect waits for the SA and fails unless that SA really encrypts. The filtering
// engine reads the kernel's policies and SAs and the daemon's IKE SAs and hands them out as engine
// records. Here: the provider's table, the run's settings and deadline, the registry of demands.
#include "platform/linux/provider.h"
#include "platform/linux/daemon.h"
#include "platform/linux/engine.h"
#include "platform/linux/errors.h"
#include "platform/linux/ipsec_linux.h"
#include "platform/linux/secure_socket.h"

#include <stdlib.h>

#include <map>
#include <mutex>

namespace {

const int kDefaultTimeoutMs = 20000;

std::mutex gLock;
std::map<SOCKET, LinuxDemand> gDemands;
int gNumOpenEngines = 0;
long long gRunDeadlineMs = 0; // of the run under way: set by its first demand or engine session

} // namespace

static int TimeoutMs(void)
{
    // Settings from the environment count only for a run without raised privileges: a
    // capability or set-id binary must not let its caller choose them.
    const char *fromEnvironment = secure_getenv("KESTRAVA_IPSEC_TIMEOUT_MS");
    unsigned long long value = 0;
    return fromEnvironment != NULL && LinuxParseDecimal(fromEnvironment, 600000, &value) &&
                   value > 0
               ? (int)value
               : kDefaultTimeoutMs;
}

// A run starts with the first demand or engine session while none is open; gLock is held.
static void StartRunIfIdle(void)
{
    if (gDemands.empty() && gNumOpenEngines == 0)
        gRunDeadlineMs = LinuxNowMs() + TimeoutMs();
}

// Everything the provider waits on ends by this one deadline.
long long LinuxRunDeadlineMs(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gRunDeadlineMs;
}

std::string LinuxViciSocketPath(void)
{
    const char *fromEnvironment = secure_getenv("KESTRAVA_VICI_SOCKET");
    return fromEnvironment != NULL && fromEnvironment[0] != '\0' ? fromEnvironment
                                                                 : ViciDefaultSocketPath();
}

void LinuxDemandSecurity(SOCKET s)
{
    std::lock_guard<std::mutex> hold(gLock);
    StartRunIfIdle();
    gDemands[s].fSecurity = true;
}

void LinuxDemandPeerName(SOCKET s, const std::wstring &name)
{
    std::lock_guard<std::mutex> hold(gLock);
    StartRunIfIdle();
    LinuxDemand &demand = gDemands[s];
    demand.fPeerName = true;
    demand.peerName = name;
}

bool LinuxFindDemand(SOCKET s, LinuxDemand *demand)
{
    std::lock_guard<std::mutex> hold(gLock);
    std::map<SOCKET, LinuxDemand>::const_iterator it = gDemands.find(s);
    if (it == gDemands.end() || !it->second.fSecurity)
        return false;
    *demand = it->second;
    return true;
}

void LinuxSettleDemand(SOCKET s, const LinuxDemand &demand)
{
    std::lock_guard<std::mutex> hold(gLock);
    gDemands[s] = demand;
}

void LinuxRecordConnection(SOCKET s, const LinuxAddress &local, const LinuxAddress &remote,
                           const std::vector<LinuxXfrmSa> &sas,
                           const std::vector<LinuxIkeSa> &owners)
{
    std::lock_guard<std::mutex> hold(gLock);
    LinuxDemand &kept = gDemands[s];
    kept.fConnected = true;
    kept.local = local;
    kept.remote = remote;
    kept.sas = sas;
    kept.owners = owners;
}

void LinuxForgetDemand(SOCKET s)
{
    std::lock_guard<std::mutex> hold(gLock);
    gDemands.erase(s);
}

std::vector<LinuxDemand> LinuxDemands(void)
{
    std::vector<LinuxDemand> demands;
    std::lock_guard<std::mutex> hold(gLock);

    for (const auto &entry : gDemands)
        demands.push_back(entry.second);
    return demands;
}

void LinuxEngineOpened(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    StartRunIfIdle();
    ++gNumOpenEngines;
}

void LinuxEngineClosed(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    --gNumOpenEngines;
}

static const CompatIpsecProvider kLinuxProvider = {
    LinuxSetSocketSecurity,
    LinuxSetSocketPeerTargetName,
    LinuxBeforeConnect,
    LinuxAfterConnect,
    LinuxBeforeClose,
    LinuxMessageText,
    LinuxEngineOpen,
    LinuxEngineClose,
    LinuxFilterCreateEnumHandle,
    LinuxFilterEnum,
    LinuxFilterDestroyEnumHandle,
    LinuxSaContextCreateEnumHandle,
    LinuxSaContextEnum,
    LinuxSaContextDestroyEnumHandle,
    LinuxIkeextSaGetById,
    LinuxFreeMemory,
};

const CompatIpsecProvider *LinuxIpsecProvider(void)
{
    return &kLinuxProvider;
}
