#!/usr/bin/env bash
# Shows kestrava.exe at work on Linux: installs what is missing, cross-builds the exe and the test
# double of fwpuclnt.dll, and runs `kestrava.exe -v` under wine against a loopback listener while
# the double serves a sample SA pair. The IPsec engine of this run is SIMULATED: the double
# protects nothing. Stops by itself and exits with the tool's exit code (its low 8 bits, as a
# POSIX shell sees it).
#
# KESTRAVA_BUILD_DIR picks another build directory than the preset's build/windows-mingw.
set -euo pipefail
cd "$(dirname "$0")/.."

RUN_TIMEOUT_SECONDS=120
LISTEN_TIMEOUT_SECONDS=150
CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4="{4b46bf0a-4523-4e57-aa38-a87987c910d9}"
FWP_ACTION_CALLOUT_TERMINATING=0x5003

scripts/install-deps.sh

build=${KESTRAVA_BUILD_DIR:-build/windows-mingw}
cmake --preset windows-mingw -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrava kestrava_fwpuclnt_double

wine=$(sed -n 's/^KESTRAVA_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
if [ -z "$wine" ] || [ ! -x "$wine" ]; then
    echo "demo: wine was not found by the windows-mingw configuration" >&2
    exit 1
fi
wineserver="$(dirname "$(readlink -f "$wine")")/wineserver"
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

demo=$(readlink -f "$build")/demo
mkdir -p "$demo"
rm -f "$demo/double.log" "$demo/port"

export WINEPREFIX="$demo/wineprefix"
export WINEDLLOVERRIDES="fwpuclnt=n;mscoree,mshtml=;winemenubuilder.exe=d"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

windows_path() {
    local path=${1//\//\\}
    echo "Z:$path"
}

# One IPsec transport filter, the quick-mode SA of the live connection under it, and that SA's
# main-mode SA. The double fills in the connection's addresses and ports.
cat >"$demo/scenario.txt" <<EOF
filter 0x22 $FWP_ACTION_CALLOUT_TERMINATING $CALLOUT_IPSEC_OUTBOUND_TRANSPORT_V4
qmsa 0x22 live 0x77
mmsa 0x77
EOF
export KESTRAVA_DOUBLE_SCENARIO
KESTRAVA_DOUBLE_SCENARIO=$(windows_path "$demo/scenario.txt")
export KESTRAVA_DOUBLE_LOG
KESTRAVA_DOUBLE_LOG=$(windows_path "$demo/double.log")

listener_pid=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
    if [ -n "$listener_pid" ]; then
        kill "$listener_pid" 2>/dev/null || true
        wait "$listener_pid" 2>/dev/null || true
    fi
    "$wineserver" -k >/dev/null 2>&1 || true
    timeout 30 "$wineserver" -w >/dev/null 2>&1 || true
}
trap cleanup EXIT

# A loopback listener on a free port; the kernel completes each handshake, the listener closes
# what it accepts, and it gives up on its own after a while.
python3 - "$demo/port" "$LISTEN_TIMEOUT_SECONDS" <<'EOF' &
import os, socket, sys, time
port_file, timeout = sys.argv[1], float(sys.argv[2])
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(port_file + ".tmp", "w") as file:
    file.write(f"{listener.getsockname()[1]}\n")
os.replace(port_file + ".tmp", port_file)
deadline = time.monotonic() + timeout
while time.monotonic() < deadline:
    listener.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        break
    conn.close()
EOF
listener_pid=$!
for _ in $(seq 100); do
    [ -s "$demo/port" ] && break
    sleep 0.1
done
if [ ! -s "$demo/port" ]; then
    echo "demo: the loopback listener did not start" >&2
    exit 1
fi
port=$(cat "$demo/port")

# A server of our own, detached from the terminal, so that nothing holds on to this script's
# output; the first run in a new prefix also creates it.
echo "Preparing the wine prefix $WINEPREFIX ..."
mkdir -p "$WINEPREFIX"
"$wineserver" -p30 </dev/null >/dev/null 2>&1
timeout 300 "$wine" wineboot -i </dev/null >"$demo/wineboot.log" 2>&1 || true

banner="SIMULATED IPsec engine: a test double of fwpuclnt.dll, not real IPsec"
echo
echo "==== $banner ===="
echo "kestrava.exe runs under wine; the double lets the socket demand protection without"
echo "protecting anything and serves one sample main-mode and quick-mode SA pair."
echo "Listener: 127.0.0.1:$port"
echo
echo "> kestrava.exe -v -p $port 127.0.0.1"
status=0
timeout "$RUN_TIMEOUT_SECONDS" "$wine" "$build/kestrava.exe" -v -p "$port" 127.0.0.1 \
    </dev/null || status=$?
echo
echo "==== end of the SIMULATED IPsec run (test double, no real IPsec): exit code $status ===="
echo "The double's log of every call kestrava.exe made: $demo/double.log"
exit $status
