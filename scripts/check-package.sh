#!/usr/bin/env bash
# The host build as users install it: the manual page through mandoc's lint, `cmake --install`
# into a scratch root, and the Debian package made from the same rules, listed and checked by
# lintian. Fails on any mandoc message, any lintian error or warning, a file missing from or
# added to either tree, or a package that could install a capability (maintainer scripts).
# usage: scripts/check-package.sh [HOST_BUILD_DIR]     (after the host build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
version=$(sed -n 's/^project(Kestrava VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt)
deb=$build/kestrava_${version}_$(dpkg --print-architecture).deb
work=$(realpath -m "$build/package-check")
status=0
rm -rf "$work"
mkdir -p "$work"

# fail WHAT: notes a failed check and carries on, so one run shows every finding.
fail() {
    echo "FAILED: $*"
    status=1
}
# same WHAT EXPECTED ACTUAL: compares two listings line by line.
same() {
    if [ "$2" != "$3" ]; then
        fail "$1"
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /' || true
    fi
}

# The README's swanctl.conf examples, as a reader pastes them, are the files the package ships
# and the lab loads, line for line past their comments; each file is shown, and nothing else.
echo "== the README's swanctl.conf examples"
tests/lab/readme_examples.sh README.md "$work/examples" > "$work/examples.txt" ||
    fail "the README's examples cannot be extracted"
for example in doc/swanctl-*.conf; do
    shown=$work/examples/$(basename "$example")
    if [ ! -f "$shown" ]; then
        fail "README.md does not show $example"
    elif [ "$(grep -v '^#' "$example")" != "$(grep -v '^#' "$shown")" ]; then
        fail "README.md does not show $example as it stands"
        diff <(grep -v '^#' "$example") <(grep -v '^#' "$shown") | sed 's/^/    /' || true
    fi
done
for shown in "$work"/examples/swanctl-*.conf; do
    [ -f "doc/$(basename "$shown")" ] || fail "README.md shows $(basename "$shown"), which doc/ lacks"
done
echo "$(grep -c . "$work/examples.txt") examples: $(tr '\n' ' ' < "$work/examples.txt")"

for page in doc/kestrava.1 doc/check_kestrava.1; do
    echo "== mandoc -T lint $page"
    mandoc -T lint "$page" || fail "mandoc -T lint $page"
done

echo "== cmake --install $build --prefix /usr/local (DESTDIR=$work/root)"
DESTDIR=$work/root cmake --install "$build" --prefix /usr/local > /dev/null
examples=$(cd doc && ls swanctl-*.conf | sed 's|^|share/doc/kestrava/examples/|')
same "the files cmake --install puts under /usr/local" \
    "$(printf '%s\n' bin/kestrava lib/nagios/plugins/check_kestrava share/doc/kestrava/LICENSE \
        share/doc/kestrava/README.md share/doc/kestrava/doc/linux-provider.md \
        share/doc/kestrava/doc/performance.md $examples \
        share/icinga2/include/plugins-contrib.d/kestrava.conf share/man/man1/check_kestrava.1 \
        share/man/man1/kestrava.1 | sort)" \
    "$(cd "$work/root/usr/local" && find . -type f | sed 's|^\./||' | sort)"
# The Nagios definition goes where the engine reads it, outside the prefix.
same "the files cmake --install puts outside /usr/local" "etc/nagios-plugins/config/kestrava.cfg" \
    "$(cd "$work/root" && find . -type f -not -path './usr/local/*' | sed 's|^\./||' | sort)"

echo "== cpack -G DEB in $build"
rm -f "$deb"
(cd "$build" && cpack -G DEB > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
[ -f "$deb" ] || { fail "no $deb"; exit 1; }

echo "== dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb"
# Type, mode, owner and path: no set-id bit, everything root's.
same "the package's files and modes" \
    "drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/nagios-plugins/
drwxr-xr-x root/root ./etc/nagios-plugins/config/
-rw-r--r-- root/root ./etc/nagios-plugins/config/kestrava.cfg
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/kestrava
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/nagios/
drwxr-xr-x root/root ./usr/lib/nagios/plugins/
-rwxr-xr-x root/root ./usr/lib/nagios/plugins/check_kestrava
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/kestrava/
-rw-r--r-- root/root ./usr/share/doc/kestrava/README.md
-rw-r--r-- root/root ./usr/share/doc/kestrava/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kestrava/copyright
drwxr-xr-x root/root ./usr/share/doc/kestrava/doc/
-rw-r--r-- root/root ./usr/share/doc/kestrava/doc/linux-provider.md
-rw-r--r-- root/root ./usr/share/doc/kestrava/doc/performance.md
drwxr-xr-x root/root ./usr/share/doc/kestrava/examples/
-rw-r--r-- root/root ./usr/share/doc/kestrava/examples/swanctl-road-warrior-gateway.conf
-rw-r--r-- root/root ./usr/share/doc/kestrava/examples/swanctl-road-warrior.conf
-rw-r--r-- root/root ./usr/share/doc/kestrava/examples/swanctl-site-to-site-gateway.conf
-rw-r--r-- root/root ./usr/share/doc/kestrava/examples/swanctl-site-to-site.conf
-rw-r--r-- root/root ./usr/share/doc/kestrava/examples/swanctl-transport-peer.conf
-rw-r--r-- root/root ./usr/share/doc/kestrava/examples/swanctl-transport.conf
drwxr-xr-x root/root ./usr/share/icinga2/
drwxr-xr-x root/root ./usr/share/icinga2/include/
drwxr-xr-x root/root ./usr/share/icinga2/include/plugins-contrib.d/
-rw-r--r-- root/root ./usr/share/icinga2/include/plugins-contrib.d/kestrava.conf
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/check_kestrava.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/kestrava.1.gz" \
    "$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')"
# A .deb cannot carry file capabilities; only a maintainer script could grant one.
same "the control archive (no maintainer scripts)" "$(printf '%s\n' ./conffiles ./control ./md5sums)" \
    "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort)"
# An administrator's changes to the Nagios definition survive an upgrade.
same "the conffiles" "/etc/nagios-plugins/config/kestrava.cfg" \
    "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)"
dpkg-deb -f "$deb" Package Version Section Depends Recommends
# The run-time dependencies come from the binary (dpkg-shlibdeps), so the C library is among
# them; netlink is spoken without a library of its own.
dpkg-deb -f "$deb" Depends | grep -q "libc6" ||
    fail "Depends lacks libc6: dpkg-shlibdeps did not run on the binary"
dpkg-deb -f "$deb" Depends | grep -q "libnl" && fail "Depends names a netlink library"

echo "== lintian $(basename "$deb")"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian"

[ $status -eq 0 ] && echo "package check: clean"
exit $status
