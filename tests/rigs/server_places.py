"""The odd places users put their sound server or system bus, as the tests and the benchmarks
stand them up: a server second in a list of addresses, behind a link whose target's folder is
missing, beside a stale socket, in a folder the unprivileged user may not watch, at the
system-wide path, or on TCP in a network namespace. Each function makes its place in `folder`
(folders, links, stale sockets and modes), with the server not yet started, and says how a
program is run there: the environment it is given, the folders bound in a private mount
namespace, and whether it runs as nobody."""
import dataclasses
import os
import pathlib
import socket
import tempfile

from tests.rigs.buses import SystemBus
from tests.rigs.programs import as_nobody, private_mounts, real_home
from tests.rigs.sound import PulseServer


@dataclasses.dataclass
class Place:
    """A server (a PulseServer or a SystemBus, not yet started) and how a program finds it: the
    environment variables that name it (`settings`), (folder, target) pairs bound in a private
    mount namespace, the argv prefix of the network namespace it is run in, and whether it runs
    as the unprivileged user nobody."""
    server: object
    settings: dict
    binds: list = dataclasses.field(default_factory=list)
    network: list = dataclasses.field(default_factory=list)
    nobody: bool = False

    def env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **self.settings}

    def prefix(self, home=None):
        """The argv prefix that runs a program here: in the network namespace, with `home` (a
        folder) bound over the real home beside the place's own binds; as nobody, with nobody's
        own home."""
        if self.nobody:
            return as_nobody([])
        binds = ([(home, real_home())] if home else []) + self.binds
        return self.network + (private_mounts(binds) if binds else [])

    def stop(self):
        """Ends the server and whatever it started."""
        if isinstance(self.server, PulseServer):
            self.server.kill()
        else:
            self.server.stop()


def shared_folder(prefix="places-"):
    """A new folder that the unprivileged user may enter, for servers and links."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    folder.chmod(0o755)
    return folder


def pulse_server(folder, **options):
    """A sound server (PulseServer's `options`) in `folder`, made if missing; not started."""
    folder.mkdir(parents=True, exist_ok=True)
    return PulseServer(folder, **options)


def system_bus(folder):
    """A system bus in the new folder `folder`; not started."""
    folder.mkdir()
    return SystemBus(folder)


def sound_on_tcp(folder, netns, port=4713):
    """A sound server listening on 127.0.0.1:`port` in the network namespace `netns`."""
    server = pulse_server(folder / "tcp", tcp_port=port, prefix=netns.prefix())
    return Place(server, {"PULSE_SERVER": f"tcp:127.0.0.1:{port}"}, network=netns.prefix())


def sound_second_in_list(folder):
    """A sound server second in PULSE_SERVER, after a socket whose folder does not exist."""
    server = pulse_server(folder / "second")
    return Place(server, {"PULSE_SERVER": f"unix:{folder}/first/native unix:{server.socket}"})


def sound_behind_link(folder):
    """PULSE_SERVER names a link to the server's socket, whose folder is missing."""
    server = pulse_server(folder / "target")
    server.folder.rmdir()
    (folder / "link").symlink_to(server.socket)
    return Place(server, {"PULSE_SERVER": f"unix:{folder}/link"})


def sound_stale_socket(folder):
    """A socket file left where the server listens, that nobody listens on."""
    server = pulse_server(folder / "stale")
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(server.socket))
    stale.close()
    return Place(server, {"PULSE_SERVER": server.address})


def unwatchable(server, variable):
    """`server`, named by the environment variable `variable`, with its socket in a folder of
    mode 0711, which nobody, the program's user, may pass through but not read (nor watch)."""
    server.folder.chmod(0o711)
    return Place(server, {variable: server.address}, nobody=True)


def sound_in_unwatchable_folder(folder):
    return unwatchable(pulse_server(folder / "locked"), "PULSE_SERVER")


def sound_system_wide(folder):
    """The system-wide server at /run/pulse/native (`folder`/run bound over /run), with
    XDG_RUNTIME_DIR naming a user runtime folder that holds no server."""
    server = pulse_server(folder / "run" / "pulse")
    (folder / "user").mkdir()
    return Place(server, {"XDG_RUNTIME_DIR": str(folder / "user")}, binds=[(folder / "run", "/run")])


def bus_at_one_address(folder):
    """The system bus at the one address DBUS_SYSTEM_BUS_ADDRESS gives: the plain place."""
    bus = system_bus(folder / "bus-plain")
    return Place(bus, {"DBUS_SYSTEM_BUS_ADDRESS": bus.address})


def bus_second_address(folder):
    """The system bus at the second address of DBUS_SYSTEM_BUS_ADDRESS, after a socket whose
    folder does not exist."""
    bus = system_bus(folder / "bus")
    return Place(bus, {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={folder}/none/bus;{bus.address}"})


def bus_in_unwatchable_folder(folder):
    return unwatchable(system_bus(folder / "bus-locked"), "DBUS_SYSTEM_BUS_ADDRESS")
