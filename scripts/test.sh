#!/usr/bin/env bash
# Runs every test of the project, in stages:
#   linux     native build (warnings as errors) and the whole test suite,
#             the install-and-consume package check included
#   windows   both DLLs cross-built and checked as shipped (exports, imports,
#             version), and the test suite run under Wine (x86_64), the
#             package check with a Windows consumer included
#   win32     the 32-bit DLL's Windows test programs (and the 32-bit
#             command-line host against the keeper) run in an emulated 32-bit
#             machine: Debian i386 with Wine under qemu-system-i386, image
#             built and cached in QUORVANE_WIN32_CACHE (docs/windows.md)
#   package   the release packages made (scripts/package.sh) and checked as
#             users get them (tests/package/check_release.sh): Windows zips
#             with Visual C++ and MinGW hosts, .debs installed and purged
#             (as root), the source tarball built
#   asan      the suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      the suite under ThreadSanitizer
#   fuzz      the fuzz targets for a bounded time (FUZZ_SECONDS, default 60)
#
# Usage: bash scripts/test.sh [stage ...]   (no stage: all of them)
# On a fresh Debian 12 machine, run as root, it installs what it needs
# (waiting for another apt to let go of its lock). A stage stops at its
# first failing step, which it names, and is reported FAILED; the next stage
# still runs; a line comes at least every 30 s
# while a stage is silent, and a table of the stages' times and results
# ends the run. The exit status is 0 only when every stage passed.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_STAGES=(linux windows win32 package asan tsan fuzz)
STAGES=("$@")
((${#STAGES[@]} > 0)) || STAGES=("${ALL_STAGES[@]}")
JOBS=$(nproc 2>/dev/null || echo 2)
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}

source scripts/install_packages.sh
source scripts/progress.sh

# Every stage is a list of steps, each `step ... || return`: the stage ends
# at its first failing step and names it (scripts/progress.sh says why
# `set -e` cannot be relied on here).
stage_linux() {
    step cmake --preset native || return
    step cmake --build --preset native || return
    step ctest --preset native -j "$JOBS"
}

stage_windows() {
    step cmake --preset mingw-i686 || return
    step cmake --build --preset mingw-i686 || return
    step cmake --build --preset mingw-i686 --target check_dll || return
    step cmake --preset mingw-x86_64 || return
    step cmake --build --preset mingw-x86_64 || return
    step cmake --build --preset mingw-x86_64 --target check_dll || return
    step ctest --preset mingw-x86_64
}

# Needs root (or a guest image already built) and packages of its own; on a
# developer machine without them it says so and is skipped, in CI it fails.
stage_win32() {
    [[ $(id -u) -ne 0 ]] || install_packages win32 win32
    local missing
    missing=$(missing_packages win32)
    local why=""
    [[ -z $missing ]] || why="missing packages: $missing (install them as root)"
    if [[ -z $why && $(id -u) -ne 0 ]] &&
        ! (source scripts/win32/common.sh && win32_image_ready); then
        why="building the guest image needs root (bash scripts/win32/build-image.sh)"
    fi
    if [[ -n $why ]]; then
        [[ ${CI:-} == true ]] && { echo "stage win32 cannot run: $why" >&2; return 1; }
        echo "== stage win32 SKIPPED: $why"
        return 0
    fi
    step cmake --preset mingw-i686 || return
    step cmake --build --preset mingw-i686 || return
    step cmake --build --preset mingw-i686 --target check_dll || return
    step bash scripts/win32/build-image.sh || return
    step bash scripts/win32/build-keeper.sh || return
    step bash scripts/win32/run-tests.sh --keeper build-win32-keeper/tools/mcukeeper/mcukeeper \
        build-win-i686
}

# The 32-bit Visual C++ and MinGW hosts also run in the emulated 32-bit
# machine when its image is there (the win32 stage builds it).
# It starts from an empty out/packages, so the check can only see packages
# this run made.
stage_package() {
    step rm -rf out/packages || return
    step bash scripts/package.sh || return
    local run_win32=0
    (source scripts/win32/common.sh && win32_image_ready) && run_win32=1
    step env QUORVANE_RUN_WIN32=$run_win32 bash tests/package/check_release.sh out/packages
}

stage_asan() { step bash scripts/sanitize.sh asan; }
stage_tsan() { step bash scripts/sanitize.sh tsan; }
stage_fuzz() { step bash fuzz/run.sh "$FUZZ_SECONDS"; }

for stage in "${STAGES[@]}"; do
    declare -F "stage_$stage" >/dev/null || {
        echo "unknown stage '$stage' (stages: ${ALL_STAGES[*]})" >&2
        exit 2
    }
done

# Every group of scripts/packages.txt but win32's, which its stage installs.
# shellcheck disable=SC2046
with_heartbeat "installing packages" install_packages test $(package_groups | grep -vx win32)

results=()
failed=0
run_start=$SECONDS
QUORVANE_FAILED_STEP_FILE=$(mktemp "${TMPDIR:-/tmp}/quorvane-failed-step.XXXXXX")
export QUORVANE_FAILED_STEP_FILE
trap 'rm -f "$QUORVANE_FAILED_STEP_FILE"' EXIT
for stage in "${STAGES[@]}"; do
    start=$SECONDS
    : >"$QUORVANE_FAILED_STEP_FILE"
    echo "== stage $stage"
    status=0
    with_heartbeat "stage $stage" "stage_$stage" || status=$?
    failed_step=$(head -n 1 "$QUORVANE_FAILED_STEP_FILE")
    if ((status == 0)); then
        result=passed
    else
        result=FAILED
        failed=$((failed + 1))
    fi
    elapsed=$((SECONDS - start))
    echo "== stage $stage $result in $elapsed s${failed_step:+ (at step: $failed_step)}"
    results+=("$(printf '%-8s %-7s %4d:%02d%s' "$stage" "$result" $((elapsed / 60)) $((elapsed % 60)) \
        "${failed_step:+   at: $failed_step}")")
done

total=$((SECONDS - run_start))
echo
echo "== stage    result   time (min:s)"
for line in "${results[@]}"; do echo "   $line"; done
printf '   %-8s %-7s %4d:%02d\n' total "" $((total / 60)) $((total % 60))
if ((failed > 0)); then
    echo "== $failed of ${#STAGES[@]} stages FAILED"
    exit 1
fi
echo "== all stages passed: ${STAGES[*]}"
