"""What each way of putting the blocks in polybar costs polybar: the context switches of all its
threads over a stretch with the blocks' states still, and over one with the volume changed every
second; beside four custom/text modules, which cost it nothing.

    /usr/bin/python3 -m bench.polybar_wakeups [--seconds S] [--runs N]

Run as root after a build (the programs in build/bin). polybar runs under Xvfb as a user made for
the run, with a private sound server, a UPower mock and a network namespace of its own: the bar
tests' world (tests/e2e/test_bars.py). The recipe is examples/bars/polybar.ini as shipped; the
tail recipe is the one it replaced, each block a custom/script module with tail = true.
"""
import argparse
import contextlib
import os
import pathlib
import shutil
import tempfile
import time

from tests.rigs.bar_world import bar_world_of_its_own, start_polybar
from tests.rigs.bars import BLOCKS, process_table
from tests.rigs.proc import context_switches

TAIL = "".join(f"[module/probe-{block}]\ntype = custom/script\nexec = exec probe-bar polybar {block}\ntail = true\n\n"
               for block in BLOCKS)
TEXT = "".join(f"[module/probe-{block}]\ntype = custom/text\ncontent = {block}\n\n" for block in BLOCKS)
WAYS = {"custom/ipc (the recipe)": None, "custom/script, tail = true": TAIL, "custom/text": TEXT}
SETTLE = 3  # seconds for the blocks to start and the first texts to be drawn


@contextlib.contextmanager
def bar_world():
    logs = pathlib.Path(tempfile.mkdtemp(prefix="logs-"))
    try:
        with bar_world_of_its_own(logs) as world:
            yield world
    finally:
        shutil.rmtree(logs, ignore_errors=True)


def blocks_of(user):
    return [pid for pid, info in process_table().items()
            if info.uid == user.uid and info.comm == "probe-bar" and info.state != "Z"]


def switches(pids):
    return sum(context_switches(pid) for pid in pids)


def measure(world, modules_text, seconds):
    """(polybar's switches while still, while changing, the blocks' while still, while changing)."""
    bar = start_polybar(world, world.env, modules_text=modules_text)
    try:
        time.sleep(SETTLE)
        polybar, blocks = [bar.proc.pid], blocks_of(world.user)
        before = switches(polybar), switches(blocks)
        time.sleep(seconds)
        still = switches(polybar), switches(blocks)
        for second in range(seconds):
            world.pulse.pactl("set-sink-volume", "alpha", "41%" if second % 2 == 0 else "40%")
            time.sleep(1)
        changing = switches(polybar), switches(blocks)
        return (still[0] - before[0], changing[0] - still[0], still[1] - before[1], changing[1] - still[1])
    finally:
        bar.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    print(f"context switches over {args.seconds} s (each run; the volume changed once a second in the second "
          "stretch)\n")
    print(f"{'modules':28} {'polybar, still':>24} {'polybar, changing':>24} {'blocks, still':>18} "
          f"{'blocks, changing':>18}")
    with bar_world() as world:
        for name, modules_text in WAYS.items():
            runs = [measure(world, modules_text, args.seconds) for _ in range(args.runs)]
            columns = [" ".join(str(run[i]) for run in runs) for i in range(4)]
            print(f"{name:28} {columns[0]:>24} {columns[1]:>24} {columns[2]:>18} {columns[3]:>18}")


if __name__ == "__main__":
    if os.geteuid() != 0:
        raise SystemExit("run as root: the bar runs as a user made for the run, in a network namespace")
    main()
