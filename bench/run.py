"""Every program beside the tool a user would pick today, on the same events, in one run.

    /usr/bin/python3 -m bench.run [--events N] [--quiet-seconds S] [--chart FILE]

Run as root after a build (./dev bench does both). Each pair watches the same changes at the
same time, so drift of a shared machine touches both alike. Prints one table, ours over theirs,
then what each program costs while its server is away, in the plain place and in the odd places
users put servers, against the targets, and writes a PNG chart of the latency distributions.
"""
import argparse
import contextlib
import datetime
import json
import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import time

from bench.common import TimedLines, median, p95
from tests.rigs import server_places
from tests.rigs.buses import SessionBus, SystemBus
from tests.rigs.desktops import Gnome
from tests.rigs.focus import OFF, ON_WORK, assertions, make_database, write_atomically
from tests.rigs.network import NetworkNamespace
from tests.rigs.proc import cpu_ms, leaf_pid, memory_kib, wake_ups
from tests.rigs.programs import BIN, end, in_home, run_in_private_home, wait_for
from tests.rigs.sound import PulseServer

HERE = pathlib.Path(__file__).resolve().parent
BATTERY = "/org/freedesktop/UPower/devices/mock_BAT"
TWINS = 4  # further instances of each side whose memory joins the median


def twin_copies(program, workdir):
    """TWINS copies of `program` (a path or a command on PATH), each its own file: twins run
    from one file would share its pages and each show a fifth of them in proportional memory."""
    source = shutil.which(str(program))
    copies = []
    for _ in range(TWINS):
        folder = pathlib.Path(tempfile.mkdtemp(dir=workdir))
        copies.append(str(shutil.copy2(source, folder / pathlib.Path(source).name)))
    return copies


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
        self.measured = None  # our process whose costs are taken, when not the one that writes the lines
        self.twins = ([], [])

    def add_twins(self, ours, theirs):
        """Further instances of both sides (twin_copies), fed the same events, so that memory is
        the median of several processes: where the kernel places the libraries moves one
        process's resident pages by up to about 100 KiB either way, more than the difference
        being measured."""
        self.twins = (ours, theirs)

    def pids(self):
        ours = self.measured.pid if self.measured else self.ours.proc.pid
        return leaf_pid(ours), leaf_pid(self.theirs.proc.pid)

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
        def median_of(pid, twins):
            samples = [memory_kib(pid)] + [memory_kib(leaf_pid(twin.proc.pid)) for twin in twins]
            return tuple(median(sample[i] for sample in samples) for i in (0, 1))
        ours_pid, theirs_pid = self.pids()
        self.memory = (median_of(ours_pid, self.twins[0]), median_of(theirs_pid, self.twins[1]))

    def stop(self):
        for p in (self.ours, self.theirs, *self.twins[0], *self.twins[1]):
            if p:
                p.stop()
        end(self.measured)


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
        end(proc)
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
    argv = in_home(home, [BIN / "deskprobe"])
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
    desk_twins = [TimedLines(argv[:-1] + [copy], env=env) for copy in twin_copies(BIN / "deskprobe", workdir)]
    focus.add_twins(desk_twins, [TimedLines([copy, "-m", "-q", str(db)])
                                 for copy in twin_copies("inotifywait", workdir)])
    volume.add_twins(desk_twins, [TimedLines([copy, "subscribe"], env=pulse_env)
                                  for copy in twin_copies("pactl", workdir)])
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


