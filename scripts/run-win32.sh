#!/usr/bin/env bash
# Runs a 32-bit Windows program in the emulated 32-bit machine (Debian i386
# with Wine, under qemu-system-i386), with the .exe and .dll files of its
# directory beside it (so LoadLibrary("Quorvane.dll") finds the DLL there).
# Its output and exit status come back as this script's. Builds the guest
# image first when there is none (as root; see scripts/win32/build-image.sh).
#
# Usage: bash scripts/run-win32.sh PROGRAM.exe [ARGS...]
#   QUORVANE_WIN32_CACHE   where the guest image is kept
#   WIN32_RUN_LIMIT        seconds the whole run may take (default 1200)
set -euo pipefail
source "$(dirname "$0")/win32/common.sh"

(($# >= 1)) || win32_fail "usage: run-win32.sh PROGRAM.exe [ARGS...]"
program=$1
shift
[[ -f $program ]] || win32_fail "no such program: $program"
win32_image_ready || bash "$WIN32_ROOT/scripts/win32/build-image.sh"

job=$(win32_new_job "$(dirname "$program")")
trap 'rm -rf "$job"' EXIT
# A program from a directory without .exe/.dll name (unlikely) still goes in.
[[ -f $job/bin/$(basename "$program") ]] || cp "$program" "$job/bin/"
printf 'wine %s\nstatus=$?\nwineserver -k\nexit $status\n' \
    "$(win32_quote "./$(basename "$program")" "$@")" >>"$job/job.sh"
status=0
win32_boot "$job" || status=$?
exit "$status"
