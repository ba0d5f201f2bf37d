#!/usr/bin/env bash
# The real IPsec lab: builds the host kestrava with the Linux provider and its Debian package,
# then boots the qemu guest of tests/lab/lab.sh, which runs the kestrava unpacked from that
# package between two network namespaces with one IKE daemon each. Needs root and Debian's
# package archive. Exits non-zero when a check fails, 77 when the lab cannot be built here; stops
# by itself (GUEST_TIMEOUT seconds for the guest, 480 by default).
# usage: scripts/run-lab.sh [BUILD_DIR]      (LAB=DIR for the lab's working folder)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/lab}
if [ "$(id -u)" -ne 0 ]; then
    echo "run-lab.sh: the lab needs root (network namespaces, qemu, apt-get)" >&2
    exit 1
fi

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev qemu-system-x86 busybox-static cpio kmod strongswan-charon
    strongswan-swanctl strongswan-pki libstrongswan-standard-plugins iproute2 tcpdump gcc
    libc6-dev dpkg-dev file libcap2-bin)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The guest boots Debian's own kernel package; an archive without it cannot build the lab.
if ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
    echo "run-lab.sh: SKIPPED: this machine's package archive has no linux-image-amd64" >&2
    exit 77
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DKESTRAVA_BENCH=OFF -DKESTRAVA_LINUX_IPSEC=ON > /dev/null
cmake --build "$build" --target kestrava vici_tool -j "$(nproc)"
(cd "$build" && cpack -G DEB > cpack.log) || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/kestrava_*.deb)
# The guest takes about 4 minutes, its scale scenario 3 of them.
export GUEST_TIMEOUT=${GUEST_TIMEOUT:-480}
exec timeout $((GUEST_TIMEOUT + 240)) bash tests/lab/lab.sh "$deb" "$build/tests/lab/vici_tool"
