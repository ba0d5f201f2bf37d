// Each step of a full verbose run with -s whose call can fail: what its failure prints, traces
// and returns. The failure sweep walks all of them; the probe and lookup suites fail one each.
#pragma once
#include "common/win32.h"

#include <string>

// What the failing step itself adds, by the call that failed and which of its calls in the run
// it was. The result rules: the injected code; that code with 0 read as "no cause"; the heap's
// shortage; the conversion's SOCKET_ERROR.
enum ResultRule { kInjected, kInjectedOrAllOnes, kNoMemory, kAllOnes };

struct FailureStep {
    const char *call;
    int occurrence;       // 0: any
    int numProgressLines; // how many lines of the clean run come before the step's own
    const char *console;  // "%ld" is the injected code; "%F" the family's name
    const char *trace;    // NULL: none
    ResultRule rule;
    bool fLookupStep;     // traced once more by the probe's verbose step
    bool fCodeOnlyResult; // the call's failure is its returned code: 0 cannot fail it
};

// The step of the call's occurrence-th call in the run (1: the first), or NULL.
const FailureStep *FindFailureStep(const std::string &call, int occurrence);

// The step's own console text for the injected code, in a run of the family named.
std::string FailureStepConsole(const FailureStep &step, DWORD code, const char *familyName);
// The trace line of a step that traces: the code it carries is the injected one, or the result
// where the step fails with a code of its own.
std::string FailureStepTrace(const FailureStep &step, DWORD code, DWORD result);
// A trace line as TraceError writes it.
std::string TraceLine(const char *text, DWORD code);
