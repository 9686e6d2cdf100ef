"""`focus-bridge on|off|toggle`, run as built, against each desktop's real Do Not Disturb switch
on a private session bus: the daemon's own tool sees the switch set, and a bridge running beside
it writes the change, which deskprobe reports."""
import re
import subprocess

import pytest

from tests.e2e.test_focus_bridge import OFF, Focus, start_bridge, start_deskprobe
from tests.rigs.desktops import DESKTOPS, Gnome, Kde, Xfce
from tests.rigs.programs import BIN, hermetic, wait_for

SETTABLE = sorted(name for name in DESKTOPS if name != "kde")


def command(bus, *words, env=None):
    """focus-bridge with `words`, run to its end: (status, standard output, standard error)."""
    result = subprocess.run(hermetic([BIN / "focus-bridge", *words]), env=env or bus.env, capture_output=True,
                            text=True, timeout=20)
    return result.returncode, result.stdout, result.stderr


@pytest.fixture(params=SETTABLE)
def settable(request, session_bus):
    """Each desktop whose switch a program can set, its daemon running with the switch off."""
    switch = DESKTOPS[request.param](session_bus)
    switch.start()
    switch.set(False)  # GNOME's writer, dconf-service, is started by this first write
    yield switch
    switch.close()


def test_toggle_on_and_off_set_the_daemons_own_switch_and_the_bridge_follows(run_probe, private_home, settable):
    home, prefix = private_home
    start_bridge(run_probe, prefix, settable.bus)
    focus = Focus(start_deskprobe(run_probe, prefix, home, OFF), False)
    for word, on in [("toggle", True), ("on", True), ("toggle", False), ("off", False), ("on", True),
                     ("toggle", False)]:
        assert command(settable.bus, word) == (0, "", ""), word
        wait_for(lambda: settable.is_on() == on, f"{word}: the switch {'on' if on else 'off'}")
        focus.expect(on, f"{word}: deskprobe's line")


def test_makos_other_modes_are_kept(session_bus):
    mako = DESKTOPS["mako"](session_bus)
    mako.start()
    try:
        mako.set_modes(["work", "default"])
        assert command(session_bus, "toggle") == (0, "", "")
        assert mako.modes() == ["work", "default", "do-not-disturb"]
        assert command(session_bus, "off") == (0, "", "")
        assert mako.modes() == ["work", "default"]
    finally:
        mako.close()


def test_two_daemons_live_at_once_are_both_set_from_their_combined_state(run_probe, private_home, session_bus):
    home, prefix = private_home
    gnome, xfce = Gnome(session_bus), Xfce(session_bus)
    gnome.start()
    xfce.start()
    gnome.set(False)
    xfce.set(True)
    start_bridge(run_probe, prefix, session_bus)
    focus = Focus(start_deskprobe(run_probe, prefix, home, {**OFF, "enabled": True, "modeName": "Do Not Disturb"}),
                  True)
    for word, on in [("toggle", False), ("toggle", True), ("off", False)]:
        assert command(session_bus, word) == (0, "", ""), word
        wait_for(lambda: (gnome.is_on(), xfce.is_on()) == (on, on), f"{word}: both switches {on}")
        focus.expect(on, f"{word}: deskprobe's line")


def test_without_a_live_switch_it_ends_with_status_1_and_starts_and_changes_nothing(session_bus):
    # GNOME's setting is there, but its writer is not running; XFCE's daemon could be started by
    # the bus, and is not.
    gnome = Gnome(session_bus)
    gnome.set(True)
    gnome.kill()
    for word in ("on", "off", "toggle"):
        status, out, err = command(session_bus, word)
        assert (status, out) == (1, ""), word
        assert err == "focus-bridge: no Do Not Disturb switch found on the session bus\n", word
    for name in ("ca.desrt.dconf", "org.xfce.Xfconf"):
        assert not session_bus.has_owner(name), f"{name} started"
    assert gnome.is_on()


def test_kdes_switch_is_left_alone(session_bus):
    kde = Kde(session_bus)
    kde.start()
    try:
        kde.set(True)
        status, out, err = command(session_bus, "toggle")
        assert (status, out) == (1, "")
        assert "KDE Plasma" in err and err.count("\n") == 1
        assert kde.is_on()
    finally:
        kde.close()


