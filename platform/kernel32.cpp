// Kernel services: the tick counter, the process heap, the debugger channel, system message
// texts and their release.
#include "platform/win32.h"
#include "platform/compat_internal.h"
#include "platform/compat_ipsec.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <wchar.h>

namespace {

// Only its address is used, as the one valid heap handle. The value is neither read nor written.
int gProcessHeap;

// One row of the table below, which FindMessageText searches from the top. The text is a literal,
// so it may be handed out without a copy.
struct MessageText {
    DWORD code;
    const WCHAR *text;
};

// The codes this layer can give, each ending with a line break as a system text does.
const MessageText kMessageTexts[] = {
    {ERROR_INVALID_HANDLE, L"The handle is invalid.\n"},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this "
                              L"command.\n"},
    {ERROR_NOT_SUPPORTED, L"The request is not supported.\n"},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\n"},
    {ERROR_BUFFER_OVERFLOW, L"The file name is too long.\n"},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\n"},
    {WSAEINTR, L"A blocking operation was interrupted by a call to WSACancelBlockingCall.\n"},
    {WSAEBADF, L"The file handle supplied is not valid.\n"},
    {WSAEACCES, L"An attempt was made to access a socket in a way forbidden by its access "
                L"permissions.\n"},
    {WSAEFAULT, L"The system detected an invalid pointer address in attempting to use a pointer "
                L"argument in a call.\n"},
    {WSAEINVAL, L"An invalid argument was supplied.\n"},
    {WSAEMFILE, L"Too many open sockets.\n"},
    {WSAEWOULDBLOCK, L"A non-blocking socket operation could not be completed immediately.\n"},
    {WSAEINPROGRESS, L"A blocking operation is currently executing.\n"},
    {WSAEALREADY, L"An operation was attempted on a non-blocking socket that already had an "
                  L"operation in progress.\n"},
    {WSAENOTSOCK, L"An operation was attempted on something that is not a socket.\n"},
    {WSAEDESTADDRREQ, L"A required address was omitted from an operation on a socket.\n"},
    {WSAEMSGSIZE, L"A message sent on a datagram socket was larger than the internal message "
                  L"buffer or some other network limit, or the buffer used to receive a datagram "
                  L"into was smaller than the datagram itself.\n"},
    {WSAEPROTOTYPE, L"A protocol was specified in the socket function call that does not "
                    L"support the semantics of the socket type requested.\n"},
    {WSAENOPROTOOPT, L"An unknown, invalid, or unsupported option or level was specified in a "
                     L"getsockopt or setsockopt call.\n"},
    {WSAEPROTONOSUPPORT, L"The requested protocol has not been configured into the system, or "
                         L"no implementation for it exists.\n"},
    {WSAESOCKTNOSUPPORT, L"The support for the specified socket type does not exist in this "
                         L"address family.\n"},
    {WSAEOPNOTSUPP, L"The attempted operation is not supported for the type of object "
                    L"referenced.\n"},
    {WSAEPFNOSUPPORT, L"The protocol family has not been configured into the system or no "
                      L"implementation for it exists.\n"},
    {WSAEAFNOSUPPORT, L"An address incompatible with the requested protocol was used.\n"},
    {WSAEADDRINUSE, L"Only one usage of each socket address (protocol/network address/port) is "
                    L"normally permitted.\n"},
    {WSAEADDRNOTAVAIL, L"The requested address is not valid in its context.\n"},
    {WSAENETDOWN, L"A socket operation encountered a dead network.\n"},
    {WSAENETUNREACH, L"A socket operation was attempted to an unreachable network.\n"},
    {WSAENETRESET, L"The connection has been broken due to keep-alive activity detecting a "
                   L"failure while the operation was in progress.\n"},
    {WSAECONNABORTED, L"An established connection was aborted by the software in your host "
                      L"machine.\n"},
    {WSAECONNRESET, L"An existing connection was forcibly closed by the remote host.\n"},
    {WSAENOBUFS, L"An operation on a socket could not be performed because the system lacked "
                 L"sufficient buffer space or because a queue was full.\n"},
    {WSAEISCONN, L"A connect request was made on an already connected socket.\n"},
    {WSAENOTCONN, L"A request to send or receive data was disallowed because the socket is not "
                  L"connected and (when sending on a datagram socket using a sendto call) no "
                  L"address was supplied.\n"},
    {WSAESHUTDOWN, L"A request to send or receive data was disallowed because the socket had "
                   L"already been shut down in that direction with a previous shutdown call.\n"},
    {WSAETIMEDOUT, L"A connection attempt failed because the connected party did not properly "
                   L"respond after a period of time, or established connection failed because "
                   L"connected host has failed to respond.\n"},
    {WSAECONNREFUSED, L"No connection could be made because the target machine actively refused "
                      L"it.\n"},
    {WSAEHOSTDOWN, L"A socket operation failed because the destination host was down.\n"},
    {WSAEHOSTUNREACH, L"A socket operation was attempted to an unreachable host.\n"},
    {WSASYSNOTREADY, L"WSAStartup cannot function at this time because the underlying system it "
                     L"uses to provide network services is currently unavailable.\n"},
    {WSAVERNOTSUPPORTED, L"The Windows Sockets version requested is not supported.\n"},
    {WSANOTINITIALISED, L"Either the application has not called WSAStartup, or WSAStartup "
                        L"failed.\n"},
    {WSASYSCALLFAILURE, L"A system call that should never fail has failed.\n"},
    {WSATYPE_NOT_FOUND, L"The specified class was not found.\n"},
    {WSAHOST_NOT_FOUND, L"No such host is known.\n"},
    {WSATRY_AGAIN, L"This is usually a temporary error during hostname resolution and means "
                   L"that the local server did not receive a response from an authoritative "
                   L"server.\n"},
    {WSANO_RECOVERY, L"A non-recoverable error occurred during a database lookup.\n"},
    {WSANO_DATA, L"The requested name is valid, but no data of the requested type was found.\n"},
};

} // namespace

