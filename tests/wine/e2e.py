#!/usr/bin/env python3
"""kestrava.exe end to end under wine, with our fwpuclnt.dll double beside it.

Commands (all take --wine, --exe, --launcher, --double and --work):
  list          print the names of the end-to-end cases
  start, stop   start a persistent wineserver for the test prefix (creating the prefix) or stop it
  case NAME     run one end-to-end case
  pe            check the executable's identity and imports from the built PE, and with
                --unstripped LINKED_EXE that it is the linked exe with its symbols removed
"""

import argparse
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

RUN_TIMEOUT_SECONDS = 60

LAYER_OUTBOUND_TRANSPORT_V4 = "{09e61aea-d214-46e2-9b21-b26b0b2f28c8}"
LAYER_OUTBOUND_TRANSPORT_V6 = "{e1735bde-013f-4655-b351-a49e15762df0}"
CONDITION_IP_LOCAL_PORT = "{0c1ba1af-5765-453f-af22-a8f791ac775b}"
CONDITION_IP_REMOTE_PORT = "{c35a604d-d22b-4e1a-91b4-68f674ee674b}"
CONDITION_IP_PROTOCOL = "{3971ef2b-623e-4f9a-8cb1-6e79b806b9a7}"
CONDITION_IP_LOCAL_ADDRESS = "{d9ee00de-c1ef-4617-bfe3-ffd8f5a08957}"
CONDITION_IP_REMOTE_ADDRESS = "{b235ae9a-1d64-49b8-a44c-5ff3d9095045}"
CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4 = "{4b46bf0a-4523-4e57-aa38-a87987c910d9}"
CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6 = "{38d87722-ad83-4f11-a91f-df0fb077225b}"
CALLOUT_NOT_IPSEC = "{6b6f7374-7261-7661-2d63-616c6c6f7574}"

FWP_ACTION_PERMIT = 0x1002
FWP_ACTION_CALLOUT_TERMINATING = 0x5003

USAGE = (
    b"Kestrava Version 1.7 (c) 2026 the Kestrava developers, MIT License\r\n"
    b"\r\nUsage:\r\n"
    b" kestrava.exe [-s] [-v] [-4 | -6] [-p <port>] <DNSname>\r\n"
    b" -v: verbose, default is off\r\n"
    b" -4: for IPv4 only, the default value\r\n"
    b" -6: for IPv6 only\r\n"
    b" -p: connect-to port, default is 135\r\n"
    b" -s: set a Service Principal Name (requires Kerberos)\r\n"
)

# Wine's system texts; FormatMessageW ends each with CRLF and the text-mode stream turns its LF
# into one more CRLF. Codes Wine has no text for take the numeric form.
SYSTEM_TEXT = {
    5: "Access denied.",
    87: "Invalid parameter.",
    10061: "Connection refused.",
    11001: "Host not found.",
    11002: "Nonauthoritative host not found.",
}

TRACE_CONNECT = "SecureTcpConnect( serverHostDnsName, serverPort, addrFamily, fVerbose, fSPN)"
TRACE_LOOKUP = (
    "MatchIPsecSAsForConnection( &localAddr, "
    "(SOCKADDR_STORAGE*)addressList->Address[0].lpSockaddr, serverSPN)"
)
TRACE_SECURITY = (
    "WSASetSocketSecurity ( sock, &securitySettings, sizeof(securitySettings), NULL, NULL)"
)
TRACE_PEER_NAME = (
    "WSASetSocketPeerTargetName( sock, peerTargetName, peerTargetNameLen, NULL, NULL)"
)
ENGINE_TRACES = {
    "FwpmEngineOpen0": "FwpmEngineOpen0( NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &fwpHandle)",
    "FwpmFilterCreateEnumHandle0": (
        "FwpmFilterCreateEnumHandle0( fwpHandle, &filterEnumTemplate, &filterEnumHandle)"
    ),
    "FwpmFilterEnum0": (
        "FwpmFilterEnum0( fwpHandle, filterEnumHandle, cCANDIDATE_FILTERS_REQUESTED, "
        "&candidateFilters, &numFiltersReturned)"
    ),
    "IPsecSaContextCreateEnumHandle0": (
        "IPsecSaContextCreateEnumHandle0( fwpHandle, &saEnumTemplate, &saEnumHandle)"
    ),
    "IPsecSaContextEnum0": (
        "IPsecSaContextEnum0( fwpHandle, saEnumHandle, UINT_MAX, &qmSaList, &numSasReturned)"
    ),
    "IkeextSaGetById0": (
        "IkeextSaGetById0( fwpHandle, matchingQmSa->outboundSa->saBundle.mmSaId, &matchingMmSa)"
    ),
}

