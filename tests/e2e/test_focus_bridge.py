"""focus-bridge, run as built, beside deskprobe: each desktop's real Do Not Disturb switch on a
private session bus comes out as deskprobe's focus lines, through the Focus database the bridge
writes in a private home."""
import json
import os
import pathlib
import socket
import stat
import subprocess
import time

import pytest

from tests.rigs.desktops import Xfce
from tests.rigs.proc import Spent
from tests.rigs.programs import BIN, hermetic, wait_for
from tests.rigs.sound import deskprobe_env

ON = {"event": "focus", "enabled": True, "modeName": "Do Not Disturb"}
OFF = {"event": "focus", "enabled": False, "modeName": ""}


def database(home):
    return home / "Library" / "DoNotDisturb" / "DB"


def start_bridge(run_probe, prefix, bus, env=None):
    return run_probe(prefix + [BIN / "focus-bridge"], env=env or bus.env)


def start_deskprobe(run_probe, prefix, home, first):
    """deskprobe, once the bridge has written the database; its first lines read."""
    wait_for((database(home) / "Assertions.json").exists, "the bridge's first write")
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert [json.loads(line) for line in probe.read_lines(2)] == [first, {"event": "ready"}]
    return probe


class Focus:
    """deskprobe's focus lines as the switch moves: a line for each change, none otherwise."""

    def __init__(self, probe, on):
        self.probe, self.on = probe, on

    def expect(self, on, behaviour):
        if on is None or on == self.on:
            assert self.probe.quiet_for(0.6), f"{behaviour}: no change, so no line"
            return
        line = self.probe.read_line()
        assert line is not None and json.loads(line) == (ON if on else OFF), behaviour
        self.on = on
        assert self.probe.quiet_for(0.3), f"{behaviour}: one line"


def test_the_switch_is_followed_from_start_through_a_restart_of_its_daemon(run_probe, private_home, desktop):
    home, prefix = private_home
    desktop.start()
    desktop.set(True)
    bridge = start_bridge(run_probe, prefix, desktop.bus)
    focus = Focus(start_deskprobe(run_probe, prefix, home, ON), True)
    steps = [
        ("switched off", lambda: desktop.set(False), False),
        ("switched on", lambda: desktop.set(True), True),
        ("the daemon killed", desktop.kill, desktop.killed),
        ("the daemon started again", desktop.start, desktop.restarted),
        ("switched off after the restart", lambda: desktop.set(False), False),
        ("switched on after the restart", lambda: desktop.set(True), True),
    ]
    for behaviour, act, on in steps:
        act()
        focus.expect(on, behaviour)
    assert bridge.proc.poll() is None
    for name in ("Assertions.json", "ModeConfigurations.json"):
        mode = stat.S_IMODE(os.stat(database(home) / name).st_mode)
        assert mode & 0o022 == 0, f"{name} is {oct(mode)}: writable by others"


def test_a_daemon_started_after_the_bridge_is_followed(run_probe, private_home, desktop):
    home, prefix = private_home
    start_bridge(run_probe, prefix, desktop.bus)
    focus = Focus(start_deskprobe(run_probe, prefix, home, OFF), False)
    desktop.start()
    focus.expect(False, "the daemon started, its switch off")
    desktop.set(True)
    focus.expect(True, "switched on")
    desktop.set(False)
    focus.expect(False, "switched off")


def send_everywhere(connection, path, interface, member, signature, arguments):
    """Sends a signal as a broadcast and straight to every connection on the bus."""
    import dbus
    for destination in [None] + [name for name in connection.list_names() if name.startswith(":")]:
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.append(*arguments, signature=signature)
        if destination:
            message.set_destination(destination)
        connection.send_message(message)


def test_signals_forged_by_another_client_change_nothing(run_probe, private_home, desktop):
    import dbus
    home, prefix = private_home
    desktop.start()
    desktop.set(False)
    start_bridge(run_probe, prefix, desktop.bus)
    focus = Focus(start_deskprobe(run_probe, prefix, home, OFF), False)

    forger = dbus.bus.BusConnection(desktop.bus.address)
    # First a claim that the daemon's name has passed to the forger, as only the bus may say.
    send_everywhere(forger, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", "sss",
                    [desktop.bus_name, desktop.bus.connection().get_name_owner(desktop.bus_name),
                     forger.get_unique_name()])
    for forgery in desktop.forgeries():
        send_everywhere(forger, *forgery)
    forger.flush()
    focus.expect(False, "forged signals")
    forger.close()
    desktop.set(True)
    focus.expect(True, "the daemon itself is still followed")


@pytest.fixture
def xfce(session_bus):
    """XFCE's switch, its daemon running: the cheapest to start, for the tests of the bridge's
    own behaviour."""
    switch = Xfce(session_bus)
    switch.start()
    yield switch
    switch.close()


def start_churn(run_probe, bus, kinds):
    """A hostile client keeping switches being read, none of the reads answered (name_churn.py),
    once it has made its first moves."""
    churner = run_probe(["/usr/bin/python3", pathlib.Path(__file__).parents[1] / "rigs" / "name_churn.py", bus.address, kinds])
    assert churner.read_line(5) == "ready"
    return churner


@pytest.mark.parametrize("kinds", ["names", "invalidations", "names,invalidations"])
def test_switches_being_read_hold_back_no_other_switch(run_probe, private_home, session_bus, xfce, kinds):
    # A daemon name changing hands, or the notification server's switch invalidated: from the
    # churn's first move on some read is always outstanding. XFCE's switch is written all the
    # same, once per change.
    home, prefix = private_home
    xfce.set(False)
    start_bridge(run_probe, prefix, session_bus)
    focus = Focus(start_deskprobe(run_probe, prefix, home, OFF), False)
    churner = start_churn(run_probe, session_bus, kinds)
    for on in (True, False, True):
        xfce.set(on)
        focus.expect(on, f"XFCE switched {'on' if on else 'off'} under the churn")
    assert focus.probe.quiet_for(2.5), "the reads left unanswered end without a line"
    assert churner.proc.poll() is None


