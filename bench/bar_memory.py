"""What the waybar recipe's blocks cost in memory, beside waybar's own modules, in the real
waybar under headless sway:

- (A) waybar with no modules, the bar alone;
- (B) waybar with its own `pulseaudio`, `network` and `upower` modules, what users run instead
  of the blocks (waybar has none for a Focus mode): what waybar's process holds more than in (A);
- (C) waybar with the four `custom/*` blocks of examples/bars/waybar.jsonc: what waybar's
  process holds more than in (A), and what the four probe-bar processes hold; together, what a
  user pays for the blocks.

Every bar runs as a user made for the run, on the same private sound server, UPower mock on a
private system bus and network namespace as the end-to-end tests, started as they start it;
one bar at a time, the three interleaved round after round so that drift of a shared machine
touches them alike. Each bar is read once it has drawn and then settled for a few seconds; each
figure is the median over the rounds, since waybar's memory varies from start to start.

Each process's resident memory (Rss) and proportional memory (Pss) come from smaps_rollup. Pss
splits a page between every process of the machine that maps it, so it moves with whatever else
runs there; the last column splits each page only between the processes of the run (sway, the
servers, the bar and its blocks), read from their page maps, and holds still from round to
round. Prints a markdown table and whether the blocks, with what waybar adds for them, cost at
most what waybar's own modules add.

    /usr/bin/python3 -m bench.bar_memory [--rounds N] [--settle S] [--screenshots DIR]

Run as root after a build (probe-bar, deskprobe, linkprobe, powerprobe).
"""
import argparse
import array
import collections
import contextlib
import datetime
import itertools
import json
import os
import pathlib
import subprocess
import time

import dbus

from bench.common import median
from tests.rigs.bar_world import DISPLAY_DEVICE, bar_world_of_its_own, start_waybar
from tests.rigs.bars import (BLOCKS, Sway, descendants, end_spawned, recipe, wait_for_blocks,
                             wait_for_change, wait_until_gone)
from tests.rigs.proc import memory_kib
from tests.rigs.programs import run_in_private_home, wait_for

# waybar's own modules for what the blocks show (a Focus mode has none), with texts like the
# blocks'.
WAYBAR_MODULES = {
    "pulseaudio": {"format": "volume {volume}%", "format-muted": "volume {volume}% muted"},
    "network": {"format-ethernet": "net {ifname} {ipaddr}", "format-disconnected": "net offline"},
    "upower": {"format": "battery {percentage}"},
}

# Each bar's module entries and the modules it shows; all three the same bar in the same style.
BARS = {
    "A": ("", []),
    "B": ("".join(f'"{name}": {json.dumps(options)},\n' for name, options in WAYBAR_MODULES.items()),
          list(WAYBAR_MODULES)),
    "C": (recipe("waybar.jsonc"), [f"custom/{block}" for block in BLOCKS]),
}


@contextlib.contextmanager
def world():
    """The bars' user and what the blocks watch, as the end-to-end tests stand them up."""
    with bar_world_of_its_own() as stage:
        # UPower names an icon for its display device, which waybar's upower module shows.
        stage.bus.upower().SetDeviceProperties(DISPLAY_DEVICE, {
            "IconName": dbus.String("battery-good-symbolic", variant_level=1)})
        yield stage


PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
PRESENT, FRAME = 1 << 63, (1 << 55) - 1