# The double's sample SA pair, as the two lines must show it.
SAMPLE_MM = (
    "IKEMM: AES-256, SHA256, DH_14, Certificate [ 0F1E2D3C4B5A69788796A5B4C3D2E1F00F1E2D3C ], "
    "Kerberos, 28800s, {local}, {remote}, icookie=0x1a2b3c4d5e6f7081, rcookie=0xf1e2d3c4b5a6978"
)
SAMPLE_QM = "IKEQM: transport, SHA1, AES-128, 100000kb, 3600s, {local}, {remote}, idletime=300s"

# Filters and SA contexts around the one that carries the connection: a filter that is no callout,
# a callout that is not IPsec's, contexts of another filter and of another remote port must all be
# passed over; each would name another main-mode SA.
SCENARIO_MATCH_V4 = f"""\
filter 0x11 {FWP_ACTION_PERMIT:#x} -
filter 0x21 {FWP_ACTION_CALLOUT_TERMINATING:#x} {CALLOUT_NOT_IPSEC}
filter 0x22 {FWP_ACTION_CALLOUT_TERMINATING:#x} {CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4}
qmsa 0x11 live 0x44
qmsa 0x21 live 0x44
qmsa 0x99 live 0x55
qmsa 0x22 1 0x66
qmsa 0x22 live 0x77
mmsa 0x44
mmsa 0x55
mmsa 0x66
mmsa 0x77
"""
SCENARIO_MATCH_V6 = f"""\
filter 0x31 {FWP_ACTION_CALLOUT_TERMINATING:#x} {CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6}
qmsa 0x31 0 0x88
mmsa 0x88
"""


def other_peer_first(callout, own_mm_sa_id):
    """One rule for every peer: another host's SA under the same filter comes first and fits any
    remote port; only its remote address tells it from the connection's own."""
    return (
        f"filter 0x22 {FWP_ACTION_CALLOUT_TERMINATING:#x} {callout}\n"
        f"qmsa 0x22 0 0x55 other-peer\nqmsa 0x22 0 {own_mm_sa_id:#x}\n"
        f"mmsa 0x55\nmmsa {own_mm_sa_id:#x}\n"
    )


SCENARIO_OTHER_PEER_FIRST_V4 = other_peer_first(CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4, 0x77)
SCENARIO_OTHER_PEER_FIRST_V6 = other_peer_first(CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V6, 0x88)
MATCHED_MM_SA_ID = {
    SCENARIO_MATCH_V4: 0x77,
    SCENARIO_MATCH_V6: 0x88,
    SCENARIO_OTHER_PEER_FIRST_V4: 0x77,
    SCENARIO_OTHER_PEER_FIRST_V6: 0x88,
}


class CaseFailure(Exception):
    pass


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def system_text_tail(code):
    text = SYSTEM_TEXT.get(code)
    if text is None:
        return f" failed\r\n0x{code:x}\r\n".encode()
    return f" failed\r\n0x{code:x} - {text}\r\r\n".encode()


def crlf_lines(*lines):
    return b"".join(line.encode() + b"\r\n" for line in lines)


# Wine writes each OutputDebugStringA as: <tid>:warn:debugstr:OutputDebugStringA "<escaped>"
TRACE_PATTERN = re.compile(r'^[0-9a-f]+:warn:debugstr:OutputDebugStringA "(.*)"$')
LAUNCHER_PATTERN = re.compile(r"^launcher: exit code (\d+)$")
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def unescape_wine(text):
    out = []
    i = 0
    while i < len(text):
        if text[i] != "\\":
            out.append(text[i])
            i += 1
        elif text[i + 1 : i + 2] == "x":
            out.append(chr(int(text[i + 2 : i + 4], 16)))
            i += 4
        elif text[i + 1 : i + 2] in ESCAPES:
            out.append(ESCAPES[text[i + 1]])
            i += 2
        else:
            raise CaseFailure(f"unknown escape in debug output: {text!r}")
    return "".join(out)


class Run:
    def __init__(self, stdout, exit_code, traces, log, stray_stderr):
        self.stdout = stdout
        self.exit_code = exit_code
        self.traces = traces
        self.log = log
        self.stray_stderr = stray_stderr