def test_the_first_state_waits_for_no_read_longer_than_its_timeout(run_probe, private_home, session_bus, xfce):
    # Started under the churn: the first write waits for each switch's first read, which ends
    # within the bus's two seconds, and says what the switches that answered say.
    home, prefix = private_home
    xfce.set(True)
    start_churn(run_probe, session_bus, "names,invalidations")
    start_bridge(run_probe, prefix, session_bus)
    wait_for((database(home) / "Assertions.json").exists, "the bridge's first write", timeout=5)
    focus = Focus(start_deskprobe(run_probe, prefix, home, ON), True)
    assert focus.probe.quiet_for(2.5), "written once, as the switches that answered say"


@pytest.mark.parametrize("kind", ["no address at all", "missing socket", "stale socket", "silent socket"])
def test_without_a_session_bus_it_ends_at_once_with_status_1_and_writes_nothing(tmp_path, kind):
    path = tmp_path / "bus"
    listener = None
    if kind in ("stale socket", "silent socket"):
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        if kind == "silent socket":
            listener.listen(8)  # connections are queued, never answered
        else:
            listener.close()
    env = {"PATH": "/usr/bin:/bin"}
    if kind != "no address at all":
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={path}"
    started = time.monotonic()
    try:
        result = subprocess.run(hermetic([BIN / "focus-bridge"]), env=env, capture_output=True, timeout=10)
    finally:
        if listener:
            listener.close()
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")
    # A silent bus is given up after two seconds, not sd-bus's 25; both bounds leave room for a
    # busy machine (where it took 0.24 and 2.26 s).
    assert time.monotonic() - started < (5.0 if kind == "silent socket" else 1.0)


def test_without_an_address_the_bus_in_the_runtime_folder_is_used(run_probe, private_home, session_bus, xfce):
    # Started with its standard descriptors closed, too, as a careless launcher may: it runs and
    # writes all the same.
    home, prefix = private_home
    xfce.set(True)
    closed = ["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"]
    run_probe(prefix + closed + [BIN / "focus-bridge"],
              env={"PATH": session_bus.env["PATH"], "XDG_RUNTIME_DIR": str(session_bus.runtime)})
    start_deskprobe(run_probe, prefix, home, ON)


def test_a_session_bus_that_goes_away_is_waited_for_without_waking_and_followed_when_back(
        run_probe, private_home, session_bus, xfce):
    home, prefix = private_home
    xfce.set(True)
    bridge = start_bridge(run_probe, prefix, session_bus)
    focus = Focus(start_deskprobe(run_probe, prefix, home, ON), True)

    session_bus.stop()  # xfconfd goes with it
    focus.expect(None, "the bus gone: the last state stands")
    spent = Spent(bridge.proc.pid)
    assert focus.probe.quiet_for(2.0)
    assert spent.at_rest(wake_ups=0), "no wake-up at all while the bus is away"
    assert bridge.proc.poll() is None

    session_bus.start()
    focus.expect(False, "a new bus, with no daemon on it yet")
    xfce.set(True)
    focus.expect(True, "followed on the new bus")


@pytest.mark.parametrize("blocker", ["a file where its folder belongs", "a read-only mount"])
def test_a_database_folder_it_cannot_write_is_retried_slowly(run_probe, private_home, session_bus, xfce, blocker):
    home, prefix = private_home
    xfce.set(False)
    if blocker == "a file where its folder belongs":
        (home / "Library").write_text("")
        unblock = lambda: (home / "Library").unlink()
        bridge = start_bridge(run_probe, prefix, session_bus)
    else:
        # The home bound read-only inside the bridge's own mount namespace, where even root
        # cannot write.
        readonly = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mount --bind "$0" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"',
                    *prefix[-2:]]
        bridge = start_bridge(run_probe, readonly, session_bus)
        unblock = lambda: subprocess.run(["nsenter", "-t", str(bridge.proc.pid), "-m", "mount", "-o",
                                          "remount,bind,rw", prefix[-1]], check=True)
    time.sleep(0.5)
    xfce.set(True)
    time.sleep(0.5)
    spent = Spent(bridge.proc.pid)
    time.sleep(3.0)
    assert spent.at_rest(wake_ups=2), "retrying must not spin"
    assert bridge.proc.poll() is None
    assert not (database(home) / "Assertions.json").exists()

    unblock()
    wait_for((database(home) / "Assertions.json").exists, "the retried write")
    start_deskprobe(run_probe, prefix, home, ON)


def test_a_reader_during_a_write_finds_each_file_whole(run_probe, private_home, session_bus, xfce):
    # Every rename the bridge makes is held back for a second: meanwhile the staged file is
    # complete and the file deskprobe reads is still the old one.
    home, prefix = private_home
    xfce.set(False)
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename", "-e", "inject=rename:delay_enter=1000000"]
    start_bridge(run_probe, prefix + strace, session_bus)
    focus = Focus(start_deskprobe(run_probe, prefix, home, OFF), False)
    old = (database(home) / "Assertions.json").read_text()

    xfce.set(True)
    time.sleep(0.5)  # inside the held rename of the assertions (the modes already name the mode)
    staged = [p for p in database(home).iterdir() if p.name.startswith(".")]
    assert len(staged) == 1 and json.loads(staged[0].read_text())["data"], "staged whole beside the file"
    assert (database(home) / "Assertions.json").read_text() == old
    focus.expect(True, "once renamed")
    assert [p.name for p in database(home).iterdir() if p.name.startswith(".")] == []
