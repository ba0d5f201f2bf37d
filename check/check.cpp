// check_kestrava's command line, the reading of a kestrava transcript, the state and its output.
#include "check/check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef CHECK_KESTRAVA_VERSION
// Turns one run of kestrava into a monitoring result. ParsePluginArguments checks the command
// line, BuildKestravaArguments derives the child's arguments from it, and EvaluateRun reads the
// child's output and exit status into a ProbeResult that FormatStatus or FormatPrometheus prints.
// The functions share only constants, so everything else travels through their parameters. Output
// that is cut off or contradicts the exit status gives UNKNOWN. OK needs a success line, exit
// status 0, no printed code and a connect time that breaches no threshold.
#define CHECK_KESTRAVA_VERSION "0"
#endif

namespace {

// Indexed by PluginState in FormatStatus, so the order must follow the values of that enum.
const char *const kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
const char kSuccessPrefix[] = "TCP over IPSec WSAConnect: success, ";
// One status or label text stays readable; the long output keeps the whole line.
const size_t kMaxSummaryText = 200;
// A limit in bytes, applied before quotes and backslashes are escaped, so the finished label can
// be longer.
const size_t kMaxLabelValue = 256;

// One row of the table that CodeToState searches. A code without a row counts as CRITICAL.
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

bool StartsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Accepts ASCII digits only and refuses an empty text, so a sign, a space or a missing number
// fails. Callers rely on this before they use atoi.
bool IsDigits(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A line from kestrava, which may carry what a daemon or peer sent: no control character may
// reach the monitoring system, and "|" would start its performance data.
std::string SafeText(const std::string &text, size_t limit)
{
    std::string out;
    // Each input byte gives exactly one output byte, so a text within the limit keeps its length.
    // The limit counts bytes and can cut a multi-byte character in two.
    for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and fall
        // under the control character test.
        const unsigned char c = (unsigned char)text[i];
        if (c == '\t')
            out += ' ';
        else if (c < 0x20 || c == 0x7f || c == '|')
            out += '?';
        else
            out += (char)c;
    }
    return out;
}

// Well-formed UTF-8 passes; each byte of anything else becomes "?".
std::string ValidUtf8(const std::string &text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // The lead byte gives the length of the sequence and the smallest code point that needs
        // that length. A stray continuation byte such as 0x80 matches no case, keeps length 0 and
        // is refused.
        const unsigned char c = (unsigned char)text[i];
        size_t length = 0;
        uint32_t min = 0;
        if (c < 0x80)
            length = 1;
        else if ((c & 0xe0) == 0xc0)
            length = 2, min = 0x80;
        else if ((c & 0xf0) == 0xe0)
            length = 3, min = 0x800;
        else if ((c & 0xf8) == 0xf0)
            length = 4, min = 0x10000;
        bool fValid = length != 0 && i + length <= text.size();
        // The mask drops the length bits of the lead byte. For 0xc3 0xa9 it keeps 3, and the next
        // byte adds 0x29, which gives 0xe9.
        uint32_t point = length == 1 ? c : (c & (0x7f >> length));
        for (size_t k = 1; fValid && k < length; ++k) {
            const unsigned char next = (unsigned char)text[i + k];
            fValid = (next & 0xc0) == 0x80;
            point = (point << 6) | (next & 0x3f);
        }
        if (fValid && length > 1)
            fValid = point >= min && point <= 0x10ffff && !(point >= 0xd800 && point <= 0xdfff);
        if (fValid) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only one byte is skipped, so a valid character right after a broken lead byte is
            // still found.
            out += '?';
            ++i;
        }
    }
    return out;
}

