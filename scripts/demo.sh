#!/usr/bin/env bash
# Quorvane demo: builds the library, the reference keeper (mcukeeper) and
# the command-line host (quorvane), and nothing else, in its own tree
# (build-demo/, Release), then starts the keeper
# on a free loopback port with a fresh store, and walks through registering,
# looking up and unregistering endpoints with the quorvane command-line host,
# which loads the library exactly as an application would.
#
# Usage: bash scripts/demo.sh        (BUILD_DIR=... to build elsewhere)
# 15-25 s on a fresh clone of a 2-core machine with the packages
# installed; the tests and the benchmark are scripts/test.sh's.
# Exits 0 only when every step gave the expected result.
set -uo pipefail

cd "$(dirname "$0")/.." || exit 1
BUILD_DIR=${BUILD_DIR:-build-demo}

heading() { printf '\n== %s\n' "$*"; }
fail() {
    printf 'demo: %s\n' "$*" >&2
    exit 1
}

# --- tools -----------------------------------------------------------------
heading "Checking the build tools"
source scripts/install_packages.sh || fail "no scripts/install_packages.sh"
install_packages demo build linux ||
    fail "missing packages (listed under [build] and [linux] in scripts/packages.txt); install them as root and run the demo again."
echo "all there: $(package_list build linux | tr '\n' ' ')"

# --- build -----------------------------------------------------------------
heading "Building the library, mcukeeper and quorvane in $BUILD_DIR"
started=$SECONDS
if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_BUILD_TOOLS=ON ||
        fail "configuring failed"
fi
cmake --build "$BUILD_DIR" --target Quorvane mcukeeper quorvane || fail "building failed"
echo "built in $((SECONDS - started)) s"
KEEPER=$BUILD_DIR/tools/mcukeeper/mcukeeper
CLI=$BUILD_DIR/tools/quorvane/quorvane
[[ -x $KEEPER && -x $CLI ]] || fail "the build made no $KEEPER or $CLI"

# --- keeper ----------------------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-demo.XXXXXX") || fail "no temporary directory"
KEEPER_PID=
cleanup() {
    if [[ -n $KEEPER_PID ]] && kill -0 "$KEEPER_PID" 2>/dev/null; then
        kill -TERM "$KEEPER_PID" 2>/dev/null
        wait "$KEEPER_PID" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

heading "Starting the keeper with a fresh store"
"$KEEPER" --port 0 --port-file "$WORK/port" --db "$WORK/keeper.db" --log-requests \
    >"$WORK/keeper.out" 2>"$WORK/keeper.log" &
KEEPER_PID=$!
for _ in $(seq 100); do
    [[ -s $WORK/port ]] && break
    kill -0 "$KEEPER_PID" 2>/dev/null || break
    sleep 0.1
done
[[ -s $WORK/port ]] || fail "the keeper did not start: $(cat "$WORK/keeper.log")"
PORT=$(cat "$WORK/port")
head -n 1 "$WORK/keeper.out"
echo "store: $WORK/keeper.db"

# --- operations ------------------------------------------------------------
failures=0
steps=0

# run EXPECTED_STATUS "EXPECTED LINE" -- ARGS...: runs quorvane against the
# keeper, shows what it printed, and checks its exit status and that the
# expected line is among its output lines.
run() {
    local want_status=$1 want_line=$2
    shift 3
    steps=$((steps + 1))
    echo "\$ quorvane --keeper 127.0.0.1:$PORT$(printf ' %q' "$@")"
    local output status
    output=$("$CLI" --keeper "127.0.0.1:$PORT" "$@" 2>&1)
    status=$?
    [[ -n $output ]] && printf '%s\n' "$output" | sed 's/^/  /'
    if [[ $status -eq $want_status ]] && grep -qxF -- "$want_line" <<<"$output"; then
        echo "  -> as expected (exit status $status)"
    else
        echo "  -> NOT as expected: wanted exit status $want_status and the line '$want_line', got exit status $status"
        failures=$((failures + 1))
    fi
}

heading "Registering endpoint node-a"
run 0 "<- ACK_REG_MCU_ENDPOINT" -- reg node-a

heading "Registering endpoint node-b"
run 0 "<- ACK_REG_MCU_ENDPOINT" -- reg node-b

heading "Looking up an endpoint whose id starts with 'node-'"
run 0 "id: node-a" -- get node-

heading "Unregistering node-a"
run 0 "<- ACK_UNREG_MCU_ENDPOINT" -- unreg node-a

heading "Unregistering node-a again: refused, code 3 = not registered"
echo "(the library logs refused unregistrations as NAK_REG_...; quorvane reads that"
echo " line, exits 1 for a refusal and prints the code)"
run 1 "<- NAK_REG_MCU_ENDPOINT: Code (3)" -- unreg node-a

heading "Unregistering node-b"
run 0 "<- ACK_UNREG_MCU_ENDPOINT" -- unreg node-b

heading "Looking up with nothing registered: refused, code 4 = no endpoint available"
echo "(a refusal: exit status 1, and the code on a line of its own)"
run 1 "code: 4" -- get ""

# --- stop ------------------------------------------------------------------
heading "Stopping the keeper"
kill -TERM "$KEEPER_PID"
wait "$KEEPER_PID"
keeper_status=$?
KEEPER_PID=
steps=$((steps + 1))
if [[ $keeper_status -eq 0 ]]; then
    echo "keeper stopped cleanly"
else
    echo "keeper exited with status $keeper_status"
    failures=$((failures + 1))
fi

heading "What the keeper logged (one line per request)"
sed 's/^/  /' "$WORK/keeper.log"

heading "Result"
if ((failures == 0)); then
    echo "all $steps steps gave the expected result"
    exit 0
fi
echo "$failures of $steps steps did not give the expected result"
exit 1
