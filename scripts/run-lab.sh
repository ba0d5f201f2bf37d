#!/usr/bin/env bash
# The real IPsec lab: builds the host kestrava with the Linux provider, its Debian package and its
# RPM, then boots the qemu guest of tests/lab/lab.sh, which runs the kestrava unpacked from the
# .deb (and in a few rows the RPM's) between two network namespaces with one IKE daemon each.
# Needs root and Debian's package archive. Exits non-zero when a check fails, 77 when the lab
# cannot be built here; stops by itself, at a time limit that follows the scale asked for and the
# cores there are.
# usage: scripts/run-lab.sh [--scale N] [BUILD_DIR]     (LAB=DIR for the lab's working folder)
#   --scale N  the gateway-scale scenario loads N unrelated connections and adds N unrelated
#              XFRM SAs and policies (default 2000; 10000 for the full run)
set -euo pipefail
cd "$(dirname "$0")/.."
scale=2000
if [ "${1:-}" = --scale ]; then
    scale=${2:-}
    shift 2 || true
fi
case $scale in
'' | *[!0-9]* | 0*)
    echo "run-lab.sh: --scale takes a whole number of connections, at least 10" >&2
    exit 2
    ;;
esac
if [ "$scale" -lt 10 ]; then
    echo "run-lab.sh: --scale takes a whole number of connections, at least 10" >&2
    exit 2
fi
build=${1:-build/lab}
if [ "$(id -u)" -ne 0 ]; then
    echo "run-lab.sh: the lab needs root (network namespaces, qemu, apt-get)" >&2
    exit 1
fi

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev qemu-system-x86 busybox-static
    cpio kmod strongswan-charon strongswan-swanctl strongswan-pki libstrongswan-standard-plugins
    iproute2 tcpdump gcc libc6-dev dpkg-dev file libcap2-bin nagios4-core mailutils icinga2-bin icinga2-common
    libnss3-tools libnss3 libnspr4 libunbound8 libldns3 libevent-core-2.1-7 libevent-pthreads-2.1-7
    libcap-ng0 libcurl3-nss libldap-2.5-0 rpm)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    # nagios4-core and icinga2-common start their daemons when installed, and the guest runs
    # engines of its own: a policy-rc.d of our own, while none is there, lets no package start a
    # service here.
    # (mailutils gives nagios4 its mailx without a mail server.)
    policy=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        policy=/usr/sbin/policy-rc.d
        printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 0755 "$policy"
        trap 'rm -f "$policy"' EXIT
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    [ -z "$policy" ] || { rm -f "$policy"; trap - EXIT; }
fi

# The guest boots Debian's own kernel package; an archive without it cannot build the lab.
if ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
    echo "run-lab.sh: SKIPPED: this machine's package archive has no linux-image-amd64" >&2
    exit 77
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DKESTRAVA_BENCH=OFF -DKESTRAVA_LINUX_IPSEC=ON > /dev/null
cmake --build "$build" --target kestrava check_kestrava vici_tool -j "$(nproc)"
# What the guest installs is what ships: none of the names only tests use.
python3 tests/symbol_check.py --nm nm --shipped main --headers tests/support --seams platform \
    --binary "$build/kestrava" --binary "$build/check_kestrava" > "$build/symbol_check.log" ||
    { cat "$build/symbol_check.log"; exit 1; }
(cd "$build" && cpack -G DEB > cpack.log) || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/kestrava_*.deb)
rm -f "$build"/kestrava-*.rpm
(cd "$build" && cpack -G RPM > cpack-rpm.log) || { cat "$build/cpack-rpm.log"; exit 1; }
rpm=$(ls "$build"/kestrava-*.rpm)
export LAB_SCALE=$scale
# The guest's checks and the scale scenario's measurements take about 3 minutes of emulation
# on an idle machine, and three times that on two cores that something else keeps busy; loading
# 1.3 N connections into the daemon takes some 6 ms each, adding the N XFRM entries less. The
# limit only stops a guest that hangs: twice the busy time, and twice again on a machine with
# fewer cores than the guest's two CPUs and qemu's own thread.
if [ -z "${GUEST_TIMEOUT:-}" ]; then
    GUEST_TIMEOUT=$(((600 + scale * 13 / 10 * 10 / 1000 + scale * 5 / 1000) * 2))
    [ "$(nproc)" -ge 3 ] || GUEST_TIMEOUT=$((GUEST_TIMEOUT * 2))
fi
export GUEST_TIMEOUT
echo "run-lab.sh: scale $scale connections and $scale XFRM entries; the guest is stopped after" \
    "$GUEST_TIMEOUT s ($(nproc) cores here)"
# The lab's own folder, unless LAB names another, lives in the build folder, so that two
# checkouts can run their labs side by side.
export LAB=${LAB:-$PWD/$build/guest}
exec timeout $((GUEST_TIMEOUT + 240)) bash tests/lab/lab.sh "$deb" "$build/tests/lab/vici_tool" "$rpm"
