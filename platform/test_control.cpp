// Fault injection, the ledger of what is open, output capture and the reset that clears them.
#include "platform/win32.h"
#include "platform/compat_internal.h"
#include "platform/compat_test.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

namespace {

// A failure to inject, counted down by the calls it matches. With remaining 3, two matching calls
// pass and the third fails with code, after which the plan is dropped.
struct PlannedFailure {
    std::string name; // empty: any call
    int remaining;    // calls still to go, counting the failing one
    DWORD code;
};

// An open handle, identified by kind and id together; the id is only compared and printed.
struct LedgerItem {
    std::string kind;
    const void *id;
};

// Guards all the state below. It is not recursive, so the public functions here must not call each
// other while holding it.
std::mutex gLock;
int gNumFallibleCalls = 0;
std::vector<std::string> gFallibleCalls;
std::vector<PlannedFailure> gPlannedFailures;
std::vector<LedgerItem> gOpenItems;
std::vector<std::string> gLedgerEvents;
std::vector<std::string> gLedgerErrors;
// Off at start, but CompatReset turns it on.
bool gCapture = false;
std::string gConsoleOutput;
std::vector<std::string> gDebugLines;
std::vector<void (*)(void)> gResetHooks;

} // namespace

bool CompatCallFails(const char *name, DWORD *code)
{
    std::lock_guard<std::mutex> hold(gLock);
    bool fFails = false;

    ++gNumFallibleCalls;
    // Recorded before the plans are consulted, so calls that are made to fail appear in the list
    // too.
    gFallibleCalls.push_back(name);
    for (size_t i = 0; i < gPlannedFailures.size(); ++i) {
        PlannedFailure &planned = gPlannedFailures[i];
        if (!planned.name.empty() && planned.name != name)
            continue;
        // Every matching plan counts down, even once another has fired on this call. If two plans
        // with remaining 1 match, the first supplies the code; the second stays at 0 and fires on
        // the next matching call.
        if (--planned.remaining > 0 || fFails)
            continue;
        fFails = true;
        *code = planned.code;
        gPlannedFailures.erase(gPlannedFailures.begin() + (long)i);
        // The erase moved the next plan into slot i, so the index steps back to visit it. At 0 the
        // unsigned index wraps, and the loop's ++i brings it back to 0.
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

// Counts calls of any name from now on: n = 1 fails the very next one. Values below 1 are ignored,
// and plans add to those already waiting.
void CompatFailCall(int n, DWORD code)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (n >= 1)
        gPlannedFailures.push_back(PlannedFailure{std::string(), n, code});
}

// Counts only calls of this name, from now on: occurrence 2 lets one pass. An empty name is
// refused because in a plan it would match any call.
void CompatFailFunction(const char *name, DWORD code, int occurrence)
{
    std::lock_guard<std::mutex> hold(gLock);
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

// The caller must hold gLock. The index is signed so that -1 can mean not found.
static long FindOpenItem(const char *kind, const void *id)
{
    for (size_t i = 0; i < gOpenItems.size(); ++i) {
        if (gOpenItems[i].id == id && gOpenItems[i].kind == kind)
            return (long)i;
    }
    return -1;
}

void CompatLedgerAcquire(const char *kind, const void *id)
{
    std::lock_guard<std::mutex> hold(gLock);
    const std::string text = CompatLedgerItemText(kind, id);

    // The event is logged even for a duplicate acquire, which is then noted as an error and not
    // stored twice, so one release closes it.
    gLedgerEvents.push_back("acquire " + text);
    if (FindOpenItem(kind, id) >= 0) {
        gLedgerErrors.push_back("acquire of open " + text);
        return;
    }
    gOpenItems.push_back(LedgerItem{std::string(kind), id});
}

bool CompatLedgerRelease(const char *kind, const void *id)
{
    std::lock_guard<std::mutex> hold(gLock);
    const std::string text = CompatLedgerItemText(kind, id);
    const long index = FindOpenItem(kind, id);

    if (index < 0) {
        // Unlike a duplicate acquire, an unknown release is recorded as an error only and leaves
        // no event.
        gLedgerErrors.push_back("release of unknown " + text);
        return false;
    }
    gOpenItems.erase(gOpenItems.begin() + index);
    gLedgerEvents.push_back("release " + text);
    return true;
}

bool CompatLedgerHolds(const char *kind, const void *id)
{
    std::lock_guard<std::mutex> hold(gLock);
    return FindOpenItem(kind, id) >= 0;
}

bool CompatLedgerEmpty(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    // A past error keeps this false even after everything is closed, until CompatReset.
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

bool CompatCaptureConsoleText(const char *utf8, size_t length)
{
    std::lock_guard<std::mutex> hold(gLock);
    // False tells the caller that the text was not taken.
    if (!gCapture)
        return false;
    gConsoleOutput.append(utf8, length);
    return true;
}

void CompatCaptureDebugLine(const char *line)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gCapture)
        gDebugLines.push_back(line);
}

void CompatCaptureOutput(bool fCapture)
{
    std::lock_guard<std::mutex> hold(gLock);
    gCapture = fCapture;
}

std::string CompatTakeConsoleOutput(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    std::string output;
    // Swapping under the lock returns the text and empties the buffer in one step, so no output is
    // lost or returned twice.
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

// Hooks run in the order they were added, once per reset however often they are registered.
// CompatReset keeps the list, so one registration lasts.
void CompatOnReset(void (*hook)(void))
{
    std::lock_guard<std::mutex> hold(gLock);
    for (void (*known)(void) : gResetHooks) {
        if (known == hook)
            return;
    }
    gResetHooks.push_back(hook);
}

void CompatReset(void)
{
    std::vector<void (*)(void)> hooks;

    // Sockets are closed while the ledger still knows them.
    CompatResetWinsock();
    // These resets run without gLock, since the ledger functions they may reach take it
    // themselves.
    CompatResetIpsecProvider();
    CompatResetKernel32();
    CompatResetResolver();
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
        gCapture = true;
        // The hooks are copied and run after the lock is released, so a hook may call the
        // functions of this file, CompatOnReset included.
        hooks = gResetHooks;
    }
    WSASetLastError(0);
    for (void (*hook)(void) : hooks)
        hook();
}
