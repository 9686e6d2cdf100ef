"""Every program beside the tool a user would pick today, on the same events, in one run.

    /usr/bin/python3 bench/run.py [--events N] [--quiet-seconds S] [--chart FILE]

Run as root after a build (./dev bench does both). Each pair watches the same changes at the
same time, so drift of a shared machine touches both alike. Prints one table, ours over theirs,
and writes a PNG chart of the latency distributions.
"""
import argparse
import datetime
import json
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from common import TimedLines, cpu_ms, leaf_pid, median, memory_kib, p95  # noqa: E402
from probes import (NetworkNamespace, PrivateSystemBus, PulseServer, assertions, wait_for,  # noqa: E402
                    wake_ups, write_atomically)

BIN = HERE.parent / "build" / "bin"
BATTERY = "/org/freedesktop/UPower/devices/mock_BAT"


class Pair:
    """One of our programs and its anchor, with the figures gathered for them."""

    def __init__(self, name, anchor, window_ms):
        self.name, self.anchor, self.window_ms = name, anchor, window_ms
        self.latency = ([], [])
        self.lag = []  # per event: how long after the anchor's line ours came, less the window
        self.startup = (None, None)
        self.memory = ((0, 0), (0, 0))
        self.wakeups = (0, 0)
        self.burst_cpu = (None, None)
        self.ours = self.theirs = None

    def pids(self):
        return leaf_pid(self.ours.proc.pid), leaf_pid(self.theirs.proc.pid)

    def time_events(self, count, trigger, ours_wanted=lambda line: True, theirs_wanted=lambda line: True):
        """Latency from each trigger to each program's first line about the change. An anchor
        may also print lines about the trigger's own doing (a client connecting, a temporary
        file): those are skipped, or it would be timed on an earlier event than ours."""
        for i in range(count):
            changed = time.monotonic()
            trigger(i)
            arrived = first_wanted(self.ours, ours_wanted)
            arrived_theirs = first_wanted(self.theirs, theirs_wanted)
            if arrived is not None:
                self.latency[0].append((arrived - changed) * 1000)
            if arrived_theirs is not None:
                self.latency[1].append((arrived_theirs - changed) * 1000)
            if arrived is not None and arrived_theirs is not None:
                self.lag.append((arrived - arrived_theirs) * 1000 - self.window_ms)
            self.theirs.drain(0.03)
            self.ours.drain(0.0)

    def burst(self, run_burst, settle=1.5):
        """CPU time each program spends on a burst of 1000 changes."""
        ours_pid, theirs_pid = self.pids()
        before = cpu_ms(ours_pid), cpu_ms(theirs_pid)
        run_burst()
        time.sleep(settle)
        self.ours.drain(0.2)
        self.theirs.drain(0.2)
        self.burst_cpu = (cpu_ms(ours_pid) - before[0], cpu_ms(theirs_pid) - before[1])

    def take_memory(self):
        ours_pid, theirs_pid = self.pids()
        self.memory = (memory_kib(ours_pid), memory_kib(theirs_pid))

    def stop(self):
        for p in (self.ours, self.theirs):
            if p:
                p.stop()


def first_wanted(program, wanted):
    """Arrival time of the next line that `wanted` accepts, or None."""
    while True:
        arrived, line = program.next_line(3)
        if arrived is None or wanted(line):
            return arrived


def first_line_ms(argv, env=None, from_stderr=False):
    """Milliseconds from spawn to the first line on stdout (or stderr), over 10 starts."""
    times = []
    for _ in range(10):
        started = time.monotonic()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL if from_stderr else subprocess.PIPE,
                                stderr=subprocess.PIPE if from_stderr else subprocess.DEVNULL)
        (proc.stderr if from_stderr else proc.stdout).readline()
        times.append((time.monotonic() - started) * 1000)
        proc.kill()
        proc.wait()
    return median(times)