// Prepares a text for use between the quotes of a Prometheus label value.
std::string PrometheusLabel(const std::string &text)
{
    std::string out;
    // The cut to the limit comes first, so that a character it splits is then replaced by the
    // UTF-8 check. Escaping comes last, so the cut can't separate a backslash from the character
    // it escapes.
    for (char c : ValidUtf8(SafeText(text, kMaxLabelValue))) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// Succeeds only if the whole text is one decimal number. The value may be written even on failure,
// so callers must look at the result first.
bool ParseNumber(const std::string &text, double *value)
{
    // The character set keeps out forms that strtod would accept, such as "inf", "nan",
    // hexadecimal numbers and leading spaces.
    if (text.empty() || text.find_first_not_of("0123456789.-+eE") != std::string::npos)
        return false;
    char *end = NULL;
    *value = strtod(text.c_str(), &end);
    // Catches what the character set lets through: "1.2.3" stops strtod after "1.2", so the end is
    // not reached.
    return end == text.c_str() + text.size();
}

// Reads a Nagios range. "10" means 0 to 10, "10:" means 10 and up, "~:10" means anything up to 10,
// and a leading "@" makes the inside of the range the breach. The output is written only on
// success.
bool ParseThreshold(const std::string &text, Threshold *threshold)
{
    Threshold parsed;
    std::string range = text;
    parsed.fSet = true;
    // The text is kept as given, with any "@", because the performance data and the summary print
    // it back.
    parsed.text = text;
    if (!range.empty() && range[0] == '@') {
        parsed.fInside = true;
        range.erase(0, 1);
    }
    const size_t colon = range.find(':');
    std::string low = colon == std::string::npos ? "0" : range.substr(0, colon);
    std::string high = colon == std::string::npos ? range : range.substr(colon + 1);
    if (low == "~")
        parsed.fLowInfinite = true;
    else if (!ParseNumber(low.empty() ? "0" : low, &parsed.low))
        return false;
    if (high.empty())
        parsed.fHighInfinite = true;
    else if (!ParseNumber(high, &parsed.high))
        return false;
    // A reversed range such as "5:2" is refused. Infinite ends are left out of the comparison,
    // since their numbers were never read.
    if (!parsed.fLowInfinite && !parsed.fHighInfinite && parsed.low > parsed.high)
        return false;
    *threshold = parsed;
    return true;
}

// Both ends belong to the range. With "0.5" a time of 0.5 passes and 0.62 breaches, while "@0:0.5"
// turns both round. An unset threshold never breaches.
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
    // A colon in the host means an IPv6 address, which needs brackets to keep the port apart:
    // "fd00::1" becomes "[fd00::1]:135".
    if (options.host.find(':') != std::string::npos)
        return "[" + options.host + "]:" + port;
    return options.host + ":" + port;
}

// The fields of an SA line before the first one that ends in the given unit: its algorithms (and,
// for the main mode, its authentication methods), without lifetimes, addresses or cookies.
std::string LeadingFields(const std::string &fields, const char *unit)
{
    std::string kept;
    size_t start = 0;
    while (start <= fields.size()) {
        size_t end = fields.find(", ", start);
        if (end == std::string::npos)
            end = fields.size();
        const std::string field = fields.substr(start, end - start);
        const size_t unitLength = strlen(unit);
        // The part before the unit must be all digits. With the unit "s", a name that merely ends
        // in "s" is therefore kept, while "3600s" ends the list. Without such a field the whole
        // text is returned.
        if (field.size() > unitLength &&
            field.compare(field.size() - unitLength, unitLength, unit) == 0 &&
            IsDigits(field.substr(0, field.size() - unitLength)))
            break;
        kept += kept.empty() ? field : ", " + field;
        // Steps over the two characters of ", ". After the last field this lands beyond the end
        // and stops the loop.
        start = end + 2;
    }
    return kept;
}

// "TCP over IPSec WSAConnect: success, 0.35s from 10.99.0.1:39288 to 10.99.0.2:5001"
bool ParseSuccessLine(const std::string &line, std::string *seconds, std::string *peer)
{
    if (!StartsWith(line, kSuccessPrefix))
        return false;
    const std::string rest = line.substr(sizeof(kSuccessPrefix) - 1);
    const size_t unit = rest.find("s from ");
    const size_t to = rest.rfind(" to ");
    if (unit == std::string::npos || to == std::string::npos || to < unit)
        return false;
    const std::string time = rest.substr(0, unit);
    const size_t dot = time.find('.');
    // Demands digits on both sides of the dot, because this text is later parsed as a number and
    // printed unchanged as a metric value.
    if (dot == std::string::npos || !IsDigits(time.substr(0, dot)) ||
        !IsDigits(time.substr(dot + 1)))
        return false;
    *seconds = time;
    *peer = rest.substr(to + 4);
    return !peer->empty();
}

