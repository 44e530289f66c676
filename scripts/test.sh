#!/usr/bin/env bash
# Runs every test of the project, in stages:
#   linux     native build (warnings as errors) and the whole test suite,
#             the install-and-consume package check included
#   windows   both DLLs cross-built and checked as shipped (exports, imports,
#             version), and the test suite run under Wine (x86_64), the
#             package check with a Windows consumer included
#   asan      the suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      the suite under ThreadSanitizer
#   fuzz      the fuzz targets for a bounded time (FUZZ_SECONDS, default 60)
#
# Usage: bash scripts/test.sh [stage ...]   (no stage: all of them)
# On a fresh Debian 12 machine, run as root, it installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_STAGES=(linux windows asan tsan fuzz)
STAGES=("$@")
((${#STAGES[@]} > 0)) || STAGES=("${ALL_STAGES[@]}")
JOBS=$(nproc 2>/dev/null || echo 2)
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}

PACKAGES=(cmake ninja-build g++ pkg-config libsqlite3-dev libgtest-dev googletest
          g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
          binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine64 python3-pefile
          clang libclang-rt-14-dev libpq-dev postgresql)

install_missing() {
    local missing=() package
    command -v dpkg-query >/dev/null 2>&1 || return 0
    for package in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$package")
    done
    ((${#missing[@]} == 0)) && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing packages: ${missing[*]} (install them as root)" >&2
        exit 1
    fi
    echo "== installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

stage_linux() {
    cmake --preset native
    cmake --build --preset native
    ctest --preset native -j "$JOBS"
}

stage_windows() {
    cmake --preset mingw-i686
    cmake --build --preset mingw-i686
    /usr/bin/python3 scripts/check_dll.py i686-w64-mingw32-objdump build-win-i686/bin/Quorvane.dll
    cmake --preset mingw-x86_64
    cmake --build --preset mingw-x86_64
    /usr/bin/python3 scripts/check_dll.py x86_64-w64-mingw32-objdump build-win-x86_64/bin/Quorvane.dll
    ctest --preset mingw-x86_64
}

stage_asan() { bash scripts/sanitize.sh asan; }
stage_tsan() { bash scripts/sanitize.sh tsan; }
stage_fuzz() { bash fuzz/run.sh "$FUZZ_SECONDS"; }

install_missing
for stage in "${STAGES[@]}"; do
    start=$SECONDS
    echo "== stage $stage"
    "stage_$stage"
    echo "== stage $stage passed in $((SECONDS - start)) s"
done
echo "== all stages passed: ${STAGES[*]}"