class Wine:
    def __init__(self, options):
        self.wine = options.wine
        self.exe = options.exe
        self.launcher = options.launcher
        self.double = options.double
        self.work = options.work
        self.unstripped = options.unstripped
        self.prefix = os.path.join(self.work, "wineprefix")
        self.server = self.find_server()

    def find_server(self):
        beside = os.path.join(os.path.dirname(os.path.realpath(self.wine)), "wineserver")
        if os.access(beside, os.X_OK):
            return beside
        return shutil.which("wineserver") or "wineserver"

    def env(self, extra=None):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(
            WINEPREFIX=self.prefix,
            WINEDLLOVERRIDES="fwpuclnt=n;mscoree,mshtml=;winemenubuilder.exe=d",
            WINEDEBUG="-all,warn+debugstr",
        )
        env.update(extra or {})
        return env

    def start_server(self):
        # Detached from our pipes, so that nothing waits on the server's end of them.
        os.makedirs(self.prefix, exist_ok=True)
        subprocess.run(
            [self.server, "-p30"],
            env=self.env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
            check=False,
        )

    def start(self):
        self.start_server()
        # The first program of a server session also starts wine's service processes; a first
        # run here keeps their start-up out of the cases' times.
        if os.path.exists(os.path.join(self.prefix, "system.reg")):
            command = [self.wine, self.launcher]
        else:
            command = [self.wine, "wineboot", "-i"]
        subprocess.run(
            command,
            env=self.env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=300,
            check=False,
        )

    def stop(self):
        subprocess.run([self.server, "-k"], env=self.env(), check=False)

    def run(self, case_dir, args, scenario=None):
        """Runs kestrava.exe with args; its double is driven by scenario (text or None)."""
        self.start_server()
        log_path = os.path.join(case_dir, "double.log")
        if os.path.exists(log_path):
            os.remove(log_path)
        extra = {"KESTRAVA_DOUBLE_LOG": windows_path(log_path)}
        if scenario is not None:
            scenario_path = os.path.join(case_dir, "scenario.txt")
            with open(scenario_path, "w", encoding="ascii") as file:
                file.write(scenario)
            extra["KESTRAVA_DOUBLE_SCENARIO"] = windows_path(scenario_path)
        command = [f'"{windows_path(self.exe)}"'] + [
            f'"{arg}"' if arg == "" or " " in arg else arg for arg in args
        ]
        extra["KESTRAVA_LAUNCH_COMMAND"] = " ".join(command)
        with open(os.path.join(case_dir, "command.txt"), "w", encoding="utf-8") as file:
            file.write(extra["KESTRAVA_LAUNCH_COMMAND"] + "\n")
        # Files, not pipes: wine's own service processes may inherit them and outlive the run.
        stdout_path = os.path.join(case_dir, "stdout.bin")
        stderr_path = os.path.join(case_dir, "stderr.txt")
        with open(stdout_path, "wb") as stdout, open(stderr_path, "wb") as stderr:
            completed = subprocess.run(
                [self.wine, self.launcher],
                cwd=case_dir,
                env=self.env(extra),
                stdin=subprocess.DEVNULL,
                stdout=stdout,
                stderr=stderr,
                timeout=RUN_TIMEOUT_SECONDS,
                check=False,
            )
        with open(stdout_path, "rb") as file:
            stdout = file.read()
        with open(stderr_path, "rb") as file:
            stderr = file.read()
        traces, stray, exit_code = [], [], None
        for line in stderr.decode("utf-8", "replace").splitlines():
            trace = TRACE_PATTERN.match(line)
            launcher = LAUNCHER_PATTERN.match(line)
            if trace:
                traces.append(unescape_wine(trace.group(1)))
            elif launcher and exit_code is None:
                exit_code = int(launcher.group(1))
            else:
                stray.append(line)
        if exit_code is None:
            raise CaseFailure(
                f"the launcher reported no exit code (wine exit {completed.returncode}); "
                f"stderr: {stderr!r}"
            )
        log = None
        if os.path.exists(log_path):
            with open(log_path, encoding="ascii", errors="replace") as file:
                log = file.read().splitlines()
        return Run(stdout, exit_code, traces, log, stray)


class Check:
    """Collects every mismatch of a case, so that one run shows all of them."""

    def __init__(self):
        self.failures = []

    def equal(self, what, actual, expected):
        if actual == expected:
            return
        if isinstance(expected, list) and isinstance(actual, list):
            lines = [f"{what} differs:"]
            for i in range(max(len(actual), len(expected))):
                a = actual[i] if i < len(actual) else "<missing>"
                e = expected[i] if i < len(expected) else "<missing>"
                lines.append(f"  {'  ' if a == e else '!='} expected {e!r}")
                if a != e:
                    lines.append(f"     actual   {a!r}")
            self.failures.append("\n".join(lines))
        else:
            self.failures.append(f"{what} differs:\n  expected {expected!r}\n  actual   {actual!r}")

    def run(self, run, stdout, exit_code, traces, log):
        self.equal("exit code", run.exit_code, exit_code)
        self.equal("stdout bytes", run.stdout, stdout)
        self.equal("debugger traces", run.traces, [f"ERROR: {t}\n" for t in traces])
        self.equal("double log", run.log, ["load"] + log + ["unload: clean"])
        self.equal("stray stderr", run.stray_stderr, [])

    def finish(self):
        if self.failures:
            raise CaseFailure("\n".join(self.failures))


