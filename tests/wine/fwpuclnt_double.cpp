// A stand-in for fwpuclnt.dll under Wine: the secure-socket and filtering-engine calls of
// kestrava.exe, answered from a scenario file and logged with their arguments.
//
// KESTRAVA_DOUBLE_SCENARIO names the scenario file, KESTRAVA_DOUBLE_LOG the log (appended).
// Scenario lines, '#' starts a comment:
//   fail <call> <code>                      the call fails with the code
//   filter <filterId> <actionType> <calloutKey | ->
//   qmsa <transportFilterId> <remotePort | live> <mmSaId> [other-peer]
//   mmsa <saId>
// Filters, SA contexts and the main-mode record carry the addresses and ports of the live
// connection, taken from the conditions of the last filter enumeration template. An SA context
// marked other-peer is another host's under the same filter: its remote address is the live
// one's successor (127.0.0.2 for 127.0.0.1, ::2 for ::1).
#define WINSOCK_API_LINKAGE
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <fwpmu.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Answers the secure-socket, filter, SA-context and main-mode calls from tables instead of a real
// engine. Loading the library opens the log and parses the scenario into gScenario; the calls that
// can fail then ask FailureFor for their code, log their arguments and hand out results. The
// filter template has to arrive before SA contexts or main-mode records are fetched, because these
// copy the addresses and port LearnConnection stored in gLive. Handles and blocks stay listed
// until unload, so that leaks and double releases can be reported. No table is locked, so calls
// must come one at a time.
const int cMAX_ITEMS = 64;

// The 64 bytes of call match the %63s that reads it: 63 characters and the terminator. The name
// must equal the string the exported function passes to FailureFor.
struct FailRule {
    char call[64];
    DWORD code;
};

// calloutKey stays all zero when the scenario gives "-" or a GUID that does not parse.
struct FilterSpec {
    UINT64 filterId;
    UINT32 actionType;
    GUID calloutKey;
};

struct QmSaSpec {
    UINT64 transportFilterId;
    // The connection is not known yet when the scenario is read, so "live" is kept as a flag and
    // turned into a port when the SA contexts are enumerated.
    bool fLivePort;
    UINT16 remotePort;
    UINT64 mmSaId;
    bool fOtherPeer;
};

// Kept with each handle so that one passed to a call of another kind is logged as unknown.
enum HandleKind { HANDLE_ENGINE, HANDLE_FILTER_ENUM, HANDLE_SA_ENUM };

// An entry keeps its slot after the close, which is how a second close can still be named and
// counted. At most 64 handles can be opened in one load of the library.
struct HandleEntry {
    HandleKind kind;
    char name[32];
    bool fOpen;
    int numCloses;
};

// Like a handle's entry, this one outlives the release: fLive turns false and numFrees goes on
// counting, so a second release is told apart from a pointer that was not handed out.
struct Allocation {
    void *block;
    SIZE_T size;
    char name[32];
    bool fLive;
    int numFrees;
};

// Each array is filled from the front and its count says how many entries hold data. LoadScenario
// writes it during the library's load and the calls just read it.
struct Scenario {
    FailRule fails[cMAX_ITEMS];
    int numFails;
    FilterSpec filters[cMAX_ITEMS];
    int numFilters;
    QmSaSpec qmSas[cMAX_ITEMS];
    int numQmSas;
    UINT64 mmSaIds[cMAX_ITEMS];
    int numMmSas;
};

// What the exe told the engine about its connection.
struct LiveConnection {
    bool fKnown;
    // Chooses the address pair that holds data: the V6 arrays when true, the V4 numbers when
    // false.
    bool fIPv6;
    UINT16 localPort;
    UINT16 remotePort;
    UINT32 localV4;
    UINT32 remoteV4;
    UINT8 localV6[16];
    UINT8 remoteV6[16];
};

Scenario gScenario;
LiveConnection gLive;
// INVALID_HANDLE_VALUE means that no log was asked for or that it could not be opened; Log then
// drops its lines.
HANDLE gLog = INVALID_HANDLE_VALUE;
HandleEntry gHandles[cMAX_ITEMS];
int gNumHandles;
Allocation gAllocations[cMAX_ITEMS];
int gNumAllocations;
int gNumUnknownReleases;
// One counter for each kind of handle or block gives the numbers in the log names, such as engine1
// and filterEnum2. They only grow, so a name stands for one item throughout a log.
int gNumEngines, gNumFilterEnums, gNumSaEnums;
int gNumFilterBlocks, gNumSaBlocks, gNumMmBlocks;

// Writes one line in a single WriteFile. A text that does not fit is cut to 1022 characters, and
// the newline then takes index 1022 of the 1024 bytes.
void Log(const char *format, ...)
{
    char line[1024];
    va_list args;
    DWORD written = 0;

    va_start(args, format);
    int length = _vsnprintf(line, sizeof(line) - 2, format, args);
    va_end(args);
    // _vsnprintf returns a negative number when it had to cut the text, so that case is mapped to
    // the full length.
    if (length < 0 || length > (int)sizeof(line) - 2)
        length = (int)sizeof(line) - 2;
    line[length++] = '\n';
    if (gLog != INVALID_HANDLE_VALUE)
        WriteFile(gLog, line, (DWORD)length, &written, NULL);
}

// The result has 38 characters, braces included, and needs 39 bytes with its terminator; the
// callers pass 64. Hex digits come out in lower case, whatever the scenario used.
void FormatGuid(const GUID *guid, char *text, size_t size)
{
    _snprintf(text, size, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
              (unsigned long)guid->Data1, guid->Data2, guid->Data3, guid->Data4[0],
              guid->Data4[1], guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5],
              guid->Data4[6], guid->Data4[7]);
    // _snprintf leaves out the terminator when the text fills the buffer, hence this line here and
    // after the other formatted texts.
    text[size - 1] = '\0';
}

