"""The status-bar recipes of examples/bars/, run in the real bars: each shows every probe's text
and follows its changes, and every process a recipe starts leaves with its bar, however the bar
ends. waybar and yambar run under headless sway, polybar under Xvfb, i3blocks alone (its output
is the i3bar protocol) and under swaybar; all as a user made for the test, with a private sound
server, a UPower mock on a private system bus and a network namespace of their own."""
import json
import os
import pathlib
import re
import signal
import subprocess
import tempfile

import pytest

from tests.rigs.bar_world import (ALL_BARS, DISCHARGING, DISPLAY_DEVICE, FIRST, GRAPHICAL, STEPS, I3blocks,
                                  bar_world, start_polybar, start_waybar)
from tests.rigs.bars import (BLOCKS, HEIGHT, RECIPES, Sway, VirtualPointer, WIDTH, columns_that_differ, describe,
                             i3bar_click, process_table, recipe, save_screenshot, spawn, end_spawned,
                             wait_for_change, wait_for_picture, wait_until_gone)
from tests.rigs.desktops import Dunst
from tests.rigs.focus import ON_WORK, configurations, write_atomically
from tests.rigs.programs import REPO, Probe, wait_for

@pytest.fixture
def world(netns, pulse_server, system_bus, tmp_path):
    with bar_world(netns, pulse_server, system_bus, tmp_path) as world:
        yield world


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


# The icons recipe's texts: each block's icon for its first state, then for each of STEPS taken.
ICONS_FIRST = {"volume": "\u2583 40%", "focus": "\u2600", "network": "\u21c4 net v0 192.0.2.10", "power": "\u25cf 80%"}
ICONS_STEPS = ["\u2715 40%", "\u263e", "\u2715 net offline", "\u26a1 81%"]


def test_the_waybar_icons_recipe_keys_each_blocks_icon_on_its_state(world, bars):
    """waybar-icons.jsonc picks an icon by alt and percentage: volume by level, muted and
    headphones; focus on and off; the network by interface kind and offline; power by level and
    charging. Each picture is that of the plain recipe showing the texts the icons make."""
    changes = [(behaviour, lambda number=number: world.step(number, away=True), block, text)
               for number, ((behaviour, block, _), text) in enumerate(zip(STEPS, ICONS_STEPS))]
    changes += [
        ("the battery low and draining", lambda: world.set_battery(15, DISCHARGING), "power", "\u25cb 15%"),
        ("headphones the default output", lambda: (world.pulse.add_sink("phones", "Desk Phones", form_factor="headphone"),
                                                   world.pulse.pactl("set-default-sink", "phones")),
         "volume", "\u266b 100%"),
    ]
    # Drawn before the bar starts: each reference's bar writes the same configuration file.
    states = [dict(ICONS_FIRST)]
    for _, _, block, text in changes:
        states.append({**states[-1], block: text})
    pictures = [draw_reference("waybar", world, state) for state in states]
    bar = start_waybar(world, world.env, entries=recipe("waybar-icons.jsonc"))
    bars.append(bar)
    bar.wait_for_first_texts(pictures[0])
    for (behaviour, change, _, _), picture in zip(changes, pictures[1:]):
        change()
        wait_for_picture(bar.desktop.screenshot, picture, behaviour, evidence=world.evidence, logs=bar.logs)


# --- text from outside is shown as written ------------------------------------------------------

SHOWN_CHARACTERS = 64


def shown(text):
    """`text` as a bar should show it: one line, each run of control characters and white space
    one space, the bidi formatting characters dropped, cut to 64 characters with an ellipsis."""
    text = re.sub("[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]", "", text)
    text = " ".join(re.sub(r"[\x00-\x1f\x7f-\x9f]", " ", text).split())
    return text if len(text) <= SHOWN_CHARACTERS else text[:SHOWN_CHARACTERS - 1].rstrip() + "\u2026"


