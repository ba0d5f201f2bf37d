// The failing steps of a full verbose run, as the tool reports them.
#include "tests/support/failure_steps.h"
#include "tests/support/tool_run.h"

#include <stdio.h>

// The rows and functions here give a test the text it should expect from one failed call.
// FindFailureStep picks the row by call name and occurrence; FailureStepConsole and
// FailureStepTrace then put the code into that row's texts, the trace by way of TraceLine. Nothing
// here changes at run time, so the functions need no setup. The search takes the first row that
// fits, so a row for one occurrence must stand above a row of the same call that takes any:
// HeapAlloc with 1 comes before HeapAlloc with 0, which then serves the second call and later
// ones.
static const FailureStep kFailureSteps[] = {
    {"WSAStartup", 0, 0, "WSAStartup returned error %ld\n", NULL, kInjected, false, true},
    {"DsMakeSpnW", 0, 0, "",
     "DsMakeSpn( L\"host\", serverHostDnsName, NULL, 0, NULL, &serverSPNLen, serverSPN)", kInjected,
     false, true},
    {"WSASocketW", 0, 0,
     "Create socket <%F, SOCK_STREAM, IPPROTO_TCP>, return code=%ld\nWSASocket returned error "
     "%ld\n",
     NULL, kInjectedOrAllOnes, false, false},
    {"setsockopt", 0, 1, "",
     "setsockopt( sock, IPPROTO_IPV6, IPV6_V6ONLY, (char*)&off, sizeof(off))", kInjectedOrAllOnes,
     false, false},
    {"WSASetSocketSecurity", 0, 1, "",
     "WSASetSocketSecurity ( sock, &securitySettings, sizeof(securitySettings), NULL, NULL)",
     kInjectedOrAllOnes, false, false},
    // With -s the first block is the peer target name, then the list and its one entry.
    {"HeapAlloc", 1, 1, "", NULL, kNoMemory, false, false},
    {"WSASetSocketPeerTargetName", 0, 1, "",
     "WSASetSocketPeerTargetName( sock, peerTargetName, peerTargetNameLen, NULL, NULL)",
     kInjectedOrAllOnes, false, false},
    {"GetAddrInfoW", 0, 1, "GetAddrInfo returned error %ld\nNo valid address available.\n", NULL,
     kInjected, false, true},
    {"HeapAlloc", 0, 1, "No valid address available.\n", NULL, kNoMemory, false, false},
    {"WSAAddressToStringW", 1, 1, "",
     "WSAAddressToString( addressList->Address[0].lpSockaddr, "
     "addressList->Address[0].iSockaddrLength, NULL, remoteIPAddr, &cb)",
     kAllOnes, false, false},
    {"WSAConnect", 0, 2, "WSAConnect returned error %ld\n", NULL, kInjectedOrAllOnes, false, false},
    {"getsockname", 0, 2, "getsockname returned error %ld\n", NULL, kInjectedOrAllOnes, false,
     false},
    {"WSAAddressToStringW", 2, 2, "",
     "WSAAddressToString( (LPSOCKADDR)&localAddr, localAddrLen, NULL, localIPAddr, &cb)", kAllOnes,
     false, false},
    {"FwpmEngineOpen0", 0, 3, "",
     "FwpmEngineOpen0( NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &fwpHandle)", kInjected, true, true},
    {"FwpmFilterCreateEnumHandle0", 0, 3, "",
     "FwpmFilterCreateEnumHandle0( fwpHandle, &filterEnumTemplate, &filterEnumHandle)", kInjected,
     true, true},
    {"FwpmFilterEnum0", 0, 3, "",
     "FwpmFilterEnum0( fwpHandle, filterEnumHandle, cCANDIDATE_FILTERS_REQUESTED, "
     "&candidateFilters, &numFiltersReturned)",
     kInjected, true, true},
    {"IPsecSaContextCreateEnumHandle0", 0, 3, "",
     "IPsecSaContextCreateEnumHandle0( fwpHandle, &saEnumTemplate, &saEnumHandle)", kInjected, true,
     true},
    {"IPsecSaContextEnum0", 0, 3, "",
     "IPsecSaContextEnum0( fwpHandle, saEnumHandle, UINT_MAX, &qmSaList, &numSasReturned)",
     kInjected, true, true},
    {"IkeextSaGetById0", 0, 3, "",
     "IkeextSaGetById0( fwpHandle, matchingQmSa->outboundSa->saBundle.mmSaId, &matchingMmSa)",
     kInjected, true, true},
};

// The result points into the constant table, so it stays valid for the whole run and is not the
// caller's to free.
const FailureStep *FindFailureStep(const std::string &call, int occurrence)
{
    for (const FailureStep &row : kFailureSteps) {
        if (call == row.call && (row.occurrence == 0 || row.occurrence == occurrence))
            return &row;
    }
    // WSAAddressToStringW has rows for its calls 1 and 2 and none for any, so a third call ends
    // here, as does a name that has no row.
    return NULL;
}

std::string FailureStepConsole(const FailureStep &step, DWORD code, const char *familyName)
{
    return ReplaceAll(ReplaceAll(step.console, "%F", familyName), "%ld",
                      std::to_string((long)code));
}

std::string FailureStepTrace(const FailureStep &step, DWORD code, DWORD result)
{
    // Needs a row whose trace is not NULL. With code 5 and result 0xffffffff, the
    // WSAAddressToStringW rows trace 0xffffffff, while the setsockopt row traces 0x5.
    return TraceLine(step.trace, step.rule == kAllOnes ? result : code);
}

std::string TraceLine(const char *text, DWORD code)
{
    // A line that does not fit is cut to 511 characters and loses its newline, so a much longer
    // trace text needs a larger buffer.
    char line[512];
    snprintf(line, sizeof(line), "ERROR: %s - 0x%x\n", text, code);
    return line;
}