// "0x3601 - The IKE daemon has no ..." or "0xffffffff"
bool ParseCodeLine(const std::string &line, uint32_t *code)
{
    if (!StartsWith(line, "0x"))
        return false;
    size_t end = 2;
    while (end < line.size() &&
           ((line[end] >= '0' && line[end] <= '9') || (line[end] >= 'a' && line[end] <= 'f')))
        ++end;
    // Needs one to eight hexadecimal digits after "0x", so the value fits in 32 bits.
    if (end == 2 || end > 10)
        return false;
    // The code must end the line or be followed by " - ". Otherwise a word that merely starts like
    // a number would count as a code.
    if (end != line.size() && line.compare(end, 3, " - ") != 0)
        return false;
    *code = (uint32_t)strtoul(line.substr(2, end - 2).c_str(), NULL, 16);
    return true;
}

// Looks up the state for a printed code. After a connect, 87 gives WARNING, while a code without a
// row, such as 10060, gives CRITICAL either way.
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

// Splits the output and reports whether its last line lacks a newline. Empty lines in the middle
// are kept, because later checks depend on which line follows which. A final newline adds no empty
// line.
std::vector<std::string> SplitLines(const std::string &output, bool *fPartial)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        const bool fLast = end == std::string::npos;
        if (fLast)
            end = output.size();
        std::string line = output.substr(start, end - start);
        // The Windows console stream ends lines with CRLF, and a system text with one more CR.
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    *fPartial = !output.empty() && output.back() != '\n';
    return lines;
}

// An UNKNOWN result is no measurement, whatever its transcript says of the connect.
bool HasConnectTime(const ProbeResult &result)
{
    return result.fConnected && result.state != STATE_UNKNOWN;
}

// Recognises the usage text by its version line with "Usage:" two lines below. Writing the bound
// as i + 2 also keeps outputs of fewer than three lines from wrapping the unsigned size.
bool IsUsageText(const std::vector<std::string> &lines)
{
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (StartsWith(lines[i], "Kestrava Version ") && lines[i + 2] == "Usage:")
            return true;
    }
    return false;
}

} // namespace

