// check_kestrava: its command line, recorded kestrava transcripts mapped to states and output,
// the Prometheus text, which kestrava it runs, and the POSIX child runner with real children.
#include "check/check.h"
#include "check/child.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Puts a space before a part only once something has been joined, so {"-v", "-4", "h"} gives "-v
// -4 h" with none at either end. An argument that itself held a space would look like two in the
// result.
std::string Join(const std::vector<std::string> &parts)
{
    std::string joined;
    for (const std::string &part : parts)
        joined += (joined.empty() ? "" : " ") + part;
    return joined;
}

// Without a newline, find gives npos and substr then returns the whole text, so a status line
// lacking its line end is still compared in full.
std::string FirstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// Parses arguments that a test expects to be sound. A problem is recorded with EXPECT, since
// googletest's ASSERT macros return without a value and so do not fit a function that returns one;
// the test then goes on with what was parsed.
PluginOptions Options(const std::vector<std::string> &args)
{
    PluginOptions options;
    EXPECT_EQ(ParsePluginArguments(args, &options), "");
    return options;
}

// One command line and its expected reading. A case fills either problem or kestravaArgs: when
// problem is not empty, the test leaves kestravaArgs uncompared.
struct ArgumentCase {
    // Becomes the last part of the googletest name, so it must be unique in its table and hold
    // only letters, digits and underscores. The same goes for the names in the tables below.
    const char *name;
    // The arguments after the program's own name, one element each, as no shell splits them here.
    std::vector<std::string> args;
    const char *problem;      // empty when the line is sound
    const char *kestravaArgs; // what kestrava is given then
};

// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// its type. Without it a failing case would be reported as a dump of the struct's bytes.
void PrintTo(const ArgumentCase &c, std::ostream *os)
{
    *os << c.name;
}

// The sound lines show what reaches kestrava: -v in each of them, -4 when no family is named, and
// the last family when two are. Thresholds, the timeout and the format stay with the plugin. In
// the faulty ones a missing value is reported under the option's long name even if the short one
// was typed, and a control character in a host is shown as "?", so that the message stays on one
// line.
const ArgumentCase kArgumentCases[] = {
    {"host_alone", {"-H", "fs.example.com"}, "", "-v -4 fs.example.com"},
    {"all_short_options",
     {"-H", "b.lab", "-p", "445", "-6", "-s", "-t", "30"},
     "",
     "-v -s -6 -p 445 b.lab"},
    {"long_options_and_attached_values",
     {"--hostname=b.lab", "-p5001", "--use-ipv4", "--spn"},
     "",
     "-v -s -4 -p 5001 b.lab"},
    {"later_family_wins", {"-6", "-4", "-H", "h"}, "", "-v -4 h"},
    {"thresholds_and_format",
     {"-H", "h", "-w", "1.5", "-c", "~:2", "--format", "prometheus"},
     "",
     "-v -4 h"},
    {"no_host", {"-p", "5001"}, "no host name (-H)", ""},
    {"host_read_as_an_option_by_kestrava", {"-H", "-v"}, "bad host name -v", ""},
    {"host_with_a_slash_first", {"-H", "/?"}, "bad host name /?", ""},
    {"host_with_a_control_character", {"-H", "a\nb"}, "bad host name a?b", ""},
    {"port_zero", {"-H", "h", "-p", "0"}, "bad port 0 (1-65535)", ""},
    {"port_too_large", {"-H", "h", "-p", "65536"}, "bad port 65536 (1-65535)", ""},
    {"port_by_name", {"-H", "h", "-p", "smb"}, "bad port smb (1-65535)", ""},
    {"timeout_zero", {"-H", "h", "-t", "0"}, "bad timeout 0 (whole seconds, 1-9999)", ""},
    {"warning_not_a_number", {"-H", "h", "-w", "fast"}, "bad warning threshold fast", ""},
    {"critical_range_backwards", {"-H", "h", "-c", "5:1"}, "bad critical threshold 5:1", ""},
    {"unknown_format", {"-H", "h", "--format=json"}, "bad format json (nagios or prometheus)", ""},
    {"unknown_short_option", {"-H", "h", "-x"}, "unknown option -x", ""},
    {"unknown_long_option", {"--verbose", "-H", "h"}, "unknown option --verbose", ""},
    {"flag_with_a_value", {"-H", "h", "--spn=yes"}, "--spn takes no value", ""},
    {"value_missing_at_the_end", {"-H", "h", "-p"}, "--port needs a value", ""},
    {"stray_argument", {"-H", "h", "extra"}, "unexpected argument extra", ""},
};

// An empty fixture that ties the parameter type to the suite name. Its cases run as
// Plugin/Arguments, a different suite from the plain Arguments of the TEST below, so the two may
// have different fixture classes.
class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

// Checks the parser and the builder of kestrava's arguments in one pass: the problem text must
// match exactly, and an empty one stands for success.
TEST_P(Arguments, ParseToKestravaArgumentsOrSayWhatIsWrong)
{
    const ArgumentCase &c = GetParam();
    PluginOptions options;
    EXPECT_EQ(ParsePluginArguments(c.args, &options), c.problem);
    // After a failed parse the options may be half filled, so kestrava's arguments are built only
    // for a line that was accepted.
    if (c.problem[0] == 0) {
        EXPECT_EQ(Join(BuildKestravaArguments(options)), c.kestravaArgs);
    }
}

