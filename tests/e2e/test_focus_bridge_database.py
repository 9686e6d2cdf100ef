"""focus-bridge keeping the Focus database, run as built on a private session bus with GNOME's
real switch (dconf): files deleted or replaced by another program are written again, files that
already say the switch's state are left as they are, other programs' modes are kept, and the
setting is read from a dconf database of any size dconf itself reads."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from tests.rigs.desktops import Gnome
from tests.rigs.focus import assertions, configurations, write, write_atomically
from tests.rigs.programs import BIN, Probe, real_home, wait_for
from test_focus_bridge import OFF, ON, database, start_bridge, start_deskprobe

DND = "Do Not Disturb"


@pytest.fixture
def gnome(session_bus):
    switch = Gnome(session_bus)
    switch.start()
    yield switch
    switch.close()


def state(db):
    """What the files say: "off", the name of the mode on, or None when they cannot be read."""
    try:
        store = json.loads((db / "Assertions.json").read_text())["data"][0]
        modes = json.loads((db / "ModeConfigurations.json").read_text())["data"][0]["modeConfigurations"]
    except (OSError, ValueError, LookupError):
        return None
    records = store["storeAssertionRecords"]
    withdrawn = [r["invalidationRequestDateTimestamp"] for r in store.get("storeInvalidationRequestRecords", [])]
    if not records or any(records[0]["assertionStartDateTimestamp"] < at for at in withdrawn):
        return "off"
    return modes.get(records[0]["assertionDetails"]["assertionDetailsModeIdentifier"], {}).get("mode", {}).get("name")


def other_state(db, on, in_place=False):
    """Another program's database: no mode on where the bridge's is on, else its own mode m1."""
    if not on:
        write(db / "ModeConfigurations.json", configurations("Work"), atomically=not in_place)
    write(db / "Assertions.json", assertions(None if on else "m1"), atomically=not in_place)


def traced(log):
    """The argv prefix that logs the bridge's renames, and its opening of dconf's database."""
    return ["strace", "-f", "-o", str(log), "-e", "trace=rename,openat,flock"]


def rename_log(log):
    """The files the bridge renamed a new version over, in order."""
    text = log.read_text() if log.exists() else ""
    return re.findall(r'rename\("[^"]*", "[^"]*/([^"/]+)"\) = 0', text)


def switches_read(log):
    """True once the bridge has read GNOME's setting, and so decided what to write at start."""
    return log.exists() and "/dconf/user" in log.read_text()


@pytest.mark.parametrize("on", [True, False], ids=["on", "off"])
def test_files_deleted_or_replaced_with_another_state_are_written_again(
        run_probe, private_home, session_bus, gnome, on):
    home, prefix = private_home
    db = database(home)
    gnome.set(on)
    start_bridge(run_probe, prefix, session_bus)
    wanted = DND if on else "off"
    wait_for(lambda: state(db) == wanted, "the bridge's first write")
    cases = [
        ("the assertions deleted", lambda: (db / "Assertions.json").unlink()),
        ("both files deleted", lambda: [(db / name).unlink() for name in ("Assertions.json", "ModeConfigurations.json")]),
        ("the folder removed", lambda: shutil.rmtree(db)),
        ("a folder above it renamed away", lambda: os.rename(home / "Library", home / "Library.old")),
        ("replaced with another state", lambda: other_state(db, on)),
        ("written in place with another state", lambda: other_state(db, on, in_place=True)),
    ]
    for behaviour, act in cases:
        act()
        # At most half a second behind the last write: well within the five seconds of the
        # bridge's retry, with room for a busy machine.
        wait_for(lambda: state(db) == wanted, f"{behaviour}: written again", timeout=3)
        shutil.rmtree(home / "Library.old", ignore_errors=True)
    if not on:
        assert "m1" in json.loads((db / "ModeConfigurations.json").read_text())["data"][0]["modeConfigurations"]


