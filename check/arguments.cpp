// check_kestrava's command line: its options and thresholds, kestrava's arguments, the help texts.
#include "check/check.h"

#include "check/text.h"

#include <stdlib.h>

#ifndef CHECK_KESTRAVA_VERSION
// PluginVersion joins this to the literals around it, so a build that defines it must supply a
// quoted string.
#define CHECK_KESTRAVA_VERSION "0"
#endif

namespace {

// Succeeds only when the whole text is one decimal number. *value may be overwritten even on
// failure, so callers parse into a scratch object.
bool ParseNumber(const std::string &text, double *value)
{
    // strtod alone would accept leading spaces, "inf", "nan" and hexadecimal. Empty text needs its
    // own test, since the end check below would pass it as 0.
    if (text.empty() || text.find_first_not_of("0123456789.-+eE") != std::string::npos)
        return false;
    char *end = NULL;
    *value = strtod(text.c_str(), &end);
    // The character filter still lets through text such as "1-2" or "5e", where strtod stops early
    // and leaves end short of the last character.
    return end == text.c_str() + text.size();
}

// Reads [@][start:]end and writes *threshold only on success. "10" gives 0 to 10, "5:" gives 5
// with no upper bound, "~:3" has no lower bound, and "@1:2" sets fInside with 1 to 2.
bool ParseThreshold(const std::string &text, Threshold *threshold)
{
    Threshold parsed;
    std::string range = text;
    parsed.fSet = true;
    parsed.text = text;
    if (!range.empty() && range[0] == '@') {
        parsed.fInside = true;
        range.erase(0, 1);
    }
    const size_t colon = range.find(':');
    std::string low = colon == std::string::npos ? "0" : range.substr(0, colon);
    std::string high = colon == std::string::npos ? range : range.substr(colon + 1);
    // "~" counts only as the start; as the end it fails in ParseNumber. A missing start, as in
    // ":5", is read as 0.
    if (low == "~")
        parsed.fLowInfinite = true;
    else if (!ParseNumber(low.empty() ? "0" : low, &parsed.low))
        return false;
    if (high.empty())
        parsed.fHighInfinite = true;
    else if (!ParseNumber(high, &parsed.high))
        return false;
    // An infinite side leaves its number at 0, so comparing it would wrongly refuse "5:" as 5 > 0.
    // With both sides finite, "10:5" is refused and "5:5" is kept.
    if (!parsed.fLowInfinite && !parsed.fHighInfinite && parsed.low > parsed.high)
        return false;
    *threshold = parsed;
    return true;
}

} // namespace

// Matches each argument to a table row, finds its value, then stores it by long name. The first
// error ends the parse, and *options is written only when everything is sound. A repeated option
// replaces the earlier one, so "-4 -6" selects IPv6.
std::string ParsePluginArguments(const std::vector<std::string> &args, PluginOptions *options)
{
    struct Option {
        const char *shortName;
        const char *longName;
        bool fValue;
    };
    // The long names are also the keys of the if chain below: a row added here without a branch
    // there would be accepted and ignored. An empty short name marks an option that has only the
    // long form.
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
        bool fHasValue = false;
        if (StartsWith(arg, "--")) {
            // The first "=" splits name from value: in "--port=135" it is at index 6, so the name
            // is the 4 characters from index 2. Later "=" signs stay in the value.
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
            // Flags cannot be bundled, so "-s6" is refused, while "-p135" carries its value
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
        // The next argument is taken whatever it begins with, which lets "-w -5:5" give a negative
        // start. Advancing i keeps it from being parsed again as an option.
        if (option->fValue && !fHasValue) {
            if (i + 1 >= args.size())
                return "--" + name + " needs a value";
            value = args[++i];
        }

        if (name == "hostname") {
            // kestrava reads an argument that starts with "-" or "/" as an option.
            if (value.empty() || value[0] == '-' || value[0] == '/' || value.size() > 255 ||
                SafeText(value, 256) != value || value.find(' ') != std::string::npos)
                return "bad host name " + SafeText(value, 64);
            parsed.host = value;
        } else if (name == "port") {
            // The length test comes before atoi, so the number is at most 99999 and cannot
            // overflow an int.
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
            // Four digits at most also keep RunPlugin's conversion to milliseconds in range: 9999
            // * 1000 fits an unsigned int.
            if (!IsDigits(value) || value.size() > 4 || atoi(value.c_str()) < 1)
                return "bad timeout " + SafeText(value, 64) + " (whole seconds, 1-9999)";
            parsed.timeoutSeconds = (unsigned)atoi(value.c_str());
        } else if (name == "kestrava") {
            // An empty path in the options means "search for it", so an explicitly empty one is
            // refused rather than silently starting that search.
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
    // Help and version need no host. This waits until the end because -h or -V may come after
    // other options.
    if (!parsed.fHelp && !parsed.fVersion && parsed.host.empty())
        return "no host name (-H)";
    *options = parsed;
    return "";
}

// The host goes last, as the only argument without an option letter. The program name is left out
// because RunChild puts it first itself.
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

std::string PluginUsage()
{
    return "Usage: check_kestrava -H host [-p port] [-4 | -6] [-s] [-w range] [-c range]\n"
           "       [-t seconds] [--kestrava path] [--format nagios|prometheus]\n"
           "       check_kestrava -h | -V\n";
}

// The default timeout of 22 is written out here and set separately in PluginOptions, so the two
// must be changed together.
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
    return "check_kestrava " CHECK_KESTRAVA_VERSION "\n";
}
