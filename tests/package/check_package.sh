#!/usr/bin/env bash
# Checks the installed Quorvane package from the outside.
#
#   check_package.sh <build dir> [<source dir>]
#       Linux: installs <build dir> into a temporary prefix, checks the layout,
#       builds tests/package/consumer against it with find_package and, as a
#       plain compiler invocation, with pkg-config, and runs both. Then moves
#       the prefix elsewhere, removes nothing but the old location, and builds
#       and runs both again from the moved prefix.
#
#   check_package.sh --windows <x86_64 build dir> [<source dir>]
#       Installs a mingw-w64 x86_64 build into a temporary prefix, moves it,
#       cross-builds the consumer against it with find_package and the
#       mingw x86_64 toolchain file, and runs consumer.exe under wine64 with
#       Quorvane.dll copied beside it.
#
# Environment: CMAKE (cmake), CC (cc), PKG_CONFIG (pkg-config),
# WINE64 (/usr/lib/wine/wine64), KEEP_TMP=1 keeps the temporary directory.
set -euo pipefail
# Under pipefail "producer | grep -q" can fail when grep exits at the first
# match and the producer dies of SIGPIPE; tools' output is therefore read
# into variables first and searched there.

mode=native
if [[ ${1:-} == --windows ]]; then
    mode=windows
    shift
fi
if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 [--windows] <build dir> [<source dir>]" >&2
    exit 2
fi

script_dir=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "${2:-$script_dir/../..}" && pwd)
consumer_src=$script_dir/consumer

CMAKE=${CMAKE:-cmake}
CC=${CC:-cc}
PKG_CONFIG=${PKG_CONFIG:-pkg-config}
WINE64=${WINE64:-/usr/lib/wine/wine64}

