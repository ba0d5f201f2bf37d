// check_kestrava: its command line, recorded kestrava transcripts mapped to states and output,
// the Prometheus text, and the POSIX child runner with real children.
#include "check/check.h"
#include "check/child.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

std::string Join(const std::vector<std::string> &parts)
{
    std::string joined;
    for (const std::string &part : parts)
        joined += (joined.empty() ? "" : " ") + part;
    return joined;
}

std::string FirstLine(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

PluginOptions Options(const std::vector<std::string> &args)
{
    PluginOptions options;
    EXPECT_EQ(ParsePluginArguments(args, &options), "");
    return options;
}

struct ArgumentCase {
    const char *name;
    std::vector<std::string> args;
    const char *problem;      // empty when the line is sound
    const char *kestravaArgs; // what kestrava is given then
};

void PrintTo(const ArgumentCase &c, std::ostream *os)
{
    *os << c.name;
}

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

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, ParseToKestravaArgumentsOrSayWhatIsWrong)
{
    const ArgumentCase &c = GetParam();
    PluginOptions options;
    EXPECT_EQ(ParsePluginArguments(c.args, &options), c.problem);
    if (c.problem[0] == 0) {
        EXPECT_EQ(Join(BuildKestravaArguments(options)), c.kestravaArgs);
    }
}

INSTANTIATE_TEST_SUITE_P(Plugin, Arguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Arguments, HelpAndVersionNeedNoHost)
{
    EXPECT_TRUE(Options({"-h"}).fHelp);
    EXPECT_TRUE(Options({"--version"}).fVersion);
    EXPECT_EQ(PluginVersion(), "check_kestrava " CHECK_KESTRAVA_VERSION "\n");
}

const char kUsage[] = "Kestrava Version 1.7 (c) 2026 the Kestrava developers, MIT License\n"
                      "\nUsage:\n"
                      " kestrava.exe [-s] [-v] [-4 | -6] [-p <port>] <DNSname>\n"
                      " -v: verbose, default is off\n"
                      " -4: for IPv4 only, the default value\n"
                      " -6: for IPv6 only\n"
                      " -p: connect-to port, default is 135\n"
                      " -s: set a Service Principal Name (requires Kerberos)\n";
const char kConnect[] = "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0\n"
                        "TCP over IPsec connect to dest: 10.99.0.2, addr 10.99.0.2:5001...\n";
const char kSuccess[] =
    "TCP over IPSec WSAConnect: success, 0.35s from 10.99.0.1:39288 to 10.99.0.2:5001\n";
const char kMm[] = "IKEMM: AES-128, SHA1, DH_14, Preshared Key, 14400s, 10.99.0.1, 10.99.0.2, "
                   "icookie=0x9bcd94cc6b5af7d0, rcookie=0x26b458ba216ba57c\n";
const char kQm[] = "IKEQM: transport, SHA1, AES-128, 0kb, 3960s, 10.99.0.1, 10.99.0.2, "
                   "idletime=0s\n";
const char kDisconnect[] = "Disconnecting, IKE MM and QM deleted\n";

std::string Verbose(const std::string &mm = kMm)
{
    return std::string(kConnect) + kSuccess + mm + kQm + kDisconnect;
}

struct TranscriptCase {
    const char *name;
    ChildRun::Outcome outcome;
    uint32_t status;
    uint32_t statusMask;
    std::string output;
    std::vector<std::string> args; // after -H 10.99.0.2 -p 5001
    PluginState state;
    const char *statusLine;
};

