// The whole run from an arbitrary argument vector: 16-bit code units, little-endian, a 0 unit
// ending each argument. Names are read as numeric addresses only and connects reach nothing but
// the fuzzer's own loopback port, where the engine has an SA pair for every connection.
#include "common/win32.h"
#include "app/options.h"
#include "fuzz/loopback_listener.h"
#include "platform/compat_ipsec.h"
#include "tests/support/fake_engine.h"
#include "tests/support/layer_control.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

FWPM_FILTER0 gFilters[2];
IPSEC_SA_DETAILS0 gOutbound;
IPSEC_SA_CONTEXT0 gContext;
IKEEXT_SA_DETAILS0 gMmSa;
CompatEngineScenario gScenario;
CompatIpsecProvider gProvider;

bool IsFuzzPortOnLoopback(const SOCKADDR *name, int namelen)
{
    static const UINT8 loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    if (name->sa_family == AF_INET && namelen >= (int)sizeof(SOCKADDR_IN)) {
        const SOCKADDR_IN *in = (const SOCKADDR_IN *)name;
        return ntohs(in->sin_port) == kFuzzPort && ntohl(in->sin_addr.s_addr) == 0x7F000001;
    }
    if (name->sa_family == AF_INET6 && namelen >= (int)sizeof(SOCKADDR_IN6)) {
        const SOCKADDR_IN6 *in6 = (const SOCKADDR_IN6 *)name;
        return ntohs(in6->sin6_port) == kFuzzPort && memcmp(&in6->sin6_addr, loopback6, 16) == 0;
    }
    return false;
}

int ConnectOnlyToTheFuzzPort(SOCKET, int, const SOCKADDR *name, int namelen)
{
    return IsFuzzPortOnLoopback(name, namelen) ? 0 : WSAECONNREFUSED;
}

void BuildScenario(void)
{
    const GUID callouts[2] = {FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4,
                              FWPM_CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6};
    for (int i = 0; i < 2; ++i) {
        memset(&gFilters[i], 0, sizeof(gFilters[i]));
        gFilters[i].filterId = 41;
        gFilters[i].action.type = FWP_ACTION_CALLOUT_TERMINATING;
        gFilters[i].action.calloutKey = callouts[i];
    }
    memset(&gOutbound, 0, sizeof(gOutbound));
    gOutbound.transportFilter = &gFilters[0];
    // The IPv4 run's own ends; an IPv6 run's traffic is of the other version and not compared.
    gOutbound.traffic.ipVersion = FWP_IP_VERSION_V4;
    gOutbound.traffic.localV4Address = 0x7F000001;
    gOutbound.traffic.remoteV4Address = 0x7F000001;
    gOutbound.saBundle.mmSaId = 7;
    memset(&gContext, 0, sizeof(gContext));
    gContext.outboundSa = &gOutbound;
    memset(&gMmSa, 0, sizeof(gMmSa));
    gMmSa.saId = 7;
    gScenario.filters = {&gFilters[0], &gFilters[1]};
    gScenario.contexts = {&gContext};
    gScenario.mmSas = {&gMmSa};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    BuildScenario();
    FuzzListenOnLoopback();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::wstring> args(2);
    std::vector<WCHAR *> argv;

    args[0] = L"kestrava";
    for (size_t i = 0; i + 1 < size; i += 2) {
        const WCHAR unit = (WCHAR)(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            args.emplace_back();
        else
            args.back().push_back(unit);
    }
    // An input without a unit is the bare program name.
    if (size < 2)
        args.pop_back();
    for (std::wstring &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(NULL);

    CompatReset();
    CompatInstallFakeEngine(&gScenario);
    gProvider = *CompatCurrentIpsecProvider();
    gProvider.beforeConnect = ConnectOnlyToTheFuzzPort;
    CompatSetIpsecProvider(&gProvider);
    CompatSetNumericResolution(true);

    const DWORD result = (DWORD)wmain((int)args.size(), argv.data());
    const std::string console = CompatTakeConsoleOutput();
    FuzzDrainLoopback();
    // Replaying one input shows what the run printed.
    if (getenv("KESTRAVA_FUZZ_ECHO") != NULL)
        fprintf(stderr, "%s[result 0x%x]\n", console.c_str(), result);

    // Nothing left open, Winsock stopped as often as started, and a failure always said so.
    if (!CompatLedgerEmpty())
        abort();
    if (CompatWinsockStartups() != CompatWinsockCleanups())
        abort();
    if (result != 0 && console.find(" failed\n0x") == std::string::npos)
        abort();
    if (result == 0 && console.find(" failed\n") != std::string::npos)
        abort();
    CompatReset();
    return 0;
}
