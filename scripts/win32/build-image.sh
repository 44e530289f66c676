#!/usr/bin/env bash
# Builds the emulated 32-bit machine the Windows test programs run in: a
# Debian 12 i386 root file system with Wine (32-bit) made by mmdebstrap from
# this machine's own apt sources, as a sparse raw ext2 image, with the kernel
# and initrd taken from the guest's own packages and a Wine prefix made in a
# first boot. Everything lands in $QUORVANE_WIN32_CACHE (default
# build-win32-guest/); an image made by the same version of this script is
# reused as it is.
#
# Usage: bash scripts/win32/build-image.sh        (as root)
set -euo pipefail
source "$(dirname "$0")/common.sh"

if win32_image_ready; then
    echo "win32: guest image in $WIN32_CACHE is current"
    exit 0
fi
[[ $(id -u) -eq 0 ]] || win32_fail "building the guest image needs root"
missing=$(win32_missing_packages)
[[ -z $missing ]] || win32_fail "missing packages: $missing"

# Packages of the guest. libsqlite3-dev: the guest's own SQLite, to build the
# reference keeper for it on the host.
GUEST_PACKAGES=linux-image-686,wine,wine32,iproute2,mount,libsqlite3-dev
# The only drivers the initrd needs; initramfs-tools' default (most modules)
# makes the build under user-mode emulation many minutes longer.
INITRD_MODULES="virtio_pci virtio_blk virtio_net ext4 9pnet_virtio 9p"

# i386 maintainer scripts run on this amd64 machine through qemu-user. Debian
# registers qemu-user-static for every foreign architecture but i386 (amd64
# kernels usually run i386 natively; this one may not), so register it here.
# Flag F: the interpreter is opened now, so it also works inside the chroot.
# The handler is the whole system's: one registered here is removed again
# when this script ends (unregister_i386, on exit), so the machine is left
# as it was found.
registered_i386=0
register_i386() {
    arch-test i386 >/dev/null 2>&1 && return 0
    local misc=/proc/sys/fs/binfmt_misc
    [[ -e $misc/register ]] || mount -t binfmt_misc binfmt_misc "$misc"
    [[ -e $misc/qemu-i386 ]] && echo -1 >"$misc/qemu-i386"
    local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    local mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":qemu-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" >"$misc/register"
    registered_i386=1
    echo "win32: registered an i386 binfmt_misc handler (qemu-i386) for this build"
    arch-test i386 || win32_fail "i386 programs still do not run here through qemu-user"
}

unregister_i386() {
    local handler=/proc/sys/fs/binfmt_misc/qemu-i386
    if ((registered_i386)) && [[ -e $handler ]]; then
        echo -1 >"$handler" && echo "win32: removed the i386 binfmt_misc handler again"
    fi
}

# The host's Debian sources for its own release (binary entries only), in
# deb822 form. Third-party repositories are left out: they rarely carry i386.
host_sources() {
    python3 - "$1" <<'PY'
import glob, re, sys
codename = sys.argv[1]
suites_ok = lambda s: s == codename or s.startswith(codename + "-")
out = []
files = glob.glob("/etc/apt/sources.list") + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
for path in files:
    for line in open(path):
        line = re.sub(r"#.*", "", line).strip()
        m = re.match(r"deb\s+(\[[^]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
        if m and suites_ok(m.group(3)):
            out.append("Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\n"
                       % (m.group(2), m.group(3), m.group(4)))
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(path).read()):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
        if fields.get("Enabled", "yes").lower() == "no":
            continue
        if "deb" not in fields.get("Types", "").split():
            continue
        suites = [s for s in fields.get("Suites", "").split() if suites_ok(s)]
        if not suites:
            continue
        stanza = "Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\n" % (
            fields["URIs"], " ".join(suites), fields.get("Components", "main"))
        if "Signed-By" in fields:
            stanza += "Signed-By: %s\n" % fields["Signed-By"]
        out.append(stanza)
print("\n".join(out), end="")
PY
}