class Listener:
    """A loopback TCP listener that the exe connects to; the kernel completes the handshake."""

    def __init__(self, family):
        self.family = family
        self.address = "127.0.0.1" if family == socket.AF_INET else "::1"
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((self.address, 0))
        self.sock.listen(8)
        self.sock.settimeout(10)
        self.port = self.sock.getsockname()[1]

    def peer_port(self):
        """The client port of the connection that came in, as this end saw it."""
        try:
            conn, peer = self.sock.accept()
        except socket.timeout:
            return None
        conn.close()
        return peer[1]

    def close(self):
        self.sock.close()


def closed_port():
    """A loopback port bound but not listening, so that a connect to it is refused."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock


def security_line(family="AF_INET", code=0):
    sock = "AF_INET6/stream/unconnected/v6only=0" if family == "AF_INET6" else (
        f"{family}/stream/unconnected"
    )
    return (
        f"WSASetSocketSecurity sock={sock} len=8 protocol=0 flags=0x1 "
        f"overlapped=null completion=null -> {code}"
    )


def peer_name_line(spn, code=0):
    return (
        f"WSASetSocketPeerTargetName sock=AF_INET/stream/unconnected len={144 + 2 * len(spn)} "
        f'protocol=0 peerAddress=zero namelen={len(spn)} name="{spn}" '
        f"overlapped=null completion=null -> {code}"
    )


class Connection:
    def __init__(self, family, local_port, remote_port):
        self.ipv6 = family == socket.AF_INET6
        self.local_port = local_port
        self.remote_port = remote_port

    def address_value(self):
        return "0" * 31 + "1" if self.ipv6 else "0x7f000001"

    def printed_address(self):
        return "[0:0:0:0:0:0:0:1]" if self.ipv6 else "127.0.0.1"


def lookup_log(conn, num_filters, num_sas, mm_sa_id=None, failing=None, code=0):
    """The double's log of one lookup, with the releases in the order they are due."""
    log, released = [], []

    def fails(call):
        return failing == call

    if fails("FwpmEngineOpen0"):
        return [f"FwpmEngineOpen0 server=null authn=10 authIdentity=null session=null -> {code}"]
    log.append("FwpmEngineOpen0 server=null authn=10 authIdentity=null session=null -> 0 engine1")
    layer = LAYER_OUTBOUND_TRANSPORT_V6 if conn.ipv6 else LAYER_OUTBOUND_TRANSPORT_V4
    address_type = 11 if conn.ipv6 else 3
    log += [
        f"FwpmFilterCreateEnumHandle0 engine1 provider=null layer={layer} enumType=1 flags=0x2 "
        "providerContext=null actionMask=0x1000 callout=null conditions=5",
        f"  condition[0] key={CONDITION_IP_LOCAL_PORT} match=0 type=2 value={conn.local_port}",
        f"  condition[1] key={CONDITION_IP_REMOTE_PORT} match=0 type=2 value={conn.remote_port}",
        f"  condition[2] key={CONDITION_IP_PROTOCOL} match=0 type=1 value=6",
        f"  condition[3] key={CONDITION_IP_LOCAL_ADDRESS} match=0 type={address_type} "
        f"value={conn.address_value()}",
        f"  condition[4] key={CONDITION_IP_REMOTE_ADDRESS} match=0 type={address_type} "
        f"value={conn.address_value()}",
    ]
    closes = ["FwpmEngineClose0 engine1"]
    if fails("FwpmFilterCreateEnumHandle0"):
        return log + [f"  -> {code}"] + closes
    log.append("  -> 0 filterEnum1")
    destroys = ["FwpmFilterDestroyEnumHandle0 engine1 filterEnum1"]
    if fails("FwpmFilterEnum0"):
        return log + [f"FwpmFilterEnum0 engine1 filterEnum1 requested=256 -> {code}"] + (
            destroys + closes
        )
    memory = "filters1" if num_filters > 0 else "null"
    log.append(f"FwpmFilterEnum0 engine1 filterEnum1 requested=256 -> 0 returned={num_filters} {memory}")
    if num_filters > 0:
        released.append("FwpmFreeMemory0 filters1")
    if fails("IPsecSaContextCreateEnumHandle0"):
        return log + [
            f"IPsecSaContextCreateEnumHandle0 engine1 localSubNet=0 remoteSubNet=0 -> {code}"
        ] + released + destroys + closes
    log.append("IPsecSaContextCreateEnumHandle0 engine1 localSubNet=0 remoteSubNet=0 -> 0 saEnum1")
    destroys.append("IPsecSaContextDestroyEnumHandle0 engine1 saEnum1")
    if fails("IPsecSaContextEnum0"):
        return log + [
            f"IPsecSaContextEnum0 engine1 saEnum1 requested=4294967295 -> {code}"
        ] + released + destroys + closes
    memory = "saContexts1" if num_sas > 0 else "null"
    log.append(f"IPsecSaContextEnum0 engine1 saEnum1 requested=4294967295 -> 0 returned={num_sas} {memory}")
    if num_sas > 0:
        released.append("FwpmFreeMemory0 saContexts1")
    if mm_sa_id is not None:
        if fails("IkeextSaGetById0"):
            log.append(f"IkeextSaGetById0 engine1 id={mm_sa_id:#x} -> {code}")
        else:
            log.append(f"IkeextSaGetById0 engine1 id={mm_sa_id:#x} -> 0 mmSa1")
            released.append("FwpmFreeMemory0 mmSa1")
    return log + released + destroys + closes


