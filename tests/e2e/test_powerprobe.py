"""powerprobe, run as built, on a private bus standing in for the system bus, with
python-dbusmock's UPower template as the service."""
import os
import socket
import subprocess
import time

import dbus
import pytest

from tests.rigs.proc import Spent
from tests.rigs.programs import BIN

AC = "/org/freedesktop/UPower/devices/mock_AC"
BATTERY = "/org/freedesktop/UPower/devices/mock_BAT"


def start_powerprobe(run_probe, bus):
    probe = run_probe([BIN / "powerprobe"], env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
    assert probe.read_line() == "ready"
    return probe


def assert_one_change(probe, behaviour):
    assert probe.read_line() == "change", behaviour
    assert probe.quiet_for(0.4), f"{behaviour}: more than one line"


def test_each_real_change_gives_exactly_one_line(run_probe, system_bus):
    system_bus.start_upower()
    probe = start_powerprobe(run_probe, system_bus)
    mock = system_bus.upower()
    steps = [
        ("an AC adapter added", lambda: mock.AddAC("mock_AC", "Mock AC")),
        ("a discharging battery added", lambda: mock.AddDischargingBattery("mock_BAT", "Mock Battery", 30.0, 1200)),
        ("two battery properties changed together",
         lambda: mock.SetDeviceProperties(BATTERY, {"Percentage": dbus.Double(29.0, variant_level=1),
                                                    "TimeToEmpty": dbus.Int64(1100, variant_level=1)})),
        ("the AC offline together with OnBattery",
         lambda: (mock.SetDeviceProperties(AC, {"Online": dbus.Boolean(False, variant_level=1)}),
                  system_bus.upower("org.freedesktop.DBus.Properties").Set(
                      "org.freedesktop.UPower", "OnBattery", dbus.Boolean(True)))),
        ("a device removed", lambda: mock.RemoveDevice(BATTERY)),
    ]
    for behaviour, act in steps:
        # upowerd sends the signals of one change within a millisecond; the mock, a call (and a
        # signal) at a time, may take longer than the program's window on a busy machine. Held
        # meanwhile, the program finds them all together, as upowerd's would come.
        with probe.held():
            act()
        assert_one_change(probe, behaviour)


def test_changes_that_do_not_touch_the_power_sources_give_no_line(run_probe, system_bus):
    system_bus.start_upower()
    mock = system_bus.upower()
    mock.AddDischargingBattery("mock_BAT", "Mock Battery", 30.0, 1200)
    battery = dbus.Interface(system_bus.connection().get_object("org.freedesktop.UPower", BATTERY),
                             "org.freedesktop.DBus.Mock")
    for name, value in [("UpdateTime", dbus.UInt64(1)), ("Voltage", dbus.Double(12.0))]:
        battery.AddProperty("org.freedesktop.UPower.Device", name, value)
    probe = start_powerprobe(run_probe, system_bus)
    other = dbus.bus.BusConnection(system_bus.address)

    def forged_device_added():
        # Another peer claims to be UPower, broadcast and sent straight to every connection.
        for destination in [None] + [n for n in other.list_names() if n.startswith(":")]:
            message = dbus.lowlevel.SignalMessage("/org/freedesktop/UPower", "org.freedesktop.UPower", "DeviceAdded")
            message.append(dbus.ObjectPath(AC), signature="o")
            if destination:
                message.set_destination(destination)
            other.send_message(message)

    steps = [
        ("only the update time changed",
         lambda: mock.SetDeviceProperties(BATTERY, {"UpdateTime": dbus.UInt64(12345, variant_level=1)})),
        ("only voltage and energy changed",
         lambda: mock.SetDeviceProperties(BATTERY, {"Voltage": dbus.Double(12.1, variant_level=1),
                                                    "Energy": dbus.Double(40.0, variant_level=1)})),
        ("the lid closed", lambda: system_bus.set_main_property("LidIsClosed", dbus.Boolean(True))),
        ("an unrelated signal from UPower",
         lambda: mock.EmitSignal("org.example.Unrelated", "Happened", "", [])),
        ("a DeviceAdded sent by another connection", forged_device_added),
    ]
    for behaviour, act in steps:
        act()
        assert probe.quiet_for(0.5), behaviour
    other.close()


def test_upower_appearing_and_disappearing_are_changes(run_probe, system_bus):
    probe = start_powerprobe(run_probe, system_bus)
    assert probe.quiet_for(0.5), "no UPower at start: ready only"
    system_bus.start_upower()
    assert_one_change(probe, "UPower started")
    system_bus.stop_upower()
    assert_one_change(probe, "UPower killed")
    system_bus.start_upower()
    assert_one_change(probe, "UPower started again")
    system_bus.upower().AddAC("mock_AC", "Mock AC")
    assert_one_change(probe, "a change from the new UPower")


@pytest.mark.parametrize("kind", ["missing socket", "stale socket"])
def test_without_a_bus_nothing_is_written_and_the_exit_is_non_zero(tmp_path, kind):
    path = tmp_path / "system_bus_socket"
    if kind == "stale socket":
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(str(path))
        stale.close()
    started = time.monotonic()
    result = subprocess.run([BIN / "powerprobe"], env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={path}"},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=5)
    assert result.stdout == b"" and result.stderr == b""
    assert result.returncode != 0
    assert time.monotonic() - started < 1.0


def test_a_bus_that_accepts_and_never_answers_ends_the_start_with_a_status(tmp_path):
    path = tmp_path / "system_bus_socket"
    silent = socket.socket(socket.AF_UNIX)
    silent.bind(str(path))
    silent.listen(8)  # connections are queued, never answered
    try:
        result = subprocess.run([BIN / "powerprobe"], env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={path}"},
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
    finally:
        silent.close()
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")


def test_while_the_bus_is_gone_the_probe_sleeps_and_it_is_back_when_the_socket_is(run_probe, system_bus):
    probe = start_powerprobe(run_probe, system_bus)
    system_bus.daemon.kill()
    system_bus.daemon.wait()
    system_bus._connection = None
    system_bus.socket.unlink()
    assert probe.quiet_for(0.5)
    spent = Spent(probe.proc.pid)
    assert probe.quiet_for(3.0)
    assert spent.at_rest(wake_ups=0), "no wake-up at all while the bus is away"
    system_bus.start()
    assert probe.read_line() == "change", "one line once connected again"
    assert probe.quiet_for(0.5)


def test_a_lost_bus_is_reconnected_and_reported_once(run_probe, system_bus):
    probe = start_powerprobe(run_probe, system_bus)
    system_bus.daemon.kill()
    system_bus.daemon.wait()
    system_bus._connection = None
    spent = Spent(probe.proc.pid)
    assert probe.quiet_for(2.0)
    assert probe.proc.poll() is None, "powerprobe never exits on its own once it runs"
    assert spent.at_rest(wake_ups=9), "waiting for the bus must not spin"

    system_bus.socket.unlink()
    system_bus.start()
    assert probe.read_line(5) == "change", "one line once connected again"
    assert probe.quiet_for(0.5)
    system_bus.start_upower()
    assert_one_change(probe, "UPower on the new bus")
