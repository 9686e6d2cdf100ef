"""The world the status-bar tests and benchmarks run the bars in: a throwaway user, what the
blocks watch (a sound server, UPower on a system bus, a network namespace, a Focus database),
each changed the way a user would, and each bar started with the recipe as shipped."""
import contextlib
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import tempfile

import dbus

from tests.rigs.bars import (BLOCKS, BarUser, FONT, HEIGHT, Sway, Xvfb, adopt_orphans, end_spawned, i3bar_texts,
                             indented, process_table, recipe, spawn, wait_for_blocks, wait_for_detached_blocks,
                             wait_for_picture)
from tests.rigs.buses import SystemBus
from tests.rigs.focus import OFF, ON_WORK, make_database, write_atomically
from tests.rigs.network import NetworkNamespace
from tests.rigs.programs import BIN, REPO, wait_for
from tests.rigs.sound import PulseServer

DISPLAY_DEVICE = "/org/freedesktop/UPower/devices/DisplayDevice"
BATTERY, DISCHARGING, CHARGING = 2, 2, 1

# What each block shows at first, and each step away from that: (what is done, block, its text).
FIRST = {"volume": "volume 40%", "focus": "focus off", "network": "net v0 192.0.2.10",
         "power": "battery 80% discharging"}
STEPS = [("the output muted", "volume", "volume 40% muted"),
         ("a Focus mode switched on", "focus", "focus: Work"),
         ("the default route removed", "network", "net offline"),
         ("the battery charging", "power", "battery 81% charging")]


class World:
    """The user the bars run as and what the probes watch, each changed the way a user would."""

    def __init__(self, user, netns, pulse, bus, evidence):
        self.user = user
        self.evidence = evidence  # what a failing test leaves to look at
        self.netns, self.pulse, self.bus = netns, pulse, bus
        pulse.folder.chmod(0o755)  # the server runs as root; its socket is open to all
        pulse.start()
        pulse.pactl("set-sink-volume", "alpha", "40%")
        bus.folder.chmod(0o755)
        bus.start_upower()
        self.set_battery(80, DISCHARGING)
        netns.ip("address", "add", "192.0.2.10/24", "dev", "v0")
        netns.ip("link", "set", "v0", "up")
        self.set_online(True)
        self.focus_db = make_database(self.user.home, OFF, "Work")
        # The programs copied where the bar's user may run them, whatever the mode of the folder
        # the tree was built in (a clone in a private temporary folder, say), the blocks'
        # programs where probe-bar looks for them, as the build and the installation lay them.
        self.programs = user.runtime.parent / "bin"
        self.programs.mkdir(mode=0o755)
        for program in [*(BIN / name for name in ("deskprobe", "linkprobe", "powerprobe", "probe-bar", "focus-bridge")),
                        REPO / "tests" / "e2e" / "bar_reference"]:
            shutil.copy2(program, self.programs / program.name)
        shutil.copytree(BIN.parent / "libexec", user.runtime.parent / "libexec")
        self.env = {"PATH": f"{self.programs}:/usr/bin:/bin", "HOME": str(self.user.home), "LANG": "C.UTF-8",
                    "XDG_RUNTIME_DIR": str(self.user.runtime), "PULSE_SERVER": pulse.address,
                    "DBUS_SYSTEM_BUS_ADDRESS": bus.address}

    def set_battery(self, percent, state):
        self.bus.upower().SetDeviceProperties(DISPLAY_DEVICE, {
            "Type": dbus.UInt32(BATTERY, variant_level=1), "IsPresent": dbus.Boolean(True, variant_level=1),
            "Percentage": dbus.Double(percent, variant_level=1), "State": dbus.UInt32(state, variant_level=1)})

    def set_online(self, online):
        self.netns.ip("route", "add" if online else "del", "default", "via", "192.0.2.1", "dev", "v0")

    def step(self, number, away):
        """Takes step `number` of STEPS, or takes it back."""
        [lambda: self.pulse.pactl("set-sink-mute", "alpha", "1" if away else "0"),
         lambda: write_atomically(self.focus_db / "Assertions.json", ON_WORK if away else OFF),
         lambda: self.set_online(not away),
         lambda: self.set_battery(81, CHARGING) if away else self.set_battery(80, DISCHARGING)][number]()


