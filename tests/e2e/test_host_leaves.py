"""A probe whose host has gone ends at once, without waiting for its next line."""
import os
import signal
import subprocess

import pytest

from tests.rigs.programs import BIN, hermetic
from tests.rigs.sound import deskprobe_env


def read_start_then_leave(argv, env, lines):
    """Starts `argv`, reads its first `lines` lines, closes the pipe and returns how the probe
    ended."""
    proc = subprocess.Popen(hermetic(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=env, start_new_session=True)
    try:
        read = [proc.stdout.readline() for _ in range(lines)]
        proc.stdout.close()
        # Nothing more is sent its way: only noticing the reader's end can end it.
        status = proc.wait(timeout=5)
        return read, status, proc.stderr.read()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stderr.close()


@pytest.mark.parametrize("program", ["deskprobe", "linkprobe", "powerprobe"])
def test_the_probe_is_gone_once_its_reader_is(program, request):
    # Everything the probe writes at start is read, so that no later write can end it.
    if program == "deskprobe":
        argv, env, start = [BIN / "deskprobe"], deskprobe_env(), [b'{"event":"ready"}\n']
    elif program == "linkprobe":
        argv, env, start = request.getfixturevalue("netns").prefix() + [BIN / "linkprobe"], None, [b"change\n", b"ready\n"]
    else:
        bus = request.getfixturevalue("system_bus")
        bus.start_upower()
        argv = [BIN / "powerprobe"]
        env, start = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": bus.address}, [b"ready\n"]
    read, status, err = read_start_then_leave(argv, env, len(start))
    assert sorted(read) == start
    assert status == -signal.SIGPIPE, "ended as a write to the closed pipe would have ended it"
    assert err == b""
