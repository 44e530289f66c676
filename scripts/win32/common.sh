# Shared by the scripts that build and boot the emulated 32-bit Windows
# machine (a Debian i386 guest with Wine). Source it; it sets:
#   WIN32_ROOT   the source tree
#   WIN32_CACHE  where the guest image lives (QUORVANE_WIN32_CACHE, default
#                build-win32-guest/ in the source tree)
WIN32_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN32_CACHE=${QUORVANE_WIN32_CACHE:-$WIN32_ROOT/build-win32-guest}

# Host packages the guest image and the emulator need: the [win32] group of
# scripts/packages.txt.
source "$WIN32_ROOT/scripts/install_packages.sh"

win32_fail() {
    echo "win32: $*" >&2
    exit 1
}

# Prints the missing host packages, if any.
win32_missing_packages() { missing_packages win32; }

# The image is reusable when every file is there and it was made by the
# current build script, init program and package list.
win32_image_key() {
    cat "$WIN32_ROOT/scripts/win32/build-image.sh" "$WIN32_ROOT/scripts/win32/guest-init.sh" |
        sha256sum | cut -d' ' -f1
}

win32_image_ready() {
    [[ -f $WIN32_CACHE/root.img && -f $WIN32_CACHE/vmlinuz && -f $WIN32_CACHE/initrd.img &&
        -f $WIN32_CACHE/key && $(cat "$WIN32_CACHE/key") == "$(win32_image_key)" ]]
}

# Boots the guest on the job directory JOB (it holds job.sh) and waits for it
# to finish. The root disk is used as a snapshot unless WRITABLE=1, so runs
# never change the cached image. Streams the job's output while it runs.
# Returns the job's exit status; fails, with the guest's console shown, when
# the emulator dies, the guest does not come up within WIN32_BOOT_LIMIT
# seconds, or the job is not done within WIN32_RUN_LIMIT seconds.
win32_boot() {
    local job=$1 writable=${2:-0}
    local boot_limit=${WIN32_BOOT_LIMIT:-180} run_limit=${WIN32_RUN_LIMIT:-1200}
    local snapshot=on console=$job/console.log
    ((writable)) && snapshot=off
    rm -f "$job/booted" "$job/status" "$job/output" "$console"
    : >"$job/output"
    qemu-system-i386 -accel tcg,thread=multi -cpu max,smap=off -smp 2 -m 2048 \
        -nodefaults -display none -no-reboot -nic none \
        -kernel "$WIN32_CACHE/vmlinuz" -initrd "$WIN32_CACHE/initrd.img" \
        -append "root=/dev/vda rw console=ttyS0 init=/sbin/quorvane-init panic=-1 quiet" \
        -drive "file=$WIN32_CACHE/root.img,format=raw,if=virtio,snapshot=$snapshot" \
        -virtfs "local,path=$job,mount_tag=job,security_model=none" \
        -serial "file:$console" </dev/null >"$job/qemu.log" 2>&1 &
    local qemu=$!
    tail -n +1 -f --pid="$qemu" "$job/output" &
    local tailer=$!
    local start=$SECONDS verdict=""
    while kill -0 "$qemu" 2>/dev/null; do
        if [[ ! -f $job/booted ]] && ((SECONDS - start > boot_limit)); then
            verdict="the guest did not come up within $boot_limit s"
            break
        fi
        if ((SECONDS - start > run_limit)); then
            verdict="the guest's job did not finish within $run_limit s"
            break
        fi
        sleep 1
    done
    if [[ -n $verdict ]]; then
        kill "$qemu" 2>/dev/null
    fi
    local qemu_status=0
    wait "$qemu" || qemu_status=$?
    wait "$tailer" 2>/dev/null || true
    if [[ -z $verdict && ! -f $job/status ]]; then
        verdict="the emulator ended (status $qemu_status) without the job's exit status"
    fi
    if [[ -n $verdict ]]; then
        echo "win32: $verdict; emulator messages:" >&2
        cat "$job/qemu.log" >&2 || true
        echo "win32: guest console:" >&2
        cat "$console" >&2 || true
        return 125
    fi
    return "$(cat "$job/status")"
}

# Quotes each argument for a POSIX shell (the guest's job runs under sh).
win32_quote() {
    local arg out=""
    for arg in "$@"; do
        out+=" '${arg//\'/\'\\\'\'}'"
    done
    printf '%s' "${out# }"
}

# Makes a job directory (printed) with the programs of DIR (its .exe and .dll
# files, so Quorvane.dll is beside them) in bin/, and the Wine set-up every job
# starts with in job.sh: one wineserver for the whole job, the prefix made
# when the image was built.
win32_new_job() {
    local dir=$1 job
    job=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win32.XXXXXX")
    mkdir "$job/bin"
    find "$dir" -maxdepth 1 -type f \( -iname '*.exe' -o -iname '*.dll' \) \
        -exec cp {} "$job/bin/" \;
    cat >"$job/job.sh" <<'JOB'
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Programs run from the guest's memory, not from the share.
mkdir -p /tmp/run && cp -r /job/bin /tmp/run/ || exit 1
cd /tmp/run/bin || exit 1
wineserver -p
JOB
    echo "$job"
}