def connect_lines(conn, dest, run, verbose):
    """The probe's lines up to its success line, with the time and local port it printed."""
    family = "AF_INET6" if conn.ipv6 else "AF_INET"
    address = "[::1]" if conn.ipv6 else "127.0.0.1"
    pattern = re.compile(
        rb"TCP over IPSec WSAConnect: success, (\d+\.\d\d)s from "
        + re.escape(address.encode())
        + rb":(\d+) to "
    )
    match = pattern.search(run.stdout)
    seconds = match.group(1).decode() if match else "?"
    lines = [f"Create socket <{family}, SOCK_STREAM, IPPROTO_TCP>, return code=0"] if verbose else []
    lines += [
        f"TCP over IPsec connect to dest: {dest}, addr {address}:{conn.remote_port}...",
        f"TCP over IPSec WSAConnect: success, {seconds}s from {address}:{conn.local_port} to "
        f"{address}:{conn.remote_port}",
    ]
    return lines


CASES = {}


def case(name):
    def register(function):
        CASES[name] = function
        return function

    return register


def usage_case(args):
    def run_case(wine, case_dir):
        check = Check()
        run = wine.run(case_dir, args)
        # The double is loaded with the exe, but no call may reach it.
        check.run(run, stdout=USAGE, exit_code=0, traces=[], log=[])
        check.finish()

    return run_case


CASES["usage_empty_command_line"] = usage_case([])
CASES["usage_unrecognised_option"] = usage_case(["-v", "127.0.0.1", "-x", "-p"])
CASES["usage_slash_question_mark"] = usage_case(["/?"])


@case("connection_refused")
def connection_refused(wine, case_dir):
    check = Check()
    sock = closed_port()
    port = sock.getsockname()[1]
    try:
        run = wine.run(case_dir, ["-p", str(port), "127.0.0.1"])
    finally:
        sock.close()
    check.run(
        run,
        stdout=crlf_lines(
            f"TCP over IPsec connect to dest: 127.0.0.1, addr 127.0.0.1:{port}...",
            "WSAConnect returned error 10061",
        )
        + system_text_tail(10061),
        exit_code=10061,
        traces=[f"{TRACE_CONNECT} - 0x274d"],
        log=[security_line()],
    )
    check.finish()


@case("name_does_not_resolve")
def name_does_not_resolve(wine, case_dir):
    check = Check()
    run = wine.run(case_dir, ["-v", "-p", "135", "no-such-host.kestrava.invalid"])
    # Host not found, or try again where the machine has no name server to say so.
    code = run.exit_code if run.exit_code in (11001, 11002) else 11001
    check.run(
        run,
        stdout=crlf_lines(
            "Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0",
            f"GetAddrInfo returned error {code}",
            "No valid address available.",
        )
        + system_text_tail(code),
        exit_code=code,
        traces=[f"{TRACE_CONNECT} - 0x{code:x}"],
        log=[security_line()],
    )
    check.finish()


@case("spn_peer_target_name")
def spn_peer_target_name(wine, case_dir):
    check = Check()
    listener = Listener(socket.AF_INET)
    try:
        run = wine.run(case_dir, ["-s", "-p", str(listener.port), "localhost"])
        conn = Connection(socket.AF_INET, listener.peer_port(), listener.port)
    finally:
        listener.close()
    check.run(
        run,
        stdout=crlf_lines(*connect_lines(conn, "localhost", run, verbose=False)),
        exit_code=0,
        traces=[],
        log=[security_line(), peer_name_line("host/localhost")],
    )
    check.finish()


