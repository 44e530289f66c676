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

source scripts/install_packages.sh

stage_linux() {
    cmake --preset native
    cmake --build --preset native
    ctest --preset native -j "$JOBS"
}

stage_windows() {
    cmake --preset mingw-i686
    cmake --build --preset mingw-i686
    cmake --build --preset mingw-i686 --target check_dll
    cmake --preset mingw-x86_64
    cmake --build --preset mingw-x86_64
    cmake --build --preset mingw-x86_64 --target check_dll
    ctest --preset mingw-x86_64
}

stage_asan() { bash scripts/sanitize.sh asan; }
stage_tsan() { bash scripts/sanitize.sh tsan; }
stage_fuzz() { bash fuzz/run.sh "$FUZZ_SECONDS"; }

# Every group of scripts/packages.txt.
install_packages test
for stage in "${STAGES[@]}"; do
    start=$SECONDS
    echo "== stage $stage"
    "stage_$stage"
    echo "== stage $stage passed in $((SECONDS - start)) s"
done
echo "== all stages passed: ${STAGES[*]}"
