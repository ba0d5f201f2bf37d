// WSAAddressToStringW: socket addresses in the text forms Windows gives them.
#include "platform/win32.h"
#include "platform/compat_internal.h"

#include <stdio.h>
#include <string.h>
#include <string>

// Turns an IPv4 or IPv6 socket address into text and copies it, widened, into the caller's buffer.
// WSAAddressToStringW checks its arguments, picks the form by family and adds the scope and port
// when they are not zero. IPv6 text comes from the hex groups alone, or from the first six groups
// followed by a dotted quad when the address is of a kind that carries an IPv4 one. Failures set
// the last socket error and return SOCKET_ERROR.
static std::string DottedQuad(const UCHAR *bytes)
{
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// Groups in lower-case hex, the longest run of two or more zero groups (the first of equals)
// as "::".
static std::string HexGroups(const USHORT *groups, int numGroups)
{
    int runStart = -1;
    int runLength = 0;
    std::string text;
    char group[8];

    for (int i = 0; i < numGroups;) {
        int j = i;
        while (j < numGroups && groups[j] == 0)
            ++j;
        // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 gives
        // 2001:db8::1:0:0:1. A single zero group is never shortened.
        if (j - i > runLength && j - i >= 2) {
            runStart = i;
            runLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    for (int i = 0; i < numGroups; ++i) {
        if (i == runStart) {
            text += "::";
            // One less than the run, because the loop's own ++i steps over its last group.
            i += runLength - 1;
            continue;
        }
        // No colon at the start or straight after "::", which already separates the groups.
        if (!text.empty() && text.back() != ':')
            text += ":";
        snprintf(group, sizeof(group), "%x", groups[i]);
        text += group;
    }
    return text;
}

static std::string Ipv6Text(const UCHAR *bytes)
{
    static const UCHAR kZeros[12] = {0};
    USHORT groups[8];
    bool fDottedTail = false;

    for (int i = 0; i < 8; ++i)
        groups[i] = (USHORT)((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    if (memcmp(bytes, kZeros, 10) == 0 && (groups[5] == 0xffff || groups[5] == 0)) {
        // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d, but :: and ::1 stay).
        fDottedTail = groups[5] == 0xffff || groups[6] != 0 || groups[7] > 1;
    } else if (memcmp(bytes, kZeros, 8) == 0 && groups[4] == 0xffff && groups[5] == 0) {
        fDottedTail = true; // IPv4-translated, ::ffff:0:a.b.c.d
    } else if ((groups[4] == 0 || groups[4] == 0x200) && groups[5] == 0x5efe) {
        fDottedTail = true; // ISATAP
    }
    if (!fDottedTail)
        return HexGroups(groups, 8);
    std::string text = HexGroups(groups, 6);
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "::") != 0)
        text += ":";
    return text + DottedQuad(bytes + 12);
}

INT WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength,
                        LPWSAPROTOCOL_INFOW lpProtocolInfo, LPWSTR lpszAddressString,
                        LPDWORD lpdwAddressStringLength)
{
    // Declared up here because C++ does not let a goto jump forward past an initialised variable
    // in the same scope. Before each check, code is set to the error that check would report.
    DWORD code = 0;
    std::string text;
    char number[16];
    DWORD needed = 0;

    if (CompatCallFails("WSAAddressToStringW", &code))
        goto Failed;
    code = WSANOTINITIALISED;
    if (!CompatWinsockStarted())
        goto Failed;
    code = WSAEFAULT;
    if (lpsaAddress == NULL || lpdwAddressStringLength == NULL ||
        dwAddressLength < sizeof(ADDRESS_FAMILY))
        goto Failed;
    code = WSAEINVAL; // no protocol catalogue here
    if (lpProtocolInfo != NULL)
        goto Failed;

    if (lpsaAddress->sa_family == AF_INET) {
        SOCKADDR_IN address;
        code = WSAEFAULT;
        if (dwAddressLength < sizeof(address))
            goto Failed;
        // Copied into a local of the right type, so the caller's buffer need not be aligned for
        // it.
        memcpy(&address, lpsaAddress, sizeof(address));
        text = DottedQuad((const UCHAR *)&address.sin_addr);
        if (address.sin_port != 0) {
            snprintf(number, sizeof(number), ":%u", ntohs(address.sin_port));
            text += number;
        }
    } else if (lpsaAddress->sa_family == AF_INET6) {
        SOCKADDR_IN6 address;
        code = WSAEFAULT;
        if (dwAddressLength < sizeof(address))
            goto Failed;
        memcpy(&address, lpsaAddress, sizeof(address));
        text = Ipv6Text(address.sin6_addr.s6_addr);
        if (address.sin6_scope_id != 0) {
            snprintf(number, sizeof(number), "%%%u", address.sin6_scope_id);
            text += number;
        }
        // Brackets appear only with a port, and the scope goes inside them: [fe80::1%3]:443.
        if (address.sin6_port != 0) {
            snprintf(number, sizeof(number), "]:%u", ntohs(address.sin6_port));
            text = "[" + text + number;
        }
    } else {
        code = WSAEINVAL;
        goto Failed;
    }

    needed = (DWORD)text.size() + 1;
    if (lpszAddressString == NULL || *lpdwAddressStringLength < needed) {
        *lpdwAddressStringLength = needed;
        code = WSAEFAULT;
        goto Failed;
    }
    for (size_t i = 0; i < text.size(); ++i)
        lpszAddressString[i] = (WCHAR)(UCHAR)text[i];
    lpszAddressString[text.size()] = L'\0';
    *lpdwAddressStringLength = needed;
    return 0;

Failed:
    WSASetLastError((int)code);
    return SOCKET_ERROR;
}