def page_frames(pid):
    """The page frames of every page `pid` has in memory (its pagemap, read as root)."""
    frames = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            start, end = (int(x, 16) // (PAGE_KIB * 1024) for x in line.split()[0].split("-"))
            entries = array.array("Q")
            try:
                pagemap.seek(start * 8)
                entries.frombytes(pagemap.read((end - start) * 8))
            except OSError:  # [vsyscall] and the like
                continue
            frames.update(entry & FRAME for entry in entries if entry & PRESENT)
    return frames


def shared_among(pids):
    """{pid: KiB} of the proportional memory of each of `pids` counted among these processes
    alone: each page a process has in memory is split evenly between those of `pids` that have
    it. smaps' Pss splits it between every process of the machine that maps it, which on a
    shared machine moves with whatever else runs there: another user's program that maps the
    same libraries (GTK, librsvg) moved waybar's Pss by up to 10 MB from one second to the
    next."""
    frames = {pid: page_frames(pid) for pid in pids}
    holders = collections.Counter(frame for held in frames.values() for frame in held)
    return {pid: PAGE_KIB * sum(1 / holders[frame] for frame in held) for pid, held in frames.items()}


def resident_of(pid, library):
    """KiB of `library`'s file that `pid` has in memory."""
    total, inside = 0, False
    for line in open(f"/proc/{pid}/smaps"):
        fields = line.split()
        if fields[0].endswith(":"):
            total += int(fields[1]) if inside and fields[0] == "Rss:" else 0
        else:  # a mapping's first line: addresses, mode, offset, device, inode, path
            inside = len(fields) > 5 and library in fields[5]
    return total


RSVG = "librsvg-2.so"  # what GTK draws an SVG icon with
POLLS = itertools.count()
ICON_THEME = "/usr/share/icons/Adwaita/icon-theme.cache"  # mapped once the upower module looks its icon up


def measure(world, sway, empty, kind, settle, screenshots):
    """(waybar's figures, {block: its figures}, librsvg's resident KiB in waybar) of one bar of
    `kind`, once drawn and settled. The figures: resident memory, and proportional memory over
    the whole machine and among the run's processes."""
    entries, modules = BARS[kind]
    bar = start_waybar(world, world.env, sway, entries, modules).proc
    try:
        wait_for_change(sway.screenshot, empty, f"bar {kind} drawn", timeout=15)
        # ip netns exec and setpriv each become the next program: the process is waybar's.
        comm = pathlib.Path(f"/proc/{bar.pid}/comm").read_text().strip()
        if comm != "waybar":
            raise RuntimeError(f"expected waybar at {bar.pid}, found {comm}")
        if kind == "C":
            wait_for_blocks(bar.pid, len(BLOCKS))
        # waybar's upower module draws nothing when its first update comes before its watch
        # of UPower's name has answered (often, here), until the display device next changes: a real UPower's next poll, this change of a property no bar
        # shows. Every bar gets it alike.
        world.bus.upower().SetDeviceProperties(DISPLAY_DEVICE, {
            "TimeToEmpty": dbus.Int64(3600 + next(POLLS), variant_level=1)})
        if kind == "B":
            wait_for(lambda: ICON_THEME in pathlib.Path(f"/proc/{bar.pid}/maps").read_text(),
                     "the upower module's icon")
        time.sleep(settle)
        if bar.poll() is not None:
            raise RuntimeError(f"waybar of bar {kind} ended early")
        if screenshots:
            (screenshots / f"bar-{kind}.png").write_bytes(sway.screenshot("png"))
        blocks = {}
        for pid, _, name in descendants(bar.pid):
            if name == "probe-bar":
                blocks[pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[2].decode()] = pid
        if kind == "C" and sorted(blocks) != sorted(BLOCKS):
            raise RuntimeError(f"blocks below waybar: {sorted(blocks)}")
        # The desktop of the run: its compositor, the servers and the bar with its blocks.
        desktop = [sway.server.pid, world.pulse.proc.pid, world.bus.daemon.pid, world.bus.mock.pid, bar.pid,
                   *blocks.values()]
        among = shared_among(desktop)
        reading = lambda pid: (*memory_kib(pid), among[pid])
        return reading(bar.pid), {block: reading(pid) for block, pid in blocks.items()}, resident_of(bar.pid, RSVG)
    finally:
        below = descendants(bar.pid)
        end_spawned(bar)
        sway.procs.remove(bar)
        left = wait_until_gone(below)
        if left:
            raise RuntimeError(f"processes left after waybar: {left}")


def kib(value):
    return f"{value:.0f}"


FIGURES = ("resident", "proportional, whole machine", "proportional, among the run's processes")


def report(readings, rounds, settle):
    """The markdown table of the medians, and whether the target is met."""
    def waybar(kind):
        return [median([r[0][i] for r in readings[kind]]) for i in range(len(FIGURES))]

    def blocks(block=None):
        return [median([sum(v[i] for b, v in r[1].items() if block in (None, b)) for r in readings["C"]])
                for i in range(len(FIGURES))]

    def less(a, b):
        return [x - y for x, y in zip(a, b)]

    base = waybar("A")
    added_b, added_c = less(waybar("B"), base), less(waybar("C"), base)
    total_c = [x + y for x, y in zip(added_c, blocks())]
    rows = [("(A) waybar alone, no modules", base),
            ("(B) waybar with pulseaudio, network, upower: its process", waybar("B")),
            ("(B) what the three modules add to waybar", added_b),
            ("(C) waybar with the four custom/* blocks: its process", waybar("C")),
            ("(C) what the four custom modules add to waybar", added_c)]
    rows += [(f"(C) probe-bar {block}", blocks(block)) for block in BLOCKS]
    rows += [("(C) the four probe-bar processes together", blocks()),
             ("(C) what a user pays for the blocks: what waybar adds and the four processes", total_c)]
    lines = [f"Measured {datetime.date.today()}, waybar {waybar_version()} under headless sway; median of "
             f"{rounds} bars of each kind, each read {settle:g} s after it drew; KiB.", "",
             "| bar | " + " | ".join(FIGURES) + " |", "|---|" + "---|" * len(FIGURES)]
    lines += [f"| {name} | " + " | ".join(kib(x) for x in figures) + " |" for name, figures in rows]
    lines.append("")
    lines.append(f"Of waybar's resident memory in (B), {kib(median([r[2] for r in readings['B']]))} KiB are librsvg's, "
                 "which draws the upower module's icon (in (A): "
                 f"{kib(median([r[2] for r in readings['A']]))} KiB); no other process of the run maps it.")
    for i, figure in enumerate(FIGURES[1:], 1):
        lines.append(f"Target, {figure}: the blocks with what waybar adds for them, {kib(total_c[i])} KiB, at most "
                     f"what waybar's own modules add, {kib(added_b[i])} KiB: "
                     f"{'met' if total_c[i] <= added_b[i] else 'not met'}.")
    lines.append("")
    for i, figure in enumerate(FIGURES):
        lines += [f"waybar's process, {figure}, round by round, ({kind}): "
                  + ", ".join(kib(r[0][i]) for r in readings[kind]) for kind in BARS]
    return "\n".join(lines)


def waybar_version():
    out = subprocess.run(["waybar", "--version"], stdout=subprocess.PIPE, text=True).stdout.split()
    return out[-1].lstrip("v") if out else "?"


def main():
    run_in_private_home()
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5, help="bars of each kind (the median is taken)")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds between a bar drawing and its reading")
    parser.add_argument("--screenshots", type=pathlib.Path, help="a folder for a picture of each kind of bar")
    args = parser.parse_args()
    if args.screenshots:
        args.screenshots = args.screenshots.resolve()
        args.screenshots.mkdir(parents=True, exist_ok=True)

    readings = {kind: [] for kind in BARS}
    with world() as w:
        sway = Sway(w.user, w.netns, w.env).start()
        try:
            empty = sway.screenshot()
            kinds = list(BARS)
            for round_ in range(args.rounds):
                # Each round in another order, so that no kind always follows another.
                order = kinds[round_ % len(kinds):] + kinds[:round_ % len(kinds)]
                for kind in order:
                    readings[kind].append(measure(w, sway, empty, kind, args.settle, args.screenshots))
        finally:
            sway.close()
    print(report(readings, args.rounds, args.settle))


if __name__ == "__main__":
    main()