def socket_failure_case(args, call, log_for_code, trace):
    def run_case(wine, case_dir):
        check = Check()
        code = 10045  # WSAEOPNOTSUPP; Wine has no text for it, so the numeric form shows
        run = wine.run(case_dir, args, scenario=f"fail {call} {code}\n")
        verbose = ["Create socket <AF_INET, SOCK_STREAM, IPPROTO_TCP>, return code=0"]
        check.run(
            run,
            stdout=crlf_lines(*(verbose if "-v" in args else [])) + system_text_tail(code),
            exit_code=code,
            traces=[f"{trace} - 0x{code:x}", f"{TRACE_CONNECT} - 0x{code:x}"],
            log=log_for_code(code),
        )
        check.finish()

    return run_case


CASES["socket_security_fails"] = socket_failure_case(
    ["-v", "-p", "1", "127.0.0.1"],
    "WSASetSocketSecurity",
    lambda code: [security_line(code=code)],
    TRACE_SECURITY,
)
CASES["peer_target_name_fails"] = socket_failure_case(
    ["-s", "-p", "1", "localhost"],
    "WSASetSocketPeerTargetName",
    lambda code: [security_line(), peer_name_line("host/localhost", code)],
    TRACE_PEER_NAME,
)


def verbose_lookup(wine, case_dir, family, scenario):
    listener = Listener(family)
    try:
        dest = listener.address
        args = ["-v", "-6" if family == socket.AF_INET6 else "-4", "-p", str(listener.port), dest]
        run = wine.run(case_dir, args, scenario=scenario)
        conn = Connection(family, listener.peer_port(), listener.port)
    finally:
        listener.close()
    return run, conn, connect_lines(conn, dest, run, verbose=True)


def verbose_success_case(family, scenario):
    def run_case(wine, case_dir):
        check = Check()
        run, conn, lines = verbose_lookup(wine, case_dir, family, scenario)
        addresses = {"local": conn.printed_address(), "remote": conn.printed_address()}
        check.run(
            run,
            stdout=crlf_lines(
                *lines,
                SAMPLE_MM.format(**addresses),
                SAMPLE_QM.format(**addresses),
                "Disconnecting, IKE MM and QM deleted",
            ),
            exit_code=0,
            traces=[],
            log=[security_line("AF_INET6" if conn.ipv6 else "AF_INET")]
            + lookup_log(conn, scenario.count("filter "), scenario.count("qmsa "),
                         MATCHED_MM_SA_ID[scenario]),
        )
        check.finish()

    return run_case


CASES["verbose_success_ipv4"] = verbose_success_case(socket.AF_INET, SCENARIO_MATCH_V4)
CASES["verbose_success_ipv6"] = verbose_success_case(socket.AF_INET6, SCENARIO_MATCH_V6)
CASES["other_peer_first_ipv4"] = verbose_success_case(socket.AF_INET,
                                                      SCENARIO_OTHER_PEER_FIRST_V4)
CASES["other_peer_first_ipv6"] = verbose_success_case(socket.AF_INET6,
                                                      SCENARIO_OTHER_PEER_FIRST_V6)


def no_sa_case(scenario, line):
    def run_case(wine, case_dir):
        check = Check()
        run, conn, lines = verbose_lookup(wine, case_dir, socket.AF_INET, scenario)
        check.run(
            run,
            stdout=crlf_lines(*lines, line) + system_text_tail(87),
            exit_code=87,
            traces=[f"{TRACE_LOOKUP} - 0x57", f"{TRACE_CONNECT} - 0x57"],
            log=[security_line()]
            + lookup_log(conn, scenario.count("filter "), scenario.count("qmsa ")),
        )
        check.finish()

    return run_case


CASES["no_sa_contexts"] = no_sa_case(
    f"filter 0x22 {FWP_ACTION_CALLOUT_TERMINATING:#x} {CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4}\n",
    "IPsecSaContextEnum0 didn't return any SAs",
)
CASES["no_matching_filter"] = no_sa_case(
    f"filter 0x11 {FWP_ACTION_PERMIT:#x} {CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4}\n"
    "qmsa 0x11 live 0x77\nmmsa 0x77\n",
    "FwpmFilterEnum0 didn't return any matching filters",
)
CASES["only_other_peers_sa"] = no_sa_case(
    f"filter 0x22 {FWP_ACTION_CALLOUT_TERMINATING:#x} {CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4}\n"
    "qmsa 0x22 0 0x55 other-peer\nmmsa 0x55\n",
    "FwpmFilterEnum0 didn't return any matching filters",
)


