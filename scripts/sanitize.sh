#!/usr/bin/env bash
# Builds everything with clang and a sanitizer in its own build folder and
# runs the whole test suite there (but the package test, see below).
#
# Usage: scripts/sanitize.sh asan|tsan
#   asan: AddressSanitizer + UndefinedBehaviorSanitizer, any finding fatal
#         (build-asan)
#   tsan: ThreadSanitizer (build-tsan)
#   SANITIZE_BUILD_DIR   build folder instead of the default
#   CTEST_ARGS           extra ctest arguments (e.g. "-R Fault")
# Exits non-zero when the build fails or any test fails or reports.
set -uo pipefail

mode=${1:-}
case "$mode" in
    asan)
        flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
        # Leaks, bad frees and use after return count; every report is fatal.
        export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:abort_on_error=1:strict_string_checks=1}
        export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
        ;;
    tsan)
        flags="-fsanitize=thread -fno-omit-frame-pointer"
        export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
        ;;
    *)
        echo "usage: $0 asan|tsan" >&2
        exit 64
        ;;
esac
cd "$(dirname "$0")/.." || exit 1
source scripts/install_packages.sh || exit 1
build=${SANITIZE_BUILD_DIR:-build-$mode}

need_packages=()
command -v clang++ >/dev/null || need_packages+=(clang)
command -v ninja >/dev/null || need_packages+=(ninja-build)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a >/dev/null 2>&1 ||
    need_packages+=(libclang-rt-dev)
[[ -e /usr/include/sqlite3.h ]] || need_packages+=(libsqlite3-dev)
[[ -e /usr/include/gtest/gtest.h ]] || need_packages+=(libgtest-dev)
install_packages sanitize "${need_packages[@]}" || exit 1

# Programs carry the sanitizer runtime (linked statically, as clang does by
# default) and export it to libraries they load. libQuorvane.so itself is
# linked with --no-undefined, which the runtime's symbols cannot meet at link
# time; "-z undefs" at the very end of the link line (after the library's
# own options) lets them be resolved when the library is loaded instead.
mkdir -p "$build" || exit 1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_CXX_STANDARD_LIBRARIES="-Wl,-z,undefs" \
    -DQUORVANE_FUZZ=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" || exit 1

# ThreadSanitizer's fixed memory layout does not fit the address-space
# randomisation of newer kernels; run the tests without it there.
run=()
if [[ $mode == tsan ]] && command -v setarch >/dev/null; then
    run=(setarch "$(uname -m)" -R)
fi
# The package test installs this build and links a plain consumer against
# the installed, instrumented library, which cannot run without the
# sanitizer runtime loaded first: it is left to the ordinary build.
# shellcheck disable=SC2086
"${run[@]}" ctest --test-dir "$build" --output-on-failure -j2 -LE '^package$' ${CTEST_ARGS:-}
