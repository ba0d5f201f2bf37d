// The Prometheus text format of a result, for the textfile collectors of the exporters.
#include "check/check.h"

#include "check/text.h"

namespace {

const size_t kMaxLabelValue = 256;

std::string PrometheusLabel(const std::string &text)
{
    std::string out;
    // SafeText has already turned a newline into "?", so only backslash and quote still need
    // escaping. The limit counts bytes before escaping: 256 quotes come out as 512 bytes.
    for (char c : SafeText(text, kMaxLabelValue)) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

std::string FormatPrometheus(const PluginOptions &options, const ProbeResult &result)
{
    // An empty port is labelled 135, the same default Target() puts in the status text.
    const std::string labels = "host=\"" + PrometheusLabel(options.host) + "\",port=\"" +
                               PrometheusLabel(options.port.empty() ? "135" : options.port) + "\"";
    std::string out;
    auto metric = [&](const char *name, const char *help, const std::string &extraLabels,
                      const std::string &value) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name +
               "{" + labels + extraLabels + "} " + value + "\n";
    };
    metric("kestrava_probe_success", "1 when the connection was proven encrypted (state OK).", "",
           result.state == STATE_OK ? "1" : "0");
    // A connect outside the critical range still reports its time; only unconnected and UNKNOWN
    // runs are left out.
    if (HasConnectTime(result)) {
        metric("kestrava_connect_duration_seconds", "The time of the encrypted connect.", "",
               result.connectTime);
    }
    // A run ended by a signal before it printed a code gets no sample, since 0 would read as
    // success.
    if (result.fHasCode || result.state == STATE_OK) {
        metric("kestrava_probe_exit_code", "The full code kestrava ended with, 0 on success.", "",
               std::to_string(result.fHasCode ? result.code : 0));
    }
    if (HasConnectTime(result)) {
        // The extra labels start with a comma because they follow the port label directly.
        metric("kestrava_probe_info", "The connection's peer and SA algorithms, as printed.",
               ",peer=\"" + PrometheusLabel(result.peer) + "\",qm=\"" +
                   PrometheusLabel(result.qmAlgorithms) + "\",ike=\"" +
                   PrometheusLabel(result.ikeAlgorithms) + "\"",
               "1");
    }
    return out;
}
