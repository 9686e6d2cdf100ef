"""deskprobe and sound servers that come and go: it sleeps while they are away and picks them up
as soon as their socket appears; against PulseAudio and against a PipeWire stack."""
import json
import re
import socket
import subprocess

from tests.rigs.proc import Spent
from tests.rigs.programs import BIN
from tests.rigs.sound import deskprobe_env


def volume(line):
    assert line is not None, "no line in time"
    event = json.loads(line)
    assert event["event"] == "volume", line
    return event["percent"], event["muted"]


def test_with_no_server_the_program_sleeps_then_follows_the_server_once_its_socket_appears(
        run_probe, private_home, pulse_server):
    home, prefix = private_home
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(pulse_server.address))
    assert json.loads(probe.read_line()) == {"event": "ready"}
    spent = Spent(probe.proc.pid)
    assert probe.quiet_for(3.0)
    # The Focus database is looked for every five seconds; nothing else may wake the program.
    assert spent.at_rest(wake_ups=1)
    pulse_server.start()
    assert volume(probe.read_line()) == (100, False)


def test_each_program_shows_its_own_name_in_the_servers_client_list(run_probe, private_home, pulse_server):
    home, prefix = private_home
    pulse_server.start()
    env = deskprobe_env(pulse_server.address)
    desk = run_probe(prefix + [BIN / "deskprobe"], env=env)
    block = run_probe(prefix + [BIN / "probe-bar", "i3blocks", "volume"], env=env)
    assert volume(desk.read_line()) == (100, False)
    assert block.read_line() is not None, "the block's first line, once connected"
    clients = subprocess.run(["pactl", "list", "clients"], env=env, text=True, check=True,
                             stdout=subprocess.PIPE).stdout
    # pactl is a client too, while it asks.
    assert sorted(re.findall(r'application\.name = "([^"]*)"', clients)) == ["deskprobe", "pactl", "probe-bar"]


def test_a_stale_socket_costs_no_busy_loop_and_a_server_that_replaces_it_is_followed(
        run_probe, private_home, pulse_server):
    home, prefix = private_home
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(pulse_server.socket))
    stale.close()
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(pulse_server.address))
    assert json.loads(probe.read_line()) == {"event": "ready"}
    assert probe.quiet_for(4.5), "a few short tries, 100 ms apart and doubling"
    spent = Spent(probe.proc.pid)
    assert probe.quiet_for(4.0)
    # Then only the five-second timers: this one's and the Focus database's.
    assert spent.at_rest(wake_ups=2), "a socket that refuses connections is not hammered"
    pulse_server.start()  # removes the stale file and binds anew
    assert volume(probe.read_line()) == (100, False)


def test_a_server_that_accepts_and_never_answers_does_not_hold_the_start_back(run_probe, private_home, tmp_path):
    home, prefix = private_home
    path = tmp_path / "silent"
    silent = socket.socket(socket.AF_UNIX)
    silent.bind(str(path))
    silent.listen(8)
    try:
        probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(f"unix:{path}"))
        assert json.loads(probe.read_line(2)) == {"event": "ready"}, "ready, with no volume line before it"
    finally:
        silent.close()


def start_on_pipewire(run_probe, prefix, pipewire):
    pipewire.start()
    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env(pipewire.address))
    assert volume(probe.read_line()) == (100, False)
    assert json.loads(probe.read_line()) == {"event": "ready"}
    return probe


def test_volume_on_pipewire_follows_its_own_tools_and_pactl(run_probe, private_home, pipewire):
    home, prefix = private_home
    probe = start_on_pipewire(run_probe, prefix, pipewire)
    pipewire.pactl("set-sink-volume", "beta", "35%")
    assert probe.quiet_for(0.5), "another sink's volume"
    steps = [
        ("wpctl sets the volume", lambda: pipewire.wpctl("set-volume", "@DEFAULT_AUDIO_SINK@", "0.45"), (45, False)),
        ("wpctl mutes", lambda: pipewire.wpctl("set-mute", "@DEFAULT_AUDIO_SINK@", "1"), (45, True)),
        ("pw-metadata switches the default sink", lambda: pipewire.set_default("beta"), (35, False)),
        ("pactl sets the volume", lambda: pipewire.pactl("set-sink-volume", "beta", "150%"), (150, False)),
    ]
    for behaviour, change, expected in steps:
        change()
        line = probe.read_line()
        assert line is not None and volume(line) == expected, f"{behaviour}: {line}"
        assert probe.quiet_for(0.3), behaviour


def test_pipewire_pulse_restarted_alone_and_the_whole_stack_restarted_are_followed(
        run_probe, private_home, pipewire):
    home, prefix = private_home
    probe = start_on_pipewire(run_probe, prefix, pipewire)

    pipewire.kill("pipewire-pulse")
    assert probe.quiet_for(0.5), "losing the server writes nothing"
    pipewire.start_pulse()
    assert probe.quiet_for(1.0), "the same state after the restart: nothing to write"
    pipewire.pactl("set-sink-volume", "alpha", "20%")
    assert volume(probe.read_line()) == (20, False), "followed after pipewire-pulse came back"

    pipewire.stop()
    assert probe.quiet_for(0.5)
    pipewire.start()  # fresh null sinks at 100 %
    # The stack's first choice of default sink is not always announced by pipewire-pulse; a
    # default chosen afterwards always is. A line for the first choice may come before.
    pipewire.pactl("set-sink-volume", "beta", "70%")
    pipewire.set_default("beta")
    lines = [volume(probe.read_line())]
    if lines[0] == (100, False):
        lines.append(volume(probe.read_line()))
    assert lines[-1] == (70, False), "the restarted stack's default sink"
    pipewire.wpctl("set-mute", "@DEFAULT_AUDIO_SINK@", "1")
    assert volume(probe.read_line()) == (70, True)
