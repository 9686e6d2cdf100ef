"""A bounded soak: all three programs at once under a mix of events, with a sound server
killed and restarted, the Focus directory replaced and the network monitor overflowed.

Runs only when SOAK_SECONDS is set (./dev test sets 60; ./dev soak runs it alone, 600 by
default).
"""
import json
import os
import random
import shutil
import signal
import time

import dbus
import pytest

from conftest import BIN, deskprobe_env

SECONDS = float(os.environ.get("SOAK_SECONDS", "0"))
BATTERY = "/org/freedesktop/UPower/devices/mock_BAT"

pytestmark = pytest.mark.skipif(SECONDS <= 0, reason="SOAK_SECONDS is not set")


def assertions(mode):
    if mode is None:
        return '{"data":[{"storeAssertionRecords":[]}]}'
    return json.dumps({"data": [{"storeAssertionRecords": [
        {"assertionDetails": {"assertionDetailsModeIdentifier": mode}, "assertionStartDateTimestamp": 100}]}]})


MODES = json.dumps({"data": [{"modeConfigurations": {
    "w": {"mode": {"name": "Work"}}, "s": {"mode": {"name": "Sleep"}}}}]})
NAMES = {None: "", "w": "Work", "s": "Sleep"}


def write(path, text, atomically):
    target = str(path) + (".tmp" if atomically else "")
    with open(target, "w") as f:
        f.write(text)
    if atomically:
        os.rename(target, path)


def resident_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def drain(probe):
    while probe.read_line(0.0) is not None:
        pass


def test_all_three_programs_stay_correct_and_bounded_under_mixed_events(
        run_probe, private_home, pulse_server, netns, system_bus):
    rng = random.Random(20261213)
    home, prefix = private_home
    db = home / "Library" / "DoNotDisturb" / "DB"
    db.mkdir(parents=True)
    write(db / "ModeConfigurations.json", MODES, True)
    focus = None
    write(db / "Assertions.json", assertions(focus), True)
    pulse_server.start()
    netns.ip("addr", "add", "192.0.2.1/24", "dev", "v0")
    netns.ip("link", "set", "v0", "up")
    system_bus.start_upower()
    mock = system_bus.upower()
    mock.AddDischargingBattery("mock_BAT", "Mock Battery", 50.0, 1200)

    desk = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(pulse_server.address))
    link = run_probe(netns.prefix() + [BIN / "linkprobe"])
    power = run_probe([BIN / "powerprobe"], env={"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    probes = [desk, link, power]
    time.sleep(1.0)
    for probe in probes:
        drain(probe)
    fds_at_start = {p: open_fds(p.proc.pid) for p in probes}

    # Tracked state of the sound server: default sink, and each sink's volume and mute.
    default = "alpha"
    sinks = {"alpha": [100, False], "beta": [100, False]}
    link_up = True

    started = time.monotonic()
    milestones = {"restart sound server": SECONDS / 3, "replace focus directory": SECONDS / 2,
                  "overflow network monitor": 2 * SECONDS / 3}
    rss_after_warmup = None
    while time.monotonic() - started < SECONDS:
        elapsed = time.monotonic() - started
        if rss_after_warmup is None and elapsed > SECONDS / 10:
            rss_after_warmup = {p: resident_kib(p.proc.pid) for p in probes}
        for name, at in list(milestones.items()):
            if elapsed < at:
                continue
            del milestones[name]
            if name == "restart sound server":
                pulse_server.kill()
                time.sleep(0.5)
                pulse_server.start()
                default, sinks = "alpha", {"alpha": [100, False], "beta": [100, False]}
            elif name == "replace focus directory":
                shutil.rmtree(db)
                db.mkdir()
                write(db / "ModeConfigurations.json", MODES, True)
                write(db / "Assertions.json", assertions(focus), True)
            else:
                os.kill(link.proc.pid, signal.SIGSTOP)
                try:
                    netns.batch([f"addr add 2001:db8:5::{i:x}/128 dev v0 nodad" for i in range(1, 1001)])
                finally:
                    os.kill(link.proc.pid, signal.SIGCONT)
                netns.batch([f"addr del 2001:db8:5::{i:x}/128 dev v0" for i in range(1, 1001)])

        action = rng.choice(["volume", "mute", "switch", "focus", "link", "power"])
        if action == "volume":
            sinks[default][0] = rng.randrange(0, 151)
            pulse_server.pactl("set-sink-volume", default, f"{sinks[default][0]}%")
        elif action == "mute":
            sinks[default][1] = not sinks[default][1]
            pulse_server.pactl("set-sink-mute", default, "1" if sinks[default][1] else "0")
        elif action == "switch":
            default = "beta" if default == "alpha" else "alpha"
            pulse_server.pactl("set-default-sink", default)
        elif action == "focus":
            focus = rng.choice([None, "w", "s"])
            write(db / "Assertions.json", assertions(focus), atomically=rng.random() < 0.5)
        elif action == "link":
            link_up = not link_up
            netns.ip("link", "set", "v0", "up" if link_up else "down")
        else:
            mock.SetDeviceProperties(BATTERY, {"Percentage": dbus.Double(rng.uniform(1, 100), variant_level=1)})
        time.sleep(rng.uniform(0.01, 0.15))
        for probe in probes:
            drain(probe)

    if not link_up:
        netns.ip("link", "set", "v0", "up")
    time.sleep(3.0)
    for probe in probes:
        drain(probe)
        assert probe.proc.poll() is None, "every program is alive at the end"

    events = [json.loads(line) for line in desk.lines]
    last_volume = [e for e in events if e["event"] == "volume"][-1]
    last_focus = [e for e in events if e["event"] == "focus"][-1]
    assert (last_volume["percent"], last_volume["muted"]) == tuple(sinks[default])
    assert (last_focus["enabled"], last_focus["modeName"]) == (focus is not None, NAMES[focus])

    # The notifiers still answer a single change after everything.
    link_count, power_count = len(link.lines), len(power.lines)
    netns.ip("addr", "add", "198.51.100.200/24", "dev", "v0")
    mock.SetDeviceProperties(BATTERY, {"Percentage": dbus.Double(42.0, variant_level=1)})
    assert link.read_line(2.0) == "change" and power.read_line(2.0) == "change"
    assert set(link.lines) <= {"ready", "change"} and link.lines.count("ready") == 1
    assert power.lines[0] == "ready" and set(power.lines[1:]) == {"change"}
    assert len(link.lines) == link_count + 1 and len(power.lines) == power_count + 1

    for probe in probes:
        assert resident_kib(probe.proc.pid) <= rss_after_warmup[probe] * 1.05, "resident memory grew"
        assert open_fds(probe.proc.pid) == fds_at_start[probe], "file descriptors leaked"