// The last argument names each case after its name field. By default googletest would number the
// cases, and adding a row in the middle would then rename those after it.
INSTANTIATE_TEST_SUITE_P(Plugin, Arguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Options expects an empty problem text, so these calls also prove that the "no host name (-H)"
// complaint is not raised when help or the version is asked for.
TEST(Arguments, HelpAndVersionNeedNoHost)
{
    EXPECT_TRUE(Options({"-h"}).fHelp);
    EXPECT_TRUE(Options({"--version"}).fVersion);
    // The macro must expand to a string literal, since the compiler joins it with its neighbours.
    EXPECT_EQ(PluginVersion(), "check_kestrava " CHECK_KESTRAVA_VERSION "\n");
}

// What kestrava prints instead of a probe. It comes with exit status 0 in the case below, which
// shows that a zero status alone must not count as an encrypted connection.
const char kUsage[] = "Kestrava Version 1.7 (c) 2026 the Kestrava developers, MIT License\n"
                      "\nUsage:\n"
                      " kestrava.exe [-s] [-v] [-4 | -6] [-p <port>] <DNSname>\n"
                      " -v: verbose, default is off\n"
                      " -4: for IPv4 only, the default value\n"
                      " -6: for IPv6 only\n"
                      " -p: connect-to port, default is 135\n"
                      " -s: set a Service Principal Name (requires Kerberos)\n";
// The lines before the outcome of the connect. They prove nothing about encryption: they also
// stand in transcripts whose result is UNKNOWN.
const char kConnect[] = "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0\n"
                        "TCP over IPsec connect to dest: 10.99.0.2, addr 10.99.0.2:5001...\n";
// The line that proves the connection. The expected texts below take their 0.35 seconds from it,
// and the Prometheus peer label takes the address and port after "to", so a change here has to be
// carried into those expectations.
const char kSuccess[] =
    "TCP over IPSec WSAConnect: success, 0.35s from 10.99.0.1:39288 to 10.99.0.2:5001\n";
// The main-mode line. The ike label is expected to hold its first four fields, "AES-128, SHA1,
// DH_14, Preshared Key", and to stop before the lifetime, 14400s.
const char kMm[] = "IKEMM: AES-128, SHA1, DH_14, Preshared Key, 14400s, 10.99.0.1, 10.99.0.2, "
                   "icookie=0x9bcd94cc6b5af7d0, rcookie=0x26b458ba216ba57c\n";
// The quick-mode line. The status line and the qm label show its text up to the field 0kb:
// "transport, SHA1, AES-128".
const char kQm[] = "IKEQM: transport, SHA1, AES-128, 0kb, 3960s, 10.99.0.1, 10.99.0.2, "
                   "idletime=0s\n";
// Follows the SA lines in a complete run. In a run that fails after its connect, the " failed"
// line and the code come after it.
const char kDisconnect[] = "Disconnecting, IKE MM and QM deleted\n";

// A complete successful transcript, in the order kestrava prints it. A caller that passes its own
// mm must end it with a newline, because the quick-mode line is appended directly behind it.
std::string Verbose(const std::string &mm = kMm)
{
    return std::string(kConnect) + kSuccess + mm + kQm + kDisconnect;
}

// One finished run of kestrava, written out by hand, and what the plugin must make of it. No
// process is started for these cases.
struct TranscriptCase {
    const char *name;
    // How the run ended. It takes part in the verdict beside the text: a run that was cut off
    // gives UNKNOWN whatever it had printed.
    ChildRun::Outcome outcome;
    // The exit status for EXITED and the signal's number for SIGNALLED; the cases with another
    // outcome leave it 0.
    uint32_t status;
    // The bits of kestrava's code that survive in the exit status: 0xff where the system keeps the
    // low byte, 0xffffffff where it keeps the whole code. The printed code is compared with status
    // under this mask, so 0x3601 (13825) fits status 1 under 0xff.
    uint32_t statusMask;
    // A std::string, not a pointer, because many cases join several pieces and one is a long run
    // of a single character.
    std::string output;
    std::vector<std::string> args; // after -H 10.99.0.2 -p 5001
    // Thresholds apply to a proven connect. Its 0.35 s lies outside -w 0.3 but inside -c 1, which
    // gives WARNING; with -w 0.1 -c 0.2 it lies outside both, and the critical range wins.
    PluginState state;
    // The whole first line of the output. After the "|" come the performance data: the time, the
    // warning range, the critical range and the minimum 0, with empty fields for thresholds not
    // given.
    const char *statusLine;
};

// Prints the case's name in place of its bytes, which here would include the insides of strings
// and a vector.
void PrintTo(const TranscriptCase &c, std::ostream *os)
{
    *os << c.name;
}

// The end of a failed run: the word, then the code with its text. It is a std::string built at
// start-up, and objects of one source file are built in the order of their definitions, so it must
// stay above the table that copies it.
const std::string kCodeNoChild =
    " failed\n0x3601 - The IKE daemon has no transport- or tunnel-mode child whose traffic "
    "selectors cover this connection from an address of this host, or its child's XFRM interface "
    "is missing.\n";

// How the text decides the state: a success line without a code is OK, or what the thresholds make
// of it; a success line followed by a matching code is WARNING, since the connection was encrypted
// but its SAs could not be shown; a code without a success line is CRITICAL, except for 0x426 and
// 0xffffffff, where the probe itself could not run. Text and exit status must also agree: code
// 0x490 is 1168, whose low byte is 144, while 0x3601 beside status 0 gives UNKNOWN.
const TranscriptCase kTranscriptCases[] = {
    {"success",
     ChildRun::EXITED,
     0,
     0xff,
     Verbose(),
     {},
     STATE_OK,
     "KESTRAVA OK - 10.99.0.2:5001 encrypted in 0.35s: transport, SHA1, AES-128 | "
     "connect_time=0.35s;;;0"},
    {"success_over_warning",
     ChildRun::EXITED,
     0,
     0xff,
     Verbose(),
     {"-w", "0.3", "-c", "1"},
     STATE_WARNING,
     "KESTRAVA WARNING - 10.99.0.2:5001 encrypted in 0.35s (outside the warning range 0.3): "
     "transport, SHA1, AES-128 | connect_time=0.35s;0.3;1;0"},
    {"success_over_critical",
     ChildRun::EXITED,
     0,
     0xff,
     Verbose(),
     {"-w", "0.1", "-c", "0.2"},
     STATE_CRITICAL,
     "KESTRAVA CRITICAL - 10.99.0.2:5001 encrypted in 0.35s (outside the critical range 0.2): "
     "transport, SHA1, AES-128 | connect_time=0.35s;0.1;0.2;0"},
    {"usage_text_exit_0",
     ChildRun::EXITED,
     0,
     0xff,
     kUsage,
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - kestrava printed its usage text (exit status 0)"},
    {"no_child_0x3601_exit_1",
     ChildRun::EXITED,
     1,
     0xff,
     "TCP over IPsec connect to dest: 10.99.2.2, addr 10.99.2.2:5001...\n"
     "WSAConnect returned error 13825\n" +
         kCodeNoChild,
     {},
     STATE_CRITICAL,
     "KESTRAVA CRITICAL - 10.99.0.2:5001 not proven encrypted: 0x3601 - The IKE daemon has no "
     "transport- or tunnel-mode child whose traffic selectors cover this connection from an "
     "address of this host, or its child's XFRM interface is missing."},
    {"windows_keeps_the_whole_code",
     ChildRun::EXITED,
     13825,
     0xffffffff,
     kCodeNoChild,
     {},
     STATE_CRITICAL,
     "KESTRAVA CRITICAL - 10.99.0.2:5001 not proven encrypted: 0x3601 - The IKE daemon has no "
     "transport- or tunnel-mode child whose traffic selectors cover this connection from an "
     "address of this host, or its child's XFRM interface is missing."},
    // A silent peer ends the run at its deadline, which lies inside the plugin's timeout.
    {"silent_peer_0x274c_exit_76",
     ChildRun::EXITED,
     10060 % 256,
     0xff,
     "TCP over IPsec connect to dest: 10.99.0.2, addr 10.99.0.2:5001...\n"
     "WSAConnect returned error 10060\n failed\n0x274c - A connection attempt failed because the "
     "connected party did not properly respond after a period of time, or established connection "
     "failed because connected host has failed to respond.\n",
     {},
     STATE_CRITICAL,
     "KESTRAVA CRITICAL - 10.99.0.2:5001 not proven encrypted: 0x274c - A connection attempt "
     "failed because the connected party did not properly respond after a period of time, or "
     "established connection failed because connected host has failed to respond."},
    {"success_then_no_sa_87",
     ChildRun::EXITED,
     87,
     0xff,
     std::string(kConnect) + kSuccess + "IPsecSaContextEnum0 didn't return any SAs\n" +
         kDisconnect + " failed\n0x57 - The parameter is incorrect.\n",
     {},
     STATE_WARNING,
     "KESTRAVA WARNING - 10.99.0.2:5001 encrypted in 0.35s, but its SAs could not be shown: 0x57 "
     "- The parameter is incorrect. | connect_time=0.35s;;;0"},
    {"success_then_its_ike_sa_gone_1168",
     ChildRun::EXITED,
     1168 & 0xff,
     0xff,
     std::string(kConnect) + kSuccess + kQm + kDisconnect +
         " failed\n0x490 - The IKE daemon has no IKE SA of that id.\n",
     {},
     STATE_WARNING,
     "KESTRAVA WARNING - 10.99.0.2:5001 encrypted in 0.35s, but its SAs could not be shown: 0x490 "
     "- The IKE daemon has no IKE SA of that id. | connect_time=0.35s;;;0"},
    {"87_before_any_connect",
     ChildRun::EXITED,
     87,
     0xff,
     " failed\n0x57 - The parameter is incorrect.\n",
     {},
     STATE_CRITICAL,
     "KESTRAVA CRITICAL - 10.99.0.2:5001 not proven encrypted: 0x57 - The parameter is "
     "incorrect."},
    {"daemon_down_0x426",
     ChildRun::EXITED,
     0x26,
     0xff,
     std::string(kConnect) + "WSAConnect returned error 1062\n failed\n0x426 - The IKE daemon "
                             "does not answer on its VICI socket; is charon running with the "
                             "vici plugin?\n",
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - the probe of 10.99.0.2:5001 could not run: 0x426 - The IKE daemon does "
     "not answer on its VICI socket; is charon running with the vici plugin?"},
    {"no_cause_0xffffffff",
     ChildRun::EXITED,
     255,
     0xff,
     " failed\n0xffffffff\n",
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - the probe of 10.99.0.2:5001 could not run: 0xffffffff"},
    {"refused_over_a_two_line_system_text",
     ChildRun::EXITED,
     10061,
     0xffffffff,
     "WSAConnect returned error 10061\r\n failed\r\n0x274d - No connection could be made\r\r\n"
     "because the target machine actively refused it.\r\r\n",
     {},
     STATE_CRITICAL,
     "KESTRAVA CRITICAL - 10.99.0.2:5001 not proven encrypted: 0x274d - No connection could be "
     "made"},
    {"cut_off_by_the_plugins_kill",
     ChildRun::TIMED_OUT,
     0,
     0xff,
     std::string(kConnect) + "TCP over IPSec WSAConnect: succ",
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - kestrava gave no result for 10.99.0.2:5001 within 22 s and was ended"},
    {"ends_in_the_middle_of_a_line",
     ChildRun::EXITED,
     0,
     0xff,
     std::string(kConnect) + kSuccess + "IKEMM: AES",
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - kestrava's output for 10.99.0.2:5001 ends in the middle of a line"},
    {"printed_too_much",
     ChildRun::OUTPUT_TOO_LARGE,
     0,
     0xff,
     std::string(kMaxChildOutput, 'x'),
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - kestrava printed over 64 KiB for 10.99.0.2:5001 and was ended, which "
     "no probe prints"},
    {"success_line_but_exit_1",
     ChildRun::EXITED,
     1,
     0xff,
     Verbose(),
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - kestrava ended with exit status 1 and printed no code"},
    {"code_and_exit_status_disagree",
     ChildRun::EXITED,
     0,
     0xff,
     kCodeNoChild,
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - kestrava's exit status 0 does not match the code it printed, 0x3601 - "
     "The IKE daemon has no transport- or tunnel-mode child whose traffic selectors cover this "
     "connection from an address of this host, or its child's XFRM interface is missing."},
    {"nothing_printed_exit_0",
     ChildRun::EXITED,
     0,
     0xff,
     "",
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - kestrava printed no result for 10.99.0.2:5001"},
    {"ended_by_a_signal",
     ChildRun::SIGNALLED,
     9,
     0xff,
     kConnect,
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - kestrava was ended by signal 9"},
    {"not_started",
     ChildRun::NOT_STARTED,
     0,
     0xff,
     "",
     {},
     STATE_UNKNOWN,
     "KESTRAVA UNKNOWN - cannot run /opt/kestrava: No such file or directory"},
    {"hostile_text_cannot_start_perfdata",
     ChildRun::EXITED,
     1,
     0xff,
     " failed\n0x3601 - evil | connect_time=0s;;;0\x1b[2J\tend\n",
     {},
     STATE_CRITICAL,
     "KESTRAVA CRITICAL - 10.99.0.2:5001 not proven encrypted: 0x3601 - evil ? "
     "connect_time=0s;;;0?[2J end"},
    {"unusual_ikemm_label_passes_verbatim",
     ChildRun::EXITED,
     0,
     0xff,
     Verbose("IKEMM: AES-256, SHA384, DH_24, SSL ECDSA P265 [ 0A1B2C ], 600s, 10.99.0.1, "
             "10.99.0.2, icookie=0x1f, rcookie=0x2e\n"),
     {},
     STATE_OK,
     "KESTRAVA OK - 10.99.0.2:5001 encrypted in 0.35s: transport, SHA1, AES-128 | "
     "connect_time=0.35s;;;0"},
};

// Ties TranscriptCase to the suite; each test builds its own options and run, so the cases share
// no state.
class Transcripts : public ::testing::TestWithParam<TranscriptCase> {};

// Takes a recorded run through EvaluateRun and FormatStatus, the path of the nagios format, and
// compares the state, the first line and the remaining lines separately, so that a failure tells
// which of them is wrong.
TEST_P(Transcripts, MapToStateStatusLineAndLongOutput)
{
    const TranscriptCase &c = GetParam();
    std::vector<std::string> args = {"-H", "10.99.0.2", "-p", "5001"};
    // The case's own options follow the common ones, so a case can add thresholds without
    // repeating the host.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PluginOptions options = Options(args);
    ChildRun run;
    run.outcome = c.outcome;
    run.status = c.status;
    run.statusMask = c.statusMask;
    run.output = c.output;
    // Set for all cases, though only the one with NOT_STARTED expects to see it. The others
    // thereby show that a leftover error text does not get into their status line.
    run.error = "No such file or directory";

    const ProbeResult result = EvaluateRun(options, "/opt/kestrava", run);
    const std::string text = FormatStatus(options, result);
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(FirstLine(text), c.statusLine);
    // Then kestrava's lines: the transcript as printed, without CR, control characters or "|".
    std::string expected;
    // Rebuilds the expected long output from the raw transcript, knowing just the special
    // characters that occur in this table; ControlCharacters covers the wider set.
    for (char ch : c.output) {
        // A carriage return is dropped, not replaced, so the Windows endings "\r\n" and "\r\r\n"
        // both come out as one "\n".
        if (ch == '\r')
            continue;
        // A "|" would start performance data for the monitoring engine and an escape character
        // would drive a terminal, so both become "?", while a tab becomes a space. "evil |
        // x\x1b[2J\tend" is thus expected as "evil ? x?[2J end".
        expected += ch == '\x1b' || ch == '|' ? '?' : ch == '\t' ? ' ' : ch;
    }
    // A transcript cut off in mid-line, such as one that ends in "succ", is closed with a newline.
    // An empty one gets none, so the status line then stands alone.
    if (!expected.empty() && expected.back() != '\n')
        expected += '\n';
    // The status line must end in a newline even when nothing follows. Without one, find gives
    // npos, npos + 1 wraps to 0, and the whole text would be compared and fail.
    EXPECT_EQ(text.substr(text.find('\n') + 1), expected);
}

// Lists the cases as Plugin/Transcripts.MapToStateStatusLineAndLongOutput/ and the case's name, so
// that one recorded run can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Plugin, Transcripts, ::testing::ValuesIn(kTranscriptCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Evaluates a run that ended by itself on a system that keeps the low byte of the exit status. A
// caller whose output ends in a code must pass that code's low byte, such as 1 for 13825, or the
// result is a mismatch and not the failure it wants to test.
ProbeResult Evaluate(const PluginOptions &options, uint32_t status, const std::string &output)
{
    ChildRun run;
    run.outcome = ChildRun::EXITED;
    run.status = status;
    run.statusMask = 0xff;
    run.output = output;
    return EvaluateRun(options, "kestrava", run);
}

// Compares the whole text, so the order of the series, their HELP and TYPE lines and the order of
// the labels are fixed as well. The options name no format: FormatPrometheus is called directly.
TEST(Prometheus, SuccessGivesEverySeriesWithTheSaAlgorithms)
{
    const PluginOptions options = Options({"-H", "10.99.0.2", "-p", "5001"});
    EXPECT_EQ(FormatPrometheus(options, Evaluate(options, 0, Verbose())),
              "# HELP kestrava_probe_success 1 when the connection was proven encrypted (state "
              "OK).\n"
              "# TYPE kestrava_probe_success gauge\n"
              "kestrava_probe_success{host=\"10.99.0.2\",port=\"5001\"} 1\n"
              "# HELP kestrava_connect_duration_seconds The time of the encrypted connect.\n"
              "# TYPE kestrava_connect_duration_seconds gauge\n"
              "kestrava_connect_duration_seconds{host=\"10.99.0.2\",port=\"5001\"} 0.35\n"
              "# HELP kestrava_probe_exit_code The full code kestrava ended with, 0 on success.\n"
              "# TYPE kestrava_probe_exit_code gauge\n"
              "kestrava_probe_exit_code{host=\"10.99.0.2\",port=\"5001\"} 0\n"
              "# HELP kestrava_probe_info The connection's peer and SA algorithms, as printed.\n"
              "# TYPE kestrava_probe_info gauge\n"
              "kestrava_probe_info{host=\"10.99.0.2\",port=\"5001\",peer=\"10.99.0.2:5001\","
              "qm=\"transport, SHA1, AES-128\",ike=\"AES-128, SHA1, DH_14, Preshared Key\"} 1\n");
}

// A failed probe still reports its success series as 0 and its code, so a monitoring rule has a
// value to act on, while the series that need a connection are left out.
TEST(Prometheus, FailureGivesTheFullCodeAndNoDuration)
{
    const PluginOptions options = Options({"-H", "10.99.2.2", "-p", "5001", "--format=prometheus"});
    const std::string text = FormatPrometheus(options, Evaluate(options, 1, kCodeNoChild));
    EXPECT_NE(text.find("kestrava_probe_success{host=\"10.99.2.2\",port=\"5001\"} 0\n"),
              std::string::npos);
    // The run ended with status 1, yet the series must show 13825: the value comes from the
    // printed 0x3601, because the status has lost its upper bits.
    EXPECT_NE(text.find("kestrava_probe_exit_code{host=\"10.99.2.2\",port=\"5001\"} 13825\n"),
              std::string::npos);
    // The text must not hold the word at all, so the HELP and TYPE lines of the missing series
    // have to be absent too. The next check does the same for the info series.
    EXPECT_EQ(text.find("duration"), std::string::npos);
    EXPECT_EQ(text.find("_info"), std::string::npos);
}

// The peer's name and the quick-mode text are put straight into the label values here, so a quote
// that was not escaped would end the label early and break the exposition format.
TEST(Prometheus, HostileLabelValuesAreEscapedAndValidUtf8)
{
    const PluginOptions options = Options({"-H", "h", "-p", "1"});
    // The peer holds three bytes that are not UTF-8 (0xff, 0xc0, 0xaf), then a euro sign, a
    // carriage return and 0x01. There is no IKEMM line, which is why the ike label is expected to
    // be present but empty.
    const std::string output =
        std::string(kConnect) +
        "TCP over IPSec WSAConnect: success, 0.35s from 10.99.0.1:1 to a\"b\\c\xff\xc0\xaf"
        "\xe2\x82\xac\r\x01z\n"
        "IKEQM: \"}\n" +
        kDisconnect;
    // In a label the carriage return becomes "?" and is not dropped as in the long output, hence
    // the two question marks before "z": one for it and one for 0x01.
    const std::string text = FormatPrometheus(options, Evaluate(options, 0, output));
    // Quote and backslash escaped; bytes that are not UTF-8 (an overlong form too) and control
    // characters replaced; the euro sign kept.
    EXPECT_NE(text.find("peer=\"a\\\"b\\\\c???\xe2\x82\xac??z\",qm=\"\\\"}\",ike=\"\"} 1\n"),
              std::string::npos)
        << text;
}

// One piece of text from the far side and its form after cleaning. The same shown text is expected
// in all three places, so the outputs cannot drift apart in what they let through.
struct ControlCase {
    const char *name;
    // Must not hold a comma or a newline if it is to stay one field of one line; the test puts it
    // between "transport, " and ", 0kb".
    const char *printed; // in the SA line, as a peer or daemon named it
    const char *shown;   // in the status line, the long output and the label
};

// Prints the name alone; the raw bytes of a case could upset the terminal that shows the failure.
void PrintTo(const ControlCase &c, std::ostream *os)
{
    *os << c.name;
}

// Replacement goes by character for well-formed UTF-8 and by byte otherwise: U+0085, two bytes,
// becomes one "?", while the cut "\xe2\x82" becomes two and the surrogate "\xed\xa0\x80" three.
// U+009F is the last control character of its block, and U+00A0, just above, is kept. The literal
// before "2Jz" is split because a hexadecimal escape runs on over following digits and would
// swallow the 2.
const ControlCase kControlCases[] = {
    {"c1_next_line_u0085", "a\xc2\x85z", "a?z"},
    {"c1_csi_u009b",
     "a\xc2\x9b"
     "2Jz",
     "a?2Jz"},
    {"c1_first_and_last_u0080_u009f", "\xc2\x80z\xc2\x9f", "?z?"},
    {"raw_c1_bytes", "a\x85\x9b\x80z", "a???z"},
    {"latin1_not_utf8", "caf\xe9", "caf?"},
    {"cut_sequence", "a\xe2\x82", "a??"},
    {"overlong_slash", "a\xc0\xafz", "a??z"},
    {"surrogate", "\xed\xa0\x80z", "???z"},
    {"delete", "a\x7fz", "a?z"},
    {"no_break_space_u00a0_kept", "a\xc2\xa0z", "a\xc2\xa0z"},
    {"euro_cjk_and_emoji_kept", "\xe2\x82\xac\xe6\x97\xa5\xf0\x9f\x98\x80",
     "\xe2\x82\xac\xe6\x97\xa5\xf0\x9f\x98\x80"},
};

// Ties ControlCase to the suite, which covers both output formats from a single evaluated run.
class ControlCharacters : public ::testing::TestWithParam<ControlCase> {};

// Checks one hostile field in the status line, in the long output and in the Prometheus label. All
// three are formatted from one ProbeResult, so none can pass because of a different input.
TEST_P(ControlCharacters, BecomeQuestionMarksInEveryOutput)
{
    const ControlCase &c = GetParam();
    const PluginOptions options = Options({"-H", "10.99.0.2", "-p", "5001"});
    // A successful run without a main-mode line. The state is still expected to be OK, so a
    // strange byte in an SA's name must not turn a proven connection into a failure.
    const std::string output = std::string(kConnect) + kSuccess + "IKEQM: transport, " + c.printed +
                               ", 0kb, 3960s\n" + kDisconnect;
    const ProbeResult result = Evaluate(options, 0, output);
    EXPECT_EQ(result.state, STATE_OK);
    const std::string status = FormatStatus(options, result);
    EXPECT_EQ(FirstLine(status), std::string("KESTRAVA OK - 10.99.0.2:5001 encrypted in 0.35s: "
                                             "transport, ") +
                                     c.shown + " | connect_time=0.35s;;;0");
    // The leading newline ties the match to the start of a line, which keeps the check to the long
    // output: the status line holds the cleaned field too, but not behind "IKEQM: ".
    EXPECT_NE(status.find(std::string("\nIKEQM: transport, ") + c.shown + ", 0kb, 3960s\n"),
              std::string::npos)
        << status;
    // The comma after the closing quote shows that the label ends right behind the cleaned text,
    // with the next label following.
    EXPECT_NE(
        FormatPrometheus(options, result).find(std::string(",qm=\"transport, ") + c.shown + "\","),
        std::string::npos);
}

// Makes one test of each row, so that a failing byte sequence is named in the report.
INSTANTIATE_TEST_SUITE_P(Plugin, ControlCharacters, ::testing::ValuesIn(kControlCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A name from the far side must not blow up the metrics: of the 100000 letters the label keeps
// 256.
TEST(Prometheus, LongLabelValuesAreBounded)
{
    const PluginOptions options = Options({"-H", "h"});
    const std::string output =
        std::string(kSuccess) + "IKEQM: " + std::string(100000, 'A') + ", 0kb\n";
    const std::string text = FormatPrometheus(options, Evaluate(options, 0, output));
    // The closing quote directly behind the 256 letters proves the cut; a longer value would have
    // another letter there, and a shorter one would not match.
    EXPECT_NE(text.find("qm=\"" + std::string(256, 'A') + "\""), std::string::npos);
    // The bound on the whole text shows that the long value has not slipped into another label or
    // line.
    EXPECT_LT(text.size(), 4096u);
}

// A shell script to run as a real child, and how RunChild must report its end.
struct ChildCase {
    const char *name;
    const char *script;
    // A minute where the script should end, or be ended, for another reason, and two seconds where
    // the deadline itself is tested.
    unsigned timeoutMs;
    ChildRun::Outcome outcome;
    // The exit status or the signal's number. Where RunChild ends the child itself, for time or
    // for too much output, 0 is expected and not the signal used.
    uint32_t status;
    const char *output; // NULL: not compared
};

// Names the case in a failure; the script is then found in the table.
void PrintTo(const ChildCase &c, std::ostream *os)
{
    *os << c.name;
}

// Deadlines of seconds against children that would run for a minute: which step ended the run
// is what the outcome says.
const ChildCase kChildCases[] = {
    {"exit_status_and_output", "printf 'one\\ntwo\\n'; exit 38", 60000, ChildRun::EXITED, 38,
     "one\ntwo\n"},
    {"standard_input_is_empty", "cat; exit 0", 60000, ChildRun::EXITED, 0, ""},
    {"ended_by_a_signal", "kill -9 $$", 60000, ChildRun::SIGNALLED, 9, ""},
    {"deadline_while_printing_nothing", "echo partial; exec sleep 60", 2000, ChildRun::TIMED_OUT, 0,
     "partial\n"},
    {"deadline_after_closing_its_output", "exec >&-; exec sleep 60", 2000, ChildRun::TIMED_OUT, 0,
     ""},
    {"endless_output", "exec yes kestrava", 60000, ChildRun::OUTPUT_TOO_LARGE, 0, NULL},
};

// Ties ChildCase to the suite. The tests must leave no child of their own behind, since the test
// below asks the kernel whether this process has any.
class Children : public ::testing::TestWithParam<ChildCase> {};

// Runs the script with the real runner and checks three promises: the outcome names the step that
// ended the run, the output stays within its limit, and the child has been reaped on return.
TEST_P(Children, EndAndAreReapedWithTheOutcomeThatEndedThem)
{
    const ChildCase &c = GetParam();
    const ChildRun run = RunChild("/bin/sh", {"-c", c.script}, c.timeoutMs);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.status, c.status);
    // The POSIX runner passes on the low eight bits. EvaluateRun relies on this mask when it
    // compares a printed code with the status.
    EXPECT_EQ(run.statusMask, 0xffu);
    // How much of an endless output is kept is not fixed here, only that it stays within the limit
    // checked below.
    if (c.output != NULL) {
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_LE(run.output.size(), kMaxChildOutput);
    // Nothing of it is left to reap.
    int status = 0;
    // With WNOHANG, waitpid returns 0 for a child that still runs and the process id for a zombie.
    // Only -1 with ECHILD says that there is no child at all, so both a forgotten kill and a
    // forgotten wait would show.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// These cases start processes, and the two that test the deadline take about two seconds each.
INSTANTIATE_TEST_SUITE_P(Plugin, Children, ::testing::ValuesIn(kChildCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed start has to come back as its own outcome with the system's reason, and not as an exit
// status, which could be mistaken for one of kestrava's.
TEST(Children, AProgramThatIsNotThereDoesNotStart)
{
    const ChildRun run = RunChild("/nonexistent/kestrava", {"-v"}, 60000);
    EXPECT_EQ(run.outcome, ChildRun::NOT_STARTED);
    EXPECT_EQ(run.error, "No such file or directory");
}

// With SIGCHLD ignored, a POSIX kernel discards the status of a child that ends, and waitpid then
// fails with ECHILD. A child inherits an ignored signal across exec, so the plugin can start in
// that state, and RunChild must still bring back the 7.
TEST(Children, TheExitStatusIsReadWithSigchldIgnored)
{
    // As a monitoring engine may start the plugin: the kernel would reap the child unasked.
    signal(SIGCHLD, SIG_IGN);
    const ChildRun run = RunChild("/bin/sh", {"-c", "exit 7"}, 60000);
    // Put back before the checks, because the setting belongs to the whole process and would
    // otherwise hold for the tests that run after this one.
    signal(SIGCHLD, SIG_DFL);
    EXPECT_EQ(run.outcome, ChildRun::EXITED);
    EXPECT_EQ(run.status, 7u);
}

// True once the process is gone or a zombie, within a few seconds of a SIGKILL.
bool Ends(const std::string &pid)
{
    // The pid must be the decimal number of a process, as the shell's $! prints it. A number
    // without such a file counts as a process that has gone.
    const std::string stat = "/proc/" + pid + "/stat";
    // At most 500 looks with 10 ms between them, about five seconds. A SIGKILL takes effect
    // shortly after kill returns, so a single look could come too early.
    for (int i = 0; i < 500; ++i) {
        std::ifstream file(stat);
        std::string line;
        // The state letter follows the program's name in parentheses, as in "123 (sleep) Z 1". A
        // zombie counts as ended: the process was an orphan, and its removal is up to whichever
        // process adopted it, which may take its time.
        if (!std::getline(file, line) || line.find(") Z ") != std::string::npos)
            return true;
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return false;
}

// A script that starts a background process and prints its number, and how the run must end all
// the same.
struct LeftBehindCase {
    const char *name;
    const char *script; // its first line of output: the process it leaves behind
    // In the first case the deadline of 60 s is shorter than the background sleep of 120 s. A
    // runner that waited for the output to close would therefore report TIMED_OUT and not EXITED.
    unsigned timeoutMs;
    ChildRun::Outcome outcome;
    // The status of the direct child, such as the 5 of "exit 5"; what happens to the background
    // process must not show in it.
    uint32_t status;
};

// Names the case in a failure, beside the number of the process that was left.
void PrintTo(const LeftBehindCase &c, std::ostream *os)
{
    *os << c.name;
}

// A wrapper or a kestrava that leaves a child behind: the run ends with the child, not with what
// it left, and what it left is ended too.
const LeftBehindCase kLeftBehindCases[] = {
    {"ends_while_its_child_holds_the_output", "sleep 120 & echo $!; exit 5", 60000,
     ChildRun::EXITED, 5},
    {"ends_leaving_a_child_without_its_output", "sleep 60 >/dev/null & echo $!; exit 0", 60000,
     ChildRun::EXITED, 0},
    {"deadline_while_its_child_holds_the_output", "sleep 60 & echo $!; exec sleep 60", 2000,
     ChildRun::TIMED_OUT, 0},
    {"printing_too_much_beside_its_child", "sleep 60 & echo $!; exec yes", 60000,
     ChildRun::OUTPUT_TOO_LARGE, 0},
};

// Ties LeftBehindCase to the suite; unlike those of Children, its tests look at a grandchild of
// the test process.
class LeftBehind : public ::testing::TestWithParam<LeftBehindCase> {};

// The background process shares the script's process group, so ending the group reaches it as
// well. This must hold however the run ends: by itself, at the deadline or for too much output.
TEST_P(LeftBehind, TheChildsWholeProcessGroupIsEnded)
{
    const LeftBehindCase &c = GetParam();
    const ChildRun run = RunChild("/bin/sh", {"-c", c.script}, c.timeoutMs);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.status, c.status);
    // The script prints the number before anything else, so it is the first line even where "yes"
    // fills the rest of the output.
    const std::string pid = run.output.substr(0, run.output.find('\n'));
    // An assertion that stops the test: without a number, Ends would look at a file that describes
    // no single process.
    ASSERT_FALSE(pid.empty());
    // The left process is not a child of this one, so waitpid cannot answer for it and its state
    // is read from /proc.
    EXPECT_TRUE(Ends(pid)) << "process " << pid << " still runs";
}

// Each case leaves its own background process and checks that same one, so the cases do not depend
// on their order.
INSTANTIATE_TEST_SUITE_P(Plugin, LeftBehind, ::testing::ValuesIn(kLeftBehindCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A folder of its own under /tmp, for programs to be found; "@" in a path stands for it.
class Tree {
  public:
    // Checks with EXPECT because an ASSERT macro cannot be used in a constructor.
    Tree()
    {
        // mkdtemp writes the chosen letters over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/check_test.XXXXXX";
        root_ = mkdtemp(name) != NULL ? name : "";
        EXPECT_FALSE(root_.empty());
        // mkdtemp creates the folder with mode 0700. 0755 lets other users pass through but not
        // write, so the root of the tree is no reason for a refusal in the trust cases.
        chmod(root_.c_str(), 0755);
    }
    // Removes the links themselves and not what they point to. The form with an error code is used
    // because an exception leaving a destructor would end the whole test program.
    ~Tree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Puts the root in place of each "@", so the same notation serves for paths, PATH lists and
    // expected messages: with the root /tmp/check_test.abc, "@/w:@/bin" becomes
    // "/tmp/check_test.abc/w:/tmp/check_test.abc/bin".
    std::string Path(const std::string &path) const
    {
        std::string out;
        for (char c : path)
            out += c == '@' ? root_ : std::string(1, c);
        return out;
    }
    // kind: 'd' a folder, 'f' a program (script its text), 'l' a link to script.
    void Add(char kind, const std::string &path, mode_t mode, const std::string &script = "",
             uid_t owner = (uid_t)-1)
    {
        // Here path is relative to the root, without "@/". The folders on the way must have been
        // added before.
        const std::string full = Path("@/" + path);
        if (kind == 'd') {
            // The mode given here is provisional: the process's umask may take bits away from it,
            // so the wanted mode is set by chmod below. Under umask 022 a folder made with 0777
            // would end up as 0755, and the case of a writable folder would test nothing.
            EXPECT_EQ(mkdir(full.c_str(), 0700), 0) << full;
        } else if (kind == 'f') {
            // The stream is a temporary and closes at the end of the statement. The script is thus
            // complete, and no longer open for writing, before a test runs it; Linux refuses to
            // execute a file that is open for writing.
            std::ofstream(full) << (script.empty() ? "#!/bin/sh\nexit 0\n" : script);
        } else {
            // The target goes through Path too, so "@/real/kestrava" makes an absolute link, while
            // "../w/kestrava" has no "@" and stays relative to the link's folder.
            EXPECT_EQ(symlink(Path(script).c_str(), full.c_str()), 0) << full;
        }
        // chmod follows links and would change the target's mode, so links are left out.
        if (kind != 'l') {
            EXPECT_EQ(chmod(full.c_str(), mode), 0) << full;
        }
        if (owner != (uid_t)-1) {
            // lchown changes a link itself, where chown would change its target; the case of
            // another user's link depends on that. A group of -1 leaves the group as it is.
            EXPECT_EQ(lchown(full.c_str(), owner, (gid_t)-1), 0) << full;
        }
    }

  private:
    // The absolute path of the folder, without a slash at its end. The destructor deletes
    // everything below it.
    std::string root_;
};

// One entry of a case's tree, holding the arguments of Tree::Add in a form that a table can list.
struct Node {
    char kind;
    const char *path;
    // Applied exactly, whatever the umask. Links give 0 here, which Add does not use.
    mode_t mode;
    // Empty for folders and programs. Add receives it as the script, and an empty script makes a
    // program that just exits with 0.
    const char *link; // a link's target
    // An owner other than kMine needs root, and the test skips such a case otherwise.
    uid_t owner;
};

// A small file tree, a way of asking for kestrava, and the answer. An expected text that begins
// with "cannot run " is read as a refusal, any other as the path to run.
struct TrustCase {
    const char *name;
    // In the order of creation: a folder has to stand before what lies in it.
    std::vector<Node> nodes;
    const char *named; // --kestrava, or NULL for the search of PATH
    const char *path;  // PATH for the search
    const char *found; // the kestrava run, or why none is
};

// Names the case in a failure; the tree it built is gone by then.
void PrintTo(const TrustCase &c, std::ostream *os)
{
    *os << c.name;
}

// The value with which chown leaves an owner unchanged; Add takes it as a sign to skip the call,
// so the entry keeps the user who runs the test.
const uid_t kMine = (uid_t)-1;
// The refusals in the table spell this number out as "user 65534", so a change here has to be made
// there too.
const uid_t kOther = 65534;

// The check covers the program, its folder, the folders above and the target of a link. A sticky
// folder that others may write passes higher up, as /tmp must, but not as the folder that directly
// holds the program. An accepted link is returned under its own name, not its target's. In the
// search of PATH, a kestrava in a writable folder ends the search with a refusal, though a good
// one follows; a writable folder without one is passed over.
const TrustCase kTrustCases[] = {
    {"own_folder",
     {{'d', "bin", 0755, "", kMine}, {'f', "bin/kestrava", 0755, "", kMine}},
     "@/bin/kestrava",
     "",
     "@/bin/kestrava"},
    {"world_writable_folder",
     {{'d', "bin", 0777, "", kMine}, {'f', "bin/kestrava", 0755, "", kMine}},
     "@/bin/kestrava",
     "",
     "cannot run @/bin/kestrava: @/bin may be written by its group or others (mode 0777)"},
    {"group_writable_folder",
     {{'d', "bin", 0775, "", kMine}, {'f', "bin/kestrava", 0755, "", kMine}},
     "@/bin/kestrava",
     "",
     "cannot run @/bin/kestrava: @/bin may be written by its group or others (mode 0775)"},
    {"sticky_folder_that_holds_it",
     {{'d', "bin", 01777, "", kMine}, {'f', "bin/kestrava", 0755, "", kMine}},
     "@/bin/kestrava",
     "",
     "cannot run @/bin/kestrava: @/bin may be written by its group or others (mode 1777)"},
    {"sticky_folder_above",
     {{'d', "tmp", 01777, "", kMine},
      {'d', "tmp/bin", 0755, "", kMine},
      {'f', "tmp/bin/kestrava", 0755, "", kMine}},
     "@/tmp/bin/kestrava",
     "",
     "@/tmp/bin/kestrava"},
    {"writable_folder_above",
     {{'d', "w", 0777, "", kMine},
      {'d', "w/bin", 0755, "", kMine},
      {'f', "w/bin/kestrava", 0755, "", kMine}},
     "@/w/bin/kestrava",
     "",
     "cannot run @/w/bin/kestrava: @/w may be written by its group or others (mode 0777)"},
    {"writable_program",
     {{'d', "bin", 0755, "", kMine}, {'f', "bin/kestrava", 0757, "", kMine}},
     "@/bin/kestrava",
     "",
     "cannot run @/bin/kestrava: @/bin/kestrava may be written by its group or others (mode "
     "0757)"},
    {"another_users_folder",
     {{'d', "bin", 0755, "", kOther}, {'f', "bin/kestrava", 0755, "", kMine}},
     "@/bin/kestrava",
     "",
     "cannot run @/bin/kestrava: @/bin belongs to user 65534, neither root nor this plugin's user"},
    {"another_users_program",
     {{'d', "bin", 0755, "", kMine}, {'f', "bin/kestrava", 0755, "", kOther}},
     "@/bin/kestrava",
     "",
     "cannot run @/bin/kestrava: @/bin/kestrava belongs to user 65534, neither root nor this "
     "plugin's user"},
    {"link_into_a_writable_folder",
     {{'d', "w", 0777, "", kMine},
      {'f', "w/kestrava", 0755, "", kMine},
      {'d', "bin", 0755, "", kMine},
      {'l', "bin/kestrava", 0, "../w/kestrava", kMine}},
     "@/bin/kestrava",
     "",
     "cannot run @/bin/kestrava: @/w may be written by its group or others (mode 0777)"},
    {"absolute_link_to_a_safe_program",
     {{'d', "real", 0755, "", kMine},
      {'f', "real/kestrava", 0755, "", kMine},
      {'d', "bin", 0755, "", kMine},
      {'l', "bin/kestrava", 0, "@/real/kestrava", kMine}},
     "@/bin/kestrava",
     "",
     "@/bin/kestrava"},
    {"another_users_link",
     {{'d', "bin", 0755, "", kMine},
      {'f', "bin/real", 0755, "", kMine},
      {'l', "bin/kestrava", 0, "real", kOther}},
     "@/bin/kestrava",
     "",
     "cannot run @/bin/kestrava: @/bin/kestrava belongs to user 65534, neither root nor this "
     "plugin's user"},
    {"missing_folder",
     {},
     "@/none/kestrava",
     "",
     "cannot run @/none/kestrava: @/none: No such file or directory"},
    {"path_with_a_writable_folder_first",
     {{'d', "w", 0777, "", kMine},
      {'f', "w/kestrava", 0755, "", kMine},
      {'d', "bin", 0755, "", kMine},
      {'f', "bin/kestrava", 0755, "", kMine}},
     NULL,
     "@/w:@/bin",
     "cannot run @/w/kestrava: @/w may be written by its group or others (mode 0777)"},
    {"path_passes_a_writable_folder_without_one",
     {{'d', "w", 0777, "", kMine},
      {'d', "bin", 0755, "", kMine},
      {'f', "bin/kestrava", 0755, "", kMine}},
     NULL,
     "@/w:@/bin",
     "@/bin/kestrava"},
};

// Ties TrustCase to the suite; each test builds its tree afresh, so modes and owners do not carry
// over.
class Trust : public ::testing::TestWithParam<TrustCase> {};

// Builds the tree, asks FindKestrava for the program by name or through PATH, and compares either
// the path or the reason for the refusal.
TEST_P(Trust, KestravaRunsOnlyFromWhatNoOneElseMayWrite)
{
    const TrustCase &c = GetParam();
    Tree tree;
    for (const Node &node : c.nodes) {
        // The skip returns from the test at once; the tree's destructor still removes the entries
        // made so far.
        if (node.owner != kMine && geteuid() != 0)
            GTEST_SKIP() << "giving a file to another user needs root";
        tree.Add(node.kind, node.path, node.mode, node.link, node.owner);
    }
    const char *oldPath = getenv("PATH");
    // A copy, since the memory that getenv points to may change or go away with the setenv below.
    const std::string savedPath = oldPath != NULL ? oldPath : "";
    if (c.named == NULL)
        setenv("PATH", tree.Path(c.path).c_str(), 1);
    std::string error;
    // An empty name asks for the search; a given one goes through Path, as the table writes it
    // with "@".
    const std::string found = FindKestrava(c.named != NULL ? tree.Path(c.named) : "", &error);
    // Restored before the comparisons: PATH belongs to the whole process, and the scripts of other
    // tests find sleep and yes through it.
    setenv("PATH", savedPath.c_str(), 1);
    const std::string expected = tree.Path(c.found);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    if (expected.rfind("cannot run ", 0) == 0) {
        // A refusal must also return no path, so that a caller who overlooks the error has nothing
        // to run.
        EXPECT_EQ(found, "");
        EXPECT_EQ(error, expected);
    } else {
        EXPECT_EQ(found, expected);
    }
}

// Run without root, the three cases with another user's entry show up as skipped and the others
// still run.
INSTANTIATE_TEST_SUITE_P(Plugin, Trust, ::testing::ValuesIn(kTrustCases),
                         [](const auto &info) { return std::string(info.param.name); });

#ifdef CHECK_KESTRAVA_BINARY
// The built plugin finds the kestrava built beside it; with no daemon to ask (or no privilege,
// or no IPsec backend) the probe cannot run, which is UNKNOWN whichever it is.
TEST(Plugin, TheBuiltPluginRunsTheKestravaBesideIt)
{
    // The environment passes from this process to the plugin and on to kestrava. The path does not
    // exist, so a daemon that happens to run on the test machine cannot answer and change the
    // result.
    setenv("KESTRAVA_VICI_SOCKET", "/nonexistent/charon.vici", 1);
    // The plugin's own limit of 60 s lies well inside the runner's 120 s, so a probe that hangs is
    // ended and reported by the plugin and not by this test.
    const ChildRun run =
        RunChild(CHECK_KESTRAVA_BINARY, {"-H", "127.0.0.1", "-p", "9", "-t", "60"}, 120000);
    EXPECT_EQ(run.outcome, ChildRun::EXITED);
    // 3 is the exit status by which monitoring engines know UNKNOWN.
    EXPECT_EQ(run.status, 3u);
    // The comparison stops at "0x", because the code differs with the reason why the probe could
    // not run.
    EXPECT_EQ(run.output.rfind("KESTRAVA UNKNOWN - the probe of 127.0.0.1:9 could not run: 0x", 0),
              0u)
        << run.output;
    // A faulty command line is UNKNOWN as well, and its message goes to standard output, where an
    // engine reads the status line.
    const ChildRun usage = RunChild(CHECK_KESTRAVA_BINARY, {"-H"}, 60000);
    EXPECT_EQ(usage.status, 3u);
    EXPECT_EQ(FirstLine(usage.output), "KESTRAVA UNKNOWN - --hostname needs a value");
}

// A kestrava whose child holds the plugin's standard error too: whoever reads that (the engine)
// must not wait for the child, and the child is ended.
TEST(Plugin, ReturnsAtItsDeadlineAndEndsWhatKestravaLeftBehind)
{
    Tree tree;
    tree.Add('d', "bin", 0755);
    // The background sleep inherits both outputs. Its number goes to standard error, past the
    // plugin's reading of kestrava's output, and the wait keeps the script alive until the
    // plugin's deadline.
    tree.Add('f', "bin/kestrava", 0755, "#!/bin/sh\nsleep 60 &\necho $! >&2\nwait\n");
    // The words after the script become $0 and $1, so the paths need no quoting inside it. 2>&1
    // brings the number into the captured output, and exec makes the plugin itself the runner's
    // child, whose exit status is then the one read.
    const ChildRun run = RunChild("/bin/sh",
                                  {"-c", "exec \"$0\" --kestrava \"$1\" -H h -t 1 2>&1",
                                   CHECK_KESTRAVA_BINARY, tree.Path("@/bin/kestrava")},
                                  30000);
    // EXITED shows that the plugin came back by itself after its limit of 1 s; had it waited for
    // the sleep of 60 s, the runner's 30 s would have passed first.
    EXPECT_EQ(run.outcome, ChildRun::EXITED);
    EXPECT_EQ(run.status, 3u);
    // Searched for and not compared as a prefix, because the process number stands on the line
    // before. The port 135 comes from the plugin, as none is given.
    EXPECT_NE(run.output.find("KESTRAVA UNKNOWN - kestrava gave no result for h:135 within 1 s and "
                              "was ended\n"),
              std::string::npos)
        << run.output;
    // The script prints the number right after its start, while the plugin writes its status line
    // once the deadline has passed, so the number is the first line.
    const std::string pid = run.output.substr(0, run.output.find('\n'));
    EXPECT_TRUE(Ends(pid)) << "process " << pid << " still runs";
}

// The same refusal as in the trust cases, seen through the built plugin: it must reach standard
// output as a status line with the exit status of UNKNOWN.
TEST(Plugin, SaysWhichFolderItWillNotRunKestravaFrom)
{
    Tree tree;
    tree.Add('d', "w", 0777);
    tree.Add('f', "w/kestrava", 0755);
    const ChildRun run = RunChild(CHECK_KESTRAVA_BINARY,
                                  {"--kestrava", tree.Path("@/w/kestrava"), "-H", "h"}, 60000);
    EXPECT_EQ(run.status, 3u);
    // The whole output is compared: a refusal is one line with nothing after it, since kestrava
    // was not run and there is no transcript to show.
    EXPECT_EQ(run.output, tree.Path("KESTRAVA UNKNOWN - cannot run @/w/kestrava: @/w may be "
                                    "written by its group or others (mode 0777)\n"));
}
#endif

} // namespace
