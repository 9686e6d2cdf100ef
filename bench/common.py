"""Helpers for the benchmarks: timed line readers, memory and wake-up figures."""
import os
import queue
import selectors
import statistics
import subprocess
import threading
import time

from tests.rigs.programs import end


class _Stamper:
    """One thread that stamps every program's output lines with their arrival time. One
    thread for all, so that a line that arrives while another program's is being handled is
    stamped in the same turn, not after a wait for the interpreter's lock."""

    def __init__(self):
        self._selector = selectors.DefaultSelector()
        self._lock = threading.Lock()
        self._wake_read, self._wake_write = os.pipe()
        self._selector.register(self._wake_read, selectors.EVENT_READ)
        self._pending = []
        threading.Thread(target=self._run, daemon=True).start()

    def watch(self, fd, on_line):
        with self._lock:
            self._pending.append((fd, on_line, bytearray()))
        os.write(self._wake_write, b"x")

    def _run(self):
        while True:
            ready = self._selector.select()
            now = time.monotonic()
            for key, _ in ready:
                if key.fd == self._wake_read:
                    os.read(self._wake_read, 4096)
                    with self._lock:
                        for fd, on_line, buffer in self._pending:
                            self._selector.register(fd, selectors.EVENT_READ, (on_line, buffer))
                        self._pending.clear()
                    continue
                on_line, buffer = key.data
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    self._selector.unregister(key.fd)
                    continue
                buffer += chunk
                while b"\n" in buffer:
                    line, _, rest = bytes(buffer).partition(b"\n")
                    buffer[:] = rest
                    on_line(now, line.decode(errors="replace"))


_stamper = None


class TimedLines:
    """A process whose standard output lines are stamped with their arrival time, so that
    several programs can be timed on the same event."""

    def __init__(self, argv, env=None, stderr=subprocess.DEVNULL):
        global _stamper
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=stderr,
                                     stdin=subprocess.DEVNULL, env=env)
        self.started = time.monotonic()
        self.lines = queue.Queue()
        if _stamper is None:
            _stamper = _Stamper()
        _stamper.watch(self.proc.stdout.fileno(), lambda at, line: self.lines.put((at, line)))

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
        end(self.proc)


def median(values):
    return statistics.median(values) if values else float("nan")


def p95(values):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]
