#!/usr/bin/env bash
# Checks that scripts/test.sh reports a stage FAILED, names the failing step
# and exits non-zero when any one step of the stage fails (the first, a
# middle or the last one), that the steps after it do not run, and that a
# stage whose steps all pass is reported passed.
#
# The real test.sh, progress.sh and install_packages.sh run in a scratch copy
# of the tree, with an empty package list (nothing to install), fake cmake
# and ctest first on PATH, and fakes for the scripts the stages call
# (package.sh, check_release.sh, sanitize.sh, fuzz/run.sh). Every fake
# appends its name and arguments to a log and fails when that line contains
# FAKE_FAIL. No root, no network; a few seconds.
#
# Usage: check_test_script.sh SOURCE_TREE
set -uo pipefail

source_tree=${1:?usage: check_test_script.sh SOURCE_TREE}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-test-script.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

tree=$work/tree
mkdir -p "$tree/scripts/win32" "$tree/tests/package" "$tree/fuzz" "$work/bin"
cp "$source_tree"/scripts/{test.sh,progress.sh,install_packages.sh} "$tree/scripts/" || exit 1
: >"$work/packages.txt"
# No emulated 32-bit machine here.
echo 'win32_image_ready() { return 1; }' >"$tree/scripts/win32/common.sh"

# One fake for every command: logs "NAME ARGS", fails on FAKE_FAIL.
cat >"$work/fake" <<'FAKE'
#!/usr/bin/env bash
line="$(basename "$0") $*"
printf '%s\n' "$line" >>"$FAKE_LOG"
if [[ -n ${FAKE_FAIL:-} && $line == *"$FAKE_FAIL"* ]]; then
    echo "fake: $line fails"
    exit 3
fi
# The package script leaves a package of this run behind; the check lists
# what it was given.
case $(basename "$0") in
    package.sh) mkdir -p out/packages && : >out/packages/made-now.deb ;;
    check_release.sh) ls "$1" | sed 's/^/  saw /' >>"$FAKE_LOG" ;;
esac
exit 0
FAKE
chmod +x "$work/fake"
for name in cmake ctest; do ln -s "$work/fake" "$work/bin/$name"; done
for script in scripts/package.sh scripts/sanitize.sh fuzz/run.sh tests/package/check_release.sh; do
    ln -s "$work/fake" "$tree/$script"
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run_case STAGES FAKE_FAIL WANT_STATUS WANT_LINES NOT_RUN
#   Runs test.sh on STAGES with FAKE_FAIL; checks its exit status is (zero:
#   0, non-zero: not 0), that every ';'-separated line of WANT_LINES is in
#   its output or the fakes' log, and that no line of either contains
#   NOT_RUN.
run_case() {
    local stages=$1 failing=$2 want=$3 want_lines=$4 not_run=$5
    local log=$work/calls.log output status=0
    : >"$log"
    rm -rf "$tree/out"
    mkdir -p "$tree/out/packages" && : >"$tree/out/packages/left-from-before.deb"
    # shellcheck disable=SC2086
    output=$(cd "$tree" && PATH="$work/bin:$PATH" FAKE_LOG=$log FAKE_FAIL=$failing \
        QUORVANE_PACKAGE_FILE=$work/packages.txt CI= bash scripts/test.sh $stages 2>&1) ||
        status=$?
    local name="test.sh $stages${failing:+ with '$failing' failing}"
    if [[ $want == zero ]] && ((status != 0)); then
        fail "$name: exit status $status, wanted 0"
    elif [[ $want == non-zero ]] && ((status == 0)); then
        fail "$name: exit status 0, wanted non-zero"
    fi
    local line
    local seen
    seen=$(printf '%s\n' "$output"; cat "$log")
    IFS=';' read -ra lines <<<"$want_lines"
    for line in "${lines[@]}"; do
        grep -qF -- "$line" <<<"$seen" || fail "$name: no line with '$line'"
    done
    if [[ -n $not_run ]] && grep -qF -- "$not_run" <<<"$seen"; then
        fail "$name: a line with '$not_run'"
    fi
    # The failing step is named where it fails, in the stage's line and in
    # the table.
    if [[ -n $failing ]]; then
        local where
        for where in "== step FAILED (exit status 3): " "FAILED in " "FAILED  "; do
            grep -F -- "$where" <<<"$output" | grep -qF -- "$failing" ||
                fail "$name: no '$where' line naming the step"
        done
    fi
    if ((failures > 0)); then
        echo "--- output of $name"
        printf '%s\n' "$output"
        echo "--- calls"
        cat "$log"
        exit 1
    fi
    echo "ok: $name"
}

# stages | failing step | exit | lines wanted (;) | line that must not be
cases=(
    "linux||zero|== stage linux passed;ctest --preset native|FAILED"
    "linux|cmake --preset native|non-zero|== stage linux FAILED|cmake --build"
    "linux|cmake --build --preset native|non-zero|== stage linux FAILED|ctest"
    "linux|ctest --preset native|non-zero|== stage linux FAILED|passed"
    "windows||zero|== stage windows passed;ctest --preset mingw-x86_64|FAILED"
    "windows|cmake --build --preset mingw-i686 --target check_dll|non-zero|== stage windows FAILED|mingw-x86_64"
    "windows|cmake --build --preset mingw-x86_64 --target check_dll|non-zero|== stage windows FAILED|ctest"
    # The package check sees only what this run made.
    "package||zero|== stage package passed;saw made-now.deb|left-from-before"
    "package|package.sh|non-zero|== stage package FAILED|check_release.sh"
    "package|check_release.sh|non-zero|== stage package FAILED|passed"
    "asan|sanitize.sh asan|non-zero|== stage asan FAILED|passed"
    "fuzz|run.sh|non-zero|== stage fuzz FAILED|passed"
    # A failed stage does not stop the next one, and fails the run.
    "linux package|cmake --build --preset native|non-zero|== stage linux FAILED;== stage package passed;1 of 2 stages FAILED|ctest"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r stages failing want want_lines not_run <<<"$entry"
    run_case "$stages" "$failing" "$want" "$want_lines" "$not_run"
done

((failures == 0)) || exit 1
echo "test.sh: every stage stops at its failing step and reports it"