// Returns 0 to 15, or -1 for any other character. The terminator counts as such, and ParseGuid
// relies on that to stop at the end of its text.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the canonical text form, braces optional.
bool ParseGuid(const char *text, GUID *guid)
{
    UINT8 bytes[16];
    int numBytes = 0;

    // Braces and dashes are skipped wherever they stand, and reading stops after 16 bytes, so text
    // after the 32nd digit is not looked at.
    for (const char *p = text; *p != '\0' && numBytes < 16;) {
        if (*p == '{' || *p == '}' || *p == '-') {
            ++p;
            continue;
        }
        const int high = HexDigit(p[0]);
        // The second character is read only when the first is a digit. A text that ends on half a
        // byte gives the terminator here, hence -1 and a refusal.
        const int low = high < 0 ? -1 : HexDigit(p[1]);
        if (low < 0)
            return false;
        bytes[numBytes++] = (UINT8)(high * 16 + low);
        p += 2;
    }
    // Too few digits leave the caller's GUID untouched; for a filter that is the zero key from its
    // memset.
    if (numBytes != 16)
        return false;
    // The text has the first three fields with their high byte first, so they are put together by
    // shifts instead of copied: "0c1ba1af" gives the bytes 0c, 1b, a1, af and Data1 0x0C1BA1AF.
    // The last eight bytes have no such order and are copied as they stand.
    guid->Data1 = ((DWORD)bytes[0] << 24) | ((DWORD)bytes[1] << 16) | ((DWORD)bytes[2] << 8) |
                  bytes[3];
    guid->Data2 = (WORD)((bytes[4] << 8) | bytes[5]);
    guid->Data3 = (WORD)((bytes[6] << 8) | bytes[7]);
    memcpy(guid->Data4, bytes + 8, 8);
    return true;
}

// Parses the file line by line into gScenario. A file that cannot be opened or a line that is not
// understood is logged and skipped, so the run goes on with whatever was read.
void LoadScenario(const WCHAR *path)
{
    static char text[65536];
    DWORD numRead = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);

    if (file == INVALID_HANDLE_VALUE) {
        Log("scenario unreadable");
        return;
    }
    // One byte is held back for the terminator, so at most 65535 bytes of the file count. If the
    // read gives nothing, numRead is 0 and the scenario is empty.
    ReadFile(file, text, sizeof(text) - 1, &numRead, NULL);
    CloseHandle(file);
    text[numRead] = '\0';

    // strtok treats a run of line ends as one separator, so CRLF files and blank lines need no
    // case of their own. It keeps its place in hidden state, so the body must not call strtok
    // itself.
    for (char *line = strtok(text, "\r\n"); line != NULL; line = strtok(NULL, "\r\n")) {
        char word[64] = "", a[64] = "", b[64] = "", c[64] = "", d[64] = "";
        // The comment is cut off before the words are counted. A line that is all comment becomes
        // empty, sscanf then returns no words and the line is passed over.
        char *comment = strchr(line, '#');
        if (comment != NULL)
            *comment = '\0';
        // Reading up to five words lets the exact counts below refuse a surplus word: "mmsa 7 8"
        // has three words where two are wanted and is logged as unknown.
        const int numWords = sscanf(line, "%63s %63s %63s %63s %63s", word, a, b, c, d);
        if (numWords <= 0)
            continue;
        if (strcmp(word, "fail") == 0 && numWords == 3 && gScenario.numFails < cMAX_ITEMS) {
            FailRule *rule = &gScenario.fails[gScenario.numFails++];
            strcpy(rule->call, a);
            // Base 0 takes decimal, hexadecimal with 0x and octal with a leading 0: 0x10 is 16 and
            // 010 is 8. The other numbers of the scenario are read the same way.
            rule->code = (DWORD)strtoul(b, NULL, 0);
        } else if (strcmp(word, "filter") == 0 && numWords == 4 &&
                   gScenario.numFilters < cMAX_ITEMS) {
            FilterSpec *filter = &gScenario.filters[gScenario.numFilters++];
            memset(filter, 0, sizeof(*filter));
            filter->filterId = _strtoui64(a, NULL, 0);
            filter->actionType = (UINT32)strtoul(b, NULL, 0);
            // A bad GUID is logged, but the filter stays in the list with a zero key.
            if (strcmp(c, "-") != 0 && !ParseGuid(c, &filter->calloutKey))
                Log("scenario: bad GUID %s", c);
        } else if (strcmp(word, "qmsa") == 0 &&
                   (numWords == 4 || (numWords == 5 && strcmp(d, "other-peer") == 0)) &&
                   gScenario.numQmSas < cMAX_ITEMS) {
            QmSaSpec *qmSa = &gScenario.qmSas[gScenario.numQmSas++];
            qmSa->transportFilterId = _strtoui64(a, NULL, 0);
            qmSa->fLivePort = strcmp(b, "live") == 0;
            qmSa->remotePort = qmSa->fLivePort ? 0 : (UINT16)strtoul(b, NULL, 0);
            qmSa->mmSaId = _strtoui64(c, NULL, 0);
            // A fifth word gets this far only if it is other-peer, so the count alone decides.
            qmSa->fOtherPeer = numWords == 5;
        } else if (strcmp(word, "mmsa") == 0 && numWords == 2 &&
                   gScenario.numMmSas < cMAX_ITEMS) {
            gScenario.mmSaIds[gScenario.numMmSas++] = _strtoui64(a, NULL, 0);
        } else {
            // A well-formed line also ends up here once its kind already has 64 entries.
            Log("scenario: unknown line: %s", line);
        }
    }
}

// The code the scenario gives the call, 0 when it succeeds.
DWORD FailureFor(const char *call)
{
    // The first rule for a call wins, and it applies each time the call is made. A later rule for
    // the same name has no effect, and a rule with code 0 reads as success.
    for (int i = 0; i < gScenario.numFails; ++i) {
        if (strcmp(gScenario.fails[i].call, call) == 0)
            return gScenario.fails[i].code;
    }
    return 0;
}

// Takes the next free entry, names it from the prefix and the raised counter, and returns a number
// made from its position. The first handle is 0x4B450001 and the second 0x4B450002. Returns NULL
// when the table is full.
HANDLE OpenHandle(HandleKind kind, const char *prefix, int *counter)
{
    if (gNumHandles == cMAX_ITEMS)
        return NULL;
    HandleEntry *entry = &gHandles[gNumHandles];
    entry->kind = kind;
    _snprintf(entry->name, sizeof(entry->name), "%s%d", prefix, ++*counter);
    entry->fOpen = true;
    entry->numCloses = 0;
    ++gNumHandles;
    // Values that no real handle or pointer of the process takes.
    return (HANDLE)(ULONG_PTR)(0x4B450000u + (unsigned)gNumHandles);
}

