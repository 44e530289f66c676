#!/usr/bin/env bash
# Builds the reference keeper (tools/mcukeeper) for the 32-bit Linux guest of
# the emulated Windows machine, with Debian's i686 cross compiler and the
# guest's own SQLite, in BUILD_DIR (default build-win32-keeper/).
#
# Usage: bash scripts/win32/build-keeper.sh [BUILD_DIR]   (after build-image.sh)
set -euo pipefail
source "$(dirname "$0")/common.sh"

# The guest's keeper needs no PostgreSQL store, and the host's libpq is not
# an i386 one: pkg-config is kept out.
build=${1:-$WIN32_ROOT/build-win32-keeper}
sysroot=$WIN32_CACHE/sysroot
[[ -f $sysroot/include/sqlite3.h ]] || win32_fail "no guest image in $WIN32_CACHE (build it first)"
mkdir -p "$build"
cmake -S "$WIN32_ROOT" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$WIN32_ROOT/scripts/win32/i686-linux.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQUORVANE_WERROR=ON -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_TOOLS=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=TRUE \
    -DSQLite3_INCLUDE_DIR="$sysroot/include" \
    -DSQLite3_LIBRARY="$sysroot/lib/libsqlite3.so" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; win32_fail "configuring the guest's keeper failed"; }
cmake --build "$build" --target mcukeeper -j "$(nproc)"