@contextlib.contextmanager
def bar_world(netns, pulse, bus, evidence):
    """A World on a throwaway user, with what its bars leave behind adopted by this process;
    the user and everything of theirs removed at the end."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bars-"))
    folder.chmod(0o755)
    adopt_orphans(True)
    user = None
    try:
        user = BarUser(folder)
        yield World(user, netns, pulse, bus, evidence)
    finally:
        try:
            if user is not None:
                user.remove()
        finally:
            adopt_orphans(False)
            shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def bar_world_of_its_own(evidence=None):
    """A bar_world on servers of its own, for the benchmarks: a network namespace, a sound server
    and a system bus, each ended and removed at the end."""
    folders = [pathlib.Path(tempfile.mkdtemp(prefix=prefix)) for prefix in ("bar-pulse-", "bar-bus-")]
    netns, pulse, bus = NetworkNamespace(), PulseServer(folders[0]), SystemBus(folders[1])
    try:
        bus.start()
        with bar_world(netns, pulse, bus, evidence) as world:
            yield world
    finally:
        pulse.kill()
        bus.stop()
        netns.delete()
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


# --- the bars, each started with the recipe as shipped ------------------------------------------

class Bar:
    """A bar running the recipes: `proc` is the bar's own process, `desktop` where it draws."""

    def __init__(self, desktop, proc, reload=None, current=None, terminate=None, logs=(), processes=None):
        self.desktop, self.proc, self.reload = desktop, proc, reload
        self.logs = logs  # what the bar wrote, shown when a test fails
        self.current = current or (lambda: proc)  # the bar's process, once reloaded too
        self.terminate = terminate or (lambda: os.kill(proc.pid, signal.SIGTERM))
        # Every process the recipe runs, once each block runs: by default, those below the bar.
        self.recipe_processes = processes or (lambda: wait_for_blocks(self.current().pid, len(BLOCKS)))

    def wait_for_first_texts(self, reference):
        wait_for_picture(self.desktop.screenshot, reference, "the first texts", evidence=self.desktop.evidence,
                         logs=self.logs)

    def close(self):
        self.desktop.close()


