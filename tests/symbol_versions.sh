#!/usr/bin/env bash
# Fails when a binary needs a symbol version newer than the oldest Red Hat family release in
# support provides: RHEL 9 has glibc 2.34 and the C++ runtime and libgcc of GCC 11, and a binary
# that needs more does not start there at all. Prints, for each binary, the newest version it
# needs of each library and the libraries it needs.
# usage: tests/symbol_versions.sh [-l FAMILY_VERSION]... BINARY...
#   -l GLIBC_2.28  replaces the limit of that family (GLIBC, GLIBCXX, CXXABI, GCC)
set -euo pipefail
declare -A limit=([GLIBC]=2.34 [GLIBCXX]=3.4.29 [CXXABI]=1.3.13 [GCC]=7.0.0)
while getopts l: option; do
    case $option in
    l) limit[${OPTARG%%_*}]=${OPTARG#*_} ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
status=0
for binary in "$@"; do
    # objdump -T names the version of each symbol the binary takes from a library.
    versions=$( (objdump -T "$binary" || true) |
        grep -oE '\b(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9][0-9.]*' | sort -u -V || true)
    if ! grep -q '^GLIBC_' <<< "$versions"; then
        echo "FAILED: $binary: objdump -T shows no GLIBC symbol version"
        status=1
        continue
    fi
    summary=""
    for family in GLIBC GLIBCXX CXXABI GCC; do
        newest=$(sed -n "s/^${family}_//p" <<< "$versions" | sort -V | tail -1)
        [ -n "$newest" ] || continue
        summary+=" ${family}_$newest"
        # Version order, not text order: 3.4.29 is newer than 3.4.3.
        if [ "$(printf '%s\n' "$newest" "${limit[$family]}" | sort -V | tail -1)" != \
            "${limit[$family]}" ]; then
            echo "FAILED: $binary needs ${family}_$newest, newer than" \
                "${family}_${limit[$family]}"
            status=1
        fi
    done
    needed=$(objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ')
    echo "$binary:$summary (needs ${needed% })"
done
exit $status
