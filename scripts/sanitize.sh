#!/usr/bin/env bash
# Builds everything with clang and a sanitizer (the asan and tsan presets of
# CMakePresets.json) and runs the whole test suite there (but the package
# test, see below).
#
# Usage: scripts/sanitize.sh asan|tsan
#   asan: AddressSanitizer + UndefinedBehaviorSanitizer, any finding fatal
#         (build-asan); leaks, bad frees and use after return count
#   tsan: ThreadSanitizer (build-tsan)
#   CTEST_ARGS   extra ctest arguments (e.g. "-R Fault")
#   ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS   added after the presets' own
#                options, so a setting given here wins
# The same by hand: cmake --workflow --preset asan (or tsan).
# Exits non-zero when the build fails or any test fails or reports.
#
# How the presets build: programs carry the sanitizer runtime (linked
# statically, as clang does by default) and export it to libraries they load.
# libQuorvane.so itself is linked with --no-undefined, which the runtime's
# symbols cannot meet at link time; "-z undefs" at the very end of the link
# line (CMAKE_CXX_STANDARD_LIBRARIES, after the library's own options) lets
# them be resolved when the library is loaded instead. The package test
# installs the build and links a plain consumer against the installed,
# instrumented library, which cannot run without the sanitizer runtime loaded
# first: the test presets leave it to the ordinary build.
set -uo pipefail

mode=${1:-}
case "$mode" in
    asan | tsan) ;;
    *)
        echo "usage: $0 asan|tsan" >&2
        exit 64
        ;;
esac
cd "$(dirname "$0")/.." || exit 1
source scripts/install_packages.sh || exit 1
install_packages sanitize build linux clang || exit 1

# The presets build in build-asan and build-tsan.
mkdir -p "build-$mode" || exit 1
cmake --preset "$mode" >"build-$mode/configure.log" 2>&1 ||
    { cat "build-$mode/configure.log"; exit 1; }
cmake --build --preset "$mode" || exit 1

# ThreadSanitizer's fixed memory layout does not fit the address-space
# randomisation of newer kernels; run the tests without it there.
run=()
if [[ $mode == tsan ]] && command -v setarch >/dev/null; then
    run=(setarch "$(uname -m)" -R)
fi
# shellcheck disable=SC2086
"${run[@]}" ctest --preset "$mode" ${CTEST_ARGS:-}