@pytest.mark.parametrize("switch_on, files, renames_at_start", [
    (True, "on", []),
    (False, "off, its assertion withdrawn", []),
    (True, "off", ["ModeConfigurations.json", "Assertions.json"]),
])
def test_at_start_files_saying_its_state_are_left_alone_and_other_modes_are_kept(
        run_probe, private_home, session_bus, gnome, tmp_path, switch_on, files, renames_at_start):
    home, prefix = private_home
    db = database(home)
    db.mkdir(parents=True)
    # Written by hand as another program would: indented, with a mode of its own, and when off
    # withdrawn by an invalidation rather than with no assertion.
    modes = {"data": [{"modeConfigurations": {"m1": {"mode": {"name": "Work", "symbol": "briefcase"}}}}]}
    records = []
    if files != "off":
        modes["data"][0]["modeConfigurations"]["do-not-disturb"] = {"mode": {"name": DND}}
        records = [{"assertionDetails": {"assertionDetailsModeIdentifier": "do-not-disturb"},
                    "assertionStartDateTimestamp": 100}]
    store = {"storeAssertionRecords": records}
    if files == "off, its assertion withdrawn":
        store["storeInvalidationRequestRecords"] = [{"invalidationRequestDateTimestamp": 200}]
    (db / "ModeConfigurations.json").write_text(json.dumps(modes, indent=2))
    (db / "Assertions.json").write_text(json.dumps({"data": [store]}, indent=2))
    modes_before = (db / "ModeConfigurations.json").read_bytes()

    gnome.set(switch_on)
    log = tmp_path / "strace.log"
    start_bridge(run_probe, prefix + traced(log), session_bus)
    wait_for(lambda: switches_read(log), "the bridge's reading of the switch")
    wait_for(lambda: state(db) == (DND if switch_on else "off"), "the database saying the switch")
    probe = start_deskprobe(run_probe, prefix, home, ON if switch_on else OFF)
    gnome.set(not switch_on)
    line = probe.read_line(3)
    assert line is not None and json.loads(line)["enabled"] == (not switch_on), "the switch is still followed"
    # The change is written after the start's decision, so the renames made at start precede it.
    renames = rename_log(log)
    assert renames[:-1] == renames_at_start, renames
    assert renames[-1] == "Assertions.json", "the mode configurations named the mode already"
    if not renames_at_start:
        assert (db / "ModeConfigurations.json").read_bytes() == modes_before
    kept = json.loads((db / "ModeConfigurations.json").read_text())["data"][0]["modeConfigurations"]
    assert kept["m1"] == {"mode": {"name": "Work", "symbol": "briefcase"}}
    assert kept["do-not-disturb"] == {"mode": {"name": DND}}


def test_a_program_rewriting_the_files_over_and_over_costs_a_write_per_half_second_at_most(
        run_probe, private_home, session_bus, gnome, tmp_path):
    home, prefix = private_home
    db = database(home)
    gnome.set(True)
    log = tmp_path / "strace.log"
    bridge = start_bridge(run_probe, prefix + traced(log), session_bus)
    wait_for(lambda: state(db) == DND, "the bridge's first write")
    written_before = rename_log(log).count("Assertions.json")

    stop = threading.Event()

    def storm():
        while not stop.is_set():
            write_atomically(db / "Assertions.json", assertions(None))
            time.sleep(0.01)
    rewriter = threading.Thread(target=storm)
    started = time.monotonic()
    rewriter.start()
    time.sleep(3)
    stop.set()
    rewriter.join()
    lasted = time.monotonic() - started
    wait_for(lambda: state(db) == DND, "written again once the other program stopped", timeout=3)
    writes = rename_log(log).count("Assertions.json") - written_before
    assert 2 <= writes <= int(lasted / 0.5) + 2, f"{writes} writes in {lasted:.1f} s"
    assert bridge.proc.poll() is None


def test_gnomes_setting_is_read_from_a_dconf_database_over_4_mib(run_probe, private_home, session_bus, gnome, tmp_path):
    # Filled by dconf's own writer through gsettings: 40 settings of 120 000 characters each, at
    # paths of a schema of the test's own.
    schemas = tmp_path / "schemas"
    schemas.mkdir()
    (schemas / "org.example.filler.gschema.xml").write_text(
        '<schemalist><schema id="org.example.filler"><key name="text" type="s"><default>\'\'</default></key>'
        '</schema></schemalist>')
    subprocess.run(["glib-compile-schemas", str(schemas)], check=True)
    filler = "x" * 120000
    for i in range(40):
        gnome.run(["gsettings", "--schemadir", str(schemas), "set", f"org.example.filler:/org/example/filler/k{i}/",
                   "text", f"'{filler}'"])
    gnome.set(True)
    assert (session_bus.config / "dconf" / "user").stat().st_size > 4 * 1024 * 1024
    home, prefix = private_home
    start_bridge(run_probe, prefix, session_bus)
    start_deskprobe(run_probe, prefix, home, ON)


