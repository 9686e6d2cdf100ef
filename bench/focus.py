"""deskprobe's focus lines beside `inotifywait -m` on the same directory and the same writes.

Run as root (a private mount namespace gives deskprobe a temporary home):
    /usr/bin/python3 bench/focus.py [events]
"""
import json
import os
import pathlib
import pwd
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import (TimedLines, context_switches, leaf_pid, median, memory_kib, p95, row,
                    wakeups_over)

BIN = pathlib.Path(__file__).resolve().parents[1] / "build" / "bin"
EVENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 200


def assertions(mode):
    return json.dumps({"data": [{"storeAssertionRecords": [
        {"assertionDetails": {"assertionDetailsModeIdentifier": mode},
         "assertionStartDateTimestamp": 100}]}]})


def write_atomically(path, text):
    tmp = str(path) + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def main():
    home = pathlib.Path(tempfile.mkdtemp())
    db = home / "Library/DoNotDisturb/DB"
    db.mkdir(parents=True)
    modes = {"data": [{"modeConfigurations": {"a": {"mode": {"name": "A"}}, "b": {"mode": {"name": "B"}}}}]}
    write_atomically(db / "ModeConfigurations.json", json.dumps(modes))
    write_atomically(db / "Assertions.json", assertions("a"))
    real_home = pwd.getpwuid(os.getuid()).pw_dir
    prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
              'mount --bind "$0" "$1" && shift && exec "$@"', str(home), real_home]

    t0 = time.monotonic()
    ours = TimedLines(prefix + [str(BIN / "deskprobe")], env={**os.environ, "PULSE_SERVER": "unix:/nonexistent"})
    ours.next_line()
    ours.next_line()  # focus, ready
    ours_start = (time.monotonic() - t0) * 1000
    theirs = TimedLines(["inotifywait", "-m", "-q", str(db)])
    time.sleep(0.5)
    ours_pid, theirs_pid = leaf_pid(ours.proc.pid), theirs.proc.pid

    lat_ours, lat_theirs = [], []
    for i in range(EVENTS):
        changed = time.monotonic()
        write_atomically(db / "Assertions.json", assertions("ab"[i % 2 == 0]))
        arrived, _ = ours.next_line(2)
        if arrived:
            lat_ours.append((arrived - changed) * 1000)
        arrived, _ = theirs.next_line(2)
        if arrived:
            lat_theirs.append((arrived - changed) * 1000)
        theirs.drain(0.05)  # the rest of the burst: temporary file, rename

    w_ours, w_theirs = wakeups_over([ours_pid, theirs_pid], 10)
    m_ours, m_theirs = memory_kib(ours_pid), memory_kib(theirs_pid)
    print(f"focus: {len(lat_ours)}/{EVENTS} lines from deskprobe, {len(lat_theirs)} first lines from inotifywait")
    print("| figure | deskprobe | inotifywait -m | ratio |")
    print("|---|---|---|---|")
    print(row("latency median", median(lat_ours), median(lat_theirs), "ms"))
    print(row("latency p95", p95(lat_ours), p95(lat_theirs), "ms"))
    print(row("latency median less the 50 ms window", median(lat_ours) - 50, median(lat_theirs), "ms"))
    print(row("resident memory", m_ours[0], m_theirs[0], "KiB"))
    print(row("proportional memory", m_ours[1], m_theirs[1], "KiB"))
    print(row("context switches over 10 quiet s", w_ours, w_theirs, ""))
    print(f"deskprobe start-up to ready: {ours_start:.1f} ms (in a mount namespace)")
    ours.stop()
    theirs.stop()


if __name__ == "__main__":
    main()
