#!/bin/sh
# Makes a program's manual page from its --help and --version output
# (cmake/help2roff.awk does the conversion), then a gzipped copy beside it.
#
#   man_page.sh PROGRAM NAME SUMMARY EXTRA-ROFF OUTPUT
#
# The date in the page's header is today's, or SOURCE_DATE_EPOCH's when
# that is set (reproducible builds).
set -eu
program=$1 name=$2 summary=$3 extra=$4 output=$5
awk_script=$(dirname "$0")/help2roff.awk
work=$output.work
mkdir -p "$(dirname "$output")"
"$program" --help >"$work.help"
"$program" --version >"$work.version"
version=$(head -n 1 "$work.version" | awk '{print $NF}')
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
else
    date=$(date -u +%Y-%m-%d)
fi
awk -v name="$name" -v summary="$summary" -v version="$version" -v date="$date" \
    -v versionfile="$work.version" -v extra="$extra" -f "$awk_script" "$work.help" >"$work.roff"
mv "$work.roff" "$output"
rm -f "$work.help" "$work.version"
gzip -9nc "$output" >"$output.gz"
