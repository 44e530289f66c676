#!/usr/bin/env bash
# Lists the build tree's tests as ctest names them and checks each name:
# letters, digits and _ . / : < > + = - only (no blanks, no parameter
# values printed as bytes, which differ from build to build), and each name
# once.
#
#   check_test_names.sh CTEST BUILD-DIR
set -uo pipefail
ctest=$1 build=$2
listing=$("$ctest" --test-dir "$build" -N 2>&1) || {
    echo "FAIL: ctest -N failed:"$'\n'"$listing"
    exit 1
}
names=$(sed -n 's/^ *Test *#[0-9]*: //p' <<<"$listing")
count=$(grep -c . <<<"$names")
failures=0
if ((count == 0)); then
    echo "FAIL: ctest -N listed no tests:"$'\n'"$listing"
    exit 1
fi
bad=$(grep -vE '^[A-Za-z0-9_./:<>+=-]+$' <<<"$names")
if [[ -n $bad ]]; then
    echo "FAIL: $(grep -c . <<<"$bad") of $count test names are not plain names:"
    sed 's/^/    /' <<<"$bad"
    failures=1
fi
twice=$(sort <<<"$names" | uniq -d)
if [[ -n $twice ]]; then
    echo "FAIL: test names given more than once:"
    sed 's/^/    /' <<<"$twice"
    failures=1
fi
((failures == 0)) && echo "ok: all $count test names are plain and unique"
exit "$failures"
