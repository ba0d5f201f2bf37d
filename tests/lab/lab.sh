#!/bin/bash
# Boots the IPsec lab guest: qemu (TCG) on Debian's own kernel, a busybox initramfs, the host's /
# shared read-only over 9p, and runs tests/lab/guest.sh inside it (two netns, one charon each).
# usage: lab.sh KESTRAVA_DEB VICI_TOOL KESTRAVA_RPM     (root; LAB=DIR for the working folder;
# LAB_SCALE=N for the scale scenario's size, 2000 by default; the kernel package is kept in
# LAB_KERNEL_CACHE, /var/cache/kestrava-lab by default, for every checkout on the machine)
# The guest runs the kestrava of the Debian package, unpacked as dpkg would install it, and in
# its RPM rows the one that rpm installs into a root of its own.
# Prints the guest's "N passed, M failed" and exits 0 only when every check passed.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
DEB=$(readlink -f "$1")
VICI_TOOL=$(readlink -f "$2")
RPM=$(readlink -f "$3")
LAB=${LAB:-${TMPDIR:-/tmp}/kestrava-lab}
CACHE=${LAB_KERNEL_CACHE:-/var/cache/kestrava-lab}
mkdir -p "$LAB"/{bin,initramfs} "$CACHE/kdeb"
t() { echo "[lab $(date +%T)] $*"; }