CLICKED = "clicked"  # what the polybar action below would make in the bar user's home
HOSTILE_NAMES = {
    "markup": "<b>x</b>",
    "an ampersand": "Work & Study",
    "polybar colour tags": "%{F#f00}red%{F-}",
    "a polybar action": "%{A1:touch HOME/" + CLICKED + ":}click%{A}",
    "control characters": "a\x1b[31mb\x00c\nd\te\x7f",
    "a right-to-left override": "\u202effo",  # "ffo", laid out right to left: "off"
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


def without_pactl(world):
    """The bar's environment with a pactl that does nothing: clicks across the whole bar land on
    the volume block too, and a toggle that ran late would change the picture after the test
    looked."""
    folder = pathlib.Path(tempfile.mkdtemp(dir=world.user.runtime.parent, prefix="no-pactl-"))
    folder.chmod(0o755)
    (folder / "pactl").write_text("#!/bin/sh\nexit 0\n")
    (folder / "pactl").chmod(0o755)
    return {**world.env, "PATH": f"{folder}:{world.env['PATH']}"}


@pytest.mark.parametrize("name", ["waybar", "polybar"])
@pytest.mark.parametrize("case", HOSTILE_NAMES)
def test_a_focus_mode_name_is_shown_as_written_never_as_markup(name, case, world, bars):
    mode = HOSTILE_NAMES[case].replace("HOME", str(world.user.home))
    write_atomically(world.focus_db / "ModeConfigurations.json", configurations(mode))
    write_atomically(world.focus_db / "Assertions.json", ON_WORK)
    reference = draw_reference(name, world, {**FIRST, "focus": shown("focus: " + mode)})
    bar = GRAPHICAL[name](world, without_pactl(world) if name == "polybar" else world.env)
    bars.append(bar)
    if name == "polybar":
        wait_for_change(bar.desktop.screenshot, b"", "every block drawn", agreeing=4)
        click_across(bar, world)
        wait_for_change(bar.desktop.screenshot, b"", "the clicks handled", agreeing=4)
        assert not (world.user.home / CLICKED).exists(), "a click on the block ran a command from the mode's name"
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
    # UPower's display device is read as it comes up (no battery), and the battery set only
    # once that is shown: i3blocks shows only the first of two lines that reach it in one read.
    world.bus.start_upower()
    bar.wait_for_texts({**FIRST, "power": "power AC"}, "UPower on the bus")
    world.set_battery(80, DISCHARGING)
    bar.wait_for_texts(FIRST, "the battery on UPower's display device")
    world.bus.stop_upower()
    bar.wait_for_texts({**FIRST, "power": "power n/a"}, "UPower gone")
    world.bus.start_upower()
    bar.wait_for_texts({**FIRST, "power": "power AC"}, "UPower back")
    world.set_battery(80, DISCHARGING)
    bar.wait_for_texts(FIRST, "the battery after UPower's return")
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


# --- the focus block's click: the desktop's own Do Not Disturb, through focus-bridge toggle -------

@pytest.mark.parametrize("name", ["waybar", "polybar"])
def test_a_click_on_the_focus_block_toggles_the_desktops_do_not_disturb(name, world, bars, session_bus):
    """The recipe's click runs focus-bridge toggle, which pauses the real dunst on the session
    bus; the bridge running in the bar user's session writes the Focus database, and the block
    shows Do Not Disturb. A second click resumes dunst and the block shows focus off again."""
    session_bus.runtime.chmod(0o755)  # the bus's socket is in it, for the bar's user to reach
    dunst = Dunst(session_bus)
    dunst.start()
    env = {**world.env, "DBUS_SESSION_BUS_ADDRESS": session_bus.address}
    # The bridge keeps the user's Focus database, made here by the test: the user's from now on.
    for folder, _, files in os.walk(world.user.home / "Library"):
        for path in [folder, *(os.path.join(folder, f) for f in files)]:
            os.chown(path, world.user.uid, world.user.gid)
    bridge = spawn(world.user.prefix() + [world.programs / "focus-bridge"], env)
    pointer = None
    try:
        off = first_picture(name, world)
        on = draw_reference(name, world, {**FIRST, "focus": "focus: Do Not Disturb"})
        focus_block = columns_that_differ(off, on)[0][0] + 4
        if name == "waybar":
            sway = Sway(world.user, world.netns, env, world.evidence).start()
            pointer = VirtualPointer(sway)
            bar = start_waybar(world, env, sway)
            click = lambda: pointer.click(focus_block, HEIGHT // 2)
        else:
            bar = start_polybar(world, env)
            click = lambda: press_buttons(bar, world, [(focus_block, 1)])
        bars.append(bar)
        bar.wait_for_first_texts(off)
        for paused, picture, text in [(True, on, "Do Not Disturb"), (False, off, "focus off")]:
            click()
            wait_for(lambda: dunst.is_on() == paused, f"dunst {'paused' if paused else 'resumed'} by the click")
            wait_for_picture(bar.desktop.screenshot, picture, f"the block showing {text}", evidence=world.evidence,
                             logs=bar.logs)
    finally:
        if pointer:
            pointer.close()
        end_spawned(bridge)
        dunst.close()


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
def test_every_process_of_the_recipes_is_gone_once_the_bar_ends(name, ending, world, bars):
    reference = first_picture(name, world) if name in GRAPHICAL else None
    bar = ALL_BARS[name](world, world.env)
    bars.append(bar)
    bar.wait_for_first_texts(reference)  # every block has written: nothing is left to start
    recipe_processes = bar.recipe_processes()
    ENDINGS[ending](bar)
    left = wait_until_gone(recipe_processes, 5.0)  # nothing else would end them: a deadline for a busy machine
    assert left == [], f"left behind after {ending}:\n{describe(left)}\nbefore:\n{describe(recipe_processes)}"
    if ending == "reload":
        bar.wait_for_first_texts(reference)  # and the bar is back with every block


# --- the README shows the recipes as shipped ----------------------------------------------------

@pytest.mark.parametrize("name", sorted(p.name for p in RECIPES.iterdir() if p.suffix in (".jsonc", ".yml", ".ini", ".conf", ".yuck")))
def test_the_readme_shows_each_recipe_as_shipped(name):
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", (REPO / "README.md").read_text(), re.M | re.S)
    assert recipe(name) in blocks