def engine_failure_case(call, code):
    def run_case(wine, case_dir):
        check = Check()
        scenario = SCENARIO_MATCH_V4 + f"fail {call} {code}\n"
        run, conn, lines = verbose_lookup(wine, case_dir, socket.AF_INET, scenario)
        check.run(
            run,
            stdout=crlf_lines(*lines) + system_text_tail(code),
            exit_code=code,
            traces=[
                f"{ENGINE_TRACES[call]} - 0x{code:x}",
                f"{TRACE_LOOKUP} - 0x{code:x}",
                f"{TRACE_CONNECT} - 0x{code:x}",
            ],
            log=[security_line()]
            + lookup_log(conn, SCENARIO_MATCH_V4.count("filter "),
                         SCENARIO_MATCH_V4.count("qmsa "), MATCHED_MM_SA_ID[SCENARIO_MATCH_V4],
                         failing=call, code=code),
        )
        check.finish()

    return run_case


# Opening fails as it does for a user without administrator rights; the other calls fail with a
# filtering-engine code that has no system text.
for engine_call, engine_code in [
    ("FwpmEngineOpen0", 5),
    ("FwpmFilterCreateEnumHandle0", 0x80320009),
    ("FwpmFilterEnum0", 0x80320009),
    ("IPsecSaContextCreateEnumHandle0", 0x80320009),
    ("IPsecSaContextEnum0", 0x80320009),
    ("IkeextSaGetById0", 0x80320009),
]:
    CASES[f"engine_fails_{engine_call}"] = engine_failure_case(engine_call, engine_code)


def check_stripped(check, pe, linked):
    """The release exe is the linked one with its symbols removed and nothing else changed."""

    def name(image, section):
        # A name longer than 8 bytes is "/offset" into the string table after the symbols.
        text = section.Name.rstrip(b"\0").decode()
        if not text.startswith("/"):
            return text
        header = image.FILE_HEADER
        start = header.PointerToSymbolTable + 18 * header.NumberOfSymbols + int(text[1:])
        return image.__data__[start:image.__data__.find(b"\0", start)].decode()

    def sections(image, debug):
        named = [(name(image, section), section) for section in image.sections]
        return [(text, section.VirtualAddress, section.Misc_VirtualSize,
                 hashlib.sha256(section.get_data()).hexdigest())
                for text, section in named if text.startswith(".debug") == debug]

    check.equal("COFF symbol table", (pe.FILE_HEADER.PointerToSymbolTable,
                                      pe.FILE_HEADER.NumberOfSymbols), (0, 0))
    check.equal("debug sections", sections(pe, True), [])
    check.equal("the linked exe has symbols", linked.FILE_HEADER.NumberOfSymbols > 0, True)
    check.equal("sections against the linked exe's", sections(pe, False),
                sections(linked, False))
    check.equal("entry point and image base",
                (pe.OPTIONAL_HEADER.AddressOfEntryPoint, pe.OPTIONAL_HEADER.ImageBase),
                (linked.OPTIONAL_HEADER.AddressOfEntryPoint, linked.OPTIONAL_HEADER.ImageBase))


