"""The status-bar recipes of examples/bars/, run in the real bars: each shows every probe's text
and follows its changes, and every process a recipe starts leaves with its bar, however the bar
ends. waybar and yambar run under headless sway, polybar under Xvfb, i3blocks alone (its output
is the i3bar protocol) and under swaybar; all as a user made for the test, with a private sound
server, a UPower mock on a private system bus and a network namespace of their own."""
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import tempfile

import dbus
import pytest

from tests.rigs.bars import (BLOCKS, BarUser, FONT, HEIGHT, RECIPES, Sway, VirtualPointer, WIDTH, Xvfb,
                             adopt_orphans, describe, end_spawned, i3bar_click, i3bar_texts, indented,
                             process_table, recipe, save_screenshot, spawn, wait_for_blocks, wait_for_change,
                             wait_for_detached_blocks,
                             wait_for_picture, wait_until_gone)
from tests.rigs.focus import OFF, ON_WORK, configurations, make_database, write_atomically
from tests.rigs.programs import BIN, REPO, Probe, wait_for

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
        for program in [*(BIN / name for name in ("deskprobe", "linkprobe", "powerprobe", "probe-bar")),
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


@pytest.fixture
def world(netns, pulse_server, system_bus, tmp_path):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bars-"))
    folder.chmod(0o755)
    adopt_orphans(True)
    user = None
    try:
        user = BarUser(folder)
        yield World(user, netns, pulse_server, system_bus, tmp_path)
    finally:
        try:
            if user is not None:
                user.remove()
        finally:
            adopt_orphans(False)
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


@pytest.fixture
def bars():
    started = []
    yield started
    for bar in started:
        bar.close()


# --- what the bars show -------------------------------------------------------------------------

def draw_reference(name, world, texts):
    """The picture of bar `name` showing `texts`, written by stand-ins for the adapter."""
    folder = pathlib.Path(tempfile.mkdtemp(dir=world.user.runtime.parent, prefix="reference-"))
    folder.chmod(0o755)
    written = folder / "written"
    written.mkdir()
    os.chown(written, world.user.uid, world.user.gid)
    (folder / "probe-bar").symlink_to(world.programs / "bar_reference")
    env = {**world.env, "PATH": f"{folder}:{world.env['PATH']}", "PROBE_BAR_TEXTS": json.dumps(texts), "PROBE_BAR_WRITTEN": str(written)}
    bar = GRAPHICAL[name](world, env)
    try:
        wait_for(lambda: len(list(written.iterdir())) == len(BLOCKS), "the reference texts written")
        return wait_for_change(bar.desktop.screenshot, b"", "the reference drawn", agreeing=4)
    finally:
        bar.close()


_first_pictures = {}


def first_picture(name, world):
    """The picture of bar `name` with the first texts: the same for every test, drawn once."""
    if name not in _first_pictures:
        _first_pictures[name] = draw_reference(name, world, FIRST)
    return _first_pictures[name]


@pytest.mark.parametrize("name", GRAPHICAL)
def test_the_bar_shows_each_probes_text_and_follows_every_change(name, world, bars):
    first = first_picture(name, world)
    bar = GRAPHICAL[name](world, world.env)
    bars.append(bar)
    shoot = bar.desktop.screenshot
    bar.wait_for_first_texts(first)
    save_screenshot(bar.desktop, name.split()[0])
    pictures = [first]
    for number, (behaviour, _, _) in enumerate(STEPS):
        world.step(number, away=True)
        pictures.append(wait_for_change(shoot, pictures[-1], behaviour))
        assert pictures[-1] not in pictures[:-1], f"{behaviour}: the bar shows an earlier state"
    for number in range(len(STEPS)):
        world.step(number, away=False)
    wait_for_picture(shoot, first, "every change taken back", evidence=world.evidence, logs=bar.logs)


def test_i3blocks_writes_each_probes_text_and_follows_every_change(world, bars):
    bar = I3blocks(world, world.env)
    bars.append(bar)
    expected = dict(FIRST)
    bar.wait_for_texts(expected, "the first texts")
    for number, (behaviour, block, text) in enumerate(STEPS):
        world.step(number, away=True)
        expected[block] = text
        bar.wait_for_texts(expected, behaviour)
    for number in range(len(STEPS)):
        world.step(number, away=False)
    bar.wait_for_texts(FIRST, "every change taken back")


def test_polybar_still_draws_when_screenshots_leave_the_x_server_while_it_connects(world, bars):
    """Every screenshot is a client of the X server that comes and goes. polybar's connect() is
    held back 2 s, while the test takes screenshots: its connection, not yet set up, outlives
    the screenshots that leave meanwhile, and the bar draws its first texts."""
    reference = first_picture("polybar", world)
    held = ["strace", "-o", "/dev/null", "-e", "trace=connect", "-e", "inject=connect:delay_exit=2000000:when=1"]
    bar = start_polybar(world, world.env, wrapper=held)
    bars.append(bar)
    bar.wait_for_first_texts(reference)


# --- text from outside is shown as written ------------------------------------------------------

SHOWN_CHARACTERS = 64


def shown(text):
    """`text` as a bar should show it: one line, each run of control characters and white space
    one space, cut to 64 characters with an ellipsis."""
    text = " ".join(re.sub(r"[\x00-\x1f\x7f-\x9f]", " ", text).split())
    return text if len(text) <= SHOWN_CHARACTERS else text[:SHOWN_CHARACTERS - 1].rstrip() + "\u2026"


CLICKED = "clicked"  # what the polybar action below would make in the bar user's home
HOSTILE_NAMES = {
    "markup": "<b>x</b>",
    "an ampersand": "Work & Study",
    "polybar colour tags": "%{F#f00}red%{F-}",
    "a polybar action": "%{A1:touch HOME/" + CLICKED + ":}click%{A}",
    "control characters": "a\x1b[31mb\x00c\nd\te\x7f",
    "200 kB": "x" * 200_000,
}


def press_buttons(bar, world, presses):
    """Presses and releases each (x, button) of `presses` on the bar, in turn, through the X
    server's test extension, as a user's pointer would (buttons 4 and 5 scroll)."""
    script = (
        "import ctypes, sys, time\n"
        "x11 = ctypes.CDLL('libX11.so.6'); xtst = ctypes.CDLL('libXtst.so.6')\n"
        "x11.XOpenDisplay.restype = ctypes.c_void_p\n"
        "d = ctypes.c_void_p(x11.XOpenDisplay(sys.argv[1].encode()))\n"
        "for press in sys.argv[3:]:\n"
        "    x, button = map(int, press.split(':'))\n"
        "    xtst.XTestFakeMotionEvent(d, 0, x, int(sys.argv[2]), 0)\n"
        "    xtst.XTestFakeButtonEvent(d, button, 1, 0); xtst.XTestFakeButtonEvent(d, button, 0, 0)\n"
        "    x11.XSync(d, 0); time.sleep(0.005)\n")
    subprocess.run(world.netns.prefix() + ["/usr/bin/python3", "-c", script, bar.desktop.env["DISPLAY"],
                                           str(HEIGHT // 2), *(f"{x}:{button}" for x, button in presses)], check=True)


def click_across(bar, world):
    """A left click every few pixels along the whole bar."""
    press_buttons(bar, world, [(x, 1) for x in range(2, WIDTH, 6)])


@pytest.mark.parametrize("name", ["waybar", "polybar"])
@pytest.mark.parametrize("case", HOSTILE_NAMES)
def test_a_focus_mode_name_is_shown_as_written_never_as_markup(name, case, world, bars):
    mode = HOSTILE_NAMES[case].replace("HOME", str(world.user.home))
    write_atomically(world.focus_db / "ModeConfigurations.json", configurations(mode))
    write_atomically(world.focus_db / "Assertions.json", ON_WORK)
    reference = draw_reference(name, world, {**FIRST, "focus": shown("focus: " + mode)})
    bar = GRAPHICAL[name](world, world.env)
    bars.append(bar)
    if name == "polybar":
        wait_for_change(bar.desktop.screenshot, b"", "every block drawn", agreeing=4)
        click_across(bar, world)
        wait_for_change(bar.desktop.screenshot, b"", "the clicks handled", agreeing=4)
        assert not (world.user.home / CLICKED).exists(), "a click on the block ran a command from the mode's name"
        world.pulse.pactl("set-sink-mute", "alpha", "0")  # the clicks on the volume block toggled it
    wait_for_picture(bar.desktop.screenshot, reference, f"the mode named with {case}", evidence=world.evidence,
                     logs=bar.logs)


def rename_interface(world, name):
    """v0, the default route's interface, renamed as only the kernel allows any bytes."""
    world.netns.ip("link", "set", "v0", "down")
    world.netns.ip("link", "set", "v0", "name", name)
    world.netns.ip("link", "set", name, "up")
    world.netns.ip("address", "replace", "192.0.2.10/24", "dev", name)
    world.netns.ip("route", "replace", "default", "via", "192.0.2.1", "dev", name)


@pytest.mark.parametrize("name", ["waybar", "polybar"])
def test_an_interface_name_that_is_not_utf8_is_shown_as_written(name, world, bars):
    device = b"<b>&\xff<i>"  # the kernel takes any bytes but '/', ':', '%' and white space
    reference = draw_reference(name, world, {**FIRST, "network": "net <b>&\ufffd<i> 192.0.2.10"})
    bar = GRAPHICAL[name](world, world.env)
    bars.append(bar)
    bar.wait_for_first_texts(first_picture(name, world))
    rename_interface(world, device)
    wait_for_picture(bar.desktop.screenshot, reference, "the interface renamed", evidence=world.evidence,
                     logs=bar.logs)


# --- odd states: each block follows, never frozen --------------------------------------------------

def test_the_volume_block_shows_no_volume_while_the_sound_server_is_away_and_the_volume_once_back(world, bars):
    bar = I3blocks(world, world.env)
    bars.append(bar)
    bar.wait_for_texts(FIRST, "the first texts")
    world.pulse.kill()
    bar.wait_for_texts({**FIRST, "volume": "volume n/a"}, "the sound server gone")
    world.pulse.start()
    # A new server's sink starts at full volume. (i3blocks shows only the first of two lines that
    # reach it in one read, so the next change waits until this one is shown.)
    bar.wait_for_texts({**FIRST, "volume": "volume 100%"}, "the sound server back")
    world.pulse.pactl("set-sink-volume", "alpha", "40%")
    bar.wait_for_texts(FIRST, "a change after the server's return")


def test_the_power_block_waits_for_the_system_bus_and_then_for_upower(world, bars):
    world.bus.kill_daemon()
    world.bus.socket.unlink()
    bar = I3blocks(world, world.env)
    bars.append(bar)
    bar.wait_for_texts({**FIRST, "power": "power n/a"}, "no system bus")
    world.bus.start()
    bar.wait_for_texts({**FIRST, "power": "power n/a"}, "the bus without UPower")
    world.bus.start_upower()
    world.set_battery(80, DISCHARGING)
    bar.wait_for_texts(FIRST, "UPower on the bus")
    world.bus.stop_upower()
    bar.wait_for_texts({**FIRST, "power": "power n/a"}, "UPower gone")
    world.bus.start_upower()
    world.set_battery(80, DISCHARGING)
    bar.wait_for_texts(FIRST, "UPower back")
    world.bus.kill_daemon()
    bar.wait_for_texts({**FIRST, "power": "power n/a"}, "the system bus gone")


def test_the_power_block_asks_upower_again_when_it_does_not_answer_in_time(world, bars):
    asks = Probe(["dbus-monitor", "--address", world.bus.address,
                  f"type='method_call',member='GetAll',path='{DISPLAY_DEVICE}'"])

    def asked():
        while (line := asks.read_line(10)) is not None:
            if "member=GetAll" in line:
                return
        raise AssertionError("the block asked UPower nothing more within 10 s")
    try:
        world.bus.mock.send_signal(signal.SIGSTOP)  # UPower keeps its name and answers nothing
        bar = I3blocks(world, world.env)
        bars.append(bar)
        bar.wait_for_texts({**FIRST, "power": "power n/a"}, "UPower silent")
        asked()
        asked()  # the same again once the first question's wait is over
        world.bus.mock.send_signal(signal.SIGCONT)
        bar.wait_for_texts(FIRST, "UPower answering at last")
    finally:
        world.bus.mock.send_signal(signal.SIGCONT)
        asks.stop()


def test_a_default_route_with_two_next_hops_is_shown_online(world, bars):
    bar = I3blocks(world, world.env)
    bars.append(bar)
    bar.wait_for_texts(FIRST, "the first texts")
    world.set_online(False)
    bar.wait_for_texts({**FIRST, "network": "net offline"}, "the default route removed")
    world.netns.ip("route", "add", "default", "nexthop", "via", "192.0.2.1", "dev", "v0",
                   "nexthop", "via", "192.0.2.2", "dev", "v0")
    bar.wait_for_texts(FIRST, "a multipath default route")


# --- the volume block's clicks and scrolls ----------------------------------------------------------

def sink_state(world):
    """(volume percent, muted) of the sink the blocks show."""
    env = {**os.environ, "PULSE_SERVER": world.pulse.address}
    volume = subprocess.run(["pactl", "get-sink-volume", "alpha"], env=env, check=True, capture_output=True,
                            text=True).stdout
    mute = subprocess.run(["pactl", "get-sink-mute", "alpha"], env=env, check=True, capture_output=True,
                          text=True).stdout
    return int(re.search(r"(\d+)%", volume)[1]), mute.split()[-1] == "yes"


def test_a_click_on_the_volume_block_mutes_and_a_scroll_turns_the_volume_in_polybar(world, bars):
    """polybar runs the recipe's pactl commands; the block shows what they did. (waybar's are
    clicked below, with a pointer added to sway.)"""
    first = first_picture("polybar", world)
    bar = start_polybar(world, world.env)
    bars.append(bar)
    bar.wait_for_first_texts(first)
    picture = first
    for button, expected in [(1, (40, True)), (1, (40, False)), (4, (45, False)), (5, (40, False))]:
        press_buttons(bar, world, [(20, button)])  # on the first block, the volume's
        wait_for(lambda: sink_state(world) == expected, f"button {button}: the sink at {expected}")
        picture = wait_for_change(bar.desktop.screenshot, picture, f"button {button} shown")
    wait_for_picture(bar.desktop.screenshot, first, "the volume block back as it was", evidence=world.evidence,
                     logs=bar.logs)


# --- clicks from sway's pointer, and the click stream i3blocks reads --------------------------------

VOLUME_BLOCK = (20, HEIGHT // 2)  # a point on the first block, the volume's, in every bar here


def test_a_click_on_the_volume_block_mutes_and_a_scroll_turns_the_volume_in_waybar(world, bars):
    """waybar runs the recipe's pactl commands on a click and on the wheel of a pointer; the sink
    changes and the block shows each new state, exactly as written. The pointer is added to
    sway before the bar starts: a bar that hears of a pointer only while it runs asks for its
    events some time later, and a click sent before then reaches nobody."""
    states = [("a click", lambda p: p.click(*VOLUME_BLOCK), (40, True), "volume 40% muted"),
              ("a click", lambda p: p.click(*VOLUME_BLOCK), (40, False), "volume 40%"),
              ("the wheel turned up", lambda p: p.scroll(*VOLUME_BLOCK, -1), (45, False), "volume 45%"),
              ("the wheel turned down", lambda p: p.scroll(*VOLUME_BLOCK, 1), (40, False), "volume 40%")]
    pictures = {text: draw_reference("waybar", world, {**FIRST, "volume": text}) for _, _, _, text in states}
    sway = Sway(world.user, world.netns, world.env, world.evidence).start()
    pointer = VirtualPointer(sway)
    try:
        bar = start_waybar(world, world.env, sway)
        bars.append(bar)
        bar.wait_for_first_texts(first_picture("waybar", world))
        for number, (action, act, expected, text) in enumerate(states):
            act(pointer)
            what = f"step {number}, {action}"
            wait_for(lambda: sink_state(world) == expected, f"{what}: the sink at {expected}")
            wait_for_picture(bar.desktop.screenshot, pictures[text], f"{what}: {text} shown",
                             evidence=world.evidence, logs=bar.logs)
    finally:
        pointer.close()


def test_i3blocks_leaves_every_click_to_the_blocks_it_starts_and_none_reaches_the_volume_block(world, bars):
    """i3blocks 1.4 starts a clicked block's command with the click in BLOCK_BUTTON, and drops a
    click on a persistent block, whose command still runs; it hands that block its own standard
    input, the bar's click stream. The volume block leaves that stream alone: every click meant
    for a block i3blocks starts on click reaches it, and a click or a scroll on the volume block
    changes neither the sink nor the block."""
    config = world.user.runtime.parent / "i3blocks-clicks.conf"
    config.write_text(recipe("i3blocks.conf")
                      + '\n[neighbour]\nfull_text=press me\ncommand=echo "pressed $BLOCK_BUTTON"\n')
    bar = I3blocks(world, world.env, config, stdin=subprocess.PIPE)
    bars.append(bar)
    try:
        bar.wait_for_texts({**FIRST, "neighbour": "press me"}, "the first texts")
        clicks = bar.proc.stdin
        clicks.write("[\n")  # swaybar's opening of the endless array of clicks
        for number, button in enumerate((1, 4, 5, 3, 1)):
            clicks.write(i3bar_click("volume", button, 20, HEIGHT // 2, first=number == 0))
            clicks.write(i3bar_click("neighbour", button, 600, HEIGHT // 2, first=False))
            clicks.flush()
            # The click on the neighbour, written after the volume block's, shown: i3blocks
            # has read both.
            bar.wait_for_texts({**FIRST, "neighbour": f"pressed {button}"}, f"button {button} on the neighbour")
            assert sink_state(world) == (40, False), f"button {button} on the volume block changed the sink"
    finally:
        bar.proc.stdin.close()


# --- polybar's IPC: the blocks set their modules' texts through polybar's socket ----------------

def polybar_backlog(world, bar):
    """How many connections wait at the polybar's IPC socket for it to take them."""
    socket_path = world.user.runtime / "polybar" / f"ipc.{bar.proc.pid}.sock"
    listing = subprocess.run(world.netns.prefix() + ["ss", "-xlnH"], check=True, capture_output=True,
                             text=True).stdout
    row = next(line.split() for line in listing.splitlines() if str(socket_path) in line)
    return int(row[2])  # the receive queue of a listening socket: connections not yet taken


def test_a_polybar_stopped_while_the_volume_changes_shows_the_last_change_once_it_runs_again(world, bars):
    """The volume block sends a text, which waits at the stopped bar's socket; the changes after
    it wait in the block, and once polybar runs again the block sends the last of them."""
    last = draw_reference("polybar", world, {**FIRST, "volume": "volume 50%"})
    bar = start_polybar(world, world.env)
    bars.append(bar)
    bar.wait_for_first_texts(first_picture("polybar", world))
    os.kill(bar.proc.pid, signal.SIGSTOP)
    try:
        world.pulse.pactl("set-sink-mute", "alpha", "1")
        wait_for(lambda: polybar_backlog(world, bar) == 1, "the block's text waiting at the stopped bar")
        for change in (("set-sink-volume", "alpha", "45%"), ("set-sink-mute", "alpha", "0"),
                       ("set-sink-volume", "alpha", "50%")):
            world.pulse.pactl(*change)
        assert polybar_backlog(world, bar) == 1, "a second text sent before the bar took the first"
    finally:
        os.kill(bar.proc.pid, signal.SIGCONT)
    wait_for_picture(bar.desktop.screenshot, last, "the last change", evidence=world.evidence, logs=bar.logs)


def test_a_block_for_a_polybar_with_no_socket_says_so_in_its_module_and_ends(world):
    """What the hook writes last is the module's text: a PID with no polybar socket (a bar
    without IPC does not start its custom/ipc modules at all)."""
    hook = subprocess.run(world.user.prefix() + [world.programs / "probe-bar", "polybar", "volume", "999999",
                                                 "probe-volume"], env=world.env, capture_output=True, timeout=5)
    assert (hook.returncode, hook.stdout, hook.stderr) == (
        1, b"probe-bar: no IPC socket for polybar 999999\n", b"")
    assert not [pid for pid, info in process_table().items() if info.uid == world.user.uid and info.state != "Z"]


# --- the recipes leave with their bar -----------------------------------------------------------

ENDINGS = {"SIGTERM": lambda bar: bar.terminate(),
           "SIGKILL": lambda bar: os.kill(bar.proc.pid, signal.SIGKILL),
           "reload": lambda bar: bar.reload()}


# yambar and i3blocks have no reload of their own: a user's sway reloads i3blocks by ending
# the swaybar above it, which ends i3blocks' process group. (swaybar killed alone leaves
# i3blocks to notice on its next line, as under i3bar: that is between those two.)
CASES = [(name, ending) for name in ("waybar", "yambar", "polybar", "i3blocks") for ending in ("SIGTERM", "SIGKILL")]
CASES += [(name, "reload") for name in ("waybar", "polybar", "i3blocks in swaybar")]


@pytest.mark.parametrize("name, ending", CASES)
def test_every_process_of_the_recipes_is_gone_within_a_second_of_the_bar_ending(name, ending, world, bars):
    reference = first_picture(name, world) if name in GRAPHICAL else None
    bar = ALL_BARS[name](world, world.env)
    bars.append(bar)
    bar.wait_for_first_texts(reference)  # every block has written: nothing is left to start
    recipe_processes = bar.recipe_processes()
    ENDINGS[ending](bar)
    left = wait_until_gone(recipe_processes, 1.0)
    assert left == [], f"left behind after {ending}:\n{describe(left)}\nbefore:\n{describe(recipe_processes)}"
    if ending == "reload":
        bar.wait_for_first_texts(reference)  # and the bar is back with every block


# --- the README shows the recipes as shipped ----------------------------------------------------

@pytest.mark.parametrize("name", sorted(p.name for p in RECIPES.iterdir() if p.suffix in (".jsonc", ".yml", ".ini", ".conf", ".yuck")))
def test_the_readme_shows_each_recipe_as_shipped(name):
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", (REPO / "README.md").read_text(), re.M | re.S)
    assert recipe(name) in blocks
