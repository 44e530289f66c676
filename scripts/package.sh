#!/usr/bin/env bash
# Makes the release packages and puts them in out/packages/:
#   Quorvane-<version>-win32.zip, Quorvane-<version>-win64.zip
#   libquorvane1_<version>-1_<arch>.deb, libquorvane-dev_..., mcukeeper_...
#   Quorvane-<version>-source.tar.gz
#
# Usage: bash scripts/package.sh [deb] [win32] [win64] [source]   (none: all)
# Each kind has its own Release build tree without the test suite
# (build-pkg-deb, build-pkg-win32, build-pkg-win64); a rerun rebuilds only
# what changed. The same packages come from
#   cmake --build <tree> --target package
# in a tree configured as below.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh

KINDS=("$@")
((${#KINDS[@]} > 0)) || KINDS=(deb win32 win64 source)
OUT=out/packages
mkdir -p "$OUT"
JOBS=$(nproc 2>/dev/null || echo 2)

# Each step says what it does; its output goes to <tree>/package-*.log and is shown
# only when it fails; a line at least every 30 s says a long one still runs.
configure() {
    local dir=$1
    shift
    mkdir -p "$dir"
    quiet_step "package: configuring $dir" "$dir/package-configure.log" \
        cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
        -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_WERROR=ON "$@"
}

# build TREE: builds the tree and makes its packages (cpack).
build() {
    quiet_step "package: building $1 and its packages" "$1/package-build.log" \
        cmake --build "$1" -j "$JOBS" --target package
}

# Copies what cpack made in <tree>/packages (not its work folder) to $OUT.
collect() {
    find "$1/packages" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.zip' -o -name '*.tar.gz' \) \
        -exec cp -p {} "$OUT/" \; -exec basename {} \;
}

package_deb() {
    # The hardening and optimisation flags of a Debian build; /usr as the
    # prefix gives the multiarch library directory.
    # hardening=+all adds immediate binding (-z now) to the defaults.
    export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
    local cppflags ldflags
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    ldflags=$(dpkg-buildflags --get LDFLAGS)
    configure build-pkg-deb -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
        -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
    rm -f build-pkg-deb/packages/*.deb
    build build-pkg-deb
    collect build-pkg-deb
}

package_windows() {
    local name=$1 arch=$2
    configure "build-pkg-$name" -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$arch.cmake"
    rm -f "build-pkg-$name"/packages/*.zip
    build "build-pkg-$name"
    collect "build-pkg-$name"
}

package_source() {
    # Any configured tree has the source package's configuration.
    [[ -f build-pkg-deb/CPackSourceConfig.cmake ]] || configure build-pkg-deb -DCMAKE_INSTALL_PREFIX=/usr
    rm -f build-pkg-deb/packages/*-source.tar.gz
    quiet_step "package: source tarball" build-pkg-deb/package-source.log \
        bash -c 'cd build-pkg-deb && cpack --config CPackSourceConfig.cmake'
    collect build-pkg-deb | grep -- '-source\.tar\.gz$'
}

for kind in "${KINDS[@]}"; do
    case $kind in
        deb) package_deb ;;
        win32) package_windows win32 i686 ;;
        win64) package_windows win64 x86_64 ;;
        source) package_source ;;
        *)
            echo "unknown package kind: $kind (deb, win32, win64, source)" >&2
            exit 2
            ;;
    esac
done
echo "packages in $OUT/"