generator=()
if command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-package.XXXXXX")
cleanup() {
    if [[ ${KEEP_TMP:-0} == 1 ]]; then
        echo "kept $tmp"
    else
        rm -rf "$tmp"
    fi
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() {
    echo "ok: $*"
}
# Stops at once: later steps make no sense without this one.
die() {
    echo "FAIL: $*" >&2
    exit 1
}

# The library's log lines for a keeper nobody answers: one per operation.
expected_output=$tmp/expected.txt
printf "can't connect to mcuKeeper (127.0.0.1:1:1)\n%.0s" 1 2 3 >"$expected_output"

# Runs a consumer binary (with an optional launcher in front), compares its
# standard output with the expected lines (CR LF read as LF) and requires
# exit status 0.
run_consumer() {
    local label=$1
    shift
    local out=$tmp/run.out err=$tmp/run.err status=0
    "$@" >"$out" 2>"$err" || status=$?
    tr -d '\r' <"$out" >"$out.lf"
    if [[ $status -ne 0 ]]; then
        fail "$label: consumer exited with $status"
        sed 's/^/    stderr: /' "$err" >&2
    elif ! cmp -s "$out.lf" "$expected_output"; then
        fail "$label: consumer output differs from the expected log lines"
        diff -u "$expected_output" "$out.lf" >&2 || true
    else
        pass "$label: results and log lines as expected"
    fi
}

# Runs the installed command-line host's registration against the unanswered
# keeper: it must load the library, pass its log line on unchanged and exit
# 75 (keeper not reached).
run_host() {
    local label=$1
    shift
    local out=$tmp/host.out err=$tmp/host.err status=0
    "$@" --keeper 127.0.0.1:1 --timeout 1 reg probe >"$out" 2>"$err" || status=$?
    tr -d '\r' <"$out" >"$out.lf"
    if [[ $status -eq 75 ]] && [[ $(<"$out.lf") == "can't connect to mcuKeeper (127.0.0.1:1:1)" ]]; then
        pass "$label: loads the library and reports the failed connection"
    else
        fail "$label: exit status $status (expected 75), output:"
        sed 's/^/    stdout: /' "$out.lf" >&2
        sed 's/^/    stderr: /' "$err" >&2
    fi
}

# Installed CMake and pkg-config files must not name the temporary prefix,
# the source tree or the build tree.
check_no_absolute_paths() {
    local prefix=$1
    shift
    local hits
    hits=$(grep -rlF -e "$prefix" -e "$source_dir" -e "$build_dir" "$@" 2>/dev/null || true)
    if [[ -n $hits ]]; then
        fail "absolute paths in installed package files: $hits"
    else
        pass "package files hold no absolute paths"
    fi
}

# Configures and builds the consumer with find_package; extra arguments go to
# the configure step. Prints the build directory.
cmake_consumer() {
    local bdir=$1
    shift
    "$CMAKE" -S "$consumer_src" -B "$bdir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" \
        >"$bdir.configure.log" 2>&1 || {
        cat "$bdir.configure.log" >&2
        die "consumer configure failed ($bdir)"
    }
    "$CMAKE" --build "$bdir" >"$bdir.build.log" 2>&1 || {
        cat "$bdir.build.log" >&2
        die "consumer build failed ($bdir)"
    }
}

cache_value() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# The project version the build tree was configured with, e.g. 1.0.0.4; the
# library's SONAME carries its first number.
project_version() {
    local v
    v=$(cache_value "$build_dir" CMAKE_PROJECT_VERSION)
    [[ -n $v ]] || die "no CMAKE_PROJECT_VERSION in $build_dir/CMakeCache.txt"
    echo "$v"
}

install_into() {
    local prefix=$1
    "$CMAKE" --install "$build_dir" --prefix "$prefix" >"$tmp/install.log" 2>&1 || {
        cat "$tmp/install.log" >&2
        die "cmake --install $build_dir failed"
    }
    pass "installed $build_dir"
}

# ---------------------------------------------------------------- Linux ----

# Checks an installed prefix; sets libdir.
check_native_layout() {
    local prefix=$1
    [[ -f $prefix/include/quorvane.h ]] || fail "include/quorvane.h not installed"
    local so
    so=$(find "$prefix" -name libQuorvane.so -print -quit)
    [[ -n $so ]] || die "libQuorvane.so not installed"
    libdir=$(dirname "$so")

    local real=libQuorvane.so.$version
    if [[ -L $libdir/libQuorvane.so && $(readlink "$libdir/libQuorvane.so") == "$soname" &&
        -L $libdir/$soname && $(readlink "$libdir/$soname") == "$real" &&
        -f $libdir/$real && ! -L $libdir/$real ]]; then
        pass "libQuorvane.so -> $soname -> $real"
    else
        fail "library files and symlinks in $libdir are not as expected:"
        ls -l "$libdir" >&2
    fi
    local dynamic
    dynamic=$(readelf -d "$libdir/$real")
    if grep -qE "\(SONAME\).*\[${soname//./\\.}\]" <<<"$dynamic"; then
        pass "SONAME $soname"
    else
        fail "SONAME of $real is not $soname"
    fi

    local f
    for f in QuorvaneConfig.cmake QuorvaneConfigVersion.cmake QuorvaneTargets.cmake; do
        [[ -f $libdir/cmake/Quorvane/$f ]] || fail "$f not installed in $libdir/cmake/Quorvane"
    done
    [[ -f $libdir/pkgconfig/quorvane.pc ]] || fail "quorvane.pc not installed in $libdir/pkgconfig"
    check_no_absolute_paths "$prefix" "$libdir/cmake" "$libdir/pkgconfig"

    # Programs built in this tree must be installed and must find the
    # installed library wherever the prefix is.
    local tool built
    for tool in mcukeeper quorvane; do
        built=$(find "$build_dir" -path "*/CMakeFiles" -prune -o -type f -name "$tool" -perm -u+x -print -quit 2>/dev/null || true)
        [[ -n $built ]] || continue
        if [[ ! -x $prefix/bin/$tool ]]; then
            fail "tool $tool was built but is not installed in bin/"
        elif grep -q 'not found' <<<"$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/$tool")"; then
            fail "installed $tool has unresolved libraries:"
            ldd "$prefix/bin/$tool" >&2
        else
            pass "installed tool $tool resolves its libraries"
        fi
    done
    # The service's shipped settings file: it checks as the service's
    # ExecReload checks it, and names every setting of the keeper (set, or
    # commented at its default or explained).
    local conf=$source_dir/packaging/debian/mcukeeper.conf out status option
    if [[ -x $prefix/bin/mcukeeper ]]; then
        out=$(env -u LD_LIBRARY_PATH "$prefix/bin/mcukeeper" --check-config --config "$conf" 2>&1) &&
            status=0 || status=$?
        if [[ $status -eq 0 && $out == "mcukeeper: settings OK in $conf" ]]; then
            pass "mcukeeper --check-config takes the shipped mcukeeper.conf"
        else
            fail "mcukeeper --check-config on the shipped mcukeeper.conf: status $status: $out"
        fi
        out=$(env -u LD_LIBRARY_PATH "$prefix/bin/mcukeeper" --help) || out=''
        local missing=()
        for option in $(grep -oE '^  --[a-z][a-z-]*' <<<"$out" | sed 's/^ *--//'); do
            case $option in config | check-config | help | version) continue ;; esac
            grep -qE "^#?$option = " "$conf" || missing+=("$option")
        done
        ((${#missing[@]} == 0)) && pass "mcukeeper.conf lists every setting" ||
            fail "mcukeeper.conf lacks a line for: ${missing[*]}"
    fi
    # The keeper's modules (built with libpq, libmicrohttpd) are installed in
    # its module directory, and the installed keeper loads them from there,
    # wherever the prefix is (checked again after the move).
    if [[ -x $prefix/bin/mcukeeper ]]; then
        local module
        for module in mcukeeper-http.so mcukeeper-postgres.so; do
            built=$(find "$build_dir" -path "*/CMakeFiles" -prune -o -type f -name "$module" -print -quit 2>/dev/null || true)
            [[ -n $built ]] || continue
            if [[ -f $libdir/mcukeeper/$module ]]; then
                pass "module $module installed in $libdir/mcukeeper"
            else
                fail "module $module was built but is not installed in $libdir/mcukeeper"
            fi
        done
        if [[ -f $libdir/mcukeeper/mcukeeper-http.so ]]; then
            out=$(env -u LD_LIBRARY_PATH timeout -s TERM 2 "$prefix/bin/mcukeeper" --memory \
                --port 0 --http 127.0.0.1:0 2>&1 || true)
            if [[ $out == *"mcukeeper: HTTP on 127.0.0.1:"* ]]; then
                pass "installed keeper loads its HTTP module"
            else
                fail "installed keeper with --http: $out"
            fi
        fi
    fi
    # The command-line host loads the library by name at run time: from the
    # installed bin/ it must find the installed one through its run path.
    if [[ -x $prefix/bin/quorvane ]]; then
        dynamic=$(readelf -d "$prefix/bin/quorvane")
        # shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
        if grep -qE '\((RUNPATH|RPATH)\).*(\[|:)\$ORIGIN/' <<<"$dynamic"; then
            pass "installed quorvane has an \$ORIGIN-relative run path"
        else
            fail "installed quorvane has no \$ORIGIN-relative run path"
        fi
        run_host "installed quorvane" env -u LD_LIBRARY_PATH -u QUORVANE_LIBRARY "$prefix/bin/quorvane"
    fi
}

# The binary must load the library from the prefix under test (paths are
# compared after resolving symlinks and "..").
check_loads_from() {
    local label=$1 binary=$2
    local line path
    line=$(env -u LD_LIBRARY_PATH ldd "$binary" | grep -F "$soname =>" || true)
    path=$(sed -n 's/.*=> \(.*\) (0x.*/\1/p' <<<"$line")
    if [[ -n $path && $(readlink -f "$path") == $(readlink -f "$libdir/$soname") ]]; then
        pass "$label: loads $libdir/$soname"
    else
        fail "$label: does not load the installed library: ${line:-no $soname needed}"
    fi
}

check_prefix_native() {
    local prefix=$1 tag=$2
    check_native_layout "$prefix"

    # find_package through CMAKE_PREFIX_PATH.
    local cbuild=$tmp/cmake-consumer-$tag
    cmake_consumer "$cbuild" -DCMAKE_PREFIX_PATH="$prefix"
    local found
    found=$(cache_value "$cbuild" Quorvane_DIR)
    if [[ $found == "$libdir/cmake/Quorvane" ]]; then
        pass "find_package used $found"
    else
        fail "find_package used '$found', not $libdir/cmake/Quorvane"
    fi
    check_loads_from "find_package consumer ($tag)" "$cbuild/consumer"
    run_consumer "find_package consumer ($tag)" env -u LD_LIBRARY_PATH "$cbuild/consumer"

    # pkg-config and a plain compiler call.
    local pc=(env PKG_CONFIG_PATH="$libdir/pkgconfig" "$PKG_CONFIG")
    local pc_version pc_prefix pc_libdir
    pc_version=$("${pc[@]}" --modversion quorvane) || die "pkg-config does not find quorvane"
    if [[ $pc_version == "$version" ]]; then
        pass "pkg-config version $pc_version"
    else
        fail "pkg-config version is '$pc_version', expected $version"
    fi
    pc_prefix=$("${pc[@]}" --variable=prefix quorvane)
    if [[ $(cd "$pc_prefix" && pwd -P) == $(cd "$prefix" && pwd -P) ]]; then
        pass "pkg-config prefix resolves to the install prefix"
    else
        fail "pkg-config prefix '$pc_prefix' is not $prefix"
    fi
    pc_libdir=$("${pc[@]}" --variable=libdir quorvane)
    local pbuild=$tmp/pkgconfig-consumer-$tag
    mkdir -p "$pbuild"
    # shellcheck disable=SC2046 # the flags are meant to split into words
    "$CC" -Wall -Wextra -Werror -o "$pbuild/consumer" "$consumer_src/main.c" \
        $("${pc[@]}" --cflags quorvane) $("${pc[@]}" --libs quorvane) \
        -Wl,-rpath,"$pc_libdir" >"$pbuild.log" 2>&1 || {
        cat "$pbuild.log" >&2
        die "pkg-config consumer build failed ($tag)"
    }
    check_loads_from "pkg-config consumer ($tag)" "$pbuild/consumer"
    run_consumer "pkg-config consumer ($tag)" env -u LD_LIBRARY_PATH "$pbuild/consumer"
}

native() {
    version=$(project_version)
    soname=libQuorvane.so.${version%%.*}
    local first=$tmp/prefix
    install_into "$first"
    check_prefix_native "$first" installed

    # The version file accepts requests for the same major version (the
    # consumer asks for 1.0) and refuses the next major version.
    local next_major=$((${version%%.*} + 1)).0
    if "$CMAKE" -S "$consumer_src" -B "$tmp/wrong-version" "${generator[@]}" \
        -DCMAKE_PREFIX_PATH="$first" -DQUORVANE_WANTED_VERSION="$next_major" \
        >"$tmp/wrong-version.log" 2>&1; then
        fail "find_package(Quorvane $next_major) accepted version $version"
    elif grep -qF "compatible with requested version \"$next_major\"" "$tmp/wrong-version.log" &&
        grep -qF "QuorvaneConfig.cmake, version: $version" "$tmp/wrong-version.log"; then
        pass "find_package(Quorvane $next_major) refuses version $version"
    else
        cat "$tmp/wrong-version.log" >&2
        fail "find_package(Quorvane $next_major) failed for another reason"
    fi

    # Relocation: move the whole prefix one level deeper under another name;
    # the old location is gone, so any path pointing there breaks the build
    # or the run.
    local moved=$tmp/relocated/deeper/quorvane-prefix
    mkdir -p "$(dirname "$moved")"
    mv "$first" "$moved"
    [[ ! -e $first ]] || die "old prefix still present"
    check_prefix_native "$moved" relocated
}

# -------------------------------------------------------------- Windows ----

windows() {
    [[ -x $WINE64 ]] || die "wine64 not found at $WINE64"
    local first=$tmp/win-prefix
    install_into "$first"
    local moved=$tmp/relocated/win-prefix
    mkdir -p "$(dirname "$moved")"
    mv "$first" "$moved"
    local prefix=$moved

    local f
    for f in bin/Quorvane.dll lib/Quorvane.dll.a lib/Quorvane.lib lib/quorvane.def include/quorvane.h \
        lib/cmake/Quorvane/QuorvaneConfig.cmake lib/cmake/Quorvane/QuorvaneConfigVersion.cmake \
        lib/cmake/Quorvane/QuorvaneTargets.cmake; do
        if [[ -f $prefix/$f ]]; then pass "installed $f"; else fail "$f not installed"; fi
    done
    [[ ! -e $prefix/lib/pkgconfig ]] || fail "pkg-config file installed on Windows"
    check_no_absolute_paths "$first" "$prefix/lib/cmake"
    if [[ -n $(find "$build_dir" -path "*/CMakeFiles" -prune -o -type f -name quorvane.exe -print -quit 2>/dev/null) ]]; then
        if [[ -f $prefix/bin/quorvane.exe ]]; then
            pass "installed bin/quorvane.exe"
            run_host "installed quorvane.exe under wine64" \
                env -u QUORVANE_LIBRARY WINEDEBUG=-all "$WINE64" "$prefix/bin/quorvane.exe"
        else
            fail "quorvane.exe was built but is not installed in bin/"
        fi
    fi

    # The toolchain file confines package searches to the mingw sysroot, so
    # the package directory is named directly.
    local cbuild=$tmp/win-consumer
    cmake_consumer "$cbuild" \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-x86_64.cmake" \
        -DQuorvane_DIR="$prefix/lib/cmake/Quorvane"
    local exe=$cbuild/consumer.exe
    [[ -f $exe ]] || die "consumer.exe not built"

    local objdump=x86_64-w64-mingw32-objdump
    local imports
    imports=$("$objdump" -p "$exe")
    if grep -q 'DLL Name: Quorvane.dll' <<<"$imports"; then
        pass "consumer.exe imports Quorvane.dll"
    else
        fail "consumer.exe does not import Quorvane.dll"
    fi

    cp "$prefix/bin/Quorvane.dll" "$cbuild/"
    run_consumer "find_package consumer under wine64" \
        env WINEDEBUG=-all "$WINE64" "$exe"
}

if [[ $mode == windows ]]; then
    windows
else
    native
fi

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package checks passed"
