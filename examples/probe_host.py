#!/usr/bin/env python3
"""A minimal host for the probes: runs one, hands each line to a handler, and starts it again
(after a short, growing pause) whenever it exits.

    examples/probe_host.py build/bin/deskprobe
prints each event as it comes, and "restarting" on standard error when the probe died.
"""
import json
import subprocess
import sys
import time


def handle(line):
    """Replace with what the host does with an event; here deskprobe's JSON is parsed and the
    plain lines of linkprobe and powerprobe are passed on."""
    try:
        event = json.loads(line)
    except ValueError:
        event = {"event": line}
    print(json.dumps(event, sort_keys=True), flush=True)


def run_forever(argv):
    pause = 0.5
    while True:
        started = time.monotonic()
        probe = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, bufsize=1)
        try:
            for line in probe.stdout:
                handle(line.rstrip("\n"))
        finally:
            probe.kill()  # also when the host itself is stopped: probes never end on their own
            probe.wait()
        if time.monotonic() - started > 60:
            pause = 0.5  # it ran for a while: the next failure starts the backoff afresh
        print(f"restarting {argv[0]} in {pause:.1f} s", file=sys.stderr, flush=True)
        time.sleep(pause)
        pause = min(pause * 2, 30)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: probe_host.py PROBE [ARGS...]")
    try:
        run_forever(sys.argv[1:])
    except KeyboardInterrupt:
        pass
