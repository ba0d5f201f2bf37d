#!/usr/bin/env bash
# Installs the Debian packages that the builds and the tests need, when any is missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev
    g++-mingw-w64-x86-64 wine wine64 python3-pefile valgrind
    dpkg-dev file lintian mandoc rpm rpmlint
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
