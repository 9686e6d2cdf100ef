"""probe-bar alone, without a bar: what its command line answers and refuses, and how a polybar
block ends when the connection it holds to its bar closes."""
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from tests.rigs.bars import adopt_orphans, process_table
from tests.rigs.programs import BIN, REPO


def run(*args):
    result = subprocess.run([BIN / "probe-bar", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    return result.returncode, result.stdout, result.stderr


def usage():
    """What probe-bar writes on standard error for a command line it does not take."""
    status, out, err = run()
    assert (status, out) == (2, b"")
    assert err.startswith(b"usage: probe-bar ")
    return err


def test_help_writes_the_usage_on_standard_output_and_ends_with_status_0():
    assert run("--help") == (0, usage(), b"")


def test_version_writes_the_version_on_standard_output_and_ends_with_status_0():
    version = re.search(r"project\(probes VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)
    assert run("--version") == (0, f"probe-bar version {version}\n".encode(), b"")


@pytest.mark.parametrize("args", [
    ["--help", "volume"],             # an option takes nothing after it
    ["--verbose"],                    # not an option it has
    ["waybar"],                       # no block
    ["waybar", "weather"],            # a block it does not know
    ["dzen", "volume"],               # a bar it does not know: the block's own program refuses it
    ["polybar", "volume", "0", "m"],  # no process has id 0
    ["polybar", "volume", "12", "a.b"],
], ids=lambda args: " ".join(args))
def test_a_command_line_it_does_not_take_ends_with_the_usage_and_status_2(args):
    assert run(*args) == (2, b"", usage())


def test_a_polybar_block_ends_by_sigpipe_once_its_bar_closes_the_connection_it_holds(tmp_path):
    """As a block whose bar's pipe closes: the bar is the reader of its text."""
    pid = os.getpid()  # any number stands for the bar's: the socket's path is made from it
    (tmp_path / "polybar").mkdir()
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "polybar" / f"ipc.{pid}.sock"))
    listener.listen(8)
    env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": str(tmp_path)}
    block = None
    adopt_orphans(True)  # the block, once it has left its hook, is the test's to wait for
    try:
        hook = subprocess.run([BIN / "probe-bar", "polybar", "network", str(pid), "probe-net"], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        assert (hook.returncode, hook.stdout, hook.stderr) == (0, b"", b""), "the hook has handed over to the block"
        listener.settimeout(10)
        held, _ = listener.accept()  # made by the hook before it left, held by the block for its life
        block, = [pid for pid, info in process_table().items()
                  if info.ppid == os.getpid() and info.comm == "probe-bar" and info.state != "Z"]
        held.close()
        deadline = time.monotonic() + 10  # nothing else would end it: a deadline for a busy machine
        while (ended := os.waitpid(block, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert ended[0] == block, "the block still runs"
        block = None
        assert os.WIFSIGNALED(ended[1]) and os.WTERMSIG(ended[1]) == signal.SIGPIPE
    finally:
        if block:
            os.kill(block, signal.SIGKILL)
            os.waitpid(block, 0)
        adopt_orphans(False)
        listener.close()
