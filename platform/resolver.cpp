// GetAddrInfoW and FreeAddrInfoW over the host resolver, with Windows-layout results.
#include "platform/win32.h"
#include "platform/compat_host.h"
#include "platform/compat_internal.h"
#include "platform/compat_utf8.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// One block per result: the record and the address it points to.
struct CompatAddrInfoNode {
    // This must stay the first member: FreeChain frees the block through the ADDRINFOW pointer,
    // which works only because both share one address.
    ADDRINFOW info;
    SOCKADDR_STORAGE address;
};

static void FreeChain(ADDRINFOW *chain)
{
    while (chain != NULL) {
        // The link is read before the block that holds it is freed.
        ADDRINFOW *next = chain->ai_next;
        // Only the head can carry a canonical name; elsewhere this is free(NULL), which does
        // nothing.
        free(chain->ai_canonname);
        free(chain);
        chain = next;
    }
}

// A test that must stay off the network has names read as numeric addresses only.
static bool NumericHostsOnly(void)
{
    return gCompatHooks != NULL && gCompatHooks->numericHostsOnly();
}

// The common failure exit: it clears the caller's result, so no stale pointer is left to free, and
// gives the same code as last error and return value. It accepts a null ppResult because it also
// runs before that argument is checked.
static INT FailResolution(INT code, PADDRINFOW *ppResult)
{
    if (ppResult != NULL)
        *ppResult = NULL;
    WSASetLastError(code);
    return code;
}

INT GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                 PADDRINFOW *ppResult)
{
    DWORD failure = 0;
    std::string node;
    std::string service;
    std::vector<CompatHostAddress> addresses;
    std::string canonName;
    ADDRINFOW *head = NULL;
    // Points at the link to fill next, first head and then the last node's ai_next, so results
    // keep the resolver's order and the first needs no special case.
    ADDRINFOW **tail = &head;
    INT code = 0;

    // Asked before any other check, so a planned failure wins over bad arguments and even a
    // rejected call is counted.
    if (CompatCallFails("GetAddrInfoW", &failure))
        return FailResolution((INT)failure, ppResult);
    if (!CompatWinsockStarted())
        return FailResolution(WSANOTINITIALISED, ppResult);
    if (ppResult == NULL)
        return FailResolution(WSAEINVAL, ppResult);
    if (pNodeName == NULL && pServiceName == NULL)
        return FailResolution(WSAHOST_NOT_FOUND, ppResult);
    if (pNodeName != NULL)
        node = CompatWideToUtf8(pNodeName, wcslen(pNodeName));
    if (pServiceName != NULL)
        service = CompatWideToUtf8(pServiceName, wcslen(pServiceName));

    // A missing name is passed as NULL, not as an empty string. Without hints the family is
    // unspecified and the other filters are 0; the numeric-only flag is added to whatever flags
    // the caller gave.
    code = CompatHostResolve(pNodeName != NULL ? node.c_str() : NULL,
                             pServiceName != NULL ? service.c_str() : NULL,
                             pHints != NULL ? pHints->ai_family : AF_UNSPEC,
                             pHints != NULL ? pHints->ai_socktype : 0,
                             pHints != NULL ? pHints->ai_protocol : 0,
                             (pHints != NULL ? pHints->ai_flags : 0) |
                                 (NumericHostsOnly() ? COMPAT_WIN_AI_NUMERICHOST : 0),
                             &addresses, &canonName);
    if (code != 0)
        return FailResolution(code, ppResult);

    for (const CompatHostAddress &address : addresses) {
        // Zeroed memory leaves ai_next NULL, so the chain is properly ended after every step and
        // FreeChain can release a partly built one.
        CompatAddrInfoNode *entry = (CompatAddrInfoNode *)calloc(1, sizeof(CompatAddrInfoNode));
        if (entry == NULL) {
            FreeChain(head);
            return FailResolution(WSA_NOT_ENOUGH_MEMORY, ppResult);
        }
        // The address must fit the 128 bytes of SOCKADDR_STORAGE.
        memcpy(&entry->address, address.winAddr, (size_t)address.winAddrLen);
        entry->info.ai_family = address.winFamily;
        entry->info.ai_socktype = address.socktype;
        entry->info.ai_protocol = address.protocol;
        entry->info.ai_addrlen = (size_t)address.winAddrLen;
        entry->info.ai_addr = (SOCKADDR *)&entry->address;
        *tail = &entry->info;
        tail = &entry->info.ai_next;
    }
    if (!canonName.empty()) {
        const std::wstring wide = CompatUtf8ToWide(canonName.data(), canonName.size(), 0xFFFD);
        // The extra zeroed element is the terminator, which is why the copy below moves only
        // wide.size() characters.
        head->ai_canonname = (PWSTR)calloc(wide.size() + 1, sizeof(WCHAR));
        if (head->ai_canonname == NULL) {
            FreeChain(head);
            return FailResolution(WSA_NOT_ENOUGH_MEMORY, ppResult);
        }
        wmemcpy(head->ai_canonname, wide.c_str(), wide.size());
    }

    // Only the head is registered, so FreeAddrInfoW accepts exactly this pointer, once; a later
    // node of the chain or a second free is not found and frees nothing.
    CompatRegistryAdd("addrinfo", head);
    *ppResult = head;
    return 0;
}

void FreeAddrInfoW(PADDRINFOW pAddrInfo)
{
    // Returning early keeps a NULL from being reported as the release of an unknown handle.
    if (pAddrInfo == NULL)
        return;
    // Only a chain this layer handed out is freed; anything else is left alone.
    if (CompatRegistryRemove("addrinfo", pAddrInfo))
        FreeChain(pAddrInfo);
}