def deskprobe_pairs(events, workdir):
    """deskprobe, once, beside inotifywait (focus) and pactl subscribe (volume)."""
    home = workdir / "home"
    db = home / "Library/DoNotDisturb/DB"
    db.mkdir(parents=True)
    modes = {"data": [{"modeConfigurations": {"a": {"mode": {"name": "A"}}, "b": {"mode": {"name": "B"}}}}]}
    write_atomically(db / "ModeConfigurations.json", json.dumps(modes))
    write_atomically(db / "Assertions.json", assertions("a"))
    pulse = PulseServer(workdir, sinks=("alpha",))
    pulse.start()
    real_home = pwd.getpwuid(os.getuid()).pw_dir
    argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" "$1" && shift && exec "$@"', str(home), real_home, str(BIN / "deskprobe")]
    env = {"PATH": os.environ["PATH"], "PULSE_SERVER": pulse.address}
    pulse_env = {**os.environ, "PULSE_SERVER": pulse.address}

    focus = Pair("deskprobe focus", "inotifywait -m", 50)
    volume = Pair("deskprobe volume", "pactl subscribe", 0)
    # To its first line, the volume line; without the namespace wrapper, which costs more than
    # the program.
    startup = first_line_ms([str(BIN / "deskprobe")], env)
    focus.ours = volume.ours = TimedLines(argv, env=env)
    focus.ours.next_line(), focus.ours.next_line(), focus.ours.next_line()
    focus.theirs = TimedLines(["inotifywait", "-m", "-q", str(db)])
    volume.theirs = TimedLines(["pactl", "subscribe"], env=pulse_env)
    focus.startup = (startup, first_line_ms(["inotifywait", "-m", str(db)], from_stderr=True))
    volume.startup = (startup, None)
    time.sleep(0.5)

    focus.time_events(events, lambda i: write_atomically(db / "Assertions.json", assertions("ba"[i % 2])),
                      lambda line: '"focus"' in line, lambda line: "MOVED_TO Assertions.json" in line)
    volume.theirs.drain(0.2)
    volume.time_events(events, lambda i: pulse.pactl("set-sink-volume", "alpha", f"{20 + 10 * (i % 2)}%"),
                       lambda line: '"volume"' in line, lambda line: "on sink #" in line)

    def focus_burst():
        for i in range(1000):
            write_atomically(db / "Assertions.json", assertions("ba"[i % 2]))
    focus.burst(focus_burst)
    volume.burst(lambda: subprocess.run([str(BIN / "volume_burst"), "alpha", "1000"], env=pulse_env,
                                        check=True, stdout=subprocess.DEVNULL))
    return [focus, volume], pulse.kill


def linkprobe_pair(events, netns):
    link = Pair("linkprobe", "ip monitor", 15)
    netns.ip("link", "set", "v0", "up")
    argv = netns.prefix() + [str(BIN / "linkprobe")]
    link.startup = (first_line_ms(argv), None)
    link.ours = TimedLines(argv)
    link.ours.next_line(), link.ours.next_line()
    link.theirs = TimedLines(netns.prefix() + ["ip", "monitor"])
    time.sleep(0.5)

    def toggle(i):
        netns.ip("addr", "add" if i % 2 == 0 else "del", "192.0.2.1/24", "dev", "v0")
    link.time_events(events, toggle)
    link.burst(lambda: netns.batch([f"addr {'add' if i % 2 == 0 else 'del'} 198.51.100.1/32 dev v0"
                                    for i in range(1000)]))
    return link