HandleEntry *FindHandle(HANDLE handle)
{
    // Undoes the numbering of OpenHandle: 0x4B450002 gives index 2 and so entry 1. A smaller
    // value, NULL included, wraps round to a huge unsigned number and is refused by the upper
    // limit.
    const ULONG_PTR index = (ULONG_PTR)handle - 0x4B450000u;
    if (index < 1 || index > (ULONG_PTR)gNumHandles)
        return NULL;
    return &gHandles[index - 1];
}

// The handle as the log names it: its name, "(closed)" after its close, or what it is not.
void DescribeHandle(HANDLE handle, HandleKind kind, char *text, size_t size)
{
    const HandleEntry *entry = FindHandle(handle);
    if (handle == NULL)
        _snprintf(text, size, "null");
    else if (entry == NULL || entry->kind != kind)
        _snprintf(text, size, "unknown");
    else
        _snprintf(text, size, "%s%s", entry->name, entry->fOpen ? "" : "(closed)");
    text[size - 1] = '\0';
}

// Marks the entry closed and counts the close, on a repeated close too; ReportAtUnload reads a
// count above 1 as a double close. The callers describe the handle first, or the log would show
// its first close as already closed.
void CloseTrackedHandle(HANDLE handle)
{
    HandleEntry *entry = FindHandle(handle);
    if (entry == NULL)
        return;
    entry->fOpen = false;
    ++entry->numCloses;
}

// Engine memory lives in pages of its own, so that a read after the release faults.
void *AllocEngineMemory(SIZE_T size, const char *prefix, int *counter)
{
    if (gNumAllocations == cMAX_ITEMS)
        return NULL;
    // Fresh pages are filled with zeros. The fill functions rely on this and set just the fields
    // that matter, so the others read as 0 or NULL.
    void *block = VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (block == NULL)
        return NULL;
    // Listed once the pages exist, so each entry has a real block. Freed blocks keep their address
    // range, so no later block gets the same address and a search by address stays unambiguous.
    Allocation *allocation = &gAllocations[gNumAllocations++];
    allocation->block = block;
    allocation->size = size;
    _snprintf(allocation->name, sizeof(allocation->name), "%s%d", prefix, ++*counter);
    allocation->fLive = true;
    allocation->numFrees = 0;
    return block;
}

// Also finds blocks that were freed, since their entries stay in the table.
const char *AllocationName(const void *block)
{
    for (int i = 0; i < gNumAllocations; ++i) {
        if (gAllocations[i].block == block)
            return gAllocations[i].name;
    }
    return "unknown";
}

// True for an engine handle that is still open. The calls that need an engine answer
// ERROR_INVALID_HANDLE otherwise, which makes use after the close fail.
bool LiveEngine(HANDLE engineHandle)
{
    const HandleEntry *entry = FindHandle(engineHandle);
    return entry != NULL && entry->kind == HANDLE_ENGINE && entry->fOpen;
}

// Describes the socket by asking Winsock for its family, type, peer and, for IPv6, its v6-only
// option, for example "AF_INET6/stream/unconnected/v6only=0". A socket that cannot be queried is
// "invalid".
void DescribeSocket(SOCKET sock, char *text, size_t size)
{
    WSAPROTOCOL_INFOW info;
    int infoLen = sizeof(info);
    int type = 0;
    int typeLen = sizeof(type);
    SOCKADDR_STORAGE peer;
    int peerLen = sizeof(peer);
    // The queries below may fail as a matter of course, such as getpeername on an unconnected
    // socket. The caller's last error is kept here and put back on both ways out, so that logging
    // does not change what the exe sees.
    const int savedError = WSAGetLastError();

    memset(&info, 0, sizeof(info));
    if (getsockopt(sock, SOL_SOCKET, SO_PROTOCOL_INFOW, (char *)&info, &infoLen) != 0 ||
        getsockopt(sock, SOL_SOCKET, SO_TYPE, (char *)&type, &typeLen) != 0) {
        _snprintf(text, size, "invalid");
        text[size - 1] = '\0';
        WSASetLastError(savedError);
        return;
    }
    const bool fConnected = getpeername(sock, (SOCKADDR *)&peer, &peerLen) == 0;
    int written = _snprintf(text, size, "%s/%s/%s",
                            info.iAddressFamily == AF_INET    ? "AF_INET"
                            : info.iAddressFamily == AF_INET6 ? "AF_INET6"
                                                              : "other",
                            type == SOCK_STREAM ? "stream" : "other",
                            fConnected ? "connected" : "unconnected");
    // The option is asked for on IPv6 sockets alone, and appended only if the first part was
    // written whole and left room.
    if (info.iAddressFamily == AF_INET6 && written > 0 && (size_t)written < size) {
        // Starts at 2, which is neither off nor on, so a query that stores nothing shows in the
        // log as v6only=2.
        DWORD v6Only = 2;
        int v6OnlyLen = sizeof(v6Only);
        getsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, (char *)&v6Only, &v6OnlyLen);
        _snprintf(text + written, size - written, "/v6only=%lu", v6Only);
    }
    text[size - 1] = '\0';
    WSASetLastError(savedError);
}

// The log tells whether a pointer was given and not its value, which would differ from run to run.
const char *Pointer(const void *p)
{
    return p == NULL ? "null" : "set";
}

void LogCondition(UINT32 index, const FWPM_FILTER_CONDITION0 *condition)
{
    char key[64];
    char value[80];
    const FWP_CONDITION_VALUE0 *v = &condition->conditionValue;

    FormatGuid(&condition->fieldKey, key, sizeof(key));
    // Just the value types used for ports, addresses and the protocol-sized byte are printed;
    // another type shows as "?" next to its number.
    switch (v->type) {
    case FWP_UINT8:
        _snprintf(value, sizeof(value), "%u", v->uint8);
        break;
    case FWP_UINT16:
        _snprintf(value, sizeof(value), "%u", v->uint16);
        break;
    case FWP_UINT32:
        _snprintf(value, sizeof(value), "0x%08lx", (unsigned long)v->uint32);
        break;
    case FWP_BYTE_ARRAY16_TYPE:
        if (v->byteArray16 == NULL) {
            strcpy(value, "null");
        } else {
            // Each byte is written as two digits and a terminator, and the next byte overwrites
            // that terminator. Sixteen bytes end with the terminator at index 32, well inside the
            // 80.
            for (int i = 0; i < 16; ++i)
                _snprintf(value + 2 * i, 3, "%02x", v->byteArray16->byteArray16[i]);
        }
        break;
    default:
        strcpy(value, "?");
        break;
    }
    value[sizeof(value) - 1] = '\0';
    Log("  condition[%u] key=%s match=%d type=%d value=%s", index, key, (int)condition->matchType,
        (int)v->type, value);
}

