#!/usr/bin/env bash
# pass never fails, so "check && pass ... || fail ..." is an if-then-else.
# shellcheck disable=SC2015
# Checks the release packages that scripts/package.sh made, as their users
# get them.
#
#   check_release.sh [--keeper PATH] <packages dir> [<source dir>]
#
# Windows zips (Quorvane-<version>-win32.zip / -win64.zip): the file list;
# unpacked, Quorvane.lib's machine and symbols; the Windows host
# (tests/package/windows) built against the unpacked tree with clang-cl and
# lld-link by hand (the Visual C++ link line), with clang-cl as CMake's
# compiler and with the MinGW toolchain, each checked for importing the four
# plain names from Quorvane.dll; the 64-bit programs, and quorvane.exe, run
# under wine64 against a keeper (and once without one). 32-bit Windows
# programs cannot run on this machine's kernel: they are built and inspected
# only; with QUORVANE_RUN_WIN32=1 and scripts/run-win32.sh (an emulated
# 32-bit machine) present, they also run there, without a keeper.
#
# Debian packages: file lists, control fields and lintian; as root, installs
# them with apt-get, checks the keeper's system user, builds a consumer with
# pkg-config and with find_package against the system, runs the keeper as
# that user and the quorvane command against it, verifies and rates the
# systemd unit, purges the packages and checks that nothing is left. Without root the install part is
# skipped (never when CI=true).
#
# The source tarball: its file list, and a build from it with the README's
# commands.
#
# --keeper: the mcukeeper the Windows hosts talk to (default: the one in
# build-pkg-deb). Environment: WINE64, QUORVANE_VERSION (default: the
# project version in build-pkg-deb), KEEP_TMP=1 keeps the work directory.
set -euo pipefail

keeper=
if [[ ${1:-} == --keeper ]]; then
    keeper=$2
    shift 2
fi
if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 [--keeper PATH] <packages dir> [<source dir>]" >&2
    exit 2
