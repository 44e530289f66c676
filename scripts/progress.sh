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
        while sleep 2; do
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