// Remembers the connection the template describes, by the condition keys and types.
void LearnConnection(const FWPM_FILTER_ENUM_TEMPLATE0 *enumTemplate)
{
    static const GUID localPortKey = {
        0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
    static const GUID remotePortKey = {
        0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
    static const GUID localAddressKey = {
        0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
    static const GUID remoteAddressKey = {
        0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

    // Starts from nothing for each template, so a second enumeration without an address or port
    // does not inherit the one before. What the template leaves out stays 0.
    memset(&gLive, 0, sizeof(gLive));
    gLive.fKnown = true;
    for (UINT32 i = 0; i < enumTemplate->numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0 *condition = &enumTemplate->filterCondition[i];
        const FWP_CONDITION_VALUE0 *v = &condition->conditionValue;
        // Decides between the local and the remote field for both address types below, so that the
        // two address keys can share one branch.
        const bool fLocal = IsEqualGUID(condition->fieldKey, localAddressKey);
        if (IsEqualGUID(condition->fieldKey, localPortKey) && v->type == FWP_UINT16)
            gLive.localPort = v->uint16;
        else if (IsEqualGUID(condition->fieldKey, remotePortKey) && v->type == FWP_UINT16)
            gLive.remotePort = v->uint16;
        else if (fLocal || IsEqualGUID(condition->fieldKey, remoteAddressKey)) {
            // The value's type tells the address family: a 32-bit number is IPv4, a 16-byte array
            // IPv6. A key with some other type is passed over.
            if (v->type == FWP_UINT32) {
                *(fLocal ? &gLive.localV4 : &gLive.remoteV4) = v->uint32;
            } else if (v->type == FWP_BYTE_ARRAY16_TYPE && v->byteArray16 != NULL) {
                // One IPv6 address is enough to make all later records IPv6.
                gLive.fIPv6 = true;
                memcpy(fLocal ? gLive.localV6 : gLive.remoteV6, v->byteArray16->byteArray16, 16);
            }
        }
    }
}

// Writes the addresses of one family only. In the engine's structures the V4 and V6 fields share
// their storage in a union, so writing both would spoil the first. Before any template has been
// seen the result is IPv4 with zero addresses.
void FillTraffic(FWP_IP_VERSION *ipVersion, UINT32 *localV4, UINT32 *remoteV4, UINT8 *localV6,
                 UINT8 *remoteV6)
{
    *ipVersion = gLive.fIPv6 ? FWP_IP_VERSION_V6 : FWP_IP_VERSION_V4;
    if (gLive.fIPv6) {
        memcpy(localV6, gLive.localV6, 16);
        memcpy(remoteV6, gLive.remoteV6, 16);
    } else {
        *localV4 = gLive.localV4;
        *remoteV4 = gLive.remoteV4;
    }
}

// The sample quick-mode SA: transport mode, ESP with SHA-1 and AES-128.
struct QmSaBlock {
    IPSEC_SA_DETAILS0 outboundSa;
    FWPM_FILTER0 transportFilter;
    IPSEC_SA0 sa;
    IPSEC_SA_AUTH_AND_CIPHER_INFORMATION0 authAndCipher;
};

// Fills one context and the details it points to. Both must be zeroed memory of the same engine
// block, because the pointers set here lead from one to the other and a single release has to end
// them all.
void FillQmSa(const QmSaSpec *plan, UINT64 contextId, IPSEC_SA_CONTEXT0 *context,
              QmSaBlock *block)
{
    IPSEC_SA_DETAILS0 *sa = &block->outboundSa;

    context->saContextId = contextId;
    context->inboundSa = NULL;
    context->outboundSa = sa;
    sa->ipVersion = gLive.fIPv6 ? FWP_IP_VERSION_V6 : FWP_IP_VERSION_V4;
    sa->saDirection = FWP_DIRECTION_OUTBOUND;
    FillTraffic(&sa->traffic.ipVersion, &sa->traffic.localV4Address,
                &sa->traffic.remoteV4Address, sa->traffic.localV6Address,
                sa->traffic.remoteV6Address);
    // Comes after FillTraffic, which would overwrite the change. In host order the last octet is
    // the low byte, so adding 1 turns 0x7F000001 into 0x7F000002; for IPv6 the last byte of the
    // array is raised.
    if (plan->fOtherPeer) {
        if (gLive.fIPv6)
            ++sa->traffic.remoteV6Address[15];
        else
            ++sa->traffic.remoteV4Address;
    }
    sa->traffic.trafficType = IPSEC_TRAFFIC_TYPE_TRANSPORT;
    sa->traffic.ipsecFilterId = plan->transportFilterId;
    // A fixed port from the scenario lets a test offer an SA whose port differs from the
    // connection's.
    sa->traffic.remotePort = plan->fLivePort ? gLive.remotePort : plan->remotePort;
    sa->saBundle.lifetime.lifetimeSeconds = 3600;
    sa->saBundle.lifetime.lifetimeKilobytes = 100000;
    sa->saBundle.idleTimeoutSeconds = 300;
    sa->saBundle.numSAs = 1;
    // The list has one SA, in line with numSAs, and lies in the same block as the bundle.
    sa->saBundle.saList = &block->sa;
    sa->saBundle.ipVersion = sa->ipVersion;
    // Leads to the main-mode record: IkeextSaGetById0 finds this id only if the scenario has an
    // mmsa line for it.
    sa->saBundle.mmSaId = plan->mmSaId;
    // Gives each context an SPI of its own: context 0x100 has 0x1100 and context 0x101 has 0x1101.
    block->sa.spi = 0x1000 + (IPSEC_SA_SPI)contextId;
    block->sa.saTransformType = IPSEC_TRANSFORM_ESP_AUTH_AND_CIPHER;
    block->sa.espAuthAndCipherInformation = &block->authAndCipher;
    block->authAndCipher.saAuthInformation.authTransform.authTransformId.authType =
        IPSEC_AUTH_SHA_1;
    block->authAndCipher.saCipherInformation.cipherTransform.cipherTransformId.cipherType =
        IPSEC_CIPHER_TYPE_AES_128;
    block->transportFilter.filterId = plan->transportFilterId;
    sa->transportFilter = &block->transportFilter;
}

// The sample main-mode SA: AES-256, SHA-256, DH group 14, a certificate, then Kerberos.
struct MmSaBlock {
    // Must stay the first member. The caller gets the address of details and gives it back to
    // FwpmFreeMemory0, which looks for the address of the whole block.
    IKEEXT_SA_DETAILS0 details;
    IKEEXT_CREDENTIAL_PAIR0 pairs[2];
    IKEEXT_CERTIFICATE_CREDENTIAL0 certificate;
    UINT8 certHash[20];
};

// Expects a zeroed block and fills it with fixed values, apart from the id and the live
// connection's addresses. The credential pointers lead back into the block, so it is released as
// one piece.
void FillMmSa(UINT64 saId, MmSaBlock *block)
{
    IKEEXT_SA_DETAILS0 *details = &block->details;

    details->saId = saId;
    details->keyModuleType = IKEEXT_KEY_MODULE_IKE;
    details->ipVersion = gLive.fIPv6 ? FWP_IP_VERSION_V6 : FWP_IP_VERSION_V4;
    FillTraffic(&details->ikeTraffic.ipVersion, &details->ikeTraffic.localV4Address,
                &details->ikeTraffic.remoteV4Address, details->ikeTraffic.localV6Address,
                details->ikeTraffic.remoteV6Address);
    details->ikeProposal.cipherAlgorithm.algoIdentifier = IKEEXT_CIPHER_AES_256;
    details->ikeProposal.integrityAlgorithm.algoIdentifier = IKEEXT_INTEGRITY_SHA_256;
    details->ikeProposal.maxLifetimeSeconds = 28800;
    details->ikeProposal.dhGroup = IKEEXT_DH_GROUP_14;
    details->cookiePair.initiator = 0x1a2b3c4d5e6f7081ull;
    details->cookiePair.responder = 0x0f1e2d3c4b5a6978ull;
    // Must match the length of pairs. Only the local side of each pair gets a method; the peer
    // side stays zero.
    details->ikeCredentials.numCredentials = 2;
    details->ikeCredentials.credentials = block->pairs;
    block->pairs[0].localCredentials.authenticationMethodType = IKEEXT_CERTIFICATE;
    block->pairs[0].localCredentials.certificate = &block->certificate;
    block->pairs[1].localCredentials.authenticationMethodType = IKEEXT_KERBEROS;
    // Makes a hash whose bytes are easy to recognise in printed output: 0x0F, 0x1E, 0x2D and so on
    // up to 0xF0 at index 15. Index 16 starts over with 0x0F, and the last byte, index 19, is
    // 0x3C.
    for (int i = 0; i < 20; ++i)
        block->certHash[i] = (UINT8)(0x10 * (i % 16) + 0x0F - i % 16);
    block->certificate.certHash.size = sizeof(block->certHash);
    block->certificate.certHash.data = block->certHash;
}

// Goes through both tables in the order the items were handed out and logs each one left open or
// released more than once. The closing "clean" line appears only when none of the three checks
// found anything, so a test can look for that one line.
void ReportAtUnload()
{
    bool fClean = true;

    for (int i = 0; i < gNumHandles; ++i) {
        // An entry is opened once and not reopened, so one that is still open has no closes and
        // the two cases exclude each other.
        if (gHandles[i].fOpen) {
            Log("unload: never closed %s", gHandles[i].name);
            fClean = false;
        } else if (gHandles[i].numCloses > 1) {
            Log("unload: closed twice %s", gHandles[i].name);
            fClean = false;
        }
    }
    for (int i = 0; i < gNumAllocations; ++i) {
        if (gAllocations[i].fLive) {
            Log("unload: never freed %s", gAllocations[i].name);
            fClean = false;
        } else if (gAllocations[i].numFrees > 1) {
            Log("unload: freed twice %s", gAllocations[i].name);
            fClean = false;
        }
    }
    if (gNumUnknownReleases > 0) {
        Log("unload: %d releases of something never handed out", gNumUnknownReleases);
        fClean = false;
    }
    if (fClean)
        Log("unload: clean");
}

} // namespace

extern "C" {

// Sets up on process attach and reports on process detach; thread notices are ignored. It returns
// TRUE in every case, so a missing log or scenario does not keep the exe from starting: the calls
// then succeed with empty lists.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    WCHAR path[MAX_PATH];

    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        // The function returns 0 for an unset variable and the needed size for one that is too
        // long. Taking 1 off wraps the 0 to the largest DWORD, so one comparison refuses both:
        // lengths 1 to 259 pass, 0 and 260 or more do not.
        if (GetEnvironmentVariableW(L"KESTRAVA_DOUBLE_LOG", path, MAX_PATH) - 1 < MAX_PATH - 1) {
            // Append access puts each write at the end of the file, so several runs can share a
            // log and earlier lines survive.
            gLog = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        }
        Log("load");
        if (GetEnvironmentVariableW(L"KESTRAVA_DOUBLE_SCENARIO", path, MAX_PATH) - 1 <
            MAX_PATH - 1) {
            // The log is opened before this, so that complaints about the scenario reach it.
            LoadScenario(path);
        }
    } else if (reason == DLL_PROCESS_DETACH) {
        // The report has to be written before the log is closed below.
        ReportAtUnload();
        if (gLog != INVALID_HANDLE_VALUE)
            CloseHandle(gLog);
        gLog = INVALID_HANDLE_VALUE;
    }
    return TRUE;
}

// Logs the arguments and returns the scenario's code in Winsock's way, as SOCKET_ERROR with the
// cause in the last error. The socket itself is queried but not changed.
int WSAAPI WSASetSocketSecurity(SOCKET Socket, const SOCKET_SECURITY_SETTINGS *SecuritySettings,
                                ULONG SecuritySettingsLen, LPWSAOVERLAPPED Overlapped,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine)
{
    char sock[64];
    char settings[64] = "null";
    const DWORD code = FailureFor("WSASetSocketSecurity");

    DescribeSocket(Socket, sock, sizeof(sock));
    // The settings are read only when the given length covers the whole structure. Otherwise the
    // log says "null" for them, and the logged length tells a short buffer from a missing one.
    if (SecuritySettings != NULL && SecuritySettingsLen >= sizeof(SOCKET_SECURITY_SETTINGS)) {
        _snprintf(settings, sizeof(settings), "protocol=%d flags=0x%lx",
                  (int)SecuritySettings->SecurityProtocol,
                  (unsigned long)SecuritySettings->SecurityFlags);
    }
    Log("WSASetSocketSecurity sock=%s len=%lu %s overlapped=%s completion=%s -> %lu", sock,
        (unsigned long)SecuritySettingsLen, settings, Pointer(Overlapped),
        Pointer((const void *)CompletionRoutine), (unsigned long)code);
    // Set after the logging, whose system calls could replace the last error.
    if (code != 0) {
        WSASetLastError((int)code);
        return SOCKET_ERROR;
    }
    return 0;
}

// Logs the target name and the peer address state, then fails or succeeds as WSASetSocketSecurity
// does. Nothing is kept from the call.
int WSAAPI WSASetSocketPeerTargetName(SOCKET Socket, const SOCKET_PEER_TARGET_NAME *PeerTargetName,
                                      ULONG PeerTargetNameLen, LPWSAOVERLAPPED Overlapped,
                                      LPWSAOVERLAPPED_COMPLETION_ROUTINE CompletionRoutine)
{
    char sock[64];
    char name[600] = "";
    const char *peerAddress = "null";
    ULONG nameLen = 0;
    const DWORD code = FailureFor("WSASetSocketPeerTargetName");
    // The size of the fixed part in front of the name. A shorter buffer is not looked into for the
    // address or the name.
    const ULONG header = (ULONG)offsetof(SOCKET_PEER_TARGET_NAME, AllStrings);

    DescribeSocket(Socket, sock, sizeof(sock));
    if (PeerTargetName != NULL && PeerTargetNameLen >= header) {
        static const SOCKADDR_STORAGE zero = {};
        // All of the address storage is compared with zeros, so "zero" means that no peer address
        // was filled in at all.
        peerAddress = memcmp(&PeerTargetName->PeerAddress, &zero, sizeof(zero)) == 0 ? "zero"
                                                                                     : "set";
        nameLen = PeerTargetName->PeerTargetNameStringLen;
        // Only what the given length covers is read.
        if ((ULONGLONG)header + 2ull * nameLen > PeerTargetNameLen || nameLen > 250) {
            strcpy(name, "<beyond length>");
        } else {
            size_t out = 0;
            name[out++] = '"';
            for (ULONG i = 0; i < nameLen; ++i) {
                const WCHAR ch = PeerTargetName->AllStrings[i];
                if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\')
                    name[out++] = (char)ch;
                else
                    out += _snprintf(name + out, 7, "\\u%04x", ch);
            }
            name[out++] = '"';
            name[out] = '\0';
        }
    }
    Log("WSASetSocketPeerTargetName sock=%s len=%lu protocol=%d peerAddress=%s namelen=%lu "
        "name=%s overlapped=%s completion=%s -> %lu",
        sock, (unsigned long)PeerTargetNameLen,
        PeerTargetName == NULL ? -1 : (int)PeerTargetName->SecurityProtocol, peerAddress,
        (unsigned long)nameLen, name, Pointer(Overlapped), Pointer((const void *)CompletionRoutine),
        (unsigned long)code);
    if (code != 0) {
        WSASetLastError((int)code);
        return SOCKET_ERROR;
    }
    return 0;
}

// Checks the scenario's code first, then the output pointer, and gives out a handle only if both
// pass. On failure the caller's handle variable is left as it was.
DWORD WINAPI FwpmEngineOpen0(const wchar_t *serverName, UINT32 authnService,
                             SEC_WINNT_AUTH_IDENTITY_W *authIdentity, const FWPM_SESSION0 *session,
                             HANDLE *engineHandle)
{
    DWORD code = FailureFor("FwpmEngineOpen0");
    HANDLE handle = NULL;

    if (code == 0 && engineHandle == NULL)
        code = ERROR_INVALID_PARAMETER;
    if (code == 0) {
        handle = OpenHandle(HANDLE_ENGINE, "engine", &gNumEngines);
        *engineHandle = handle;
    }
    Log("FwpmEngineOpen0 server=%s authn=%u authIdentity=%s session=%s -> %lu%s%s",
        Pointer(serverName), authnService, Pointer(authIdentity), Pointer(session),
        (unsigned long)code, code == 0 ? " " : "", code == 0 ? FindHandle(handle)->name : "");
    return code;
}

// Returns 0 whatever it is given; a wrong or repeated close shows in the log and in the report at
// unload.
DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle)
{
    char engine[48];

    DescribeHandle(engineHandle, HANDLE_ENGINE, engine, sizeof(engine));
    // A handle closed before reads "engine1(closed)" and so is not counted here; its own close
    // count covers it.
    if (strcmp(engine, "unknown") == 0 || strcmp(engine, "null") == 0)
        ++gNumUnknownReleases;
    Log("FwpmEngineClose0 %s", engine);
    CloseTrackedHandle(engineHandle);
    return 0;
}

// Logs the whole template, learns the connection from it and opens an enumeration. The result goes
// on a line of its own, after the conditions.
DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle,
                                         const FWPM_FILTER_ENUM_TEMPLATE0 *enumTemplate,
                                         HANDLE *enumHandle)
{
    char engine[48];
    char layer[64];
    char callout[64] = "null";
    DWORD code = FailureFor("FwpmFilterCreateEnumHandle0");
    HANDLE handle = NULL;

    DescribeHandle(engineHandle, HANDLE_ENGINE, engine, sizeof(engine));
    // A failure set by the scenario comes first, so it is returned even when the handles are bad
    // too.
    if (code == 0 && (!LiveEngine(engineHandle) || enumHandle == NULL))
        code = ERROR_INVALID_HANDLE;
    if (enumTemplate == NULL) {
        Log("FwpmFilterCreateEnumHandle0 %s template=null", engine);
    } else {
        FormatGuid(&enumTemplate->layerKey, layer, sizeof(layer));
        if (enumTemplate->calloutKey != NULL)
            FormatGuid(enumTemplate->calloutKey, callout, sizeof(callout));
        Log("FwpmFilterCreateEnumHandle0 %s provider=%s layer=%s enumType=%d flags=0x%x "
            "providerContext=%s actionMask=0x%x callout=%s conditions=%u",
            engine, Pointer(enumTemplate->providerKey), layer, (int)enumTemplate->enumType,
            enumTemplate->flags, Pointer(enumTemplate->providerContextTemplate),
            enumTemplate->actionMask, callout, enumTemplate->numFilterConditions);
        // At most 16 conditions are logged, while LearnConnection goes through all of them.
        for (UINT32 i = 0; i < enumTemplate->numFilterConditions && i < 16; ++i)
            LogCondition(i, &enumTemplate->filterCondition[i]);
        // Done even if the call is about to fail, so gLive follows the last template that was
        // passed.
        LearnConnection(enumTemplate);
    }
    if (code == 0) {
        handle = OpenHandle(HANDLE_FILTER_ENUM, "filterEnum", &gNumFilterEnums);
        *enumHandle = handle;
    }
    Log("  -> %lu%s%s", (unsigned long)code, code == 0 ? " " : "",
        code == 0 ? FindHandle(handle)->name : "");
    return code;
}

