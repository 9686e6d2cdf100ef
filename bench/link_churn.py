#!/usr/bin/env python3
"""linkprobe under sustained churn: a table of 10,000 addresses, 2,500 address changes a
second, CPU share while it lasts, and how long after the churn stops the last line comes.

Runs in a network namespace of its own with documentation addresses only (as root):
    python3 -m bench.link_churn [--seconds 45] [--rate 2500] [--table 10000]
"""
import argparse
import subprocess
import time

from bench.common import TimedLines
from tests.rigs.proc import cpu_ms, leaf_pid
from tests.rigs.programs import BIN


def ip_batch(namespace, commands):
    subprocess.run(["ip", "-n", namespace, "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                   check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=45)
    parser.add_argument("--rate", type=int, default=2500)
    parser.add_argument("--table", type=int, default=10000)
    parser.add_argument("--bin", default=str(BIN))
    args = parser.parse_args()

    namespace = f"churn-{time.monotonic_ns() % 10**9}"
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    try:
        # The table, on one interface and within documentation ranges: each address of two
        # ranges with each of 20 prefix lengths.
        commands = ["link add v0 type veth peer name v1", "link set v0 up", "link set v1 up"]
        for i in range(args.table):
            network = ("192.0.2", "198.51.100")[i // 5000 % 2]
            commands.append(f"addr add {network}.{i % 250 + 1}/{32 - i // 250 % 20} dev v1")
        ip_batch(namespace, commands)
        probe = TimedLines(["ip", "netns", "exec", namespace, f"{args.bin}/linkprobe"])
        probe.next_line(), probe.next_line(5)
        probe.drain(1.0)
        pid = leaf_pid(probe.proc.pid)

        # Adds then deletes IPv4 addresses on v0, which holds none of the table, paced in slices
        # of 10 ms; each change makes the kernel interrupt an address dump in progress.
        churn = subprocess.Popen(["ip", "-n", namespace, "-batch", "-"], stdin=subprocess.PIPE, text=True,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        per_slice = max(1, args.rate // 100)
        cpu_before = cpu_ms(pid)
        started = time.monotonic()
        sent = 0
        while time.monotonic() - started < args.seconds:
            lines = []
            for _ in range(per_slice):
                n = sent // 2 % 250 + 1
                verb = "add" if sent % 2 == 0 else "del"
                lines.append(f"addr {verb} 198.51.100.{n}/32 dev v0")
                sent += 1
            churn.stdin.write("\n".join(lines) + "\n")
            churn.stdin.flush()
            next_slice = started + sent / args.rate
            time.sleep(max(0.0, next_slice - time.monotonic()))
        # One change that stays, so that the path after the churn differs from every one before.
        churn.stdin.write("addr add 192.0.2.77/32 dev v0\n")
        churn.stdin.close()
        churn.wait()
        stopped = time.monotonic()
        cpu_during = cpu_ms(pid) - cpu_before
        lines_during = 0
        last = None
        while True:
            at, line = probe.next_line(2.0)
            if at is None:
                break
            lines_during += 1
            last = at
        probe.stop()
        elapsed = stopped - started
        print(f"churn: {sent} address changes in {elapsed:.1f} s ({sent / elapsed:.0f}/s) over a table of {args.table}")
        print(f"linkprobe CPU while churning: {cpu_during:.0f} ms = {100 * cpu_during / 1000 / elapsed:.1f} % of a core")
        print(f"lines: {lines_during}; last line {1000 * (last - stopped):.0f} ms after the churn stopped"
              if last else f"lines: {lines_during}")
    finally:
        subprocess.run(["ip", "netns", "del", namespace], check=False)


if __name__ == "__main__":
    main()
