"""deskprobe's volume lines beside `pactl subscribe` on a private PulseAudio server.

Run as root: /usr/bin/python3 bench/volume.py [events]
The change moment is taken just before `pactl set-sink-volume` starts, so both latencies
include pactl's own start-up; compare them with each other.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from common import TimedLines, cpu_ms, leaf_pid, median, memory_kib, p95, row, wakeups_over
from conftest import PulseServer

BIN = HERE.parent / "build" / "bin"
EVENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 200


def main():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="pulse-bench-"))
    server = PulseServer(folder, sinks=("alpha",))
    server.start()
    env = {**os.environ, "PULSE_SERVER": server.address}
    try:
        t0 = time.monotonic()
        ours = TimedLines([str(BIN / "deskprobe")], env=env)
        arrived, _ = ours.next_line()
        ours_start = (arrived - t0) * 1000
        ours.drain(0.3)
        t0 = time.monotonic()
        theirs = TimedLines(["pactl", "subscribe"], env=env)
        time.sleep(0.5)

        lat_ours, lat_theirs = [], []
        for i in range(EVENTS):
            changed = time.monotonic()
            server.pactl("set-sink-volume", "alpha", f"{20 + i % 2 * 10}%")
            arrived, _ = ours.next_line(2)
            if arrived:
                lat_ours.append((arrived - changed) * 1000)
            arrived, _ = theirs.next_line(2)
            if arrived:
                lat_theirs.append((arrived - changed) * 1000)
            theirs.drain(0.02)
        wake_ours, wake_theirs = wakeups_over([ours.proc.pid, theirs.proc.pid], 10)
        mem_ours, mem_theirs = memory_kib(ours.proc.pid), memory_kib(theirs.proc.pid)

        # A burst of 1000 changes over one connection; the last line must carry the last one.
        cpu_before = cpu_ms(ours.proc.pid), cpu_ms(theirs.proc.pid)
        burst_start = time.monotonic()
        final = subprocess.run([str(BIN / "volume_burst"), "alpha", "1000"], env=env, check=True,
                               stdout=subprocess.PIPE, text=True).stdout.strip()
        burst_seconds = time.monotonic() - burst_start
        last = None
        while True:
            arrived, line = ours.next_line(1.0)
            if arrived is None:
                break
            last = line
        theirs.drain(0.5)
        cpu_after = cpu_ms(ours.proc.pid), cpu_ms(theirs.proc.pid)
        print(f"volume: {len(lat_ours)}/{EVENTS} lines from deskprobe, {len(lat_theirs)} from pactl subscribe")
        print("| figure | deskprobe | pactl subscribe | ratio |")
        print("|---|---|---|---|")
        print(row("latency median", median(lat_ours), median(lat_theirs), "ms"))
        print(row("latency p95", p95(lat_ours), p95(lat_theirs), "ms"))
        print(row("resident memory", mem_ours[0], mem_theirs[0], "KiB"))
        print(row("proportional memory", mem_ours[1], mem_theirs[1], "KiB"))
        print(row("context switches over 10 quiet s", wake_ours, wake_theirs, ""))
        print(row("CPU for a burst of 1000 changes", cpu_after[0] - cpu_before[0],
                  cpu_after[1] - cpu_before[1], "ms"))
        print(f"deskprobe start-up to first line: {ours_start:.1f} ms")
        print(f"burst of 1000 changes took {burst_seconds * 1000:.0f} ms; last volume set {final}%, "
              f"deskprobe's last line: {last}")
        ours.stop()
        theirs.stop()
    finally:
        server.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
