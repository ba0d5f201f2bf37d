// The layer's hook as the tests install it: fault injection, the ledger of what is open, output
// capture, the tick source, and the reset that clears them.
#include "platform/win32.h"
#include "platform/compat_hooks.h"
#include "tests/support/layer_control.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

namespace {

// A failure waiting to be injected. CallFails counts it down on the calls it matches and erases it
// when it fires, so one plan fails one call.
struct PlannedFailure {
    std::string name; // empty: any call
    int remaining;    // calls still to go, counting the failing one
    DWORD code;
};

// An open item is identified by kind and id together, so equal ids of different kinds stay apart.
struct LedgerItem {
    std::string kind;
    const void *id;
};

// Guards all the state below. It is released before calls into the layer that may come back
// through a hook, since the hooks take it themselves.
std::mutex gLock;
int gNumFallibleCalls = 0;
std::vector<std::string> gFallibleCalls;
std::vector<PlannedFailure> gPlannedFailures;
std::vector<LedgerItem> gOpenItems;
std::vector<std::string> gLedgerEvents;
std::vector<std::string> gLedgerErrors;
bool gCapture = false;
std::string gConsoleOutput;
std::vector<std::string> gDebugLines;
int gConsoleWriteLastError = 0;
// CompatReset runs these but does not clear them, so one registration lasts for the whole process.
std::vector<void (*)(void)> gResetHooks;
std::vector<DWORD> gTicks;
size_t gNextTick = 0;
bool gNumericOnly = false;
int gNumStartups = 0;
int gNumCleanups = 0;

} // namespace

// Each control puts the hook in place, so a suite that never resets is watched as well.
static void Watch(void);

// Counts and names every call it is asked about, planned or not, then walks the whole list, so
// that each matching plan counts this call even when another has already fired. The code is
// written only when the result is true.
static bool CallFails(const char *name, DWORD *code)
{
    std::lock_guard<std::mutex> hold(gLock);
    bool fFails = false;

    ++gNumFallibleCalls;
    gFallibleCalls.push_back(name);
    for (size_t i = 0; i < gPlannedFailures.size(); ++i) {
        PlannedFailure &planned = gPlannedFailures[i];
        if (!planned.name.empty() && planned.name != name)
            continue;
        // A plan that comes due while another fires is kept for the next call it matches. After
        // two CompatFailCall plans with n = 1, the next call fails with the first code and the
        // call after it with the second.
        if (--planned.remaining > 0 || fFails)
            continue;
        fFails = true;
        *code = planned.code;
        gPlannedFailures.erase(gPlannedFailures.begin() + (long)i);
        // The erase moves the following plan into slot i, so the index steps back to avoid
        // skipping it. At i = 0 the unsigned value wraps and the loop's increment brings it back
        // to 0.
        --i;
    }
    return fFails;
}

int CompatFallibleCallCount(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gNumFallibleCalls;
}

std::vector<std::string> CompatFallibleCalls(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gFallibleCalls;
}

void CompatFailCall(int n, DWORD code)
{
    Watch();
    std::lock_guard<std::mutex> hold(gLock);
    // With n = 3, remaining goes 2, 1, 0 and the third call fails. A value below 1 plans nothing;
    // it would otherwise fire on the very next call.
    if (n >= 1)
        gPlannedFailures.push_back(PlannedFailure{std::string(), n, code});
}

void CompatFailFunction(const char *name, DWORD code, int occurrence)
{
    Watch();
    std::lock_guard<std::mutex> hold(gLock);
    // An empty name is turned away because in a PlannedFailure it would match any call.
    if (name != NULL && name[0] != '\0' && occurrence >= 1)
        gPlannedFailures.push_back(PlannedFailure{std::string(name), occurrence, code});
}

std::string CompatLedgerItemText(const char *kind, const void *id)
{
    char number[32];

    // Sockets are small numbers, the rest are addresses.
    if (strcmp(kind, "socket") == 0)
        snprintf(number, sizeof(number), "%llu", (unsigned long long)(uintptr_t)id);
    else
        snprintf(number, sizeof(number), "0x%llx", (unsigned long long)(uintptr_t)id);
    return std::string(kind) + " " + number;
}

