"""deskprobe, run as built, in a private mount namespace whose home is a temporary folder."""
import json
import os
import shutil

from conftest import BIN

ON_WORK = '{"data":[{"storeAssertionRecords":[{"assertionDetails":' \
          '{"assertionDetailsModeIdentifier":"m1"},"assertionStartDateTimestamp":100}]}]}'
OFF = '{"data":[{"storeAssertionRecords":[]}]}'


def configurations(name):
    return json.dumps({"data": [{"modeConfigurations": {"m1": {"mode": {"name": name}}}}]})


def write_atomically(path, text):
    with open(str(path) + ".tmp", "w") as f:
        f.write(text)
    os.rename(str(path) + ".tmp", path)


def make_database(home, assertions, name):
    db = home / "Library" / "DoNotDisturb" / "DB"
    db.mkdir(parents=True, exist_ok=True)
    write_atomically(db / "ModeConfigurations.json", configurations(name))
    write_atomically(db / "Assertions.json", assertions)
    return db


def test_without_database_the_ready_line_comes_first_and_the_program_keeps_running(
        run_probe, private_home):
    home, prefix = private_home
    probe = run_probe(prefix + [BIN / "deskprobe"])
    assert json.loads(probe.read_line()) == {"event": "ready"}
    assert probe.quiet_for(1.0)
    assert probe.proc.poll() is None


def test_focus_is_reported_before_ready_then_on_each_change_of_the_database(run_probe, private_home):
    home, prefix = private_home
    db = make_database(home, ON_WORK, "Work")
    probe = run_probe(prefix + [BIN / "deskprobe"])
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
