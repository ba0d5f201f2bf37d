// The state of one run: what the child runner saw and what its transcript says, against the
// thresholds.
#include "check/check.h"

#include "check/text.h"
#include "check/transcript.h"

#include <stdlib.h>

namespace {

struct CodeState {
    uint32_t code;
    PluginState state;
};

// Codes that say the probe could not run at all, and those that say it connected but could not
// show the SAs; every other failure leaves the connection unproven.
const CodeState kCodeStates[] = {
    {1062, STATE_UNKNOWN},       // the IKE daemon does not answer
    {1314, STATE_UNKNOWN},       // its socket refuses this user
    {13, STATE_UNKNOWN},         // its answer could not be read
    {5, STATE_UNKNOWN},          // no privilege for IPsec policies or the filtering engine
    {50, STATE_UNKNOWN},         // the kernel has no XFRM
    {10045, STATE_UNKNOWN},      // no IPsec backend at all
    {0xffffffff, STATE_UNKNOWN}, // a failure that left no cause
    {87, STATE_WARNING},         // no SA of the connection found
    {1168, STATE_WARNING},       // its IKE SA went away before the lookup
};

bool Breaches(const Threshold &threshold, double value)
{
    if (!threshold.fSet)
        return false;
    const bool fWithin = (threshold.fLowInfinite || value >= threshold.low) &&
                         (threshold.fHighInfinite || value <= threshold.high);
    return threshold.fInside ? fWithin : !fWithin;
}

std::string Target(const PluginOptions &options)
{
    const std::string port = options.port.empty() ? "135" : options.port;
    if (options.host.find(':') != std::string::npos)
        return "[" + options.host + "]:" + port;
    return options.host + ":" + port;
}

PluginState CodeToState(uint32_t code, bool fConnected)
{
    for (const CodeState &entry : kCodeStates) {
        if (entry.code == code) {
            // 87 and 1168 mean the SAs could not be shown; before a connect nothing is proven.
            if (entry.state == STATE_WARNING && !fConnected)
                return STATE_CRITICAL;
            return entry.state;
        }
    }
    return STATE_CRITICAL;
}

} // namespace

bool HasConnectTime(const ProbeResult &result)
{
    return result.fConnected && result.state != STATE_UNKNOWN;
}

ProbeResult EvaluateRun(const PluginOptions &options, const std::string &kestrava,
                        const ChildRun &run)
{
    ProbeResult result;
    const Transcript read = ReadTranscript(run.output);
    const std::string target = Target(options);
    const std::string &codeLine = read.codeLine;

    for (const std::string &line : read.lines)
        result.transcript.push_back(SafeText(line, kMaxChildOutput));
    static_cast<ProbeFacts &>(result) = read;

    switch (run.outcome) {
    case ChildRun::NOT_STARTED:
        result.state = STATE_UNKNOWN;
        result.summary = kestrava.empty() ? run.error : "cannot run " + kestrava + ": " + run.error;
        result.summary = SafeText(result.summary, 2 * kMaxSummaryText);
        return result;
    case ChildRun::TIMED_OUT:
        result.state = STATE_UNKNOWN;
        result.summary = "kestrava gave no result for " + target + " within " +
                         std::to_string(options.timeoutSeconds) + " s and was ended";
        return result;
    case ChildRun::OUTPUT_TOO_LARGE:
        result.state = STATE_UNKNOWN;
        result.summary = "kestrava printed over " + std::to_string(kMaxChildOutput / 1024) +
                         " KiB for " + target + " and was ended, which no probe prints";
        return result;
    case ChildRun::SIGNALLED:
        result.state = STATE_UNKNOWN;
        result.summary = "kestrava was ended by signal " + std::to_string(run.status);
        return result;
    case ChildRun::EXITED:
        break;
    }

    if (read.fUsage) {
        result.state = STATE_UNKNOWN;
        result.summary =
            "kestrava printed its usage text (exit status " + std::to_string(run.status) + ")";
        return result;
    }
    if (read.fPartial) {
        result.state = STATE_UNKNOWN;
        result.summary = "kestrava's output for " + target + " ends in the middle of a line";
        return result;
    }
    if (result.fHasCode) {
        // The exit status keeps only some bits of the code; what it keeps must agree.
        if ((result.code & run.statusMask) != run.status) {
            result.state = STATE_UNKNOWN;
            result.summary = "kestrava's exit status " + std::to_string(run.status) +
                             " does not match the code it printed, " + codeLine;
            return result;
        }
        result.state = CodeToState(result.code, result.fConnected);
        if (result.state == STATE_CRITICAL)
            result.summary = target + " not proven encrypted: " + codeLine;
        else if (result.state == STATE_UNKNOWN)
            result.summary = "the probe of " + target + " could not run: " + codeLine;
    } else if (result.fConnected && run.status == 0) {
        result.state = STATE_OK;
    } else if (run.status != 0) {
        result.state = STATE_UNKNOWN;
        result.summary = "kestrava ended with exit status " + std::to_string(run.status) +
                         " and printed no code";
        return result;
    } else {
        result.state = STATE_UNKNOWN;
        result.summary = "kestrava printed no result for " + target;
        return result;
    }

    // Nagios turns ";" into ":" in what it records, so the text has none of its own.
    if (result.state == STATE_OK || result.state == STATE_WARNING) {
        const double seconds = strtod(result.connectTime.c_str(), NULL);
        std::string over;
        if (Breaches(options.critical, seconds)) {
            result.state = STATE_CRITICAL;
            over = " (outside the critical range " + options.critical.text + ")";
        } else if (Breaches(options.warning, seconds)) {
            result.state = STATE_WARNING;
            over = " (outside the warning range " + options.warning.text + ")";
        }
        result.summary = result.peer + " encrypted in " + result.connectTime + "s" + over;
        if (result.fHasCode)
            result.summary += ", but its SAs could not be shown: " + codeLine;
        else if (!result.qmAlgorithms.empty())
            result.summary += ": " + result.qmAlgorithms;
    }
    result.summary = SafeText(result.summary, 2 * kMaxSummaryText);
    return result;
}
