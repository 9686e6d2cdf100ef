"""The GNOME Focus bridge beside deskprobe: GNOME's Do Not Disturb switch, set through a private
session bus and dconf, comes out as deskprobe's focus lines."""
import json
import os
import subprocess

import pytest

from probes import BIN, REPO, deskprobe_env, wait_for


@pytest.fixture
def gnome_settings(tmp_path):
    """A private session bus whose dconf keeps its settings under `tmp_path`; yields the
    environment that gsettings and the bridge need."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GSETTINGS_BACKEND": "dconf",
           "XDG_CONFIG_HOME": str(tmp_path / "config"), "XDG_RUNTIME_DIR": str(tmp_path / "run"),
           "HOME": str(tmp_path)}
    for folder in ("config", "run"):
        (tmp_path / folder).mkdir(mode=0o700)
    # dconf-service is started by the bus, with the bus's environment.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    yield env
    bus.kill()
    bus.wait()


def gsettings_set(env, value):
    subprocess.run(["gsettings", "set", "org.gnome.desktop.notifications", "show-banners", value],
                   env=env, check=True)


def test_the_bridge_turns_gnome_do_not_disturb_into_focus_lines(run_probe, private_home, gnome_settings):
    home, prefix = private_home
    gsettings_set(gnome_settings, "true")
    run_probe(prefix + [REPO / "examples" / "gnome-focus-bridge"], env=gnome_settings)
    assertions = home / "Library" / "DoNotDisturb" / "DB" / "Assertions.json"
    wait_for(assertions.exists, "the bridge's first write")

    probe = run_probe(prefix + [BIN / "deskprobe"], env=deskprobe_env())
    assert [json.loads(line) for line in probe.read_lines(2)] == [
        {"event": "focus", "enabled": False, "modeName": ""}, {"event": "ready"}]
    gsettings_set(gnome_settings, "false")
    assert json.loads(probe.read_line(3)) == {"event": "focus", "enabled": True, "modeName": "Do Not Disturb"}
    gsettings_set(gnome_settings, "true")
    assert json.loads(probe.read_line(3)) == {"event": "focus", "enabled": False, "modeName": ""}
    assert probe.quiet_for(0.5)
