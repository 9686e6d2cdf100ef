"""Helpers for the benchmarks: timed line readers, memory and wake-up figures."""
import os
import queue
import statistics
import subprocess
import threading
import time


class TimedLines:
    """A process whose standard output lines are stamped with their arrival time by a thread
    of their own, so that several programs can be timed on the same event."""

    def __init__(self, argv, env=None, stderr=subprocess.DEVNULL):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=stderr,
                                     stdin=subprocess.DEVNULL, env=env)
        self.started = time.monotonic()
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.decode(errors="replace").rstrip("\n")))

    def next_line(self, timeout=5.0):
        """(arrival time, line) or (None, None)."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None, None

    def drain(self, quiet=0.3):
        while self.next_line(quiet)[0] is not None:
            pass

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def leaf_pid(pid):
    """The process that really does the work when `pid` is a wrapper (unshare, sh, ip netns)."""
    while True:
        try:
            children = open(f"/proc/{pid}/task/{pid}/children").read().split()
        except OSError:
            return pid
        if not children:
            return pid
        pid = int(children[0])


def memory_kib(pid):
    """(resident, proportional) memory in KiB."""
    rss = pss = 0
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Rss:"):
            rss = int(line.split()[1])
        elif line.startswith("Pss:"):
            pss = int(line.split()[1])
    return rss, pss


def cpu_ms(pid):
    """CPU time of every thread of `pid`, in milliseconds, to the nanosecond."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        total += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
    return total / 1e6


def median(values):
    return statistics.median(values) if values else float("nan")


def p95(values):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]