// A hook that returns true supplies the tick itself; with no hook, or one that returns false, the
// host's clock is read.
DWORD GetTickCount(void)
{
    DWORD ticks = 0;

    if (gCompatHooks != NULL && gCompatHooks->tickCount(&ticks))
        return ticks;
    timespec now;
    // The monotonic clock does not jump when the time of day is set, so the difference of two
    // ticks stays a true duration. At 4294967 s the tick is 4294967000 and one second later it has
    // wrapped to 704; unsigned 32-bit subtraction still gives 1000. Parts of a millisecond are
    // dropped.
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds, cut to 32 bits: the counter wraps as the platform's does.
    return (DWORD)((UINT64)now.tv_sec * 1000u + (UINT64)now.tv_nsec / 1000000u);
}

// Gives the same handle on every call, with nothing to close. HeapAlloc and HeapFree accept no
// other.
HANDLE GetProcessHeap(void)
{
    return &gProcessHeap;
}

// A failure gives NULL and leaves its reason in the last-error value that WSASetLastError sets,
// for heap errors as for socket errors.
void *HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    DWORD code = 0;
    void *block = NULL;

    (void)dwFlags; // every block is zero-filled
    // Comes before the handle test, so an injected fault is reported even when the handle is wrong
    // as well.
    if (CompatCallFails("HeapAlloc", &code)) {
        WSASetLastError((int)code);
        return NULL;
    }
    if (hHeap != &gProcessHeap) {
        WSASetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    // A zero-byte request still gives a block of its own, as the platform's heap does.
    block = calloc(1, dwBytes != 0 ? dwBytes : 1);
    if (block == NULL) {
        WSASetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    // The entry is what lets HeapFree accept the block. FormatMessageW records its blocks under
    // "local" instead, so a block of one kind cannot be released by the call for the other.
    CompatRegistryAdd("heap", block);
    return block;
}

BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, void *lpMem)
{
    (void)dwFlags;
    // Releasing NULL counts as success, whatever the heap handle is.
    if (lpMem == NULL)
        return TRUE;
    // The removal is both the test and the act: a pointer without an entry, such as one already
    // released, is refused before it reaches free. The handle is compared first, so a wrong heap
    // leaves the entry in place and the block can still be released with the right one.
    if (hHeap != &gProcessHeap || !CompatRegistryRemove("heap", lpMem)) {
        WSASetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Freed only after its entry is gone; the other way round, another thread could be given the
    // same address while the old entry still stood.
    free(lpMem);
    return TRUE;
}

void OutputDebugStringA(LPCSTR lpOutputString)
{
    size_t length = 0;

    if (lpOutputString == NULL)
        return;
    // The hook gets the text whole, with its line break. It does not replace the log entry below.
    if (gCompatHooks != NULL)
        gCompatHooks->debugLine(lpOutputString);
    // syslog ends each entry itself.
    length = strlen(lpOutputString);
    // Drops one line break at most: "a\n" has length 2 and is logged with length 1, and "\n" alone
    // becomes an empty entry.
    if (length > 0 && lpOutputString[length - 1] == '\n')
        --length;
    // The text is passed as an argument and not as the format, so percent signs in it are logged
    // as they stand. The precision leaves out the line break without a copy.
    syslog(LOG_USER | LOG_DEBUG, "%.*s", (int)length, lpOutputString);
}

// The provider's text wins over the table, which serves as the fallback. The result is not a copy,
// so it must not be written to or freed.
static const WCHAR *FindMessageText(DWORD code)
{
    const CompatIpsecProvider *provider = CompatCurrentIpsecProvider();

    // The member is optional and the default provider leaves it NULL, so it has to be tested here.
    if (provider->messageText != NULL) {
        const WCHAR *text = provider->messageText(code);
        if (text != NULL)
            return text;
    }
    for (const MessageText &message : kMessageTexts) {
        if (message.code == code)
            return message.text;
    }
    return NULL;
}

// Returns the length in characters without the closing NUL, or 0 with the last error set.
DWORD FormatMessageW(DWORD dwFlags, const void *lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialisation
    // into its scope.
    const WCHAR *text = NULL;
    DWORD length = 0;
    DWORD code = 0;

    // No text here holds an insert, so the arguments are never read.
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    if (CompatCallFails("FormatMessageW", &code))
        goto Failed;
    // From here on the code is set before each test, so that the shared exit reports the error of
    // the test that failed. Keep each pair together when adding a step.
    code = ERROR_INVALID_PARAMETER;
    // Only system texts are given: a caller that leaves out FORMAT_MESSAGE_FROM_SYSTEM, or passes
    // its own string as the source, is refused.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
        lpBuffer == NULL)
        goto Failed;
    code = ERROR_MR_MID_NOT_FOUND;
    text = FindMessageText(dwMessageId);
    if (text == NULL)
        goto Failed;
    // Counted without the NUL, so each size below adds 1.
    length = (DWORD)wcslen(text);

    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // lpBuffer is really where the allocated text goes.
        const size_t capacity = length + 1 > nSize ? length + 1 : nSize;
        // nSize is a minimum here and not a limit. The text for ERROR_INVALID_HANDLE has 23
        // characters and needs 24: nSize 0 allocates 24, nSize 100 allocates 100, and both return
        // 23.
        WCHAR *allocated = (WCHAR *)calloc(capacity, sizeof(WCHAR));
        code = ERROR_NOT_ENOUGH_MEMORY;
        if (allocated == NULL)
            goto Failed;
        wmemcpy(allocated, text, length + 1);
        // Recorded as "local", so the caller releases the text with LocalFree; HeapFree would
        // refuse it.
        CompatRegistryAdd("local", allocated);
        *(LPWSTR *)lpBuffer = allocated;
        return length;
    }
    code = ERROR_INSUFFICIENT_BUFFER;
    // In the caller's own buffer nSize is the limit and includes the NUL: a text of 23 characters
    // fits in 24 but not in 23. A text that does not fit is not cut; the buffer stays untouched.
    if (nSize < length + 1)
        goto Failed;
    wmemcpy(lpBuffer, text, length + 1);
    return length;

// Reached only with code set, either by the injected fault or by the step that failed.
Failed:
    WSASetLastError((int)code);
    return 0;
}

// NULL means success and the handle itself means failure, the reverse of what HeapFree's result
// suggests. Releasing NULL also gives NULL.
HLOCAL LocalFree(HLOCAL hMem)
{
    if (hMem == NULL)
        return NULL;
    // As in HeapFree, the entry goes first, so a block that is not recorded never reaches free.
    if (!CompatRegistryRemove("local", hMem)) {
        WSASetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    free(hMem);
    return NULL;
}