// Returns an empty text on success and otherwise the error message. The options are collected in a
// local copy and handed over only at the end, so a failed call leaves the caller's unchanged. When
// an option is repeated, the last one wins.
std::string ParsePluginArguments(const std::vector<std::string> &args, PluginOptions *options)
{
    struct Option {
        const char *shortName;
        const char *longName;
        bool fValue;
    };
    // An empty short name marks an option that has only a long form. The long name is also the key
    // for the checks below, so the two places must change together.
    static const Option kOptions[] = {
        {"H", "hostname", true},  {"p", "port", true},    {"4", "use-ipv4", false},
        {"6", "use-ipv6", false}, {"s", "spn", false},    {"w", "warning", true},
        {"c", "critical", true},  {"t", "timeout", true}, {"", "kestrava", true},
        {"", "format", true},     {"h", "help", false},   {"V", "version", false},
    };
    PluginOptions parsed;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const Option *option = NULL;
        std::string value;
        // Tells an empty value from a missing one: "--port=" has a value and fails the port check,
        // instead of taking the next argument as its port.
        bool fHasValue = false;
        if (StartsWith(arg, "--")) {
            const size_t equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            for (const Option &candidate : kOptions) {
                if (name == candidate.longName)
                    option = &candidate;
            }
            if (option == NULL)
                return "unknown option " + SafeText(arg, 64);
            if (equals != std::string::npos) {
                if (!option->fValue)
                    return "--" + name + " takes no value";
                value = arg.substr(equals + 1);
                fHasValue = true;
            }
        } else if (arg.size() >= 2 && arg[0] == '-') {
            for (const Option &candidate : kOptions) {
                if (candidate.shortName[0] != 0 && arg[1] == candidate.shortName[0])
                    option = &candidate;
            }
            // Flags can't be joined, so "-4s" is refused, while "-p5001" is a port with its value
            // attached.
            if (option == NULL || (!option->fValue && arg.size() > 2))
                return "unknown option " + SafeText(arg, 64);
            if (arg.size() > 2) {
                value = arg.substr(2);
                fHasValue = true;
            }
        } else {
            return "unexpected argument " + SafeText(arg, 64);
        }
        const std::string name = option->longName;
        if (option->fValue && !fHasValue) {
            if (i + 1 >= args.size())
                return "--" + name + " needs a value";
            // The next argument is taken whatever it looks like. In "-H -4" the host becomes "-4",
            // which the host check then refuses.
            value = args[++i];
        }

        if (name == "hostname") {
            // kestrava reads an argument that starts with "-" or "/" as an option.
            if (value.empty() || value[0] == '-' || value[0] == '/' || value.size() > 255 ||
                SafeText(value, 256) != value || value.find(' ') != std::string::npos)
                return "bad host name " + SafeText(value, 64);
            parsed.host = value;
        } else if (name == "port") {
            // The length test runs before atoi, so the number can't overflow an int.
            if (!IsDigits(value) || value.size() > 5 || atoi(value.c_str()) < 1 ||
                atoi(value.c_str()) > 65535)
                return "bad port " + SafeText(value, 64) + " (1-65535)";
            parsed.port = value;
        } else if (name == "use-ipv4") {
            parsed.fIPv6 = false;
        } else if (name == "use-ipv6") {
            parsed.fIPv6 = true;
        } else if (name == "spn") {
            parsed.fSPN = true;
        } else if (name == "warning" || name == "critical") {
            Threshold *threshold = name == "warning" ? &parsed.warning : &parsed.critical;
            if (!ParseThreshold(value, threshold))
                return "bad " + name + " threshold " + SafeText(value, 64);
        } else if (name == "timeout") {
            // Four digits at most keep atoi in range, and 0 is refused, so a timeout is at least
            // one second.
            if (!IsDigits(value) || value.size() > 4 || atoi(value.c_str()) < 1)
                return "bad timeout " + SafeText(value, 64) + " (whole seconds, 1-9999)";
            parsed.timeoutSeconds = (unsigned)atoi(value.c_str());
        } else if (name == "kestrava") {
            if (value.empty())
                return "--kestrava needs a path";
            parsed.kestravaPath = value;
        } else if (name == "format") {
            if (value != "nagios" && value != "prometheus")
                return "bad format " + SafeText(value, 64) + " (nagios or prometheus)";
            parsed.fPrometheus = value == "prometheus";
        } else if (name == "help") {
            parsed.fHelp = true;
        } else if (name == "version") {
            parsed.fVersion = true;
        }
    }
    // Help and version need no host, but a bad argument beside them has already been reported by
    // now.
    if (!parsed.fHelp && !parsed.fVersion && parsed.host.empty())
        return "no host name (-H)";
    *options = parsed;
    return "";
}

// Host db1 with port 5001 and the SPN option gives -v -s -4 -p 5001 db1. An empty port is left
// out, so kestrava uses its own default, which Target shows as 135.
std::vector<std::string> BuildKestravaArguments(const PluginOptions &options)
{
    std::vector<std::string> args = {"-v"};
    if (options.fSPN)
        args.push_back("-s");
    args.push_back(options.fIPv6 ? "-6" : "-4");
    if (!options.port.empty()) {
        args.push_back("-p");
        args.push_back(options.port);
    }
    args.push_back(options.host);
    return args;
}