fi
script_dir=$(cd "$(dirname "$0")" && pwd)
packages=$(cd "$1" && pwd)
source_dir=$(cd "${2:-$script_dir/../..}" && pwd)
keeper=${keeper:-$source_dir/build-pkg-deb/tools/mcukeeper/mcukeeper}
WINE64=${WINE64:-/usr/lib/wine/wine64}
# The version the packages carry: the project's, as the packaging build
# tree was configured with it.
version=${QUORVANE_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' \
    "$source_dir/build-pkg-deb/CMakeCache.txt" 2>/dev/null || true)}
[[ -n $version ]] || {
    echo "no project version: configure build-pkg-deb (scripts/package.sh) or set QUORVANE_VERSION" >&2
    exit 2
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-release.XXXXXX")
keeper_pid=
installed_debs=()
cleanup() {
    [[ -z $keeper_pid ]] || kill "$keeper_pid" 2>/dev/null || true
    if ((${#installed_debs[@]} > 0)); then
        echo "removing the packages installed by this check"
        DEBIAN_FRONTEND=noninteractive apt-get purge -y "${installed_debs[@]}" >/dev/null 2>&1 || true
    fi
    # Only the wineserver of this check's own prefix.
    if [[ -d $tmp/wineprefix && -x /usr/lib/wine/wineserver ]]; then
        WINEPREFIX=$tmp/wineprefix /usr/lib/wine/wineserver -k 2>/dev/null || true
    fi
    if [[ ${KEEP_TMP:-0} == 1 ]]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
skip() { echo "skip: $*"; }
die() {
    echo "FAIL: $*" >&2
    exit 1
}
# Runs a command quietly; on failure shows its output and stops.
quiet() {
    local label=$1
    shift
    "$@" >"$tmp/step.log" 2>&1 || {
        cat "$tmp/step.log" >&2
        die "$label"
    }
}

# Compares a list of paths (one a line) with the expected one.
same_list() {
    local label=$1 got=$2 wanted=$3
    if [[ $got == "$wanted" ]]; then
        pass "$label"
    else
        fail "$label differs (< expected, > packaged):"
        diff <(echo "$wanted") <(echo "$got") >&2 || true
    fi
}

# ------------------------------------------------------------ the keeper ----

# Starts one keeper with a fresh store on a free loopback port; sets
# keeper_port.
start_keeper() {
    [[ -n $keeper_pid ]] && return 0
    [[ -x $keeper ]] || die "no keeper at $keeper (build it, or pass --keeper)"
    rm -f "$tmp/keeper.port" "$tmp/keeper.db"
    "$keeper" --address 127.0.0.1 --port 0 --port-file "$tmp/keeper.port" --db "$tmp/keeper.db" --quiet \
        >"$tmp/keeper.out" 2>"$tmp/keeper.err" &
    keeper_pid=$!
    local i
    for ((i = 0; i < 100; ++i)); do
        [[ -s $tmp/keeper.port ]] && break
        sleep 0.1
    done
    keeper_port=$(<"$tmp/keeper.port") || die "keeper did not start"
}

# The library's log lines for the Windows host's sequence (CR LF read as LF).
host_lines() {
    printf '%s\n' "<- ACK_REG_MCU_ENDPOINT" "<- ACK_GET_MCU_ENDPOINT:  (ID $1)" \
        "<- ACK_UNREG_MCU_ENDPOINT" "<- NAK_GET_MCU_ENDPOINT: Code (4)"
}

# Runs a Windows host program (launcher and program as arguments) with no
# keeper: the results and log lines of a failed connection.
# The host's own report goes to standard error; the emulated machine brings
# both streams back as one, so its line is left out of the comparison.
run_host_without_keeper() {
    local label=$1
    shift
    local status=0
    env -u QUORVANE_KEEPER_PORT "$@" >"$tmp/host.out" 2>"$tmp/host.err" || status=$?
    if [[ $status -eq 0 ]] &&
        [[ $(tr -d '\r' <"$tmp/host.out" | grep -v '^windows host: ') == \
            "$(printf "can't connect to mcuKeeper (127.0.0.1:1:1)\n%.0s" 1 2 3)" ]]; then
        pass "$label: results of a failed connection"
    else
        fail "$label: exit status $status, output:"
        sed 's/^/    stdout: /' "$tmp/host.out" >&2
        sed 's/^/    stderr: /' "$tmp/host.err" >&2
    fi
}

# Runs a Windows host program (launcher and program as arguments) against
# the keeper with its own endpoint id.
run_host() {
    local label=$1 id=$2
    shift 2
    start_keeper
    local status=0
    QUORVANE_KEEPER_PORT=$keeper_port QUORVANE_HOST_ID=$id "$@" \
        >"$tmp/host.out" 2>"$tmp/host.err" || status=$?
    if [[ $status -eq 0 ]] && [[ $(tr -d '\r' <"$tmp/host.out") == "$(host_lines "$id")" ]]; then
        pass "$label: registers, looks up, unregisters against the keeper"
    else
        fail "$label: exit status $status, output:"
        sed 's/^/    stdout: /' "$tmp/host.out" >&2
        sed 's/^/    stderr: /' "$tmp/host.err" >&2
    fi
}

# ---------------------------------------------------------- Windows zips ----

# The import table of a PE file must name Quorvane.dll with the four plain
# function names.
check_imports() {
    local label=$1 exe=$2 table names
    table=$(llvm-readobj --coff-imports "$exe") || die "llvm-readobj failed on $exe"
    names=$(awk '/Name: /{dll=$2} /Symbol: /{if (dll=="Quorvane.dll") print $2}' <<<"$table" | sort | tr '\n' ' ')
    if [[ $names == "GetMCU RegMCU SetMCUKeeper UnRegMCU " ]]; then
        pass "$label imports GetMCU RegMCU SetMCUKeeper UnRegMCU from Quorvane.dll"
    else
        fail "$label: imports from Quorvane.dll are '$names'"
        echo "$table" >&2
    fi
}

# Builds the Windows host with CMake through the package's find_package, with
# the compiler named by LABEL (toolchain and options as the extra arguments),
# in DIR against the tree PREFIX: the target must give it the import library
# IMPLIB (relative to PREFIX), and the host must import the four functions.
check_cmake_consumer() {
    local label=$1 bits=$2 dir=$3 prefix=$4 implib=$5
    shift 5
    quiet "CMake $label consumer configure ($bits-bit)" cmake -S "$script_dir/windows" -B "$dir" \
        -G Ninja -DCMAKE_BUILD_TYPE=Release -DQuorvane_DIR="$prefix/lib/cmake/Quorvane" "$@"
    quiet "CMake $label consumer build ($bits-bit)" cmake --build "$dir"
    if [[ $(<"$dir/quorvane-implib.txt") == "$prefix/$implib" ]]; then
        pass "find_package with $label links $implib ($bits-bit)"
    else
        fail "find_package with $label links $(<"$dir/quorvane-implib.txt") ($bits-bit)"
    fi
    check_imports "CMake $label host ($bits-bit)" "$dir/windows_host.exe"
}

# README.txt and LICENSE.txt of an unpacked zip, and the example host built
# exactly as README.txt says: its command lines are taken from the text and
# run as written, with only what a Linux machine must change put in (the
# unpacked folder for C:\<top folder>, "/" for "\\", the cross compilers'
# names, the MinGW toolchain file, cp for copy). The Visual C++ line cannot
# run without Visual C++'s headers and C runtime: the folders and files it
# names are checked instead. The built hosts must print what README.txt
# shows.
check_zip_text() {
    local bits=$1 arch=$2 triple=$3 prefix=$4 name=$5
    local readme=$prefix/README.txt text
    text=$(tr -d '\r' <"$readme")
    [[ $(head -c 2000 "$prefix/LICENSE.txt") == "MIT License"* ]] &&
        grep -qF "The Quorvane developers" "$prefix/LICENSE.txt" &&
        pass "$name: LICENSE.txt (MIT)" || fail "$name: LICENSE.txt is not the MIT licence"
    local folders
    folders=$(grep -oE 'C:[\\/]Quorvane[^\\/ ]*' <<<"$text" | sort -u | tr '\n' ' ')
    [[ $folders == "C:\\$name C:/$name " || $folders == "C:/$name C:\\$name " ]] &&
        pass "$name: README.txt's paths name the zip's top folder" ||
        fail "$name: README.txt's paths name '$folders', the zip's top folder is $name"
    local topic
    for topic in "0x21 to 0x7E" "EndpointRecord" "EndpointQuery" "EndpointId" "Refusal codes" \
        "<- NAK_GET_MCU_ENDPOINT: Code (CODE)" "can't connect to mcuKeeper" "Linux" "mcukeeper"; do
        grep -qF -- "$topic" <<<"$text" || fail "$name: README.txt says nothing of '$topic'"
    done

    # The command lines: indented lines starting with a command.
    local commands
    commands=$(sed -n 's/^    \(cd\|cmake\|cl\|gcc\|copy\) /&/p' <<<"$text")
    [[ $(grep -c '^    cmake ' <<<"$commands") -eq 2 && $(grep -c '^    gcc ' <<<"$commands") -eq 1 &&
        $(grep -c '^    cl ' <<<"$commands") -eq 1 ]] ||
        die "$name: README.txt's build commands not found (2 cmake, 1 cl, 1 gcc lines):"$'\n'"$commands"
    local script=$tmp/readme-$bits.sh line
    {
        echo "set -e"
        while read -r line; do
            line=${line//C:\\$name/$prefix}
            line=${line//C:\/$name/$prefix}
            line=${line//\\//}
            case $line in
                "cmake -S "*) line="$line -G Ninja -DCMAKE_TOOLCHAIN_FILE=$source_dir/cmake/mingw-$arch.cmake" ;;
                "gcc "*) line="$arch-w64-mingw32-gcc-posix ${line#gcc }" ;;
                "cl "*)
                    # No Visual C++ headers or C runtime here to compile
                    # and link host.c with (the clang-cl host above links
                    # through Quorvane.lib): the line's include folder,
                    # library folder, library and source are checked.
                    local include libpath
                    include=$(sed -n 's|.*/I \([^ ]*\).*|\1|p' <<<"$line")
                    libpath=$(sed -n 's|.*/LIBPATH:\([^ ]*\).*|\1|p' <<<"$line")
                    [[ $line == *" host.c "* && $line == *" Quorvane.lib" ]] ||
                        fail "$name: README.txt's cl line names no host.c or Quorvane.lib: $line"
                    line="test -f '$include/quorvane.h' -a -f '$libpath/Quorvane.lib' -a -f host.c"
                    ;;
                "copy "*) line="cp ${line#copy }" ;;
            esac
            echo "$line"
        done <<<"$commands"
    } >"$script"
    quiet "$name: the example built with README.txt's commands" bash "$script"
    pass "$name: example host built with README.txt's cmake, gcc and cl command lines"
    local example=$prefix/example
    check_imports "example host, CMake ($bits-bit)" "$example/build/host.exe"
    check_imports "example host, gcc ($bits-bit)" "$example/host.exe"
    [[ -f $example/build/Quorvane.dll ]] && pass "the example's CMake project puts Quorvane.dll beside host.exe" ||
        fail "the example's CMake project left no Quorvane.dll beside host.exe"

    if [[ $bits == 64 ]]; then
        # What README.txt shows for "host.exe 127.0.0.1 7340 my-node".
        local shown
        shown=$(awk '/^    host\.exe 127\.0\.0\.1 7340 my-node$/ {on = 1; next}
            on && /^    [^ ]/ {print substr($0, 5); seen = 1; next}
            on && seen && /^$/ {exit}' <<<"$text")
        [[ -n $shown ]] || die "$name: README.txt shows no output of the example host"
        start_keeper
        local exe out status
        for exe in "$example/build/host.exe" "$example/host.exe"; do
            status=0
            out=$(WINEPREFIX=$tmp/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
                "$WINE64" "$exe" 127.0.0.1 "$keeper_port" my-node 2>"$tmp/example.err") || status=$?
            if [[ $status -eq 0 && $(tr -d '\r' <<<"$out") == "$shown" ]]; then
                pass "example ${exe#"$prefix"/} under wine64 prints what README.txt shows"
            else
                fail "example ${exe#"$prefix"/} under wine64: exit status $status, output:"$'\n'"$out"$'\n'"$(<"$tmp/example.err")"
            fi
        done
    fi
}

check_zip() {
    local bits=$1 arch=$2 triple=$3 machine=$4 decoration=$5
    local name=Quorvane-$version-win$bits
    local zip=$packages/$name.zip
    [[ -f $zip ]] || die "$zip not found"

    local listed
    listed=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
    same_list "$name.zip file list" "$listed" "$(printf "$name/%s\n" \
        README.txt LICENSE.txt example/host.c example/CMakeLists.txt bin/Quorvane.dll bin/quorvane.exe include/quorvane.h \
        lib/Quorvane.dll.a lib/Quorvane.lib lib/cmake/Quorvane/QuorvaneConfig.cmake \
        lib/cmake/Quorvane/QuorvaneConfigVersion.cmake lib/cmake/Quorvane/QuorvaneTargets-release.cmake \
        lib/cmake/Quorvane/QuorvaneTargets.cmake lib/quorvane.def | sort)"

    local root=$tmp/unpacked-$bits
    mkdir -p "$root"
    quiet "unzip $zip" unzip -q "$zip" -d "$root"
    local prefix=$root/$name

    # Quorvane.lib: the Visual C++ import library of this architecture, with
    # the symbols a Visual C++ object refers to.
    local lib=$prefix/lib/Quorvane.lib info symbols
    info=$(llvm-readobj --file-headers "$lib" 2>&1 | grep -m1 '^Format:' || true)
    symbols=$(llvm-nm "$lib" 2>/dev/null | awk '$2=="T"{print $3}' | sort | tr '\n' ' ')
    local wanted_symbols=""
    for f in GetMCU RegMCU SetMCUKeeper UnRegMCU; do
        wanted_symbols+="$decoration$f __imp_$decoration$f "
    done
    wanted_symbols=$(tr ' ' '\n' <<<"$wanted_symbols" | grep . | sort | tr '\n' ' ')
    if [[ $info == "Format: $machine" && $symbols == "$wanted_symbols" ]]; then
        pass "lib/Quorvane.lib: $machine, symbols $symbols"
    else
        fail "lib/Quorvane.lib: '$info', symbols '$symbols' (expected $machine, $wanted_symbols)"
    fi

    # The Visual C++ link line, by hand.
    local vc=$tmp/vc-$bits
    mkdir -p "$vc"
    local safeseh=()
    [[ $bits == 32 ]] && safeseh=(/safeseh:no)
    quiet "clang-cl compile ($bits-bit)" clang-cl-14 --target="$triple" /nologo /W4 /WX /GS- /Od \
        /DQUORVANE_HOST_NO_CRT -I "$prefix/include" /c /Fo"$vc/host.obj" -- "$script_dir/windows/windows_host.c"
    quiet "lld-link ($bits-bit)" lld-link /nologo /nodefaultlib "${safeseh[@]}" /entry:HostEntry \
        /subsystem:console /out:"$vc/host.exe" "$vc/host.obj" "$prefix/lib/Quorvane.lib" \
        "/usr/$arch-w64-mingw32/lib/libkernel32.a"
    check_imports "clang-cl host ($bits-bit, by hand)" "$vc/host.exe"

    # CMake with clang-cl as the compiler: the package's target must give it
    # Quorvane.lib; with MinGW, Quorvane.dll.a.
    local cmvc=$tmp/cmake-vc-$bits cmgw=$tmp/cmake-mingw-$bits
    check_cmake_consumer clang-cl "$bits" "$cmvc" "$prefix" lib/Quorvane.lib \
        -DCMAKE_TOOLCHAIN_FILE="$script_dir/windows/clang-cl.cmake" -DQUORVANE_WINDOWS_ARCH="$arch"
    check_cmake_consumer MinGW "$bits" "$cmgw" "$prefix" lib/Quorvane.dll.a \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-$arch.cmake"

    check_zip_text "$bits" "$arch" "$triple" "$prefix" "$name"

    local exe
    for exe in "$vc/host.exe" "$cmvc/windows_host.exe" "$cmgw/windows_host.exe"; do
        cp "$prefix/bin/Quorvane.dll" "$(dirname "$exe")/"
    done
    if [[ $bits == 64 ]]; then
        [[ -x $WINE64 ]] || die "wine64 not found at $WINE64"
        export WINEPREFIX=$tmp/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
        run_host "clang-cl host (64-bit, by hand) under wine64" vc64 "$WINE64" "$vc/host.exe"
        run_host "CMake clang-cl host (64-bit) under wine64" cmvc64 "$WINE64" "$cmvc/windows_host.exe"
        run_host "CMake MinGW host (64-bit) under wine64" mingw64 "$WINE64" "$cmgw/windows_host.exe"
        run_host_without_keeper "clang-cl host (64-bit, by hand) under wine64, no keeper" \
            "$WINE64" "$vc/host.exe"
        # The packaged command-line host, from the unpacked bin/.
        local status=0 out
        out=$(env -u QUORVANE_LIBRARY "$WINE64" "$prefix/bin/quorvane.exe" \
            --keeper "127.0.0.1:$keeper_port" reg zip-cli 2>&1) || status=$?
        if [[ $status -eq 0 && $(tr -d '\r' <<<"$out") == "<- ACK_REG_MCU_ENDPOINT" ]]; then
            pass "bin/quorvane.exe (64-bit) registers through bin/Quorvane.dll under wine64"
        else
            fail "bin/quorvane.exe (64-bit): exit $status, output: $out"
        fi
    elif [[ ${QUORVANE_RUN_WIN32:-0} == 1 && -f $source_dir/scripts/run-win32.sh ]]; then
        # The emulated machine has no keeper: the hosts check a failed
        # connection there, which still proves the 32-bit calls and their
        # stack clean-up through Quorvane.lib and Quorvane.dll.a.
        run_host_without_keeper "clang-cl host (32-bit, by hand) on emulated 32-bit Windows" \
            bash "$source_dir/scripts/run-win32.sh" "$vc/host.exe"
        run_host_without_keeper "CMake MinGW host (32-bit) on emulated 32-bit Windows" \
            bash "$source_dir/scripts/run-win32.sh" "$cmgw/windows_host.exe"
    else
        skip "32-bit hosts built and inspected, not run: this kernel runs no 32-bit programs" \
            "(QUORVANE_RUN_WIN32=1 with scripts/run-win32.sh runs them emulated)"
    fi
}

# ------------------------------------------------------- Debian packages ----

deb_arch=$(dpkg --print-architecture)
deb_version=$version-1
runtime=libquorvane${version%%.*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb_file() { echo "$packages/${1}_${deb_version}_$deb_arch.deb"; }

# Lintian tags that stay, each for a stated reason:
#   initial-upload-closes-no-bugs: the changelog closes no bug of Debian's
#     tracker; the packages are not uploaded to Debian.
lintian_accepted=initial-upload-closes-no-bugs

check_debs() {
    local p
    for p in "$runtime" libquorvane-dev mcukeeper; do
        [[ -f $(deb_file "$p") ]] || die "$(deb_file "$p") not found"
    done
    local L=usr/lib/$multiarch
    # Directories aside, each package's files and links.
    contents() { dpkg-deb -c "$(deb_file "$1")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
    same_list "$runtime contents" "$(contents "$runtime")" "$(printf '%s\n' \
        "$L/libQuorvane.so.${version%%.*}" "$L/libQuorvane.so.$version" \
        "usr/share/doc/$runtime/changelog.Debian.gz" "usr/share/doc/$runtime/copyright" | sort)"
    same_list "libquorvane-dev contents" "$(contents libquorvane-dev)" "$(printf '%s\n' \
        usr/include/quorvane.h "$L/libQuorvane.so" "$L/pkgconfig/quorvane.pc" \
        "$L/cmake/Quorvane/QuorvaneConfig.cmake" "$L/cmake/Quorvane/QuorvaneConfigVersion.cmake" \
        "$L/cmake/Quorvane/QuorvaneTargets.cmake" "$L/cmake/Quorvane/QuorvaneTargets-release.cmake" \
        usr/share/doc/libquorvane-dev/changelog.Debian.gz usr/share/doc/libquorvane-dev/copyright | sort)"
    same_list "mcukeeper contents" "$(contents mcukeeper)" "$(printf '%s\n' \
        etc/mcukeeper/mcukeeper.conf \
        usr/bin/mcukeeper usr/bin/quorvane usr/lib/systemd/system/mcukeeper.service \
        usr/lib/systemd/system/mcukeeper.socket usr/lib/systemd/system/mcukeeper-http.socket \
        "$L/mcukeeper/mcukeeper-http.so" "$L/mcukeeper/mcukeeper-postgres.so" \
        usr/share/man/man1/mcukeeper.1.gz usr/share/man/man1/quorvane.1.gz \
        usr/share/doc/mcukeeper/changelog.Debian.gz usr/share/doc/mcukeeper/copyright | sort)"

    # Control fields: dependencies found by dpkg-shlibdeps, the library's
    # symbols file, the maintainer scripts.
    local depends
    depends=$(dpkg-deb -f "$(deb_file mcukeeper)" Depends)
    if [[ $depends == *"$runtime (= $deb_version)"* && $depends == *libsqlite3-0* &&
        $depends == *libc6* && $depends == *libstdc++6* && $depends == *adduser* ]]; then
        pass "mcukeeper Depends: $depends"
    else
        fail "mcukeeper Depends lacks something: $depends"
    fi
    depends=$(dpkg-deb -f "$(deb_file "$runtime")" Depends)
    [[ $depends == *libc6* ]] && pass "$runtime Depends: $depends" || fail "$runtime Depends: $depends"
    depends=$(dpkg-deb -f "$(deb_file libquorvane-dev)" Depends)
    [[ $depends == "$runtime (= $deb_version)" ]] && pass "libquorvane-dev Depends: $depends" ||
        fail "libquorvane-dev Depends: $depends"
    local symbols
    symbols=$(dpkg-deb -I "$(deb_file "$runtime")" symbols | awk '/@Base/{print $1}' | sort | tr '\n' ' ')
    [[ $symbols == "GetMCU@Base RegMCU@Base SetMCUKeeper@Base UnRegMCU@Base " ]] &&
        pass "$runtime symbols file: $symbols" || fail "$runtime symbols file: '$symbols'"
    dpkg-deb -I "$(deb_file "$runtime")" shlibs >/dev/null 2>&1 && pass "$runtime shlibs file" ||
        fail "$runtime has no shlibs file"
    for p in postinst prerm postrm; do
        dpkg-deb -I "$(deb_file mcukeeper)" "$p" >/dev/null 2>&1 || fail "mcukeeper has no $p"
        ! dpkg-deb -I "$(deb_file "$runtime")" "$p" >/dev/null 2>&1 ||
            fail "$runtime has a $p (its ldconfig trigger does that work)"
    done
    dpkg-deb -I "$(deb_file "$runtime")" triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' &&
        pass "$runtime: ldconfig trigger, no maintainer scripts" || fail "$runtime has no ldconfig trigger"
    # Read whole before searching: grep -q stops at the first match, and tar,
    # still writing the file's later blocks, would die of SIGPIPE and fail
    # the pipeline under pipefail.
    local copyright
    copyright=$(dpkg-deb --fsys-tarfile "$(deb_file mcukeeper)" |
        tar -xO ./usr/share/doc/mcukeeper/copyright)
    grep -q '^License: Expat' <<<"$copyright" && pass "copyright file names the MIT (Expat) licence" ||
        fail "the copyright file names no licence"

    if command -v lintian >/dev/null; then
        local report
        if report=$(lintian --fail-on error,warning --suppress-tags "$lintian_accepted" \
            "$(deb_file "$runtime")" "$(deb_file libquorvane-dev)" "$(deb_file mcukeeper)" 2>&1); then
            pass "lintian: no errors or warnings besides $lintian_accepted"
        else
            fail "lintian:"
            echo "$report" >&2
        fi
    else
        fail "lintian is not installed"
    fi

    if [[ $(id -u) -ne 0 ]]; then
        [[ ${CI:-} != true ]] || die "CI runs the install check as root; this run is not root"
        skip "installing the .deb packages needs root: install, consumer, unit and removal checks not run"
        return 0
    fi
    install_debs
}

install_debs() {
    local p
    for p in "$runtime" libquorvane-dev mcukeeper; do
        if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
            die "$p is installed already; remove it before this check"
        fi
    done
    getent passwd mcukeeper >/dev/null && die "a user mcukeeper exists already; remove it before this check"
    # Everything the packages hold, to check its removal afterwards.
    local files=$tmp/package-files
    for p in "$runtime" libquorvane-dev mcukeeper; do
        dpkg-deb -c "$(deb_file "$p")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||'
    done >"$files"

    installed_debs=("$runtime" libquorvane-dev mcukeeper)
    quiet "apt-get install of the packages" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends \
        "$(deb_file "$runtime")" "$(deb_file libquorvane-dev)" "$(deb_file mcukeeper)"
    pass "apt-get installed $runtime libquorvane-dev mcukeeper"

    local entry
    entry=$(getent passwd mcukeeper || true)
    IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
    if [[ -n $entry && $uid -lt 1000 && $home == /var/lib/mcukeeper && $shell == */nologin ]]; then
        pass "system user mcukeeper (uid $uid, home $home, shell $shell)"
    else
        fail "system user mcukeeper not as expected: '$entry'"
    fi

    # A consumer of the system install: pkg-config, and find_package with no
    # prefix given.
    local consumer=$script_dir/consumer out
    quiet "pkg-config consumer build" sh -c "cc -Wall -Wextra -Werror -o '$tmp/pc-consumer' \
        '$consumer/main.c' \$(pkg-config --cflags --libs quorvane)"
    printf "can't connect to mcuKeeper (127.0.0.1:1:1)\n%.0s" 1 2 3 >"$tmp/expected"
    out=$("$tmp/pc-consumer" 2>"$tmp/pc.err") && [[ $out == "$(<"$tmp/expected")" ]] &&
        pass "pkg-config consumer runs against the installed library" ||
        fail "pkg-config consumer: $out $(<"$tmp/pc.err")"
    quiet "find_package consumer configure" cmake -S "$consumer" -B "$tmp/fp-consumer" -G Ninja
    quiet "find_package consumer build" cmake --build "$tmp/fp-consumer"
    local found
    found=$(sed -n 's/^Quorvane_DIR:[A-Z]*=//p' "$tmp/fp-consumer/CMakeCache.txt")
    [[ $found == "/usr/lib/$multiarch/cmake/Quorvane" ]] && pass "find_package found $found" ||
        fail "find_package found '$found'"
    out=$("$tmp/fp-consumer/consumer" 2>"$tmp/fp.err") && [[ $out == "$(<"$tmp/expected")" ]] &&
        pass "find_package consumer runs against the installed library" ||
        fail "find_package consumer: $out $(<"$tmp/fp.err")"

    # The installed programs.
    local program status
    for program in mcukeeper quorvane; do
        out=$("$program" --help) && [[ $out == Usage:\ $program* ]] && pass "$program --help" ||
            fail "$program --help: $out"
        out=$("$program" --version) && [[ $out == "$program (Quorvane) $version"* ]] &&
            pass "$program --version: ${out%%$'\n'*}" || fail "$program --version: $out"
        out=$(zcat "/usr/share/man/man1/$program.1.gz")
        [[ $out == *".SH OPTIONS"* && $out == *".SH EXIT STATUS"* && $out == *"Quorvane $version"* ]] &&
            pass "$program(1): OPTIONS, EXIT STATUS, version $version" ||
            fail "$program(1) lacks OPTIONS, EXIT STATUS or the version"
    done
    # The state directory, made by the package whatever the init system.
    local state=/var/lib/mcukeeper port=7340 service_pid='' i
    if [[ $(stat -c '%U:%G %a' "$state" 2>/dev/null) == "mcukeeper:mcukeeper 750" ]]; then
        pass "$state made by the package, mcukeeper:mcukeeper 750"
    else
        fail "$state after installation: $(stat -c '%U:%G %a' "$state" 2>&1)"
    fi
    # The keeper as the service runs it: where systemd runs, the service the
    # package started on 7340; elsewhere the unit's own command, by hand, as
    # its system user without new privileges (as mcukeeper(1) says), on a
    # free port instead of 7340. The rest of the unit's sandbox is then not
    # applied.
    if [[ ! -d /run/systemd/system ]]; then
        local command
        command=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/mcukeeper.service)
        # The command line wins over the settings file: a free port.
        command+=" --port 0 --port-file $state/port"
        # shellcheck disable=SC2086 # the unit's command line, split as systemd does
        (cd "$state" && exec setpriv --reuid=mcukeeper --regid=mcukeeper --clear-groups \
            --no-new-privs $command) >"$tmp/service.out" 2>"$tmp/service.err" &
        service_pid=$!
        for ((i = 0; i < 100; ++i)); do
            [[ -s $state/port ]] && break
            sleep 0.1
        done
        port=$(cat "$state/port" 2>/dev/null || true)
    fi
    if [[ -n $port ]]; then
        out=$(env -u QUORVANE_LIBRARY -u LD_LIBRARY_PATH quorvane --keeper "127.0.0.1:$port" \
            reg deb-cli 2>&1) && [[ $out == "<- ACK_REG_MCU_ENDPOINT" ]] &&
            pass "installed quorvane registers with the installed keeper running as mcukeeper" ||
            fail "installed quorvane against the installed keeper: $out"
        [[ $(stat -c %U "$state/mcukeeper.db" 2>/dev/null) == mcukeeper ]] &&
            pass "the keeper's store $state/mcukeeper.db belongs to mcukeeper" ||
            fail "no store of mcukeeper's in $state: $(ls -l "$state" 2>&1)"
        # The unit's --http: health and metrics on 127.0.0.1:9340.
        local health
        health=$( (exec 3<>/dev/tcp/127.0.0.1/9340 && printf 'GET /healthz HTTP/1.0\r\n\r\n' >&3 &&
            timeout 5 cat <&3) 2>&1 || true)
        [[ $health == "HTTP/1.1 200"* ]] &&
            pass "the keeper as the unit runs it answers /healthz on 127.0.0.1:9340" ||
            fail "no /healthz on 127.0.0.1:9340: $health"
    else
        fail "the installed keeper did not start as mcukeeper: $(cat "$tmp/service.err")"
    fi
    if [[ -n $service_pid ]]; then
        # Reloaded and stopped as systemd would (ExecReload=, then SIGTERM):
        # still serving after the reload, then a clean exit.
        kill -HUP "$service_pid" 2>/dev/null || true
        sleep 0.3
        out=$(env -u QUORVANE_LIBRARY -u LD_LIBRARY_PATH quorvane --keeper "127.0.0.1:$port" \
            reg deb-cli-reloaded 2>&1) && [[ $out == "<- ACK_REG_MCU_ENDPOINT" ]] &&
            grep -q 'reloaded' "$tmp/service.err" &&
            pass "the keeper as the unit runs it reloads its settings on SIGHUP and serves on" ||
            fail "after SIGHUP: $out; $(cat "$tmp/service.err")"
        kill -TERM "$service_pid" 2>/dev/null || true
        local stop_status=0
        wait "$service_pid" 2>/dev/null || stop_status=$?
        [[ $stop_status -eq 0 ]] && pass "the keeper as the unit runs it stops on SIGTERM, status 0" ||
            fail "the keeper as the unit runs it stopped with status $stop_status"
    fi

    # A store in a directory the service user may not write to: the keeper
    # names that directory.
    local readonly_dir
    readonly_dir=$(mktemp -d /tmp/quorvane-readonly.XXXXXX)
    chmod 0755 "$readonly_dir"
    out=$(setpriv --reuid=mcukeeper --regid=mcukeeper --clear-groups --no-new-privs \
        /usr/bin/mcukeeper --port 0 --db "$readonly_dir/k.db" 2>&1) && status=0 || status=$?
    rm -rf "$readonly_dir"
    [[ $status -eq 1 && $out == *"the directory $readonly_dir is not writable for this user"* ]] &&
        pass "the keeper names a store directory it cannot write to" ||
        fail "the keeper with its store in a directory it cannot write to: exit $status: $out"

    # The units: the service and the two sockets it is started with.
    local unit=/usr/lib/systemd/system/mcukeeper.service
    local units=("$unit" /usr/lib/systemd/system/mcukeeper.socket
        /usr/lib/systemd/system/mcukeeper-http.socket)
    if command -v systemd-analyze >/dev/null; then
        if out=$(systemd-analyze verify --man=no "${units[@]}" 2>&1) && [[ -z $out ]]; then
            pass "systemd-analyze verify: ${units[*]##*/}"
        else
            fail "systemd-analyze verify ${units[*]}: $out"
        fi
        # The sandbox as systemd rates it: exposure 0 (locked down) to 10;
        # this unit rates about 1.4, and more than 2.0 means a setting was lost.
        if out=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1); then
            pass "systemd-analyze security: $(grep -o 'Overall exposure level.*' <<<"$out")"
        else
            fail "systemd-analyze security: exposure above 2.0:"
            grep '✗' <<<"$out" >&2 || echo "$out" >&2
        fi
    else
        # The [package] group installs systemd: without its tools the units
        # go unchecked, which is a failure of this check, not a pass.
        fail "systemd-analyze absent: the units cannot be verified"
    fi
    # The keeper with its sockets passed as the units pass them (named
    # protocol and http), as its system user, on ports of its own: it serves
    # on the passed sockets and stops cleanly.
    if command -v systemd-socket-activate >/dev/null; then
        local sport=47340 hport=49340 activated_pid health
        (cd "$state" && exec setpriv --reuid=mcukeeper --regid=mcukeeper --clear-groups \
            --no-new-privs systemd-socket-activate -l "127.0.0.1:$sport" -l "127.0.0.1:$hport" \
            --fdname=protocol:http /usr/bin/mcukeeper --config /etc/mcukeeper/mcukeeper.conf \
            --http "127.0.0.1:$hport" --memory) >"$tmp/activated.out" 2>"$tmp/activated.err" &
        activated_pid=$!
        # systemd-socket-activate listens at once and starts the keeper at
        # the first connect, which waits in the queue meanwhile.
        for ((i = 0; i < 100; ++i)); do
            grep -q "Listening on 127.0.0.1:$hport" "$tmp/activated.err" 2>/dev/null && break
            sleep 0.1
        done
        out=$(env -u QUORVANE_LIBRARY -u LD_LIBRARY_PATH quorvane --keeper "127.0.0.1:$sport" \
            reg deb-activated 2>&1) && [[ $out == "<- ACK_REG_MCU_ENDPOINT" ]] &&
            pass "the installed keeper serves on the sockets passed as the units pass them" ||
            fail "the keeper with passed sockets: $out; $(cat "$tmp/activated.out" "$tmp/activated.err")"
        health=$( (exec 3<>"/dev/tcp/127.0.0.1/$hport" && printf 'GET /healthz HTTP/1.0\r\n\r\n' >&3 &&
            timeout 5 cat <&3) 2>&1 || true)
        [[ $health == "HTTP/1.1 200"* ]] &&
            pass "the keeper with passed sockets answers /healthz on the passed http socket" ||
            fail "no /healthz on the passed http socket: $health"
        kill -TERM "$activated_pid" 2>/dev/null || true
        local activated_status=0
        wait "$activated_pid" 2>/dev/null || activated_status=$?
        [[ $activated_status -eq 0 ]] && pass "the keeper with passed sockets stops on SIGTERM, status 0" ||
            fail "the keeper with passed sockets stopped with status $activated_status"
    else
        fail "systemd-socket-activate absent: the keeper with passed sockets goes untried"
    fi
    # The settings file README.md gives as an example: the installed keeper
    # takes it (started on it, with a free port and its store in memory, it
    # serves until stopped; a file it refuses ends it at once, status 64).
    local example
    example=$(awk '/^```ini$/ {on = 1; next} /^```$/ {on = 0} on' "$source_dir/README.md")
    if [[ $example != *"allow = "* || $example != *"http = "* ]]; then
        fail "README.md gives no settings file example with allow and http: $example"
    else
        printf '%s\n' "$example" >"$tmp/example.conf"
        out=$(timeout 2 /usr/bin/mcukeeper --config "$tmp/example.conf" --address 127.0.0.1 \
            --port 0 --memory --http 127.0.0.1:0 2>&1) && status=0 || status=$?
        [[ $status -eq 124 ]] && pass "the installed keeper takes README.md's settings file" ||
            fail "the installed keeper refused README.md's settings file (status $status): $out"
    fi
    local key
    for key in "User=mcukeeper" "StateDirectory=mcukeeper" "NoNewPrivileges=yes" "ProtectSystem=strict" \
        "Type=notify" "ExecStart=/usr/bin/mcukeeper --config /etc/mcukeeper/mcukeeper.conf" \
        "ExecReload=/usr/bin/mcukeeper --check-config --config /etc/mcukeeper/mcukeeper.conf" \
        'ExecReload=/bin/kill -HUP $MAINPID' "RestartPreventExitStatus=64"; do
        grep -qxF "$key" "$unit" || fail "$unit lacks $key"
    done
    # Its settings file: a conffile, every setting but http commented.
    dpkg-deb -I "$(deb_file mcukeeper)" conffiles 2>/dev/null |
        grep -qx /etc/mcukeeper/mcukeeper.conf &&
        pass "/etc/mcukeeper/mcukeeper.conf is a conffile" ||
        fail "/etc/mcukeeper/mcukeeper.conf is not among mcukeeper's conffiles"
    [[ $(grep -v '^#' /etc/mcukeeper/mcukeeper.conf | grep -c .) -eq 1 ]] &&
        grep -qx 'http = 127.0.0.1:9340' /etc/mcukeeper/mcukeeper.conf &&
        pass "mcukeeper.conf sets http only, every other setting commented" ||
        fail "mcukeeper.conf: $(grep -v '^#' /etc/mcukeeper/mcukeeper.conf)"
    out=$(/usr/bin/mcukeeper --check-config --config /etc/mcukeeper/mcukeeper.conf 2>&1) &&
        pass "the installed mcukeeper.conf checks: $out" ||
        fail "the installed mcukeeper.conf does not check: $out"
    # The service as systemd would start it, where systemd runs.
    if [[ -d /run/systemd/system ]]; then
        systemctl is-active --quiet mcukeeper.service && pass "mcukeeper.service is active" ||
            fail "mcukeeper.service is not active: $(systemctl status mcukeeper.service 2>&1 | tail -5)"
    else
        skip "systemd is not running here: the service itself is not started"
    fi

    # Removal: the libraries leave no record behind (no "rc" state), the
    # keeper keeps its configuration and store until purged.
    quiet "apt-get remove" env DEBIAN_FRONTEND=noninteractive apt-get remove -y "${installed_debs[@]}"
    installed_debs=(mcukeeper)
    local states
    states=$(for p in "$runtime" libquorvane-dev mcukeeper; do
        printf '%s=%s ' "$p" "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | tr -d ' ')"
    done)
    # "un" or no record at all: nothing left of the library packages.
    if [[ $states =~ ^$runtime=(un)?\ libquorvane-dev=(un)?\ mcukeeper=rc\ $ && -d $state ]]; then
        pass "apt-get remove: $states, $state kept"
    else
        fail "apt-get remove left: $states; $state $([[ -d $state ]] && echo kept || echo gone)"
    fi
    # Removal with purge leaves nothing behind, and its maintainer scripts
    # print nothing on standard error.
    env DEBIAN_FRONTEND=noninteractive apt-get purge -y mcukeeper >"$tmp/purge.out" 2>"$tmp/purge.err" || {
        cat "$tmp/purge.out" "$tmp/purge.err" >&2
        die "apt-get purge mcukeeper"
    }
    installed_debs=()
    if grep -qiE 'deluser|delgroup|crontab|mcukeeper' "$tmp/purge.err"; then
        fail "apt-get purge printed on standard error: $(cat "$tmp/purge.err")"
    else
        pass "apt-get purge: no messages from the maintainer scripts"
    fi
    local left=()
    while read -r f; do
        [[ -e $f || -L $f ]] && left+=("$f")
    done <"$files"
    for f in /var/lib/mcukeeper /etc/mcukeeper /etc/systemd/system/multi-user.target.wants/mcukeeper.service \
        /var/lib/systemd/deb-systemd-helper-enabled/mcukeeper.service \
        /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/mcukeeper.service \
        /var/lib/systemd/deb-systemd-helper-masked/mcukeeper.service \
        /etc/systemd/system/sockets.target.wants/mcukeeper.socket \
        /etc/systemd/system/sockets.target.wants/mcukeeper-http.socket \
        /var/lib/systemd/deb-systemd-helper-enabled/mcukeeper.socket \
        /var/lib/systemd/deb-systemd-helper-enabled/mcukeeper-http.socket \
        /var/lib/systemd/deb-systemd-helper-masked/mcukeeper.socket \
        /var/lib/systemd/deb-systemd-helper-masked/mcukeeper-http.socket \
        /usr/lib/$multiarch/cmake/Quorvane /usr/share/doc/mcukeeper; do
        [[ -e $f || -L $f ]] && left+=("$f")
    done
    getent passwd mcukeeper >/dev/null && left+=("user mcukeeper")
    getent group mcukeeper >/dev/null && left+=("group mcukeeper")
    for p in "$runtime" libquorvane-dev mcukeeper; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'installed' && left+=("package $p")
    done
    if ((${#left[@]} == 0)); then
        pass "purged: no files, state, user or package records left"
    else
        fail "left behind after purge: ${left[*]}"
    fi
}

# -------------------------------------------------------- source tarball ----

check_source() {
    local tarball=$packages/Quorvane-$version-source.tar.gz
    [[ -f $tarball ]] || die "$tarball not found"
    local listing top
    listing=$(tar tzf "$tarball")
    top=Quorvane-$version-source
    local f
    for f in LICENSE CMakeLists.txt CMakePresets.json README.md include/quorvane.h src/quorvane.def \
        packaging/debian/mcukeeper.service.in tests/package/check_release.sh; do
        grep -qxF "$top/$f" <<<"$listing" || fail "source tarball lacks $f"
    done
    if grep -qE "^$top/(build[^/]*|out|\.git)(/|$)" <<<"$listing"; then
        fail "source tarball holds build trees, outputs or .git: $(grep -E "^$top/(build[^/]*|out|\.git)(/|$)" <<<"$listing" | head -3)"
    else
        pass "source tarball: the tree without build trees, outputs or .git"
    fi
    # The README's build commands, in the unpacked tarball.
    quiet "unpack the source tarball" tar xzf "$tarball" -C "$tmp"
    quiet "build from the source tarball" sh -c "cd '$tmp/$top' &&
        cmake --preset native -DQUORVANE_BUILD_TESTS=OFF && cmake --build --preset native"
    [[ -f $tmp/$top/build/src/libQuorvane.so.$version && -x $tmp/$top/build/tools/mcukeeper/mcukeeper ]] &&
        pass "source tarball builds with cmake --preset native" ||
        fail "source tarball build made no library or keeper"
}

check_zip 32 i686 i686-pc-windows-msvc COFF-i386 _
check_zip 64 x86_64 x86_64-pc-windows-msvc COFF-x86-64 ""
check_debs
check_source

if [[ $failures -ne 0 ]]; then
    echo "$failures release check(s) failed" >&2
    exit 1
fi
echo "release checks passed"