# Stand-ins for xfconfd that go wrong: one never reads its calls, one refuses to set.
SILENT_XFCONFD = """
import dbus, sys, time
bus = dbus.bus.BusConnection(sys.argv[1])
bus.request_name("org.xfce.Xfconf")
print("ready", flush=True)
time.sleep(60)
"""
REFUSING_XFCONFD = """
import dbus, dbus.mainloop.glib, dbus.service, sys
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
class Xfconf(dbus.service.Object):
    @dbus.service.method("org.xfce.Xfconf", in_signature="ss", out_signature="v")
    def GetProperty(self, channel, name):
        return dbus.Boolean(False, variant_level=1)
    @dbus.service.method("org.xfce.Xfconf", in_signature="ssv")
    def SetProperty(self, channel, name, value):
        raise dbus.exceptions.DBusException("locked", name="org.xfce.Xfconf.Error.PermissionDenied")
Xfconf(bus, "/org/xfce/Xfconf")
bus.request_name("org.xfce.Xfconf")
print("ready", flush=True)
GLib.MainLoop().run()
"""


@pytest.mark.parametrize("daemon, why", [
    (SILENT_XFCONFD, "org.xfce.Xfconf did not answer within 2 s"),
    (REFUSING_XFCONFD, "xfconfd refused: org.xfce.Xfconf.Error.PermissionDenied: locked"),
], ids=["silent", "refusing"])
def test_a_daemon_that_does_not_answer_or_refuses_ends_it_with_status_1(run_probe, session_bus, daemon, why):
    stand_in = run_probe(["/usr/bin/python3", "-c", daemon, session_bus.address])
    assert stand_in.read_line(5) == "ready"
    assert command(session_bus, "toggle") == (1, "", f"focus-bridge: {why}\n")


@pytest.mark.parametrize("kind", ["no address at all", "missing socket"])
def test_without_a_session_bus_it_ends_with_status_1_and_says_so(tmp_path, kind):
    env = {"PATH": "/usr/bin:/bin"}
    if kind == "missing socket":
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={tmp_path / 'bus'}"
    result = subprocess.run(hermetic([BIN / "focus-bridge", "toggle"]), env=env, capture_output=True, text=True,
                            timeout=10)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "focus-bridge: no session bus answered\n")


USAGE = "usage: focus-bridge [on|off|toggle]\n       focus-bridge --help|--version\n"


@pytest.mark.parametrize("words, status, out, err", [
    (["--help"], 0, USAGE, ""),
    (["--version"], 0, None, ""),
    (["flip"], 2, "", USAGE),
    (["ON"], 2, "", USAGE),
    (["on", "now"], 2, "", USAGE),
])
def test_the_command_line(tmp_path, words, status, out, err):
    result = subprocess.run(hermetic([BIN / "focus-bridge", *words]), env={"PATH": "/usr/bin:/bin"},
                            capture_output=True, text=True, timeout=10)
    assert (result.returncode, result.stderr) == (status, err)
    if words == ["--version"]:
        assert result.stdout.startswith("focus-bridge version ") and result.stdout.count("\n") == 1
    elif words == ["--help"]:
        assert result.stdout.startswith(out)
    else:
        assert result.stdout == out


class SettersCalled:
    """The calls that set a switch, seen on the bus by a monitor (dbus-monitor), between marks:
    calls of the test's own that the monitor prints after everything sent before them."""
    SETTERS = {"Set", "SetDnd", "SetProperty", "SetModes", "Change"}

    def __init__(self, run_probe, bus):
        self.bus, self.marks = bus, 0
        self.monitor = run_probe(["dbus-monitor", "--address", bus.address, "type='method_call'"])
        # A monitor gives up its unique name once it is one: from then on it sees every call.
        while "member=NameLost" not in (self.monitor.read_line() or "member=NameLost"):
            pass
        self.since_last()

    def since_last(self):
        self.marks += 1
        mark = f'string "mark{self.marks}"'
        self.bus.connection().name_has_owner(f"mark{self.marks}")
        called = []
        while (line := self.monitor.read_line()) is not None and line.strip() != mark:
            member = re.search(r"member=(\w+)", line)
            if member and member[1] in self.SETTERS:
                called.append(member[1])
        assert line is not None, "the monitor saw the mark"
        return called


def test_on_and_off_write_only_the_switches_not_already_so(run_probe, session_bus):
    gnome, xfce = Gnome(session_bus), Xfce(session_bus)
    gnome.start()
    xfce.start()
    gnome.set(True)
    xfce.set(False)
    calls = SettersCalled(run_probe, session_bus)
    for word, on, written in [("on", True, ["SetProperty"]), ("on", True, []), ("off", False, ["Change", "SetProperty"]),
                              ("off", False, [])]:
        assert command(session_bus, word) == (0, "", ""), word
        assert sorted(calls.since_last()) == written, f"{word} with GNOME's {gnome.is_on()}, XFCE's {xfce.is_on()}"
        wait_for(lambda: (gnome.is_on(), xfce.is_on()) == (on, on), f"{word}: both switches {on}")
