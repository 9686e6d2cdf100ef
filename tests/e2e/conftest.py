"""pytest fixtures for the end-to-end tests; the rigs they stand on are the package tests.rigs."""
import os
import pathlib
import shutil
import tempfile

import pytest

from tests.rigs.buses import SessionBus, SystemBus
from tests.rigs.desktops import DESKTOPS
from tests.rigs.network import LinkedHosts, NetworkNamespace
from tests.rigs.programs import Probe, forget_callers_settings, in_home
from tests.rigs.sound import PipeWireStack, PulseServer

forget_callers_settings()


@pytest.fixture
def run_probe():
    """Starts programs and kills them when the test ends; asserts they wrote no stderr."""
    started = []

    def start(argv, env=None):
        probe = Probe([str(a) for a in argv], env=env)
        started.append(probe)
        return probe

    yield start
    for probe in started:
        print(probe.describe())  # shown only when the test fails
    # Every program ended first: one that wrote to standard error must not leave the others running.
    errors = [(probe.proc.args[-1], probe.stop()) for probe in started]
    assert [(program, err) for program, err in errors if err] == [], "a program wrote to standard error"


@pytest.fixture
def private_home(tmp_path):
    """A temporary folder and the argv prefix that runs a command with it as the home
    directory: a private mount namespace with the folder bound over the real home."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    folder = tmp_path / "home"
    folder.mkdir()
    return folder, in_home(folder, [])


@pytest.fixture
def pulse_server():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="pulse-"))
    server = PulseServer(folder)
    yield server
    server.kill()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def system_bus():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bus-"))
    bus = SystemBus(folder)
    bus.start()
    yield bus
    bus.stop()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def netns():
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    namespace = NetworkNamespace()
    yield namespace
    namespace.delete()


@pytest.fixture
def linked_hosts():
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    hosts = LinkedHosts()
    yield hosts
    hosts.delete()


@pytest.fixture
def pipewire():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="pipewire-"))
    stack = PipeWireStack(folder)
    yield stack
    stack.close()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def session_bus():
    """A private session bus, in a folder an unprivileged user may reach (swaync runs as one)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="session-"))
    os.chmod(folder, 0o755)
    bus = SessionBus(folder)
    bus.start()
    yield bus
    bus.stop()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(params=sorted(DESKTOPS))
def desktop(request, session_bus):
    """Each desktop's switch in turn, on the private session bus; not yet started."""
    switch = DESKTOPS[request.param](session_bus)
    yield switch
    switch.close()