// Reads the transcript first and then decides the state, from the broadest failure to the
// narrowest. The order matters: a code or success line counts only once the run has ended by
// itself, the output is complete and it is no usage text.
ProbeResult EvaluateRun(const PluginOptions &options, const std::string &kestrava,
                        const ChildRun &run)
{
    ProbeResult result;
    bool fPartial = false;
    const std::vector<std::string> lines = SplitLines(run.output, &fPartial);
    const std::string target = Target(options);
    std::string codeLine;

    // The transcript is filled before any return, so even a run that timed out shows what it had
    // printed. The limit is the size of the largest output, so no line is shortened.
    for (const std::string &line : lines)
        result.transcript.push_back(SafeText(line, kMaxChildOutput));
    for (size_t i = 0; i < lines.size(); ++i) {
        // The first success line stays, as do the first IKEQM and IKEMM lines below. For the code,
        // the last valid one after a " failed" line counts.
        if (!result.fConnected)
            result.fConnected = ParseSuccessLine(lines[i], &result.connectTime, &result.peer);
        if (StartsWith(lines[i], "IKEQM: ") && result.qmAlgorithms.empty())
            result.qmAlgorithms = LeadingFields(lines[i].substr(7), "kb");
        if (StartsWith(lines[i], "IKEMM: ") && result.ikeAlgorithms.empty())
            result.ikeAlgorithms = LeadingFields(lines[i].substr(7), "s");
        // A system text may run over several lines; the code is on the one after " failed".
        if (lines[i] == " failed" && i + 1 < lines.size() &&
            ParseCodeLine(lines[i + 1], &result.code)) {
            result.fHasCode = true;
            codeLine = SafeText(lines[i + 1], kMaxSummaryText);
        }
    }

    // Only EXITED goes on to the checks below. In the other outcomes the child did not finish by
    // itself, so its status says nothing about the connection.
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

    if (IsUsageText(lines)) {
        result.state = STATE_UNKNOWN;
        result.summary =
            "kestrava printed its usage text (exit status " + std::to_string(run.status) + ")";
        return result;
    }
    // A cut line can still look whole: "0x3601" cut to "0x36" would parse as a different code. No
    // part of such output is used for the state.
    if (fPartial) {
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
        // WARNING gets no summary here because it is built below from the connect time.
        // CodeToState gives WARNING only after a connect, so the time and the peer are set by
        // then.
        result.state = CodeToState(result.code, result.fConnected);
        if (result.state == STATE_CRITICAL)
            result.summary = target + " not proven encrypted: " + codeLine;
        else if (result.state == STATE_UNKNOWN)
            result.summary = "the probe of " + target + " could not run: " + codeLine;
    } else if (result.fConnected && run.status == 0) {
        // Reached only when no code was printed, so success rests on both the success line and
        // exit status 0.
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
        // Critical is tested first, so a time outside both ranges gets the worse state. With
        // warning 0.5 and critical 2, 0.62 s gives WARNING and 2.4 s gives CRITICAL. A breach can
        // raise the state but never lowers it.
        if (Breaches(options.critical, seconds)) {
            result.state = STATE_CRITICAL;
            over = " (outside the critical range " + options.critical.text + ")";
        } else if (Breaches(options.warning, seconds)) {
            result.state = STATE_WARNING;
            over = " (outside the warning range " + options.warning.text + ")";
        }
        result.summary = result.peer + " encrypted in " + result.connectTime + "s" + over;
        // A code at this point comes from a run that connected but could not show its SAs, so the
        // summary gives that reason instead of the algorithms.
        if (result.fHasCode)
            result.summary += ", but its SAs could not be shown: " + codeLine;
        else if (!result.qmAlgorithms.empty())
            result.summary += ": " + result.qmAlgorithms;
    }
    result.summary = SafeText(result.summary, 2 * kMaxSummaryText);
    return result;
}

// Writes the status line, then the transcript as long output. The states' names and the
// performance data stay on the first line, where Nagios looks for them.
std::string FormatStatus(const PluginOptions &options, const ProbeResult &result)
{
    std::string out = std::string("KESTRAVA ") + kStateNames[result.state] + " - " + result.summary;
    if (HasConnectTime(result)) {
        // Value, warning, critical and minimum are separated by ";". A time of 0.35 with ranges
        // 0.5 and 2 gives connect_time=0.35s;0.5;2;0.
        out += " | connect_time=" + result.connectTime + "s;" + options.warning.text + ";" +
               options.critical.text + ";0";
    }
    out += "\n";
    for (const std::string &line : result.transcript)
        out += line + "\n";
    return out;
}

