// check_kestrava's own logic: its command line (arguments.cpp), the reading of one kestrava
// transcript (transcript.cpp), the state (state.cpp) and both output formats (nagios.cpp,
// prometheus.cpp). Nothing here runs a process, so the tests feed it recorded runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum PluginState { STATE_OK = 0, STATE_WARNING = 1, STATE_CRITICAL = 2, STATE_UNKNOWN = 3 };

// A threshold range of the monitoring-plugins guidelines: [@][start:]end, "~" for minus infinity.
struct Threshold {
    bool fSet = false;
    bool fInside = false;
    bool fLowInfinite = false;
    double low = 0;
    bool fHighInfinite = false;
    double high = 0;
    std::string text;
};

struct PluginOptions {
    std::string host;
    std::string port; // empty: kestrava's own default
    bool fIPv6 = false;
    bool fSPN = false;
    Threshold warning;
    Threshold critical;
    unsigned timeoutSeconds = 22;
    std::string kestravaPath; // empty: beside the plugin, then PATH
    bool fPrometheus = false;
    bool fHelp = false;
    bool fVersion = false;
};

// What running kestrava gave, as the child runner saw it.
struct ChildRun {
    enum Outcome { EXITED, SIGNALLED, TIMED_OUT, OUTPUT_TOO_LARGE, NOT_STARTED };
    Outcome outcome = NOT_STARTED;
    uint32_t status = 0;              // the exit status, or the signal that ended it
    uint32_t statusMask = 0xffffffff; // the bits of kestrava's code the exit status keeps
    std::string output;               // its standard output, at most kMaxChildOutput bytes
    std::string error;                // why it did not start
};

// kestrava -v prints well under 4 KiB; anything near this is no transcript of it.
const size_t kMaxChildOutput = 64 * 1024;

// What a transcript says of the connection, as kestrava printed it.
struct ProbeFacts {
    bool fConnected = false;
    std::string connectTime; // in seconds
    std::string peer;        // the remote address and port of the success line
    std::string qmAlgorithms;
    std::string ikeAlgorithms;
    bool fHasCode = false;
    uint32_t code = 0;
};

struct ProbeResult : ProbeFacts {
    PluginState state = STATE_UNKNOWN;
    std::string summary;                 // the status text after "KESTRAVA <STATE> - "
    std::vector<std::string> transcript; // kestrava's lines, made safe for the long output
};

// Returns an empty string when the command line is sound, else what is wrong with it.
std::string ParsePluginArguments(const std::vector<std::string> &args, PluginOptions *options);
// kestrava's arguments, program name excluded.
std::vector<std::string> BuildKestravaArguments(const PluginOptions &options);
ProbeResult EvaluateRun(const PluginOptions &options, const std::string &kestrava,
                        const ChildRun &run);
// An UNKNOWN result is no measurement, whatever its transcript says of the connect.
bool HasConnectTime(const ProbeResult &result);
std::string FormatStatus(const PluginOptions &options, const ProbeResult &result);
std::string FormatPrometheus(const PluginOptions &options, const ProbeResult &result);
std::string PluginUsage();
std::string PluginHelp();
std::string PluginVersion();
// A status line for what went wrong before kestrava could run.
std::string FormatUnknown(const std::string &text);
