"""deskprobe, run as built, in a private mount namespace whose home is a temporary folder."""
import json

from conftest import BIN


def test_without_database_or_sound_the_ready_line_comes_first_and_the_program_keeps_running(
        run_probe, private_home):
    home, prefix = private_home
    probe = run_probe(prefix + [BIN / "deskprobe"])
    assert json.loads(probe.read_line()) == {"event": "ready"}
    assert probe.quiet_for(1.0)
    assert probe.proc.poll() is None
