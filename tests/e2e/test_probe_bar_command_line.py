"""probe-bar's command line: what it answers, and what it refuses, before any block runs."""
import re
import subprocess

import pytest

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