t "kernel package"
KPKG=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
KV=${KPKG#linux-image-}
KROOT=$CACHE/kroot
# Labs of other checkouts may be fetching or unpacking the same package right now.
(
    flock 9
    if ! ls "$CACHE"/kdeb/"${KPKG}"_*.deb >/dev/null 2>&1; then
        # apt fetches as its own unprivileged user, into a folder it may write.
        chown _apt "$CACHE/kdeb" 2>/dev/null || true
        for i in 1 2 3; do (cd "$CACHE/kdeb" && apt-get download "$KPKG") && break; sleep 5; done
    fi
    if [ ! -d "$KROOT/lib/modules/$KV" ]; then
        rm -rf "$KROOT.new"
        dpkg -x "$CACHE"/kdeb/"${KPKG}"_*.deb "$KROOT.new"
        depmod -b "$KROOT.new" "$KV"
        rm -rf "$KROOT"
        mv "$KROOT.new" "$KROOT"
    fi
    # libreswan for the interoperation row, never installed (it conflicts with strongSwan's
    # packages); the row skips itself when the archive has none.
    mkdir -p "$CACHE/lsw"
    if ! ls "$CACHE"/lsw/libreswan_*.deb >/dev/null 2>&1; then
        chown _apt "$CACHE/lsw" 2>/dev/null || true
        for i in 1 2 3; do (cd "$CACHE/lsw" && apt-get download libreswan) && break; sleep 5; done
    fi
) 9> "$CACHE/lock"
K=$KROOT/lib/modules/$KV

t "initramfs"
I=$LAB/initramfs
rm -rf "$I"; mkdir -p "$I"/{bin,dev,proc,sys,newroot,mods}
cp /bin/busybox "$I/bin/busybox"
# A module and, before it, everything it depends on.
closure() {
    local m=$1 i line pat=${1//[-_]/[-_]}
    if ! line=$(grep -E "(^|/)$pat.ko:" "$K/modules.dep"); then
        # Built into this kernel: nothing to load.
        grep -qE "(^|/)$pat.ko$" "$K/modules.builtin" 2>/dev/null && return 0
        echo "no module $m" >&2
        return 1
    fi
    local deps=(${line#*:})
    for ((i = ${#deps[@]} - 1; i >= 0; i--)); do closure "$(basename "${deps[i]}" .ko)"; done
    echo "${line%%:*}"
}
# In load order: the jitter entropy source asks the crypto API for sha3 when it starts.
MODS="virtio_pci 9pnet_virtio 9p xfrm_user esp4 esp6 ah4 veth gcm ghash_generic ctr aesni_intel seqiv
      echainiv authenc sha3_generic jitterentropy_rng drbg ansi_cprng sha1_generic sha512_generic
      sha512_ssse3 dummy xfrm_interface"
for m in $MODS; do closure "$m"; done | awk '!seen[$0]++' | while read -r p; do
    cp "$K/$p" "$I/mods/"; basename "$p"
done > "$I/mods/order"
cat > "$I/init" <<'EOI'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
ln -s /proc/self/fd /dev/fd
for m in $(cat /mods/order); do insmod /mods/$m || echo "insmod $m failed"; done
arg() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
LAB=$(arg lab); SCRIPT=$(arg script)
O9="trans=virtio,version=9p2000.L,msize=262144"
mount -t 9p -o $O9,ro hostroot /newroot || { echo "9p root mount failed"; poweroff -f; }
mount -t tmpfs tmp /newroot/tmp; mount -t tmpfs run /newroot/run
mount -t tmpfs vartmp /newroot/var/tmp
mkdir -p /newroot$LAB # a folder under /tmp or /run is inside the fresh tmpfs
mount -t 9p -o $O9 lab /newroot$LAB || { echo "9p lab mount failed"; poweroff -f; }
echo "guest: switch_root at $(cut -d' ' -f1 /proc/uptime)s"
mount --move /dev /newroot/dev; mount --move /proc /newroot/proc; mount --move /sys /newroot/sys
exec switch_root /newroot /bin/bash $SCRIPT $LAB
EOI
chmod +x "$I/init"
(cd "$I" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$LAB/initrd.img")
printf '#!/bin/sh\nexec /usr/sbin/modprobe -d %s "$@"\n' "$KROOT" > "$LAB/bin/modprobe"
chmod +x "$LAB/bin/modprobe"

t "programs"
gcc -O2 -Wall -o "$LAB/bin/echod" "$HERE/echod.c"
gcc -O2 -Wall -o "$LAB/bin/measure" "$HERE/measure.c"
rm -rf "$LAB/pkg"
dpkg-deb -x "$DEB" "$LAB/pkg"
# rpm's database there holds no other package: the C and C++ runtimes that the RPM requires are
# the host's, which the guest shares.
rm -rf "$LAB/rpmroot"
RPMDB=(--root "$LAB/rpmroot" --dbpath /var/lib/rpm)
{ rpm "${RPMDB[@]}" --initdb && rpm "${RPMDB[@]}" -i --nodeps "$RPM"; } 2>&1 |
    grep -v 'use Alien instead\|assuming you know what you are doing' || true
rpm "${RPMDB[@]}" -q kestrava
cp "$HERE/rpm.sh" "$LAB/bin/" # the guest's rows for it
rm -rf "$LAB/lsw"
LSW=$(ls "$CACHE"/lsw/libreswan_*.deb 2>/dev/null | sort -V | tail -1 || true)
[ -z "$LSW" ] || dpkg-deb -x "$LSW" "$LAB/lsw"
cp "$VICI_TOOL" "$LAB/bin/vici_tool"
# The guest sees the host's /tmp, /run and /var/tmp as fresh tmpfs: all it runs comes from $LAB.
cp "$HERE/guest.sh" "$HERE/scale.sh" "$HERE/example.sh" "$HERE/hostile.sh" "$HERE/monitor.sh" \
    "$HERE/tunnel.sh" "$HERE/interop.sh" "$LAB/bin/"
# The paste test: the guest loads the README's examples, both halves, as a reader copies them.
t "the README's examples"
rm -rf "$LAB/bin/examples"
"$HERE/readme_examples.sh" "$HERE/../../README.md" "$LAB/bin/examples" |
    while read -r name; do echo "  $name: $(grep -vc '^#' "$LAB/bin/examples/$name") lines"; done
echo "LAB_SCALE=${LAB_SCALE:-2000}" > "$LAB/bin/lab.env"

t "boot guest"
rm -rf "$LAB/out"
# qemu's exit code says nothing about the guest; the result comes back in $LAB/out/failed.
timeout "${GUEST_TIMEOUT:-900}" qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 1024 \
    -nographic -no-reboot -nic none \
    -kernel "$KROOT/boot/vmlinuz-$KV" -initrd "$LAB/initrd.img" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 lab=$LAB script=$LAB/bin/guest.sh" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$LAB",mount_tag=lab,security_model=none,multidevs=remap \
    </dev/null | tr -d '\r' > "$LAB/console.log" || true
t "guest finished"
grep -E '^(== |PASS|FAIL|TIME|SCALE|guest:|[0-9]+ passed)' "$LAB/console.log" || true
if [ "$(cat "$LAB/out/failed" 2>/dev/null)" != 0 ]; then
    echo "lab failed; guest log follows"
    cat "$LAB/out/guest.log" 2>/dev/null || cat "$LAB/console.log"
    exit 1
fi
