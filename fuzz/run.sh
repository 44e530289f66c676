#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in their own build folder and runs both at
# once, each for SECONDS seconds, starting from the seed corpora.
#
# Usage: fuzz/run.sh SECONDS
# The targets are built by the fuzz preset of CMakePresets.json in build-fuzz
# (the same by hand: cmake --workflow --preset fuzz).
#
# New inputs that widen coverage go to build-fuzz/corpus/<target>, not to the
# seed corpora in fuzz/corpus. Exits non-zero when a target crashes, leaks,
# times out or runs out of memory; the input that did it is kept in
# build-fuzz/artifacts/<target>/ (copy it into fuzz/corpus/<target> once the
# fault is fixed, so the replay tests keep checking it).
set -uo pipefail

if [[ $# -ne 1 || ! $1 =~ ^[0-9]+$ || $1 -lt 1 ]]; then
    echo "usage: $0 SECONDS" >&2
    exit 64
fi
seconds=$1
cd "$(dirname "$0")/.." || exit 1
source scripts/install_packages.sh || exit 1
# clang and its sanitizer/libFuzzer runtimes, SQLite for the keeper target.
install_packages fuzz build linux clang || exit 1

build="build-fuzz"
mkdir -p "$build" || exit 1
cmake --preset fuzz >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build --preset fuzz || exit 1

# target name, seed corpus, longest input
targets=(
    "quorvane_reply_fuzz fuzz/corpus/reply 70000"
    "mcukeeper_request_fuzz fuzz/corpus/keeper 4096"
)
pids=()
for entry in "${targets[@]}"; do
    read -r name seeds max_len <<<"$entry"
    mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
    # Any limit left from the shell must not cut the reply target's
    # descriptor use short; leaks are checked at exit.
    "$build/fuzz/$name" "$build/corpus/$name" "$seeds" \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -max_len="$max_len" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$name/" >"$build/$name.log" 2>&1 &
    pids+=("$!")
done

status=0
for i in "${!targets[@]}"; do
    read -r name _ <<<"${targets[$i]}"
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" |
            grep -o '[0-9]*$')
        echo "fuzz: $name: no finding in ${seconds}s (${runs:-?} runs)"
    else
        status=1
        echo "fuzz: $name FAILED; log $build/$name.log, input in $build/artifacts/$name/"
        grep -E 'ERROR|SUMMARY|reply fuzz:|keeper fuzz:|Test unit written' "$build/$name.log" |
            head -20
    fi
done
exit $status
