#!/usr/bin/env bash
# The host build as users install it: the manual page through mandoc's lint, `cmake --install`
# into a scratch root, and the Debian package and the RPM made from the same rules, listed and
# checked by lintian and rpmlint, the RPM installed with rpm into a scratch root, and the symbol
# versions the binaries of both need. Fails on any mandoc message, any lintian error or warning,
# any rpmlint finding but the two let through below, a file missing from or added to any tree, a
# package that could install a capability (maintainer scripts), or a binary that needs a symbol
# version newer than RHEL 9 has.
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

# The package's binaries are stripped: the check reads the installed ones, and the package must
# hold exactly those, stripped as cmake/debian_tree.cmake strips them.
echo "== tests/symbol_check.py on the binaries the package is made of"
python3 tests/symbol_check.py --nm nm --shipped main --headers tests/support --seams platform \
    --binary "$work/root/usr/local/bin/kestrava" \
    --binary "$work/root/usr/local/lib/nagios/plugins/check_kestrava" ||
    fail "the packaged binaries hold names only tests use"
dpkg-deb -x "$deb" "$work/deb"
for binary in bin/kestrava lib/nagios/plugins/check_kestrava; do
    cp "$work/root/usr/local/$binary" "$work/stripped"
    strip --remove-section=.comment --remove-section=.note "$work/stripped"
    cmp -s "$work/stripped" "$work/deb/usr/$binary" ||
        fail "the package's $binary is not the checked one, stripped"
done

echo "== lintian $(basename "$deb")"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian"

# The RPM for the Red Hat family, from the same install tree: the .deb's files, where that family
# keeps them; checked by rpmlint with that family's settings, then installed into a scratch root.
rpm=$build/kestrava-${version}-1.$(uname -m).rpm
echo "== cpack -G RPM in $build"
rm -f "$rpm"
(cd "$build" && cpack -G RPM > "$work/cpack-rpm.log" 2>&1) || { cat "$work/cpack-rpm.log"; fail "cpack -G RPM"; }
[ -f "$rpm" ] || { fail "no $rpm"; exit 1; }
echo "== rpm -qip $(basename "$rpm")"
rpm -qip "$rpm"
echo "== rpm -qlp $(basename "$rpm")"
rpm -qlp "$rpm"
echo "== rpm -qp --requires --recommends $(basename "$rpm")"
rpm -qp --requires "$rpm"
rpm -qp --recommends "$rpm"
# The .deb's files and modes: the plugins in lib64, the Nagios definitions where that family's
# nagios reads them, the licence (the copyright file there) among the licences, and the changelog
# in the package's header.
same "the RPM's files and modes, those of the .deb where the Red Hat family keeps them" \
    "$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $1, $2, substr($6, 2)}' |
        sed -e 's| /usr/lib/nagios/| /usr/lib64/nagios/|' \
            -e 's| /etc/nagios-plugins/config/| /etc/nagios/conf.d/|' \
            -e 's| /usr/share/doc/kestrava/copyright$| /usr/share/licenses/kestrava/LICENSE|' \
            -e '\| /usr/share/doc/kestrava/changelog.gz$|d' | sort -k 3)" \
    "$(rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm" |
        grep '^-' | sort -k 3)"
# The folders it owns are its own; rpm's links from each binary's build ID aside. What it puts
# under /etc is configuration that an upgrade keeps.
owned=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | awk '$1 ~ /^d/ {print $2}' |
    grep -vE '^/usr/(lib64/nagios|share/doc/kestrava|share/licenses/kestrava|lib/\.build-id)(/|$)' || true)
[ -z "$owned" ] || fail "the RPM owns folders of the system: $owned"
same "the RPM's configuration files" "$(rpm -qlp "$rpm" | grep '^/etc/' || true)" \
    "$(rpm -qp --qf '[%{FILEFLAGS:fflags}:%{FILENAMES}\n]' "$rpm" | sed -n 's/^[a-z]*c[a-z]*n[a-z]*://p')"
same "the RPM's licence file" /usr/share/licenses/kestrava/LICENSE "$(rpm -qLp "$rpm")"
same "the RPM's version, the .deb's" "$(dpkg-deb -f "$deb" Version)" \
    "$(rpm -qp --qf '%{VERSION}' "$rpm")"
same "the RPM's Recommends" "(strongswan or libreswan)" "$(rpm -qp --recommends "$rpm")"
# An RPM can carry file capabilities and scripts that grant them; this one has neither.
same "the RPM's scripts and file capabilities (none)" "" \
    "$(rpm -qp --scripts "$rpm"; rpm -qp --qf '[%{FILECAPS}]' "$rpm")"
rpm -qp --requires "$rpm" | grep -q 'libnl' && fail "the RPM requires a netlink library"

echo "== rpmlint $(basename "$rpm") (with packaging/rpm/rpmlint.toml)"
rpmlint -c packaging/rpm/rpmlint.toml "$rpm" > "$work/rpmlint.txt" 2>&1 || true
cat "$work/rpmlint.txt"
# No signature is the one error allowed: a CI build has no key to sign with. rpmlint 2.4 records
# each manual page's section instead of its name, so it finds no page for any binary; that warning
# is allowed only for a binary whose page is in the package.
while read -r line; do
    case $line in
    *": E: no-signature") ;;
    *": W: no-manual-page-for-binary "*)
        rpm -qlp "$rpm" | grep -q "^/usr/share/man/man1/${line##* }\.1\.gz$" || fail "rpmlint: $line"
        ;;
    *": E: "* | *": W: "*) fail "rpmlint: $line" ;;
    esac
done < "$work/rpmlint.txt"

# rpm's database in the scratch root holds no other package, so the C and C++ runtimes the RPM
# requires are not there for it to see: --nodeps; the programs then run on the host's.
echo "== rpm --root $work/rpmroot -i $(basename "$rpm")"
rpmroot=$work/rpmroot
mkdir -p "$rpmroot"
rpmdb=(--root "$rpmroot" --dbpath /var/lib/rpm)
{ rpm "${rpmdb[@]}" --initdb && rpm "${rpmdb[@]}" -i --nodeps "$rpm"; } 2>&1 |
    grep -v 'use Alien instead\|assuming you know what you are doing' || true
rpm "${rpmdb[@]}" -q kestrava || fail "rpm --root: kestrava is not installed"
rpm "${rpmdb[@]}" -V --nodeps kestrava || fail "rpm --root -V: the installed files differ"
"$rpmroot/usr/bin/kestrava" > "$work/rpm-usage.txt" ||
    fail "the kestrava installed from the RPM does not run"
grep -q '^Usage:' "$work/rpm-usage.txt" || fail "the RPM's kestrava printed no usage text"
# The plugin's status for anything but a check is UNKNOWN (3).
plugin=$("$rpmroot/usr/lib64/nagios/plugins/check_kestrava" --version || true)
[[ $plugin == "check_kestrava $version"* ]] || fail "the check_kestrava installed from the RPM does not run"

echo "== the symbol versions that the packages' binaries need"
dpkg-deb -x "$deb" "$work/deb"
checker=$PWD/tests/symbol_versions.sh
(cd "$work" && "$checker" deb/usr/bin/kestrava \
    deb/usr/lib/nagios/plugins/check_kestrava rpmroot/usr/bin/kestrava \
    rpmroot/usr/lib64/nagios/plugins/check_kestrava) ||
    fail "a binary needs a symbol version newer than RHEL 9 has"

[ $status -eq 0 ] && echo "package check: clean"
exit $status