// Gives the item's index, or -1 when it is not open. The caller holds gLock, and the index is good
// only until gOpenItems changes.
static long FindOpenItem(const char *kind, const void *id)
{
    for (size_t i = 0; i < gOpenItems.size(); ++i) {
        if (gOpenItems[i].id == id && gOpenItems[i].kind == kind)
            return (long)i;
    }
    return -1;
}

// The ledger follows the layer's registry: every event, the items open, what went wrong.
static void RegistryEvent(CompatRegistryEvent event, const char *kind, const void *id)
{
    std::lock_guard<std::mutex> hold(gLock);
    const std::string text = CompatLedgerItemText(kind, id);
    const long index = FindOpenItem(kind, id);

    switch (event) {
    case COMPAT_REGISTRY_ACQUIRED:
    case COMPAT_REGISTRY_ACQUIRED_OPEN:
        // An acquire is logged even when it proves to be an error, while an unknown release goes
        // to the errors alone. An item that is already open gets no second entry, so a single
        // release still closes it.
        gLedgerEvents.push_back("acquire " + text);
        if (event == COMPAT_REGISTRY_ACQUIRED_OPEN || index >= 0)
            gLedgerErrors.push_back("acquire of open " + text);
        else
            gOpenItems.push_back(LedgerItem{std::string(kind), id});
        break;
    case COMPAT_REGISTRY_RELEASED:
    case COMPAT_REGISTRY_RELEASED_UNKNOWN:
        // An item taken before the reset is unknown here, though the layer still held it.
        if (event == COMPAT_REGISTRY_RELEASED_UNKNOWN || index < 0) {
            gLedgerErrors.push_back("release of unknown " + text);
            break;
        }
        gOpenItems.erase(gOpenItems.begin() + index);
        gLedgerEvents.push_back("release " + text);
        break;
    }
}

bool CompatLedgerEmpty(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gOpenItems.empty() && gLedgerErrors.empty();
}

std::vector<std::string> CompatLedgerOpenItems(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    std::vector<std::string> items;
    for (const LedgerItem &item : gOpenItems)
        items.push_back(CompatLedgerItemText(item.kind.c_str(), item.id));
    return items;
}

std::vector<std::string> CompatLedgerEvents(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gLedgerEvents;
}

std::vector<std::string> CompatLedgerErrors(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gLedgerErrors;
}

static bool ConsoleText(const char *utf8, size_t length)
{
    bool fKept = false;
    int writeError = 0;
    {
        std::lock_guard<std::mutex> hold(gLock);
        fKept = gCapture;
        if (fKept)
            gConsoleOutput.append(utf8, length);
        writeError = gConsoleWriteLastError;
    }
    // Done whether or not the text was kept, and after gLock is released; 0 means the thread's
    // last error is left as it was.
    if (writeError != 0)
        WSASetLastError(writeError);
    return fKept;
}

void CompatSetConsoleWriteLastError(int code)
{
    Watch();
    std::lock_guard<std::mutex> hold(gLock);
    gConsoleWriteLastError = code;
}

static void DebugLine(const char *line)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gCapture)
        gDebugLines.push_back(line);
}

static bool TickCount(DWORD *ticks)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gTicks.empty())
        return false;
    *ticks = gTicks[gNextTick];
    // The index stops at the last entry, so the ticks 10 and 20 are read as 10, 20, 20 and so on.
    if (gNextTick + 1 < gTicks.size())
        ++gNextTick;
    return true;
}

void CompatSetTicks(const std::vector<DWORD> &ticks)
{
    Watch();
    std::lock_guard<std::mutex> hold(gLock);
    gTicks = ticks;
    // Besides starting the new list at its first value, this keeps the index in range when the new
    // list is shorter than the old.
    gNextTick = 0;
}

static bool NumericHostsOnly(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gNumericOnly;
}