work=
trap '[[ -z $work ]] || rm -rf "$work"; unregister_i386' EXIT
register_i386
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
[[ $codename == bookworm ]] || echo "win32: note: this machine is $codename; the guest follows it"

rm -rf "$WIN32_CACHE"
mkdir -p "$WIN32_CACHE"
work=$(mktemp -d "$WIN32_CACHE/build.XXXXXX")
host_sources "$codename" >"$work/host.sources"
[[ -s $work/host.sources ]] || win32_fail "no Debian $codename entry in /etc/apt/sources.list*"

echo "== win32: root file system (mmdebstrap, i386, $codename)"
# A fixed date: the same package versions give the same files.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
rootfs=$work/rootfs
mmdebstrap --arch=i386 --variant=apt --include="$GUEST_PACKAGES" \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --setup-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"' \
    --setup-hook="echo MODULES=list >\"\$1/etc/initramfs-tools/conf.d/quorvane\"" \
    --setup-hook="printf '%s\n' $INITRD_MODULES >\"\$1/usr/share/initramfs-tools/modules.d/quorvane\"" \
    --customize-hook='rm -rf "$1/var/cache/apt/archives"/*.deb "$1/var/lib/apt/lists"/*_Packages' \
    "$codename" "$rootfs" "$work/host.sources"

echo "== win32: kernel, initrd, init"
kernels=("$rootfs"/boot/vmlinuz-*)
initrds=("$rootfs"/boot/initrd.img-*)
[[ ${#kernels[@]} -eq 1 && -f ${kernels[0]} && ${#initrds[@]} -eq 1 && -f ${initrds[0]} ]] ||
    win32_fail "expected one kernel and one initrd in the guest's /boot"
cp "${kernels[0]}" "$work/vmlinuz"
cp "${initrds[0]}" "$work/initrd.img"
install -m 755 "$WIN32_ROOT/scripts/win32/guest-init.sh" "$rootfs/sbin/quorvane-init"
# Without it, localhost does not resolve in the guest.
printf '127.0.0.1\tlocalhost\n127.0.1.1\tquorvane-guest\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$rootfs/etc/hosts"
echo quorvane-guest >"$rootfs/etc/hostname"
# What the host needs to build programs for the guest (the keeper): its
# SQLite headers and libraries.
mkdir -p "$work/sysroot/include" "$work/sysroot/lib"
cp -a "$rootfs"/usr/include/sqlite3*.h "$work/sysroot/include/"
cp -a "$rootfs"/usr/lib/i386-linux-gnu/libsqlite3.so* "$work/sysroot/lib/"

echo "== win32: disk image"
# Sparse: the file costs only what is used. The slack holds the Wine prefix
# (about 600 MB) and what runs write.
used_mb=$(du -sm "$rootfs" | cut -f1)
truncate -s "$((used_mb + 1600))M" "$work/root.img"
mke2fs -q -t ext2 -E root_owner=0:0 -L quorvane-guest -d "$rootfs" "$work/root.img"
rm -rf "$rootfs"

echo "== win32: Wine prefix (first boot)"
mv "$work/root.img" "$work/vmlinuz" "$work/initrd.img" "$WIN32_CACHE/"
rm -rf "$WIN32_CACHE/sysroot"
mv "$work/sysroot" "$WIN32_CACHE/"
mkdir -p "$work/job"
cat >"$work/job/job.sh" <<'JOB'
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i && wineserver -w && echo "wine prefix ready: $(wine cmd /c ver | tr -d '\r')"
JOB
start=$SECONDS
status=0
win32_boot "$work/job" 1 || status=$?
((status == 0)) || win32_fail "making the Wine prefix failed (status $status)"
echo "win32: prefix made in $((SECONDS - start)) s"
win32_image_key >"$WIN32_CACHE/key"
echo "win32: guest image ready in $WIN32_CACHE ($(du -sh "$WIN32_CACHE" | cut -f1) on disk)"