def time_ip_changes(pair, netns, events, command):
    """Times `pair` on `events` changes in `netns`, change i the `ip` command line command(i),
    all made by one `ip -batch` fed line by line, so that what is timed starts at the change
    and not at the start of a process (about 5 ms, which both programs would show)."""
    writer = subprocess.Popen(["ip", "-n", netns.name, "-batch", "-"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, text=True)

    def change(i):
        writer.stdin.write(command(i) + "\n")
        writer.stdin.flush()
    pair.time_events(events, change)
    writer.stdin.close()
    writer.wait()


def linkprobe_pair(events, netns, workdir):
    link = Pair("linkprobe", "ip monitor", 15)
    netns.ip("link", "set", "v0", "up")
    argv = netns.prefix() + [str(BIN / "linkprobe")]
    link.startup = (first_line_ms(argv), None)
    link.ours = TimedLines(argv)
    link.ours.next_line(), link.ours.next_line()
    link.theirs = TimedLines(netns.prefix() + ["ip", "monitor"])
    link.add_twins([TimedLines(netns.prefix() + [copy]) for copy in twin_copies(BIN / "linkprobe", workdir)],
                   [TimedLines(netns.prefix() + [copy, "monitor"]) for copy in twin_copies("ip", workdir)])
    time.sleep(0.5)
    time_ip_changes(link, netns, events, lambda i: f"addr {'add' if i % 2 == 0 else 'del'} 192.0.2.1/24 dev v0")
    link.burst(lambda: netns.batch([f"addr {'add' if i % 2 == 0 else 'del'} 198.51.100.1/32 dev v0"
                                    for i in range(1000)]))
    return link


def powerprobe_pair(events, bus, workdir):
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
    power.add_twins([TimedLines([copy], env=env) for copy in twin_copies(BIN / "powerprobe", workdir)],
                    [TimedLines([copy, "--monitor"], env=env) for copy in twin_copies("upower", workdir)])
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


def bar_block_copies(block, workdir, count=TWINS):
    """`count` copies of probe-bar with the program of `block`, each laid out as installed (its
    own file, as twin_copies says), so that each runs its block from a file of its own."""
    copies = []
    for _ in range(count):
        folder = pathlib.Path(tempfile.mkdtemp(dir=workdir))
        (folder / "bin").mkdir()
        (folder / "libexec" / "probes").mkdir(parents=True)
        shutil.copy2(BIN / "probe-bar", folder / "bin")
        shutil.copy2(BIN.parent / "libexec" / "probes" / f"probe-bar-{block}", folder / "libexec" / "probes")
        copies.append(str(folder / "bin" / "probe-bar"))
    return copies


def bar_block_pairs(events, netns, bus, workdir):
    """Each of probe-bar's blocks (i3blocks' form) beside what stands under it on the same
    changes: the volume block beside deskprobe, the network block beside linkprobe, the power
    block beside powerprobe, the focus block beside inotifywait. Run after powerprobe's pair,
    on its bus and UPower mock."""
    home = workdir / "bar-home"
    db = make_database(home, OFF, "Work")
    pulse = PulseServer(workdir / "bar-pulse", sinks=("alpha",))
    pulse.folder.mkdir()
    pulse.start()
    env = {"PATH": os.environ["PATH"], "PULSE_SERVER": pulse.address, "DBUS_SYSTEM_BUS_ADDRESS": bus.address}
    pulse_env = {**os.environ, "PULSE_SERVER": pulse.address}
    import dbus
    mock = bus.upower()
    display = "/org/freedesktop/UPower/devices/DisplayDevice"
    mock.SetDeviceProperties(display, {"Type": dbus.UInt32(2, variant_level=1),
                                       "IsPresent": dbus.Boolean(True, variant_level=1),
                                       "State": dbus.UInt32(2, variant_level=1)})

    def block(name, theirs, *args, prefix=(), theirs_at_home=False, window_ms=0):
        """The block `name` beside the program `theirs` run with `args`, both after `prefix`;
        `window_ms`, the window the block gathers changes over, as its probe does."""
        ours_argv = lambda program: [*prefix, *in_home(home, [program, "i3blocks", name])]
        theirs_argv = lambda program: [*prefix, *(in_home(home, [program, *args]) if theirs_at_home
                                                 else [program, *args])]
        pair = Pair(f"probe-bar {name}", pathlib.Path(theirs).name, window_ms)
        # Start-up without the wrappers, which cost more than the programs: the bench's own home
        # serves, and the network block reads the machine's routes.
        ours_alone = [str(BIN / "probe-bar"), "i3blocks", name]
        theirs_alone = [str(theirs), *args] if pathlib.Path(theirs).parent == BIN else None
        pair.startup = (first_line_ms(ours_alone, env), theirs_alone and first_line_ms(theirs_alone, env))
        pair.ours = TimedLines(ours_argv(BIN / "probe-bar"), env=env)
        pair.theirs = TimedLines(theirs_argv(theirs), env=env)
        pair.add_twins([TimedLines(ours_argv(copy), env=env) for copy in bar_block_copies(name, workdir)],
                       [TimedLines(theirs_argv(copy), env=env) for copy in twin_copies(theirs, workdir)])
        time.sleep(0.5)
        pair.ours.drain(0.2)
        pair.theirs.drain(0.2)
        return pair

    volume = block("volume", BIN / "deskprobe", theirs_at_home=True)
    volume.time_events(events, lambda i: pulse.pactl("set-sink-volume", "alpha", f"{20 + 10 * (i % 2)}%"),
                       theirs_wanted=lambda line: '"volume"' in line)
    volume.burst(lambda: subprocess.run([str(BIN / "volume_burst"), "alpha", "1000"], env=pulse_env,
                                        check=True, stdout=subprocess.DEVNULL))

    focus = block("focus", "inotifywait", "-m", "-q", str(db), window_ms=50)
    switch = lambda i: write_atomically(db / "Assertions.json", ON_WORK if i % 2 == 0 else OFF)
    focus.time_events(events, switch, theirs_wanted=lambda line: "MOVED_TO Assertions.json" in line)
    focus.burst(lambda: [switch(i) for i in range(1000)])

    netns.ip("address", "replace", "192.0.2.10/24", "dev", "v0")
    network = block("network", BIN / "linkprobe", prefix=netns.prefix())
    route = lambda i: f"route {'add' if i % 2 == 0 else 'del'} default via 192.0.2.1 dev v0"
    time_ip_changes(network, netns, events, route)
    network.burst(lambda: netns.batch([route(i) for i in range(1000)]))

    power = block("power", BIN / "powerprobe")

    def set_percentage(i):
        mock.SetDeviceProperties(display, {"Percentage": dbus.Double(40.0 + i % 2, variant_level=1)})
    power.time_events(events, set_percentage)
    power.burst(lambda: [set_percentage(i) for i in range(1000)])
    return [volume, focus, network, power], pulse.kill


def focus_bridge_pair(events, workdir):
    """focus-bridge following GNOME's switch, timed through deskprobe's focus line, beside
    `gsettings monitor` on the same setting, the tool a user would otherwise script around.
    Memory, wake-ups and CPU are the bridge's own."""
    folder = workdir / "session"
    folder.mkdir()
    bus = SessionBus(folder)
    bus.start()
    gnome = Gnome(bus)
    gnome.set(False)
    home = workdir / "bridge-home"
    home.mkdir()
    bridge = Pair("focus-bridge", "gsettings monitor", 50)
    bridge.measured = subprocess.Popen(in_home(home, [BIN / "focus-bridge"]), env=bus.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for((home / "Library/DoNotDisturb/DB/Assertions.json").exists, "the bridge's first write")
    bridge.ours = TimedLines(in_home(home, [BIN / "deskprobe"]),
                             env={"PATH": os.environ["PATH"], "PULSE_SERVER": "unix:/nonexistent/native"})
    bridge.ours.next_line(), bridge.ours.next_line()  # focus off, ready
    bridge.theirs = TimedLines(["gsettings", "monitor", "org.gnome.desktop.notifications", "show-banners"],
                               env=bus.env)
    time.sleep(0.5)
    bridge.time_events(events, lambda i: gnome.set(i % 2 == 0), lambda line: '"focus"' in line)

    def burst():
        for i in range(1000):
            gnome.set(i % 2 == 0)
    bridge.burst(burst)
    return bridge, bus.stop


def focus_bridge_away(quiet_seconds, workdir):
    """The bridge's wake-ups while the session bus is away."""
    folder = workdir / "session-away"
    folder.mkdir()
    bus = SessionBus(folder)
    bus.start()
    home = workdir / "bridge-away-home"
    home.mkdir()
    bridge = subprocess.Popen(in_home(home, [BIN / "focus-bridge"]), env=bus.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for((home / "Library/DoNotDisturb/DB/Assertions.json").exists, "the bridge's first write")
        bus.stop()
        time.sleep(0.5)
        before = wake_ups(bridge.pid)
        time.sleep(quiet_seconds)
        return [("focus-bridge", f"wake-ups over {quiet_seconds:.0f} s with no session bus",
                 wake_ups(bridge.pid) - before, "0")]
    finally:
        end(bridge)
        bus.stop()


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
    bus = SystemBus(workdir / "bus-away")
    bus.folder.mkdir()
    bus.start()
    env = {"PATH": os.environ["PATH"], "DBUS_SYSTEM_BUS_ADDRESS": bus.address}
    power = TimedLines([str(BIN / "powerprobe")], env=env)
    power.next_line()  # ready
    try:
        end(bus.daemon)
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
            end(bus.daemon)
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


WATCHED, SLOW_TIMER = "under 100", "under 5100"
# Waits for 127.0.0.1:PORT to accept connections, run inside the server's network namespace.
TCP_ACCEPTS = """import socket, sys, time
print("polling", flush=True)
while True:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1]))).close()
        break
    except OSError:
        time.sleep(0.0005)
print("accepts", flush=True)
"""


class OddPlaces:
    """What the odd server places share: a folder the unprivileged user may pass through, a home
    with a Focus database (so that deskprobe's Focus retry never wakes), and the stack that ends
    every process, namespace and folder made, however the run ends."""

    def __init__(self, cleanup, quiet_seconds, returns):
        self.cleanup, self.quiet_seconds, self.returns_per_state = cleanup, quiet_seconds, returns
        self.folder = server_places.shared_folder("probes-odd-")
        cleanup.callback(shutil.rmtree, self.folder, ignore_errors=True)
        self.home = self.folder / "home"
        make_database(self.home, OFF, "Work")

    def slow_timer(self, timers=1, which="the slow timer"):
        return f"at most {timers * self.quiet_seconds / 5:.0f} ({which})"

    def place(self, where, *args):
        """The place `where` (of tests.rigs.server_places) stood up in the shared folder; its
        server is ended with the run."""
        place = where(self.folder, *args)
        self.cleanup.callback(place.stop)
        return place

    def deskprobe(self, where, *args):
        """deskprobe at the place `where`, with the Focus home bound over the real home (one run
        as nobody keeps nobody's), once ready; and the place's sound server, not started."""
        place = self.place(where, *args)
        return self.start(place.prefix(self.home) + [BIN / "deskprobe"], place.env()), place.server

    def powerprobe(self, where):
        """powerprobe at the place `where`, once ready with its bus there; and the bus, then killed
        as a crash would: its socket stays behind."""
        place = self.place(where)
        place.server.start()
        power = self.start(place.prefix() + [BIN / "powerprobe"], place.env())
        place.server.kill_daemon()
        return power, place.server

    def start(self, argv, env):
        """The program, once it has said it is ready and found no server."""
        program = TimedLines([str(a) for a in argv], env=env)
        self.cleanup.callback(program.stop)
        while True:
            _, line = program.next_line(3)
            if line is None or "volume" in line:
                raise RuntimeError(f"{argv[-1]} said {line!r} before it was ready, with its server away")
            if "ready" in line:
                return program

    def returns(self, program, expected, what, target, away, come_back):
        """Milliseconds from each moment the server can be reached (come_back() gives it) to the
        program's line about it; away() sends the server off again, and the program is left past
        its short tries, so that every return meets the wait the first one met, and for a time of
        chance within the slow timer's period, so that the returns meet that timer at different
        points of it."""
        took = []
        for i in range(self.returns_per_state):
            if i:
                away()
                time.sleep(4 + random.uniform(0, 5))
                program.drain(0.1)
            reachable = come_back()
            arrived, line = program.next_line(6)
            took.append((arrived - reachable) * 1000 if arrived and expected in line else None)
        if None in took:
            return [(f"{what}: no {expected} line within 6 s in {took.count(None)} of {len(took)}", None, target)]
        return [(f"{what}, median / worst of {len(took)} (ms)", f"{median(took):.1f} / {max(took):.1f}", target)]

    def sound_returns(self, desk, server, what, target, come_back=None, keep_socket=False, remove_folder=False):
        def away():
            wait_for(lambda: server.pactl_ok("info"), "pulseaudio")
            server.pactl("set-sink-volume", "alpha", "40%")  # the server returns at 100 %: a line of its own
            desk.next_line(3)
            server.kill()
            if remove_folder:
                shutil.rmtree(server.folder)
            elif not keep_socket:
                server.socket.unlink()

        def socket_appears():
            server.folder.mkdir(exist_ok=True)
            server.spawn()  # removes a socket left behind first
            return wait_for_path(server.socket)
        return self.returns(desk, '"volume"', what, target, away, come_back or socket_appears)

    def bus_returns(self, power, bus, what, target):
        def socket_appears():
            bus.socket.unlink(missing_ok=True)
            bus.spawn()
            return wait_for_path(bus.socket)
        return self.returns(power, "change", what, target, bus.kill_daemon, socket_appears)


# Each odd state sets itself up with the server away and yields (program, setup, wake-up
# target) to be watched over the quiet stretch, then brings the server back and yields its rows.

def sound_on_tcp(odd):
    netns = NetworkNamespace()
    odd.cleanup.callback(netns.delete)
    desk, server = odd.deskprobe(server_places.sound_on_tcp, netns)
    yield desk, "sound server on TCP", odd.slow_timer()

    def port_accepts():
        poller = TimedLines(netns.prefix() + ["/usr/bin/python3", "-c", TCP_ACCEPTS, str(server.tcp_port)])
        try:
            poller.next_line(5)
            server.spawn()
            accepted, _ = poller.next_line(10)
        finally:
            poller.stop()
        if accepted is None:
            raise RuntimeError("pulseaudio never accepted on TCP")
        return accepted
    yield odd.sound_returns(desk, server, "TCP port accepting to the volume line", SLOW_TIMER, port_accepts)


def sound_in_unwatchable_folder(odd):
    desk, server = odd.deskprobe(server_places.sound_in_unwatchable_folder)
    # nobody's home has no Focus database: its retry runs beside the slow timer.
    yield (desk, "as nobody, sound socket in a folder of mode 0711",
           odd.slow_timer(2, "the Focus retry and the slow timer"))
    yield odd.sound_returns(desk, server, "socket appearing to the volume line", SLOW_TIMER)


def sound_second_in_list(odd):
    desk, server = odd.deskprobe(server_places.sound_second_in_list)
    yield desk, "sound server second in PULSE_SERVER", "0"
    yield odd.sound_returns(desk, server, "socket appearing to the volume line", WATCHED)


def sound_system_wide(odd):
    desk, server = odd.deskprobe(server_places.sound_system_wide)
    yield desk, "system-wide sound server, XDG_RUNTIME_DIR set", "0"
    yield odd.sound_returns(desk, server, "/run/pulse/native appearing to the volume line", WATCHED)


def sound_behind_link(odd):
    desk, server = odd.deskprobe(server_places.sound_behind_link)
    yield desk, "sound socket a link whose target's folder is missing", "0"
    yield odd.sound_returns(desk, server, "socket appearing to the volume line", WATCHED, remove_folder=True)


def sound_stale_socket(odd):
    desk, server = odd.deskprobe(server_places.sound_stale_socket)
    yield desk, "stale sound socket, nobody listening", "0"
    yield odd.sound_returns(desk, server, "new socket appearing to the volume line", WATCHED, keep_socket=True)


def bus_second_address(odd):
    power, bus = odd.powerprobe(server_places.bus_second_address)
    yield power, "bus second in DBUS_SYSTEM_BUS_ADDRESS, killed, its stale socket there", "0"
    yield odd.bus_returns(power, bus, "bus socket appearing to the change line", WATCHED)


def bus_in_unwatchable_folder(odd):
    power, bus = odd.powerprobe(server_places.bus_in_unwatchable_folder)
    yield power, "as nobody, bus socket in a folder of mode 0711, bus killed", odd.slow_timer()
    yield odd.bus_returns(power, bus, "bus socket appearing to the change line", SLOW_TIMER)


ODD_STATES = (sound_on_tcp, sound_in_unwatchable_folder, sound_second_in_list, sound_system_wide,
              sound_behind_link, sound_stale_socket, bus_second_address, bus_in_unwatchable_folder)


def odd_places(quiet_seconds, returns=3):
    """What each program costs while its server is away in the odd places users put servers, all
    waiting over one quiet stretch, and how soon each follows its server back. Rows of (program,
    figure, value, target)."""
    with contextlib.ExitStack() as cleanup:
        odd = OddPlaces(cleanup, quiet_seconds, returns)
        states = [state(odd) for state in ODD_STATES]
        waiting = [next(state) for state in states]
        time.sleep(4)  # past the short tries after a refusal
        pids = [leaf_pid(program.proc.pid) for program, _, _ in waiting]
        before = [(wake_ups(pid), cpu_ms(pid)) for pid in pids]
        time.sleep(quiet_seconds)
        idle = [(wake_ups(pid) - wakes, (cpu_ms(pid) - cpu) * 60 / quiet_seconds / 1000)
                for pid, (wakes, cpu) in zip(pids, before)]
        rows = []
        for (program, setup, wake_target), (wakes, cpu), state in zip(waiting, idle, states):
            name = pathlib.Path(program.proc.args[-1]).name
            rows += [(name, f"{setup}: wake-ups over {quiet_seconds:.0f} s", wakes, wake_target),
                     (name, f"{setup}: CPU per minute (s)", cpu, "under 0.2")]
            rows += [(name, f"{setup}: {figure}", value, target) for figure, value, target in next(state)]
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


def target_table(heading, rows):
    lines = [f"| program | {heading} | measured | target |", "|---|---|---|---|"]
    lines += [f"| {program} | {figure} | {fmt(value)} | {target} |" for program, figure, value, target in rows]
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
    # Every program here, also those timed without a wrapper, sees a home of its own.
    run_in_private_home()
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=200)
    parser.add_argument("--quiet-seconds", type=float, default=30)
    parser.add_argument("--chart", default=str(HERE / "latency.png"))
    args = parser.parse_args()

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="probes-bench-"))
    netns = NetworkNamespace()
    bus = SystemBus(workdir)
    bus.start()
    pairs, stop_pulse, stop_session, stop_bar_pulse = [], lambda: None, lambda: None, lambda: None
    try:
        desk, stop_pulse = deskprobe_pairs(args.events, workdir)
        pairs += desk
        pairs.append(linkprobe_pair(args.events, netns, workdir))
        pairs.append(powerprobe_pair(args.events, bus, workdir))
        bridge, stop_session = focus_bridge_pair(args.events, workdir)
        pairs.append(bridge)
        blocks, stop_bar_pulse = bar_block_pairs(args.events, netns, bus, workdir)
        pairs += blocks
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
        away += focus_bridge_away(args.quiet_seconds, workdir)
        odd = odd_places(args.quiet_seconds)
    finally:
        for p in pairs:
            p.stop()
        stop_pulse()
        stop_bar_pulse()
        stop_session()
        bus.stop()
        netns.delete()
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"Measured {datetime.date.today().isoformat()}, {args.events} events per pair, "
          f"{args.quiet_seconds:.0f} quiet seconds.")
    print(table(pairs))
    print()
    print(target_table("while its server is away", away))
    print()
    print(target_table("while its server is away in an odd place", odd))
    chart(pairs, args.chart)
    print(f"chart: {args.chart}")


if __name__ == "__main__":
    main()