// Gives out the scenario's filters in file order, in one block that the caller releases with
// FwpmFreeMemory0. The enumeration keeps no position, so each call starts again from the first
// filter. The template does not narrow the list.
DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                             FWPM_FILTER0 ***entries, UINT32 *numEntriesReturned)
{
    char engine[48];
    char filterEnum[48];
    DWORD code = FailureFor("FwpmFilterEnum0");
    // The smaller of what exists and what was asked for: three filters and a request for two give
    // two.
    const UINT32 numFilters =
        (UINT32)gScenario.numFilters < numEntriesRequested ? gScenario.numFilters
                                                           : numEntriesRequested;
    void *block = NULL;

    DescribeHandle(engineHandle, HANDLE_ENGINE, engine, sizeof(engine));
    DescribeHandle(enumHandle, HANDLE_FILTER_ENUM, filterEnum, sizeof(filterEnum));
    if (code == 0 && (!LiveEngine(engineHandle) || FindHandle(enumHandle) == NULL ||
                      !FindHandle(enumHandle)->fOpen || entries == NULL ||
                      numEntriesReturned == NULL))
        code = ERROR_INVALID_HANDLE;
    // With nothing to return no block is made; the call succeeds with a NULL array and a count of
    // 0.
    if (code == 0 && numFilters > 0) {
        block = AllocEngineMemory(numFilters * (sizeof(FWPM_FILTER0 *) + sizeof(FWPM_FILTER0)),
                                  "filters", &gNumFilterBlocks);
        if (block == NULL)
            code = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code == 0) {
        FWPM_FILTER0 **array = (FWPM_FILTER0 **)block;
        // The block starts with the pointer array and the records follow it. The array's address
        // is the block's, which is what FwpmFreeMemory0 needs to find it.
        FWPM_FILTER0 *records = (FWPM_FILTER0 *)(array + numFilters);
        for (UINT32 i = 0; i < numFilters; ++i) {
            const FilterSpec *plan = &gScenario.filters[i];
            records[i].filterId = plan->filterId;
            records[i].action.type = plan->actionType;
            records[i].action.calloutKey = plan->calloutKey;
            array[i] = &records[i];
        }
        *entries = array;
        *numEntriesReturned = numFilters;
    }
    if (code == 0) {
        Log("FwpmFilterEnum0 %s %s requested=%u -> 0 returned=%u %s", engine, filterEnum,
            numEntriesRequested, numFilters, block == NULL ? "null" : AllocationName(block));
    } else {
        Log("FwpmFilterEnum0 %s %s requested=%u -> %lu", engine, filterEnum, numEntriesRequested,
            (unsigned long)code);
    }
    return code;
}