def start_waybar(world, env, sway=None, entries=None, modules=None):
    """waybar with the recipe's blocks, or with the module `entries` (the configuration's lines)
    and `modules` given, in the same bar and style."""
    sway = sway or Sway(world.user, world.netns, env, world.evidence).start()
    folder = world.user.runtime.parent
    config = folder / "waybar.jsonc"
    modules = ", ".join(f'"{m}"' for m in (modules if modules is not None else [f"custom/{b}" for b in BLOCKS]))
    config.write_text("{\n" + (entries if entries is not None else recipe("waybar.jsonc")) +
                      f'"layer": "top", "height": {HEIGHT}, "spacing": 16, "modules-left": [{modules}]\n}}\n')
    style = folder / "waybar.css"
    style.write_text(f'* {{ font-family: "{FONT}"; font-size: 13px; min-height: 0; }}\n'
                     "window#waybar { background: #222222; color: #dddddd; }\n"
                     "#custom-volume, #custom-focus, #custom-network, #custom-power { padding: 0 6px; }\n")
    proc = sway.run(["waybar", "-c", config, "-s", style], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Bar(sway, proc, reload=lambda: os.kill(proc.pid, signal.SIGUSR2))


def start_yambar(world, env):
    sway = Sway(world.user, world.netns, env, world.evidence).start()
    config = world.user.runtime.parent / "yambar.yml"
    config.write_text(f"bar:\n  location: top\n  height: {HEIGHT}\n  background: 222222ff\n"
                      f"  foreground: ddddddff\n  font: {FONT}:pixelsize=13\n  spacing: 16\n  margin: 6\n"
                      "  left:\n" + indented(recipe("yambar.yml"), 4))
    proc = sway.run(["yambar", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Bar(sway, proc)  # yambar has no reload: it is ended and started again


def start_polybar(world, env, wrapper=(), ipc=True, modules_text=None):
    """polybar with the recipe's modules (or the sections of `modules_text`, named as the
    recipe's), in a bar with IPC on (as the recipe asks) unless `ipc` is false. The blocks leave
    the hooks that start them and are adopted by the test."""
    x = Xvfb(world.user, world.netns, env, world.evidence).start()
    config = world.user.runtime.parent / "polybar.ini"
    modules = " ".join(f"probe-{block}" for block in BLOCKS)
    config.write_text(f"[bar/probes]\nwidth = 100%\nheight = {HEIGHT}\nfont-0 = {FONT}:pixelsize=13;3\n"
                      f"background = #222222\nforeground = #dddddd\npadding-left = 1\nmodule-margin = 1\n"
                      f"enable-ipc = {str(ipc).lower()}\nmodules-left = {modules}\n\n"
                      + (recipe("polybar.ini") if modules_text is None else modules_text))
    log = world.evidence / f"polybar-{len(list(world.evidence.glob('polybar-*.log')))}.log"
    with open(log, "wb") as stderr:
        proc = x.run([*wrapper, "polybar", "-l", "trace", "-c", config, "probes"], stdout=subprocess.DEVNULL,
                     stderr=stderr)
    return Bar(x, proc, reload=lambda: os.kill(proc.pid, signal.SIGUSR1), logs=[log],
               processes=lambda: wait_for_detached_blocks(world.user, proc.pid, len(BLOCKS)))


def i3blocks_config(world):
    config = world.user.runtime.parent / "i3blocks.conf"
    config.write_text(recipe("i3blocks.conf"))
    return config


def start_swaybar_with_i3blocks(world, env):
    sway = Sway(world.user, world.netns, env, world.evidence)
    sway.start(f"bar {{\n  position top\n  height {HEIGHT}\n  font pango:{FONT} 10\n"
               f"  status_command i3blocks -c {i3blocks_config(world)}\n"
               "  colors {\n    background #222222\n    statusline #dddddd\n  }\n}\n")
    swaybar = lambda: wait_for_process(world.user, "swaybar")
    return Bar(sway, swaybar(), reload=lambda: sway.swaymsg("reload"), current=swaybar)


class Pid:
    """A process we did not start ourselves, known by its id."""

    def __init__(self, pid):
        self.pid = pid


def wait_for_process(user, name):
    """sway starts its bar in a process of its own, orphaned at once."""
    found = []
    wait_for(lambda: found.extend(p for p, info in process_table().items()
                                  if info.uid == user.uid and info.comm == name and info.state != "Z") or found, name)
    return Pid(found[0])


class I3blocks(Bar):
    """i3blocks alone, its output read as the i3bar protocol."""

    def __init__(self, world, env, config=None, stdin=subprocess.DEVNULL):
        argv = world.netns.prefix() + world.user.prefix() + ["i3blocks", "-c", config or i3blocks_config(world)]
        proc = spawn(argv, env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                     start_new_session=True)
        # i3blocks, sent SIGTERM, waits for its blocks to end by themselves; i3bar and swaybar
        # end it by sending SIGTERM to its process group, as here.
        super().__init__(self, proc, terminate=lambda: os.killpg(proc.pid, signal.SIGTERM))
        assert json.loads(proc.stdout.readline())["version"] == 1
        self.shown = {}

    def wait_for_texts(self, expected, behaviour):
        while {block: self.shown.get(block) for block in {*BLOCKS, *expected}} != expected:
            ready, _, _ = select.select([self.proc.stdout], [], [], 5)
            assert ready, f"{behaviour}: shown {self.shown}, expected {expected}"
            self.shown.update(i3bar_texts(self.proc.stdout.readline()))

    def wait_for_first_texts(self, reference):
        self.wait_for_texts(FIRST, "the first texts")

    def close(self):
        end_spawned(self.proc)
        self.proc.stdout.close()


GRAPHICAL = {"waybar": start_waybar, "yambar": start_yambar, "polybar": start_polybar,
             "i3blocks in swaybar": start_swaybar_with_i3blocks}
ALL_BARS = {**GRAPHICAL, "i3blocks": I3blocks}