// Writes the result as gauges in the Prometheus text format. A value that was not measured is left
// out instead of being written as 0, which would read as a real measurement.
std::string FormatPrometheus(const PluginOptions &options, const ProbeResult &result)
{
    const std::string labels = "host=\"" + PrometheusLabel(options.host) + "\",port=\"" +
                               PrometheusLabel(options.port.empty() ? "135" : options.port) + "\"";
    std::string out;
    // Writes the help, type and sample lines of one metric. The extra labels follow host and port
    // directly, so they must start with a comma.
    auto metric = [&](const char *name, const char *help, const std::string &extraLabels,
                      const std::string &value) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name +
               "{" + labels + extraLabels + "} " + value + "\n";
    };
    // Anything but OK gives 0, including an encrypted connection whose time breached a threshold.
    metric("kestrava_probe_success", "1 when the connection was proven encrypted (state OK).", "",
           result.state == STATE_OK ? "1" : "0");
    if (HasConnectTime(result)) {
        metric("kestrava_connect_duration_seconds", "The time of the encrypted connect.", "",
               result.connectTime);
    }
    // A run that timed out before it printed a code has none to report, so the metric is absent.
    // OK implies code 0.
    if (result.fHasCode || result.state == STATE_OK) {
        metric("kestrava_probe_exit_code", "The full code kestrava ended with, 0 on success.", "",
               std::to_string(result.fHasCode ? result.code : 0));
    }
    if (HasConnectTime(result)) {
        // The information is in the labels, and the value is a constant 1.
        metric("kestrava_probe_info", "The connection's peer and SA algorithms, as printed.",
               ",peer=\"" + PrometheusLabel(result.peer) + "\",qm=\"" +
                   PrometheusLabel(result.qmAlgorithms) + "\",ike=\"" +
                   PrometheusLabel(result.ikeAlgorithms) + "\"",
               "1");
    }
    return out;
}

// Gives a failure that has no ProbeResult the same first line as FormatStatus, without performance
// data or transcript.
std::string FormatUnknown(const std::string &text)
{
    return "KESTRAVA UNKNOWN - " + SafeText(text, 2 * kMaxSummaryText) + "\n";
}

std::string PluginUsage()
{
    return "Usage: check_kestrava -H host [-p port] [-4 | -6] [-s] [-w range] [-c range]\n"
           "       [-t seconds] [--kestrava path] [--format nagios|prometheus]\n"
           "       check_kestrava -h | -V\n";
}

std::string PluginHelp()
{
    return PluginVersion() +
           "Proves that a TCP connection to the host is IPsec-encrypted by running kestrava -v,\n"
           "and maps its result to a monitoring state.\n\n" +
           PluginUsage() +
           "\n"
           " -H, --hostname=HOST   the host to connect to\n"
           " -p, --port=PORT       the TCP port (kestrava's default is 135)\n"
           " -4, --use-ipv4        IPv4 (the default)\n"
           " -6, --use-ipv6        IPv6\n"
           " -s, --spn             the peer must have authenticated the SPN host/HOST\n"
           " -w, --warning=RANGE   WARNING when the connect time in seconds is outside RANGE\n"
           " -c, --critical=RANGE  CRITICAL when the connect time in seconds is outside RANGE\n"
           " -t, --timeout=SECONDS end kestrava and report UNKNOWN after this time (default 22)\n"
           " --kestrava=PATH       the kestrava to run (default: beside this plugin, then PATH)\n"
           " --format=FORMAT       nagios (the default) or prometheus\n"
           " -h, --help            this text\n"
           " -V, --version         the version\n\n"
           "OK: encrypted and the SAs shown. WARNING: encrypted, the SAs not shown, or over -w.\n"
           "CRITICAL: not proven encrypted, or over -c. UNKNOWN: the probe could not run.\n";
}

std::string PluginVersion()
{
    // The version is joined to its neighbours by the compiler, so a build that defines it must
    // supply a quoted string literal.
    return "check_kestrava " CHECK_KESTRAVA_VERSION "\n";
}