// Returns 0 in every case, as the engine's close does. The engine handle is logged but not
// checked, so an enumeration destroyed after its engine was closed shows as "engine1(closed)".
DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle)
{
    char engine[48];
    char filterEnum[48];

    DescribeHandle(engineHandle, HANDLE_ENGINE, engine, sizeof(engine));
    DescribeHandle(enumHandle, HANDLE_FILTER_ENUM, filterEnum, sizeof(filterEnum));
    if (strcmp(filterEnum, "unknown") == 0 || strcmp(filterEnum, "null") == 0)
        ++gNumUnknownReleases;
    Log("FwpmFilterDestroyEnumHandle0 %s %s", engine, filterEnum);
    CloseTrackedHandle(enumHandle);
    return 0;
}

// Opens an enumeration of SA contexts. The subnet types of the template are logged but do not
// select anything: every qmsa line of the scenario is offered.
DWORD WINAPI IPsecSaContextCreateEnumHandle0(HANDLE engineHandle,
                                             const IPSEC_SA_CONTEXT_ENUM_TEMPLATE0 *enumTemplate,
                                             HANDLE *enumHandle)
{
    char engine[48];
    DWORD code = FailureFor("IPsecSaContextCreateEnumHandle0");
    HANDLE handle = NULL;

    DescribeHandle(engineHandle, HANDLE_ENGINE, engine, sizeof(engine));
    if (code == 0 && (!LiveEngine(engineHandle) || enumHandle == NULL))
        code = ERROR_INVALID_HANDLE;
    if (code == 0) {
        handle = OpenHandle(HANDLE_SA_ENUM, "saEnum", &gNumSaEnums);
        *enumHandle = handle;
    }
    if (enumTemplate == NULL) {
        Log("IPsecSaContextCreateEnumHandle0 %s template=null -> %lu%s%s", engine,
            (unsigned long)code, code == 0 ? " " : "", code == 0 ? FindHandle(handle)->name : "");
    } else {
        Log("IPsecSaContextCreateEnumHandle0 %s localSubNet=%d remoteSubNet=%d -> %lu%s%s",
            engine, (int)enumTemplate->localSubNet.type, (int)enumTemplate->remoteSubNet.type,
            (unsigned long)code, code == 0 ? " " : "", code == 0 ? FindHandle(handle)->name : "");
    }
    return code;
}