void PrintTo(const TranscriptCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kCodeNoChild =
    " failed\n0x3601 - The IKE daemon has no transport- or tunnel-mode child whose traffic "
    "selectors cover this connection from an address of this host, or its child's XFRM interface "
    "is missing.\n";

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

class Transcripts : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcripts, MapToStateStatusLineAndLongOutput)
{
    const TranscriptCase &c = GetParam();
    std::vector<std::string> args = {"-H", "10.99.0.2", "-p", "5001"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PluginOptions options = Options(args);
    ChildRun run;
    run.outcome = c.outcome;
    run.status = c.status;
    run.statusMask = c.statusMask;
    run.output = c.output;
    run.error = "No such file or directory";

    const ProbeResult result = EvaluateRun(options, "/opt/kestrava", run);
    const std::string text = FormatStatus(options, result);
    EXPECT_EQ(result.state, c.state);
    EXPECT_EQ(FirstLine(text), c.statusLine);
    // Then kestrava's lines: the transcript as printed, without CR, control characters or "|".
    std::string expected;
    for (char ch : c.output) {
        if (ch == '\r')
            continue;
        expected += ch == '\x1b' || ch == '|' ? '?' : ch == '\t' ? ' ' : ch;
    }
    if (!expected.empty() && expected.back() != '\n')
        expected += '\n';
    EXPECT_EQ(text.substr(text.find('\n') + 1), expected);
}

INSTANTIATE_TEST_SUITE_P(Plugin, Transcripts, ::testing::ValuesIn(kTranscriptCases),
                         [](const auto &info) { return std::string(info.param.name); });

ProbeResult Evaluate(const PluginOptions &options, uint32_t status, const std::string &output)
{
    ChildRun run;
    run.outcome = ChildRun::EXITED;
    run.status = status;
    run.statusMask = 0xff;
    run.output = output;
    return EvaluateRun(options, "kestrava", run);
}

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

TEST(Prometheus, FailureGivesTheFullCodeAndNoDuration)
{
    const PluginOptions options = Options({"-H", "10.99.2.2", "-p", "5001", "--format=prometheus"});
    const std::string text = FormatPrometheus(options, Evaluate(options, 1, kCodeNoChild));
    EXPECT_NE(text.find("kestrava_probe_success{host=\"10.99.2.2\",port=\"5001\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("kestrava_probe_exit_code{host=\"10.99.2.2\",port=\"5001\"} 13825\n"),
              std::string::npos);
    EXPECT_EQ(text.find("duration"), std::string::npos);
    EXPECT_EQ(text.find("_info"), std::string::npos);
}

TEST(Prometheus, HostileLabelValuesAreEscapedAndValidUtf8)
{
    const PluginOptions options = Options({"-H", "h", "-p", "1"});
    const std::string output =
        std::string(kConnect) +
        "TCP over IPSec WSAConnect: success, 0.35s from 10.99.0.1:1 to a\"b\\c\xff\xc0\xaf"
        "\xe2\x82\xac\r\x01z\n"
        "IKEQM: \"}\n" +
        kDisconnect;
    const std::string text = FormatPrometheus(options, Evaluate(options, 0, output));
    // Quote and backslash escaped; bytes that are not UTF-8 (an overlong form too) and control
    // characters replaced; the euro sign kept.
    EXPECT_NE(text.find("peer=\"a\\\"b\\\\c???\xe2\x82\xac??z\",qm=\"\\\"}\",ike=\"\"} 1\n"),
              std::string::npos)
        << text;
}

TEST(Prometheus, LongLabelValuesAreBounded)
{
    const PluginOptions options = Options({"-H", "h"});
    const std::string output =
        std::string(kSuccess) + "IKEQM: " + std::string(100000, 'A') + ", 0kb\n";
    const std::string text = FormatPrometheus(options, Evaluate(options, 0, output));
    EXPECT_NE(text.find("qm=\"" + std::string(256, 'A') + "\""), std::string::npos);
    EXPECT_LT(text.size(), 4096u);
}

struct ChildCase {
    const char *name;
    const char *script;
    unsigned timeoutMs;
    ChildRun::Outcome outcome;
    uint32_t status;
    const char *output; // NULL: not compared
};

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

class Children : public ::testing::TestWithParam<ChildCase> {};

TEST_P(Children, EndAndAreReapedWithTheOutcomeThatEndedThem)
{
    const ChildCase &c = GetParam();
    const ChildRun run = RunChild("/bin/sh", {"-c", c.script}, c.timeoutMs);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.statusMask, 0xffu);
    if (c.output != NULL) {
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_LE(run.output.size(), kMaxChildOutput);
    // Nothing of it is left to reap.
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Plugin, Children, ::testing::ValuesIn(kChildCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Children, AProgramThatIsNotThereDoesNotStart)
{
    const ChildRun run = RunChild("/nonexistent/kestrava", {"-v"}, 60000);
    EXPECT_EQ(run.outcome, ChildRun::NOT_STARTED);
    EXPECT_EQ(run.error, "No such file or directory");
}

#ifdef CHECK_KESTRAVA_BINARY
// The built plugin finds the kestrava built beside it; with no daemon to ask (or no privilege,
// or no IPsec backend) the probe cannot run, which is UNKNOWN whichever it is.
TEST(Plugin, TheBuiltPluginRunsTheKestravaBesideIt)
{
    setenv("KESTRAVA_VICI_SOCKET", "/nonexistent/charon.vici", 1);
    const ChildRun run =
        RunChild(CHECK_KESTRAVA_BINARY, {"-H", "127.0.0.1", "-p", "9", "-t", "60"}, 120000);
    EXPECT_EQ(run.outcome, ChildRun::EXITED);
    EXPECT_EQ(run.status, 3u);
    EXPECT_EQ(run.output.rfind("KESTRAVA UNKNOWN - the probe of 127.0.0.1:9 could not run: 0x", 0),
              0u)
        << run.output;
    const ChildRun usage = RunChild(CHECK_KESTRAVA_BINARY, {"-H"}, 60000);
    EXPECT_EQ(usage.status, 3u);
    EXPECT_EQ(FirstLine(usage.output), "KESTRAVA UNKNOWN - --hostname needs a value");
}
#endif

} // namespace