def powerprobe_pair(events, bus):
    power = Pair("powerprobe", "upower --monitor", 15)
    bus.start_upower()
    mock = bus.upower()
    mock.AddDischargingBattery("mock_BAT", "Mock Battery", 50.0, 1200)
    env = {"PATH": os.environ["PATH"], "DBUS_SYSTEM_BUS_ADDRESS": bus.address}
    power.startup = (first_line_ms([str(BIN / "powerprobe")], env),
                     first_line_ms(["upower", "--monitor"], env))
    power.ours = TimedLines([str(BIN / "powerprobe")], env=env)
    power.ours.next_line()
    power.theirs = TimedLines(["upower", "--monitor"], env=env)
    power.theirs.next_line()  # its banner
    time.sleep(0.5)
    import dbus

    def set_percentage(i):
        mock.SetDeviceProperties(BATTERY, {"Percentage": dbus.Double(40.0 + i % 2, variant_level=1)})
    power.time_events(events, set_percentage)

    def burst():
        for i in range(1000):
            mock.SetDeviceProperties(BATTERY, {"Percentage": dbus.Double(10.0 + i % 50, variant_level=1)})
    power.burst(burst)
    return power


def wait_for_path(path, timeout=10):
    """The moment `path` is first seen, polled every half millisecond."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            return time.monotonic()
        time.sleep(0.0005)
    raise RuntimeError(f"{path} did not appear")


def servers_away(quiet_seconds, workdir, repeats=10):
    """What each program costs while its server is away, and how soon it is back once the
    server's socket appears. Rows of (program, figure, value, target)."""
    rows = []
    pulse = PulseServer(workdir / "pulse-away")
    pulse.folder.mkdir()
    desk = TimedLines([str(BIN / "deskprobe")], env={"PATH": os.environ["PATH"], "PULSE_SERVER": pulse.address})
    desk.next_line()  # ready
    bus = PrivateSystemBus(workdir / "bus-away")
    bus.folder.mkdir()
    bus.start()
    env = {"PATH": os.environ["PATH"], "DBUS_SYSTEM_BUS_ADDRESS": bus.address}
    power = TimedLines([str(BIN / "powerprobe")], env=env)
    power.next_line()  # ready
    try:
        bus.daemon.kill()
        bus.daemon.wait()
        bus.socket.unlink()
        time.sleep(0.5)
        power.drain(0.1)
        pids = {"deskprobe": leaf_pid(desk.proc.pid), "powerprobe": leaf_pid(power.proc.pid)}
        before = {name: wake_ups(pid) for name, pid in pids.items()}
        time.sleep(quiet_seconds)
        rows.append(("deskprobe", f"wake-ups over {quiet_seconds:.0f} s with no sound server and no Focus database",
                     wake_ups(pids["deskprobe"]) - before["deskprobe"],
                     f"at most {quiet_seconds / 5:.0f} (the Focus retry)"))
        rows.append(("powerprobe", f"wake-ups over {quiet_seconds:.0f} s with no system bus",
                     wake_ups(pids["powerprobe"]) - before["powerprobe"], "0"))

        back = []
        pulse.start()
        desk.next_line(5)
        for _ in range(repeats):
            # A volume unlike the new server's, so that its return is a line of its own.
            pulse.pactl("set-sink-volume", "alpha", "40%")
            desk.next_line(5)
            pulse.kill()
            pulse.socket.unlink()
            time.sleep(0.3)
            pulse.spawn()
            appeared = wait_for_path(pulse.socket)
            arrived, _ = desk.next_line(5)
            if arrived is not None:
                back.append((arrived - appeared) * 1000)
            wait_for(lambda: pulse.pactl_ok("info"), "pulseaudio")
        rows.append(("deskprobe", f"socket appearing to the volume line, median of {len(back)} (ms)", median(back),
                     "under 100"))
        back = []
        for _ in range(repeats):
            bus.spawn()
            appeared = wait_for_path(bus.socket)
            arrived, _ = power.next_line(5)
            if arrived is not None:
                back.append((arrived - appeared) * 1000)
            bus._connection = None
            bus.daemon.kill()
            bus.daemon.wait()
            bus.socket.unlink()
            power.drain(0.3)
        rows.append(("powerprobe", f"bus socket appearing to the change line, median of {len(back)} (ms)",
                     median(back), "under 100"))
    finally:
        desk.stop()
        power.stop()
        pulse.kill()
        bus.stop()
    return rows