def check_pe(wine):
    import pefile

    check = Check()
    pe = pefile.PE(wine.exe)
    check.equal("machine", pe.FILE_HEADER.Machine, 0x8664)
    check.equal("subsystem (console)", pe.OPTIONAL_HEADER.Subsystem, 3)

    resources = {}
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name_entry in type_entry.directory.entries:
            for lang_entry in name_entry.directory.entries:
                resources[(type_entry.id, name_entry.id, lang_entry.id)] = lang_entry.data.struct
    rt_manifest, rt_version = 24, 16
    check.equal("manifest resources", [k[1:] for k in resources if k[0] == rt_manifest],
                [(1, 0x0409)])
    check.equal("version resources", [k[1:] for k in resources if k[0] == rt_version],
                [(1, 0x0409)])

    manifest = next((v for k, v in resources.items() if k[0] == rt_manifest), None)
    if manifest is not None:
        root = ElementTree.fromstring(pe.get_data(manifest.OffsetToData, manifest.Size))
        v1 = "{urn:schemas-microsoft-com:asm.v1}"
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        identity = root.find(f"{v1}assemblyIdentity")
        check.equal(
            "assemblyIdentity",
            None if identity is None else dict(identity.attrib),
            {"type": "win32", "name": "Kestrava", "version": "1.5.0.0",
             "processorArchitecture": "amd64"},
        )
        levels = root.findall(
            f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel"
        )
        check.equal("requestedExecutionLevel", [dict(level.attrib) for level in levels],
                    [{"level": "requireAdministrator", "uiAccess": "false"}])

    fixed = pe.VS_FIXEDFILEINFO[0]
    check.equal(
        "fixed version info",
        (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS,
         fixed.ProductVersionLS, fixed.FileOS, fixed.FileType),
        (0x00010005, 0, 0x00010005, 0, 0x4, 0x1),  # 1.5.0.0 twice, VOS__WINDOWS32, VFT_APP
    )
    tables, translations = {}, []
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            tables[table.LangID.decode().upper()] = {
                k.decode(): v.decode() for k, v in table.entries.items()
            }
        for var in getattr(info, "Var", []):
            translations.append(var.entry.get(b"Translation"))
    check.equal("string table languages", list(tables), ["040904E4"])
    strings = tables.get("040904E4", {})
    for key in ("CompanyName", "FileDescription", "LegalCopyright"):
        check.equal(f"{key} is present", bool(strings.get(key)), True)
    check.equal(
        "fixed string entries",
        {k: v for k, v in strings.items()
         if k not in ("CompanyName", "FileDescription", "LegalCopyright")},
        {"FileVersion": "1.5.0.0", "InternalName": "Kestrava.exe",
         "OriginalFilename": "Kestrava.exe", "ProductName": "Kestrava",
         "ProductVersion": "1.5.0.0"},
    )
    check.equal("translation", translations, ["0x0409 0x04e4"])

    # Only DLLs that every Windows has: the runtime is linked in, not shipped beside the exe.
    system_dlls = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "fwpuclnt.dll", "ntdsapi.dll",
                   "advapi32.dll", "ntdll.dll", "user32.dll", "rpcrt4.dll"}
    imports = {entry.dll.decode().lower(): entry for entry in pe.DIRECTORY_ENTRY_IMPORT}
    check.equal("imports beyond the system's", sorted(set(imports) - system_dlls), [])
    check.equal("platform imports", sorted({"ws2_32.dll", "fwpuclnt.dll", "ntdsapi.dll"} -
                                           set(imports)), [])
    check.equal("delay-loaded imports", hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), False)

    # The double must stand in for exactly what the exe takes from fwpuclnt.dll.
    fwpuclnt = imports.get("fwpuclnt.dll")
    wanted = sorted(i.name.decode() for i in fwpuclnt.imports) if fwpuclnt else []
    double = pefile.PE(wine.double)
    exported = sorted(e.name.decode() for e in double.DIRECTORY_ENTRY_EXPORT.symbols)
    check.equal("double's exports against the exe's fwpuclnt imports", exported, wanted)
    if wine.unstripped:
        check_stripped(check, pe, pefile.PE(wine.unstripped))
    print("kestrava.exe imports:")
    for name, entry in sorted(imports.items()):
        print(f"  {name}: {', '.join(sorted(i.name.decode() for i in entry.imports))}")
    check.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wine")
    parser.add_argument("--exe")
    parser.add_argument("--launcher")
    parser.add_argument("--double")
    parser.add_argument("--work")
    parser.add_argument("--unstripped")
    parser.add_argument("command", choices=["list", "start", "stop", "case", "pe"])
    parser.add_argument("name", nargs="?")
    options = parser.parse_args()

    if options.command == "list":
        print(";".join(CASES))
        return 0
    wine = Wine(options)
    try:
        if options.command == "start":
            wine.start()
        elif options.command == "stop":
            wine.stop()
        elif options.command == "pe":
            check_pe(wine)
        else:
            if options.name not in CASES:
                print(f"no case {options.name!r}", file=sys.stderr)
                return 2
            case_dir = os.path.join(wine.work, "cases", options.name)
            if os.path.isdir(case_dir):
                shutil.rmtree(case_dir)
            os.makedirs(case_dir)
            try:
                CASES[options.name](wine, case_dir)
            except BaseException:
                keep_failed_case(wine, case_dir, options.name)
                raise
    except CaseFailure as failure:
        print(failure, file=sys.stderr)
        return 1
    return 0


def keep_failed_case(wine, case_dir, name):
    """Shows what the failed run left (stdout, stderr, the double's log and scenario) and keeps
    a copy that a rerun of the case does not overwrite."""
    kept = os.path.join(wine.work, "failed", f"{name}-{os.getpid()}")
    shutil.copytree(case_dir, kept, dirs_exist_ok=True)
    print(f"the failed run's files are kept in {kept}", file=sys.stderr)
    for file_name in sorted(os.listdir(kept)):
        with open(os.path.join(kept, file_name), "rb") as file:
            content = file.read(65536)
        print(f"---- {file_name} ({len(content)} bytes shown)", file=sys.stderr)
        print(content.decode("utf-8", "backslashreplace"), file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