// Builds the contexts from the scenario's qmsa lines, using the connection learned from the last
// filter template. As with the filters, one block holds everything and each call starts from the
// first line.
DWORD WINAPI IPsecSaContextEnum0(HANDLE engineHandle, HANDLE enumHandle,
                                 UINT32 numEntriesRequested, IPSEC_SA_CONTEXT0 ***entries,
                                 UINT32 *numEntriesReturned)
{
    char engine[48];
    char saEnum[48];
    DWORD code = FailureFor("IPsecSaContextEnum0");
    const UINT32 numContexts =
        (UINT32)gScenario.numQmSas < numEntriesRequested ? gScenario.numQmSas
                                                         : numEntriesRequested;
    void *block = NULL;

    DescribeHandle(engineHandle, HANDLE_ENGINE, engine, sizeof(engine));
    DescribeHandle(enumHandle, HANDLE_SA_ENUM, saEnum, sizeof(saEnum));
    if (code == 0 && (!LiveEngine(engineHandle) || FindHandle(enumHandle) == NULL ||
                      !FindHandle(enumHandle)->fOpen || entries == NULL ||
                      numEntriesReturned == NULL))
        code = ERROR_INVALID_HANDLE;
    if (code == 0 && numContexts > 0) {
        block = AllocEngineMemory(numContexts * (sizeof(IPSEC_SA_CONTEXT0 *) +
                                                 sizeof(IPSEC_SA_CONTEXT0) + sizeof(QmSaBlock)),
                                  "saContexts", &gNumSaBlocks);
        if (block == NULL)
            code = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code == 0) {
        IPSEC_SA_CONTEXT0 **array = (IPSEC_SA_CONTEXT0 **)block;
        IPSEC_SA_CONTEXT0 *contexts = (IPSEC_SA_CONTEXT0 *)(array + numContexts);
        // Third part of the block, after the pointers and the contexts. Its size was counted in
        // above, with one QmSaBlock for each context.
        QmSaBlock *details = (QmSaBlock *)(contexts + numContexts);
        for (UINT32 i = 0; i < numContexts; ++i) {
            // Context ids follow the order of the scenario lines: 0x100, 0x101 and so on.
            FillQmSa(&gScenario.qmSas[i], 0x100 + i, &contexts[i], &details[i]);
            array[i] = &contexts[i];
        }
        *entries = array;
        *numEntriesReturned = numContexts;
    }
    if (code == 0) {
        Log("IPsecSaContextEnum0 %s %s requested=%u -> 0 returned=%u %s", engine, saEnum,
            numEntriesRequested, numContexts, block == NULL ? "null" : AllocationName(block));
    } else {
        Log("IPsecSaContextEnum0 %s %s requested=%u -> %lu", engine, saEnum, numEntriesRequested,
            (unsigned long)code);
    }
    return code;
}

