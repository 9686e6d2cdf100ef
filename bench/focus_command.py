"""How long `focus-bridge toggle` takes, start to end, on a desktop whose daemon answers: the
median and 95th percentile of 20 runs for each desktop, beside the daemon's own tool setting the
same switch; and from the command's start to deskprobe's focus line, with a bridge running.

    /usr/bin/python3 -m bench.focus_command [--runs N]

Run as root after a build (the programs in build/bin). Each desktop's real daemon runs on a
private session bus (tests/rigs/desktops.py): dconf-service for GNOME, xfconfd for XFCE, dunst
under Xvfb.
"""
import argparse
import pathlib
import shutil
import subprocess
import tempfile
import time

from bench.common import TimedLines, median, p95
from tests.rigs.buses import SessionBus
from tests.rigs.desktops import Dunst, Gnome, Xfce
from tests.rigs.programs import BIN, end, in_home, wait_for
from tests.rigs.sound import deskprobe_env

# Each desktop, and its own tool's command that sets the switch to `on`.
DESKTOPS = [
    (Gnome, lambda on: ["gsettings", "set", "org.gnome.desktop.notifications", "show-banners",
                        "false" if on else "true"]),
    (Xfce, lambda on: ["xfconf-query", "-c", "xfce4-notifyd", "-p", "/do-not-disturb", "-s",
                       "true" if on else "false"]),
    (Dunst, lambda on: ["dunstctl", "set-paused", "true" if on else "false"]),
]


def wall_ms(argv, env):
    started = time.monotonic()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return (time.monotonic() - started) * 1000


def to_the_line(bus, home, runs):
    """From the start of each `focus-bridge toggle` to deskprobe's focus line, in ms, with a
    bridge following the switch in a private home."""
    home.mkdir()
    bridge = subprocess.Popen(in_home(home, [BIN / "focus-bridge"]), env=bus.env, stdin=subprocess.DEVNULL)
    wait_for((home / "Library" / "DoNotDisturb" / "DB" / "Assertions.json").exists, "the bridge's first write")
    deskprobe = TimedLines(in_home(home, [BIN / "deskprobe"]), env=deskprobe_env())
    try:
        deskprobe.drain()
        latencies = []
        for _ in range(runs):
            started = time.monotonic()
            subprocess.run([BIN / "focus-bridge", "toggle"], env=bus.env, check=True)
            arrived, line = deskprobe.next_line()
            assert line is not None, "no focus line after the command"
            latencies.append((arrived - started) * 1000)
        return latencies
    finally:
        end(deskprobe.proc)
        end(bridge)


def measure(kind, tool, runs):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="focus-command-"))
    bus = SessionBus(folder)
    bus.start()
    desktop = kind(bus)
    try:
        desktop.start()
        desktop.set(False)  # GNOME's writer starts with this first write
        ours = [wall_ms([BIN / "focus-bridge", "toggle"], bus.env) for _ in range(runs)]
        theirs = [wall_ms(tool(i % 2 == 0), bus.env) for i in range(runs)]
        return ours, theirs, to_the_line(bus, folder / "home", runs)
    finally:
        desktop.close()
        bus.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    print(f"in ms, {args.runs} runs each: median (95th percentile)\n")
    print(f"{'desktop':10} {'focus-bridge toggle':>22} {'its own tool':>22} {'toggle to the line':>22}")
    for kind, tool in DESKTOPS:
        ours, theirs, line = measure(kind, tool, args.runs)
        print(f"{kind.name:10} {median(ours):>13.1f} ({p95(ours):5.1f}) {median(theirs):>13.1f} ({p95(theirs):5.1f})"
              f" {median(line):>13.1f} ({p95(line):5.1f})   {tool(True)[0]}")


if __name__ == "__main__":
    main()
