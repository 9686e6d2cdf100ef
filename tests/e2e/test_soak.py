"""A bounded soak: all three programs at once under a mix of events, with a sound server
killed and restarted, the Focus directory replaced and the network monitor overflowed, twice each.

Runs only when SOAK_SECONDS is set (./dev test sets 60; ./dev soak runs it alone, 600 by
default).
"""
import json
import os
import random
import shutil
import time

import dbus
import pytest

from tests.rigs.focus import assertions, write
from tests.rigs.proc import open_fds, resident_kib
from tests.rigs.programs import BIN
from tests.rigs.sound import deskprobe_env

SECONDS = float(os.environ.get("SOAK_SECONDS", "0"))
BATTERY = "/org/freedesktop/UPower/devices/mock_BAT"
MODES = json.dumps({"data": [{"modeConfigurations": {
    "w": {"mode": {"name": "Work"}}, "s": {"mode": {"name": "Sleep"}}}}]})
NAMES = {None: "", "w": "Work", "s": "Sleep"}

pytestmark = pytest.mark.skipif(SECONDS <= 0, reason="SOAK_SECONDS is not set")


def drain(probe):
    while probe.read_line(0.0) is not None:
        pass


class Soak:
    """The three programs, the servers under them, and the state the soak has set."""

    def __init__(self, run_probe, private_home, pulse_server, netns, system_bus):
        self.rng = random.Random(20261213)
        home, prefix = private_home
        self.pulse, self.netns = pulse_server, netns
        self.db = home / "Library" / "DoNotDisturb" / "DB"
        self.db.mkdir(parents=True)
        self.focus = None
        self.write_focus_database()
        pulse_server.start()
        self.reset_sound_state()
        netns.ip("addr", "add", "192.0.2.1/24", "dev", "v0")
        netns.ip("link", "set", "v0", "up")
        self.link_up = True
        system_bus.start_upower()
        self.mock = system_bus.upower()
        self.mock.AddDischargingBattery("mock_BAT", "Mock Battery", 50.0, 1200)

        self.desk = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(pulse_server.address))
        self.link = run_probe(netns.prefix() + [BIN / "linkprobe"])
        self.power = run_probe([BIN / "powerprobe"], env={"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
        self.probes = [self.desk, self.link, self.power]
        time.sleep(1.0)
        self.drain_all()
        self.fds_at_start = {p: open_fds(p.proc.pid) for p in self.probes}
        self.rss_after_warmup = None

    def drain_all(self):
        for probe in self.probes:
            drain(probe)

    def write_focus_database(self, atomically=True):
        write(self.db / "ModeConfigurations.json", MODES, True)
        write(self.db / "Assertions.json", assertions(self.focus), atomically)

    def reset_sound_state(self):
        self.default = "alpha"
        self.sinks = {"alpha": [100, False], "beta": [100, False]}

    # Faults, each once in the run.
    def restart_sound_server(self):
        self.pulse.kill()
        time.sleep(0.5)
        self.pulse.start()
        self.reset_sound_state()

    def replace_focus_directory(self):
        shutil.rmtree(self.db)
        self.db.mkdir()
        self.write_focus_database()

    def overflow_network_monitor(self):
        with self.link.held():
            self.netns.batch([f"addr add 2001:db8:5::{i:x}/128 dev v0 nodad" for i in range(1, 1001)])
        self.netns.batch([f"addr del 2001:db8:5::{i:x}/128 dev v0" for i in range(1, 1001)])

    def random_event(self):
        action = self.rng.choice(["volume", "mute", "switch", "focus", "link", "power"])
        sink = self.sinks[self.default]
        if action == "volume":
            sink[0] = self.rng.randrange(0, 151)
            self.pulse.pactl("set-sink-volume", self.default, f"{sink[0]}%")
        elif action == "mute":
            sink[1] = not sink[1]
            self.pulse.pactl("set-sink-mute", self.default, "1" if sink[1] else "0")
        elif action == "switch":
            self.default = "beta" if self.default == "alpha" else "alpha"
            self.pulse.pactl("set-default-sink", self.default)
        elif action == "focus":
            self.focus = self.rng.choice([None, "w", "s"])
            write(self.db / "Assertions.json", assertions(self.focus), atomically=self.rng.random() < 0.5)
        elif action == "link":
            self.link_up = not self.link_up
            self.netns.ip("link", "set", "v0", "up" if self.link_up else "down")
        else:
            self.set_battery(self.rng.uniform(1, 100))

    def set_battery(self, percentage):
        self.mock.SetDeviceProperties(BATTERY, {"Percentage": dbus.Double(percentage, variant_level=1)})

    def run(self, seconds):
        # Every fault twice. Memory is measured after the first round, so that what a fault
        # takes once and keeps (a receive buffer grown by the overflow, say) counts as warm-up;
        # the second round must then add nothing that stays.
        faults = [(seconds * at, fault) for at, fault in [
            (0.10, self.restart_sound_server), (0.15, self.replace_focus_directory),
            (0.20, self.overflow_network_monitor), (0.55, self.restart_sound_server),
            (0.65, self.replace_focus_directory), (0.75, self.overflow_network_monitor)]]
        started = time.monotonic()
        while time.monotonic() - started < seconds:
            elapsed = time.monotonic() - started
            if self.rss_after_warmup is None and elapsed > seconds * 0.35:
                self.rss_after_warmup = {p: resident_kib(p.proc.pid) for p in self.probes}
            while faults and elapsed >= faults[0][0]:
                faults.pop(0)[1]()
            self.random_event()
            time.sleep(self.rng.uniform(0.01, 0.15))
            self.drain_all()

    def settle(self):
        if not self.link_up:
            self.netns.ip("link", "set", "v0", "up")
        time.sleep(3.0)
        self.drain_all()

    # Checks at the end.
    def assert_all_alive(self):
        for probe in self.probes:
            assert probe.proc.poll() is None, "every program is alive at the end"

    def assert_deskprobe_reported_the_final_state(self):
        events = [json.loads(line) for line in self.desk.lines]
        last_volume = [e for e in events if e["event"] == "volume"][-1]
        last_focus = [e for e in events if e["event"] == "focus"][-1]
        assert (last_volume["percent"], last_volume["muted"]) == tuple(self.sinks[self.default])
        assert (last_focus["enabled"], last_focus["modeName"]) == (self.focus is not None, NAMES[self.focus])

    def assert_notifiers_still_answer_a_single_change(self):
        link_count, power_count = len(self.link.lines), len(self.power.lines)
        self.netns.ip("addr", "add", "198.51.100.200/24", "dev", "v0")
        self.set_battery(42.0)
        assert self.link.read_line() == "change" and self.power.read_line() == "change"
        assert set(self.link.lines) <= {"ready", "change"} and self.link.lines.count("ready") == 1
        assert self.power.lines[0] == "ready" and set(self.power.lines[1:]) == {"change"}
        assert len(self.link.lines) == link_count + 1 and len(self.power.lines) == power_count + 1

    def assert_resources_bounded(self):
        for probe in self.probes:
            assert resident_kib(probe.proc.pid) <= self.rss_after_warmup[probe] * 1.05, "resident memory grew"
            assert open_fds(probe.proc.pid) == self.fds_at_start[probe], "file descriptors leaked"


def test_all_three_programs_stay_correct_and_bounded_under_mixed_events(
        run_probe, private_home, pulse_server, netns, system_bus):
    soak = Soak(run_probe, private_home, pulse_server, netns, system_bus)
    soak.run(SECONDS)
    soak.settle()
    soak.assert_all_alive()
    soak.assert_deskprobe_reported_the_final_state()
    soak.assert_notifiers_still_answer_a_single_change()
    soak.assert_resources_bounded()
