#!/usr/bin/env bash
# Runs the Windows test programs of a 32-bit (mingw-i686) build in the
# emulated 32-bit machine, all in one boot. The programs and their arguments
# are the ones the build registers with ctest (every test whose command is a
# Windows program; host-side helpers such as Wine's start and stop are left
# out), so tests added to the build are picked up here as they are.
# Prints each program's output and verdict; exits non-zero when any failed or
# the emulation itself did.
#
# With --keeper, also runs the 32-bit command-line host against that build of
# the reference keeper (for i386 Linux) started in the guest.
#
# Usage: bash scripts/win32/run-tests.sh [--keeper MCUKEEPER] BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"

keeper=""
if [[ ${1:-} == --keeper ]]; then
    keeper=$2
    shift 2
fi
build=${1:?usage: run-tests.sh [--keeper MCUKEEPER] BUILD_DIR}
win32_image_ready || bash "$WIN32_ROOT/scripts/win32/build-image.sh"

job=$(win32_new_job "$build/bin")
trap 'rm -rf "$job"' EXIT

# One block of sh per test program: its environment (but Wine's own settings,
# which the guest sets), a time limit, and a line with the verdict.
ctest --test-dir "$build" --show-only=json-v1 >"$job/tests.json"
python3 - "$job/tests.json" "$job/bin" >"$job/tests.sh" <<'PY'
import json, os, shlex, sys
tests = json.load(open(sys.argv[1]))["tests"]
programs = set(os.listdir(sys.argv[2]))
quote = shlex.quote
count = 0
for test in tests:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    command = test.get("command") or []
    # The Windows program is the first word naming a .exe (anything before
    # it is an emulator such as wine).
    at = next((i for i, w in enumerate(command) if w.lower().endswith(".exe")), None)
    if at is None or props.get("DISABLED"):
        continue
    exe = os.path.basename(command[at])
    if exe not in programs:
        sys.exit("test %s: %s is not in the build's bin directory" % (test["name"], exe))
    env = [e for e in props.get("ENVIRONMENT", [])
           if e.split("=", 1)[0] not in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES")]
    limit = int(float(props.get("TIMEOUT", 600))) or 600
    words = ["./" + exe] + command[at + 1:]
    count += 1
    print("run_test %s %d %s wine %s" % (
        quote(test["name"]), limit,
        " ".join(["env"] + [quote(e) for e in env]),
        " ".join(quote(w) for w in words)))
if count == 0:
    sys.exit("no Windows test programs registered in the build")
print("# %d test programs" % count)
PY
if [[ -n $keeper ]]; then
    cp "$keeper" "$job/bin/mcukeeper"
    cp "$WIN32_ROOT/scripts/win32/keeper-scenario.sh" "$job/bin/"
    echo "run_test keeper_scenario 600 sh ./keeper-scenario.sh" >>"$job/tests.sh"
fi
count=$(grep -c '^run_test ' "$job/tests.sh")
echo "win32: $count test programs: $(grep '^run_test ' "$job/tests.sh" | cut -d' ' -f2 | tr '\n' ' ')"

cat >>"$job/job.sh" <<'JOB'
failed=0
# run_test NAME LIMIT COMMAND...: runs one program with its limit and prints
# its verdict; the verdicts also go to /job/results for the host.
run_test() {
    name=$1 limit=$2
    shift 2
    echo "== win32 test $name: $*"
    start=$(date +%s)
    timeout -k 10 "$limit" "$@" </dev/null
    status=$?
    took=$(($(date +%s) - start))
    if [ "$status" -eq 0 ]; then
        verdict=passed
    else
        verdict="FAILED (exit status $status)"
        [ "$status" -eq 124 ] && verdict="FAILED (no result within $limit s)"
        failed=$((failed + 1))
    fi
    echo "== win32 test $name $verdict in $took s"
    echo "$name $status $took" >>/job/results
}
JOB
cat "$job/tests.sh" >>"$job/job.sh"
cat >>"$job/job.sh" <<'JOB'
wineserver -k
exit $failed
JOB

start=$SECONDS
status=0
win32_boot "$job" || status=$?
echo "win32: guest run took $((SECONDS - start)) s"
((status != 125)) || exit 1
results=$(cat "$job/results" 2>/dev/null || true)
ran=$(grep -c . <<<"$results" || true)
passed=$(awk '$2 == 0' <<<"$results" | grep -c . || true)
echo "win32: $passed of $count test programs passed in the 32-bit guest"
if ((status != 0 || passed != count || ran != count)); then
    awk '$2 != 0 {print "win32: FAILED: " $1 " (exit status " $2 ")"}' <<<"$results"
    ((ran == count)) || echo "win32: only $ran of $count test programs ran"
    exit 1
fi