MODES_OF_THEIRS = {"data": [{"modeConfigurations": {"m1": {"mode": {"name": "Work"}, "x": [1, 2]},
                                                    "m2": {"mode": {"name": "Sleep"}}}}]}


def modes_in(db):
    return json.loads((db / "ModeConfigurations.json").read_text())["data"][0]["modeConfigurations"]


@pytest.mark.parametrize("on", [True, False], ids=["on", "off"])
def test_mode_configurations_that_do_not_parse_are_never_replaced_and_get_the_mode_once_mended(
        run_probe, private_home, session_bus, gnome, tmp_path, on):
    home, prefix = private_home
    db = database(home)
    db.mkdir(parents=True)
    typo = json.dumps(MODES_OF_THEIRS, indent=2)[:-2] + ",\n}"  # a trailing comma
    (db / "ModeConfigurations.json").write_text(typo)
    (db / "Assertions.json").write_text(assertions("m1"))
    gnome.set(on)
    log = tmp_path / "strace.log"
    start_bridge(run_probe, prefix + traced(log), session_bus)
    wait_for(lambda: switches_read(log), "the bridge's reading of the switch")
    time.sleep(1)  # longer than any write of the bridge's takes to come
    assert rename_log(log) == [], "nothing is written while the user's modes do not parse"
    assert (db / "ModeConfigurations.json").read_text() == typo

    # Mended in place in two parts 0.4 s apart, as a slow save writes: the first part alone does
    # not parse either, and the second must not land in a file that is no longer there.
    mended = json.dumps(MODES_OF_THEIRS, indent=2)
    with open(db / "ModeConfigurations.json", "w") as f:
        f.write(mended[:40])
        f.flush()
        time.sleep(0.4)
        f.write(mended[40:])
    wait_for(lambda: state(db) == (DND if on else "off"), "the database saying the switch")
    kept = modes_in(db)
    assert kept["m1"] == MODES_OF_THEIRS["data"][0]["modeConfigurations"]["m1"] and "m2" in kept, kept
    probe = start_deskprobe(run_probe, prefix, home, ON if on else OFF)
    assert probe.quiet_for(0.5)


def test_a_second_bridge_over_the_same_home_waits_and_takes_over_when_the_first_ends(
        run_probe, private_home, session_bus, gnome, tmp_path):
    home, prefix = private_home
    db = database(home)
    gnome.set(True)
    first = start_bridge(run_probe, prefix, session_bus)
    probe = start_deskprobe(run_probe, prefix, home, ON)
    # The second sees another switch: a dconf database of its own, in which banners are shown.
    log = tmp_path / "strace.log"
    second = Probe(prefix + traced(log) + [BIN / "focus-bridge"],
                   env={**session_bus.env, "XDG_CONFIG_HOME": str(tmp_path / "other-config")})
    try:
        wait_for(lambda: log.exists() and re.search(r"LOCK_EX\|LOCK_NB\)\s*= -1", log.read_text()),
                 "the second bridge finding the folder locked")
        assert probe.quiet_for(1.5), "the first bridge's state stands"
        assert rename_log(log) == [] and state(db) == DND
        os.killpg(first.proc.pid, signal.SIGKILL)
        line = probe.read_line(5)
        assert line is not None and json.loads(line) == OFF, "the second bridge took over"
        assert probe.quiet_for(0.6), "one line"
        assert rename_log(log) == ["Assertions.json"]
    finally:
        said = second.stop()
    assert said.decode().splitlines() == [
        f"focus-bridge: another focus-bridge keeps {real_home()}/Library/DoNotDisturb/DB; waiting for it to end"]