// Names and counts the release as FwpmFilterDestroyEnumHandle0 does, for handles of the SA kind. A
// filter enumeration passed here is logged as unknown.
DWORD WINAPI IPsecSaContextDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle)
{
    char engine[48];
    char saEnum[48];

    DescribeHandle(engineHandle, HANDLE_ENGINE, engine, sizeof(engine));
    DescribeHandle(enumHandle, HANDLE_SA_ENUM, saEnum, sizeof(saEnum));
    if (strcmp(saEnum, "unknown") == 0 || strcmp(saEnum, "null") == 0)
        ++gNumUnknownReleases;
    Log("IPsecSaContextDestroyEnumHandle0 %s %s", engine, saEnum);
    CloseTrackedHandle(enumHandle);
    return 0;
}

// Returns a newly filled block at each call, even for the same id, so the caller has to release
// every one. The checks run in order and the first failure stands: the scenario's code, the
// handles, the id, the memory.
DWORD WINAPI IkeextSaGetById0(HANDLE engineHandle, UINT64 id, IKEEXT_SA_DETAILS0 **sa)
{
    char engine[48];
    DWORD code = FailureFor("IkeextSaGetById0");
    bool fKnown = false;
    MmSaBlock *block = NULL;

    DescribeHandle(engineHandle, HANDLE_ENGINE, engine, sizeof(engine));
    for (int i = 0; i < gScenario.numMmSas; ++i)
        fKnown = fKnown || gScenario.mmSaIds[i] == id;
    if (code == 0 && (!LiveEngine(engineHandle) || sa == NULL))
        code = ERROR_INVALID_HANDLE;
    // An id without an mmsa line is not found, which lets a scenario have a quick-mode SA whose
    // main-mode SA is gone.
    if (code == 0 && !fKnown)
        code = ERROR_NOT_FOUND;
    if (code == 0) {
        block = (MmSaBlock *)AllocEngineMemory(sizeof(MmSaBlock), "mmSa", &gNumMmBlocks);
        if (block == NULL)
            code = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code == 0) {
        FillMmSa(id, block);
        *sa = &block->details;
    }
    Log("IkeextSaGetById0 %s id=0x%I64x -> %lu%s%s", engine, id, (unsigned long)code,
        code == 0 ? " " : "", code == 0 ? AllocationName(block) : "");
    return code;
}

// Releases a block by its start address and clears the caller's pointer. A second release is
// therefore seen only if it comes through another copy of the pointer.
void WINAPI FwpmFreeMemory0(void **p)
{
    // Releasing nothing is logged but not held against the exe at unload.
    if (p == NULL || *p == NULL) {
        Log("FwpmFreeMemory0 null");
        return;
    }
    Allocation *allocation = NULL;
    for (int i = 0; i < gNumAllocations; ++i) {
        if (gAllocations[i].block == *p)
            allocation = &gAllocations[i];
    }
    if (allocation == NULL) {
        Log("FwpmFreeMemory0 unknown");
        ++gNumUnknownReleases;
    } else {
        Log("FwpmFreeMemory0 %s%s", allocation->name, allocation->fLive ? "" : " again");
        if (allocation->fLive) {
            DWORD oldProtection = 0;
            // The fill has to come before the protection, since a write to the pages would fault
            // afterwards. It is skipped for a block already released, whose pages can no longer be
            // touched.
            memset(allocation->block, 0xDD, allocation->size);
            VirtualProtect(allocation->block, allocation->size, PAGE_NOACCESS, &oldProtection);
        }
        allocation->fLive = false;
        // Counted for repeated releases too; a count above 1 becomes "freed twice" in the report.
        ++allocation->numFrees;
    }
    *p = NULL;
}

} // extern "C"