void CompatSetNumericResolution(bool fNumericOnly)
{
    Watch();
    std::lock_guard<std::mutex> hold(gLock);
    gNumericOnly = fNumericOnly;
}

static void WinsockStartup(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    ++gNumStartups;
}

static void WinsockCleanup(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    ++gNumCleanups;
}

int CompatWinsockStartups(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gNumStartups;
}

int CompatWinsockCleanups(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    return gNumCleanups;
}

// The initialisers are positional and must follow the member order of CompatHooks.
const CompatHooks kTestHooks = {
    CallFails, RegistryEvent, ConsoleText, DebugLine, TickCount, NumericHostsOnly,
    WinsockStartup, WinsockCleanup,
};

static void Watch(void)
{
    CompatSetHooks(&kTestHooks);
}

// Switching capture off keeps what was gathered so far; it stays until it is taken or reset.
void CompatCaptureOutput(bool fCapture)
{
    Watch();
    std::lock_guard<std::mutex> hold(gLock);
    gCapture = fCapture;
}

std::string CompatTakeConsoleOutput(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    std::string output;
    // Reading and clearing are one step under the lock, so text written by another thread is
    // either in this result or left for the next take.
    output.swap(gConsoleOutput);
    return output;
}

std::vector<std::string> CompatTakeDebugLines(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    std::vector<std::string> lines;
    lines.swap(gDebugLines);
    return lines;
}

void CompatOnReset(void (*hook)(void))
{
    std::lock_guard<std::mutex> hold(gLock);
    for (void (*known)(void) : gResetHooks) {
        if (known == hook)
            return;
    }
    gResetHooks.push_back(hook);
}

// The sockets the ledger has open, closed through Winsock with the default provider in place,
// which leaves Winsock stopped as well.
static void CloseSocketsLeftOpen(void)
{
    // The sockets are gathered under gLock but closed after it is released: a close reported to
    // RegistryEvent takes the lock again and erases from gOpenItems, which must not happen during
    // the walk.
    std::vector<SOCKET> sockets;
    WSADATA data;
    {
        std::lock_guard<std::mutex> hold(gLock);
        // Dropped first, so that no leftover plan makes one of the cleanup calls below fail.
        gPlannedFailures.clear();
        for (const LedgerItem &item : gOpenItems) {
            if (item.kind == "socket")
                sockets.push_back((SOCKET)(uintptr_t)item.id);
        }
    }
    // The test may have stopped Winsock already, so it is started once more for the closing.
    if (!sockets.empty() && WSAStartup(MAKEWORD(2, 2), &data) == 0) {
        for (SOCKET s : sockets)
            closesocket(s);
    }
    // Start-ups are counted, so cleanup repeats until it fails, which undoes the start above and
    // any the test left behind.
    while (WSACleanup() == 0) {
    }
}

void CompatReset(void)
{
    std::vector<void (*)(void)> hooks;

    Watch();
    // The default provider goes in before the sockets are closed, so those closes do not reach a
    // test provider. The closing in turn comes before the clearing, because it adds ledger events,
    // fallible calls and cleanups of its own.
    CompatSetIpsecProvider(NULL);
    CloseSocketsLeftOpen();
    {
        std::lock_guard<std::mutex> hold(gLock);
        gNumFallibleCalls = 0;
        gFallibleCalls.clear();
        gPlannedFailures.clear();
        gOpenItems.clear();
        gLedgerEvents.clear();
        gLedgerErrors.clear();
        gConsoleOutput.clear();
        gDebugLines.clear();
        gConsoleWriteLastError = 0;
        gCapture = true;
        gTicks.clear();
        gNextTick = 0;
        gNumericOnly = false;
        gNumStartups = 0;
        gNumCleanups = 0;
        // The hooks run from a copy without gLock, so a hook may use the controls here, even
        // CompatOnReset, without a deadlock or a change to the list being walked.
        hooks = gResetHooks;
    }
    // Comes after the closing, whose last WSACleanup fails and may leave an error behind.
    WSASetLastError(0);
    for (void (*hook)(void) : hooks)
        hook();
}
