// The Nagios plugin output: one status line with performance data, then the long output.
#include "check/check.h"

#include "check/text.h"

namespace {

// FormatStatus indexes this with result.state, so the order has to follow the numeric values of
// PluginState.
const char *const kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

} // namespace

std::string FormatStatus(const PluginOptions &options, const ProbeResult &result)
{
    std::string out = std::string("KESTRAVA ") + kStateNames[result.state] + " - " + result.summary;
    if (HasConnectTime(result)) {
        // Thresholds go out as their text, then 0 as the minimum: 0.35 with ranges 1 and 2 gives
        // "connect_time=0.35s;1;2;0".
        out += " | connect_time=" + result.connectTime + "s;" + options.warning.text + ";" +
               options.critical.text + ";0";
    }
    out += "\n";
    for (const std::string &line : result.transcript)
        out += line + "\n";
    return out;
}

std::string FormatUnknown(const std::string &text)
{
    return "KESTRAVA UNKNOWN - " + SafeText(text, 2 * kMaxSummaryText) + "\n";
}
