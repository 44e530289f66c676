# shellcheck shell=bash
# Sourced by the build and test scripts (not run on its own).
#
# with_heartbeat LABEL COMMAND [ARG...]
#   Runs COMMAND with its standard output and standard error passed through
#   as they come (both to standard output), and prints a line saying LABEL
#   is still running whenever COMMAND has printed nothing for 28 s (so no
#   silence lasts more than 30 s): a long silent step (a package
#   installation, a first Wine boot, a build whose output is held back)
#   never looks like a hang. Returns COMMAND's exit status.
#   QUORVANE_HEARTBEAT_SECONDS changes the 28 s.
#
# step COMMAND [ARG...]
#   Runs COMMAND; when it fails, prints "== step FAILED (exit status N):
#   COMMAND ARG..." and returns its status. A stage is a list of
#   `step ... || return` lines, so it ends at its first failing step however
#   it is called: bash ignores `set -e` in a function called as a condition
#   (`if stage; then`), and with_heartbeat turns it off, so a stage must
#   never rely on it. When QUORVANE_FAILED_STEP_FILE names a file, the first
#   failing step's command is also written there, for the run's table.
#
# quiet_step LABEL LOG COMMAND [ARG...]
#   Says LABEL, runs COMMAND with its output in the file LOG, shown only when
#   it fails, with the same heartbeat. Returns COMMAND's exit status.

with_heartbeat() {
    local label=$1
    shift
    local every=${QUORVANE_HEARTBEAT_SECONDS:-28}
    local stamp
    stamp=$(mktemp "${TMPDIR:-/tmp}/quorvane-heartbeat.XXXXXX")
    local started=$SECONDS
    (
        # sleep is left running when the loop is killed: it must not hold
        # the caller's output open (a command substitution would wait for it).
        while sleep 2 </dev/null >/dev/null 2>&1; do
            [[ -e $stamp ]] || exit 0
            now=$(date +%s)
            last=$(stat -c %Y "$stamp" 2>/dev/null) || exit 0
            if ((now - last >= every)); then
                echo "   ... $label: still running, $((SECONDS - started)) s so far"
                : >"$stamp"
            fi
        done
    ) &
    local beat=$! status errexit=0
    [[ $- == *e* ]] && errexit=1
    set +e
    "$@" 2>&1 | while IFS= read -r line || [[ -n $line ]]; do
        printf '%s\n' "$line"
        : >"$stamp"
    done
    status=${PIPESTATUS[0]}
    ((errexit == 0)) || set -e
    rm -f "$stamp"
    kill "$beat" 2>/dev/null || true
    wait "$beat" 2>/dev/null || true
    return "$status"
}

step() {
    local status=0
    "$@" || status=$?
    ((status != 0)) || return 0
    echo "== step FAILED (exit status $status): $*"
    if [[ -n ${QUORVANE_FAILED_STEP_FILE:-} && ! -s $QUORVANE_FAILED_STEP_FILE ]]; then
        printf '%s\n' "$*" >"$QUORVANE_FAILED_STEP_FILE"
    fi
    return "$status"
}

quiet_step() {
    local label=$1 log=$2
    shift 2
    echo "$label"
    with_heartbeat "$label" _quiet_step_run "$log" "$@"
}

_quiet_step_run() {
    local log=$1 status=0
    shift
    "$@" >"$log" 2>&1 || status=$?
    ((status == 0)) || cat "$log"
    return "$status"
}
