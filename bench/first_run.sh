#!/usr/bin/env bash
# bench/first_run.sh [PROGRAM]
#
# What a newcomer waits for: a minimal Debian 12 (debootstrap, in a chroot under a temporary
# folder) gets the build packages once, through `./dev run`; then a fresh clone of this
# repository runs `./dev run PROGRAM` (deskprobe unless named) and the time from the command to
# the program's first line is printed. Run as root, on a machine that reaches Debian's mirror.
# Nothing is started in the chroot, so the first line is the one a program writes with no
# server: "ready" for deskprobe.
set -euo pipefail
program=${1:-deskprobe}
repo=$(cd "$(dirname "$0")/.." && pwd)
root=$(mktemp -d /var/tmp/first-run.XXXXXX)

cleanup() {
    pkill -x -f "build/bin/$program" 2>/dev/null || true
    for m in proc sys dev; do umount -R "$root/$m" 2>/dev/null || true; done
    rm -rf "$root"
}
trap cleanup EXIT

command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >/dev/null
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/"

# The first line of `./dev run` in the chroot, timed from the command, or nothing after 20 min.
first_line() {
    git clone -q "$repo" "$root/root/fresh"
    timeout 1200 chroot "$root" /bin/bash -c "cd /root/fresh && start=\$(date +%s%N) &&
        { ./dev run $program </dev/null 2>/dev/null | { read -r line; end=\$(date +%s%N);
          echo \"\$line\"; echo \"first line after \$(( (end - start) / 1000000 )) ms\"; }; }" &
    local runner=$!
    # The program outlives the read: stop it once the line is in.
    while kill -0 "$runner" 2>/dev/null && ! pgrep -x -f "build/bin/$program" >/dev/null; do
        sleep 0.5
    done
    sleep 1
    pkill -x -f "build/bin/$program" || true
    wait "$runner" || true
    rm -rf "$root/root/fresh"
}

echo "--- installing the build packages and building, once"
first_line
echo "packages on the machine: $(chroot "$root" dpkg-query -W | wc -l)"
echo "--- a fresh clone, with only the build packages there"
first_line
