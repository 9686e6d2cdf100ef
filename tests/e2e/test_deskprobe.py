"""deskprobe, run as built, in a private mount namespace whose home is a temporary folder."""
import json
import os
import shutil

from tests.rigs.focus import OFF, ON_WORK, configurations, make_database, write_atomically
from tests.rigs.programs import BIN
from tests.rigs.sound import deskprobe_env


def test_without_database_the_ready_line_comes_first_and_the_program_keeps_running(
        run_probe, private_home):
    home, prefix = private_home
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert json.loads(probe.read_line()) == {"event": "ready"}
    assert probe.quiet_for(1.0)
    assert probe.proc.poll() is None


def test_focus_is_reported_before_ready_then_on_each_change_of_the_database(run_probe, private_home):
    home, prefix = private_home
    db = make_database(home, ON_WORK, "Work")
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert [json.loads(line) for line in probe.read_lines(2)] == [
        {"event": "focus", "enabled": True, "modeName": "Work"},
        {"event": "ready"},
    ]

    write_atomically(db / "Assertions.json", OFF)
    assert json.loads(probe.read_line()) == {"event": "focus", "enabled": False, "modeName": ""}
    assert probe.quiet_for(0.5)

    write_atomically(db / "Assertions.json", OFF)
    assert probe.quiet_for(0.5), "the same state rewritten is no change"

    shutil.rmtree(db)
    assert probe.quiet_for(0.6)
    make_database(home, ON_WORK, "Deep work \"quoted\"\n")
    assert json.loads(probe.read_line()) == {
        "event": "focus", "enabled": True, "modeName": "Deep work \"quoted\"\n"}
    assert probe.quiet_for(0.5)


def volume(line):
    event = json.loads(line)
    assert event["event"] == "volume", line
    return event["percent"], event["muted"]


def start_with_sound(run_probe, prefix, pulse_server, default_volume):
    """deskprobe with the sound server up and the default sink at `default_volume`; returns it
    once its volume and ready lines are read."""
    pulse_server.start()
    pulse_server.pactl("set-sink-volume", "alpha", f"{default_volume}%")
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(pulse_server.address))
    assert volume(probe.read_line()) == (default_volume, False)
    assert json.loads(probe.read_line()) == {"event": "ready"}
    return probe


def test_start_lines_are_volume_then_focus_then_ready(run_probe, private_home, pulse_server):
    home, prefix = private_home
    make_database(home, OFF, "Work")
    pulse_server.start()
    pulse_server.pactl("set-sink-volume", "alpha", "45%")
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(pulse_server.address))
    lines = [json.loads(line) for line in probe.read_lines(3)]
    assert lines == [
        {"event": "volume", "percent": 45, "muted": False},
        {"event": "focus", "enabled": False, "modeName": ""},
        {"event": "ready"},
    ]
    assert probe.quiet_for(0.5)


def test_volume_follows_the_default_sink_and_its_changes(run_probe, private_home, pulse_server):
    home, prefix = private_home
    probe = start_with_sound(run_probe, prefix, pulse_server, 100)
    pulse_server.pactl("set-sink-volume", "beta", "30%")

    steps = [
        ("a volume change", ["set-sink-volume", "alpha", "45%"], (45, False)),
        ("mute on keeps the percent", ["set-sink-mute", "alpha", "1"], (45, True)),
        ("a change of another sink is not reported", ["set-sink-volume", "beta", "35%"], None),
        ("a switch of the default sink", ["set-default-sink", "beta"], (35, False)),
        ("over-amplified", ["set-sink-volume", "beta", "150%"], (150, False)),
        ("the loudest channel counts", ["set-sink-volume", "beta", "20%", "60%"], (60, False)),
        ("the same volume set again is no change", ["set-sink-volume", "beta", "20%", "60%"], None),
        ("the default sink unloaded: the server falls back to the other",
         lambda: ["unload-module", pulse_server.null_sink_module("beta")], (45, True)),
        ("no sink left: nothing to report", lambda: ["unload-module", "module-null-sink"], None),
    ]
    for behaviour, command, expected in steps:
        pulse_server.pactl(*(command() if callable(command) else command))
        if expected is None:
            assert probe.quiet_for(0.5), behaviour
        else:
            assert volume(probe.read_line()) == expected, behaviour
            assert probe.quiet_for(0.3), behaviour


def test_a_killed_server_is_followed_when_it_comes_back(run_probe, private_home, pulse_server):
    home, prefix = private_home
    probe = start_with_sound(run_probe, prefix, pulse_server, 40)

    pulse_server.kill()
    assert probe.quiet_for(1.0), "losing the server writes nothing"
    assert probe.proc.poll() is None
    pulse_server.start()
    assert volume(probe.read_line()) == (100, False), "picked up again within about two seconds"
    pulse_server.pactl("set-sink-mute", "alpha", "1")
    assert volume(probe.read_line()) == (100, True)


def test_a_server_started_after_the_program_is_picked_up(run_probe, private_home, pulse_server):
    home, prefix = private_home
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(pulse_server.address))
    assert json.loads(probe.read_line()) == {"event": "ready"}
    pulse_server.start()
    assert volume(probe.read_line()) == (100, False)