def fmt(value, unit=""):
    if value is None:
        return "n/a"
    return f"{value:.2f}{unit}" if isinstance(value, float) else f"{value}{unit}"


def ratio(ours, theirs):
    if ours is None or theirs is None or not theirs:
        return "n/a"
    return f"{ours / theirs:.2f}"


def table(pairs):
    lines = ["| program | anchor | figure | ours | theirs | ours/theirs |", "|---|---|---|---|---|---|"]
    for p in pairs:
        rows = [
            ("latency median (ms)", median(p.latency[0]), median(p.latency[1])),
            ("latency p95 (ms)", p95(p.latency[0]), p95(p.latency[1])),
            (f"latency median less the {p.window_ms} ms window (ms)",
             median(p.latency[0]) - p.window_ms, median(p.latency[1])),
            ("ours after theirs on the same event, median, less the window (ms)", median(p.lag), None),
            ("resident memory (KiB)", p.memory[0][0], p.memory[1][0]),
            ("proportional memory (KiB)", p.memory[0][1], p.memory[1][1]),
            ("wake-ups over the quiet stretch", p.wakeups[0], p.wakeups[1]),
            ("start-up to first line (ms)", p.startup[0], p.startup[1]),
            ("CPU per 1000 events in a burst (ms)", p.burst_cpu[0], p.burst_cpu[1]),
        ]
        for label, ours, theirs in rows:
            lines.append(f"| {p.name} | {p.anchor} | {label} | {fmt(ours)} | {fmt(theirs)} | {ratio(ours, theirs)} |")
    return "\n".join(lines)


def chart(pairs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, len(pairs), figsize=(4 * len(pairs), 4))
    for ax, p in zip(axes, pairs):
        ours = [v - p.window_ms for v in p.latency[0]]
        label = f"ours less {p.window_ms} ms" if p.window_ms else "ours"
        ax.boxplot([ours, p.latency[1]], labels=[label, p.anchor.split()[0]], showfliers=False)
        ax.set_title(f"{p.name}\n(n={len(p.latency[0])})")
        ax.set_ylabel("ms from change to line")
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=200)
    parser.add_argument("--quiet-seconds", type=float, default=30)
    parser.add_argument("--chart", default=str(HERE / "latency.png"))
    args = parser.parse_args()

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="probes-bench-"))
    netns = NetworkNamespace()
    bus = PrivateSystemBus(workdir)
    bus.start()
    pairs, stop_pulse = [], lambda: None
    try:
        desk, stop_pulse = deskprobe_pairs(args.events, workdir)
        pairs += desk
        pairs.append(linkprobe_pair(args.events, netns))
        pairs.append(powerprobe_pair(args.events, bus))
        time.sleep(1)
        for p in pairs:
            p.take_memory()
        pids = [pid for p in pairs for pid in p.pids()]
        before = {pid: wake_ups(pid) for pid in set(pids)}
        time.sleep(args.quiet_seconds)
        after = {pid: wake_ups(pid) - before[pid] for pid in set(pids)}
        for p in pairs:
            ours, theirs = p.pids()
            p.wakeups = (after[ours], after[theirs])
        for p in pairs:
            p.stop()
        away = servers_away(args.quiet_seconds, workdir)
    finally:
        for p in pairs:
            p.stop()
        stop_pulse()
        bus.stop()
        netns.delete()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"Measured {datetime.date.today().isoformat()}, {args.events} events per pair, "
          f"{args.quiet_seconds:.0f} quiet seconds.")
    print(table(pairs))
    print()
    print("| program | while its server is away | measured | target |")
    print("|---|---|---|---|")
    for program, figure, value, target in away:
        print(f"| {program} | {figure} | {fmt(value)} | {target} |")
    chart(pairs, args.chart)
    print(f"chart: {args.chart}")


if __name__ == "__main__":
    main()
