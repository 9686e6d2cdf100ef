"""The example host in examples/ runs a probe, passes its events on, and restarts it when it
dies."""
import json
import os
import signal

from tests.rigs.programs import BIN, REPO


def child_pids(pid):
    return [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]


def test_the_host_restarts_a_probe_that_died(run_probe, system_bus):
    host = run_probe(["/usr/bin/python3", REPO / "examples" / "probe_host.py", BIN / "powerprobe"],
                     env={"PATH": os.environ["PATH"], "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    assert json.loads(host.read_line()) == {"event": "ready"}
    [probe] = child_pids(host.proc.pid)
    os.kill(probe, signal.SIGKILL)
    assert json.loads(host.read_line(5)) == {"event": "ready"}, "started again"
    [again] = child_pids(host.proc.pid)
    assert again != probe
    system_bus.start_upower()
    assert json.loads(host.read_line()) == {"event": "change"}
    host.proc.send_signal(signal.SIGINT)
    host.proc.wait(5)
    assert not os.path.exists(f"/proc/{again}/status") or "zombie" in open(f"/proc/{again}/status").read()
    assert host.proc.stderr.read().startswith(b"restarting")
    host.proc.stderr = open(os.devnull, "rb")  # its notice has been read: nothing left to check
