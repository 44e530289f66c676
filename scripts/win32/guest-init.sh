#!/bin/sh
# PID 1 of the emulated 32-bit machine. Mounts what programs expect, brings up
# the loopback interface (the machine has no other), mounts the job share,
# runs /job/job.sh with its output and exit status written back to the share,
# and resets the machine (the emulator runs with -no-reboot, so it exits).
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8
# The initrd hands over /proc, /sys and /dev already mounted.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
ip link set lo up
hostname quorvane-guest
mkdir -p /job
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 job /job; then
    echo "guest: booted" >/job/booted
    (cd /job && sh /job/job.sh) >/job/output 2>&1
    echo $? >/job/status.tmp
    mv /job/status.tmp /job/status
    sync
    umount /job
else
    echo "guest: the job share did not mount" >/dev/console
fi
# The root disk is written only when the image is made; leave it clean.
mount -o remount,ro / 2>/dev/null
sync
echo b >/proc/sysrq-trigger
sleep 60
