"""What the end-to-end tests and the benchmarks share: the built programs, a reader of their
lines with deadlines, the private servers they run against, and the Focus database files."""
import atexit
import json
import os
import pathlib
import pwd
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("PROBES_BIN", REPO / "build" / "bin"))


# The settings of whoever runs the tests that tell the programs, or the servers and tools the
# tests start, where servers, buses, displays and configuration are. Tests set what they rely on.
CALLERS_SETTINGS = ("PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_CONFIG_PATH", "PULSE_RUNTIME_PATH",
                    "PULSE_STATE_PATH", "PULSE_COOKIE", "PULSE_SINK", "PULSE_SOURCE",
                    "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
                    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                    "DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "I3SOCK")


def forget_callers_settings():
    """Drops the caller's settings from this process's environment, and points HOME at an empty
    folder of its own, so that nothing a test or benchmark starts reads or writes the home,
    servers or buses of whoever runs it."""
    for name in CALLERS_SETTINGS:
        os.environ.pop(name, None)
    os.environ["HOME"] = _new_folder("home-")


# Programs that read the home folder of the user's password entry (the Focus database, dconf's
# database, the sound server's legacy runtime link), whatever HOME says.
HOME_READERS = ("deskprobe", "focus-bridge", "probe-bar")


def real_home():
    return pwd.getpwuid(os.getuid()).pw_dir


def in_home(home, argv):
    """`argv` in a private mount namespace whose home directory is the folder `home`."""
    return private_mounts([(home, real_home())]) + [str(a) for a in argv]


def hermetic(argv):
    """`argv` as tests and benchmarks start it: a program that reads the home folder gets an
    empty one of its own, unless `argv` already binds one over the real home."""
    argv = [str(a) for a in argv]
    reader = next((i for i, arg in enumerate(argv) if pathlib.Path(arg).name in HOME_READERS), None)
    if reader is None or real_home() in argv[:reader]:
        return argv
    return in_home(_new_folder("home-"), argv)


def run_in_private_home():
    """Runs this script anew, unless it already does so, with the caller's settings forgotten and
    in a private mount namespace whose home directory is an empty folder, so that every program
    it starts, wrapped or not, has a home of its own. Needs root."""
    if os.environ.get("PROBES_PRIVATE_HOME"):
        forget_callers_settings()
        atexit.register(shutil.rmtree, os.environ["PROBES_PRIVATE_HOME"], ignore_errors=True)
        return
    home = tempfile.mkdtemp(prefix="home-")
    os.environ["PROBES_PRIVATE_HOME"] = home
    argv = in_home(home, [sys.executable, *sys.argv])
    os.execvp(argv[0], argv)


_made_folders = []


def _new_folder(prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    if not _made_folders:
        atexit.register(lambda: [shutil.rmtree(f, ignore_errors=True) for f in _made_folders])
    _made_folders.append(folder)
    return folder


class Probe:
    """A running program whose standard output is read line by line with deadlines."""

    def __init__(self, argv, env=None):
        # A group of its own, so that stop() also ends what a wrapper (strace, say) left behind.
        self.proc = subprocess.Popen(hermetic(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self._buffer = b""
        self.lines = []  # every line read so far

    def _fill(self, deadline):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        try:
            if not sel.select(max(0.0, deadline - time.monotonic())):
                return False
            chunk = self.proc.stdout.read()
            if not chunk:
                return False
            self._buffer += chunk
            return True
        finally:
            sel.close()

    def read_line(self, timeout=5.0):
        """The next whole line without its line feed, or None when none comes in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            if not self._fill(deadline):
                if b"\n" not in self._buffer:
                    return None
        line, self._buffer = self._buffer.split(b"\n", 1)
        text = line.decode()
        self.lines.append(text)
        return text

    def read_lines(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        return [self.read_line(max(0.0, deadline - time.monotonic())) for _ in range(count)]

    def quiet_for(self, seconds):
        """True when nothing at all is written for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self._fill(deadline):
                return False
        return self._buffer == b""

    def raw_pending(self):
        return self._buffer

    def describe(self):
        """What a failed test's report needs: how the program stands and what it wrote."""
        status = self.proc.poll()
        state = "running" if status is None else f"ended by itself with status {status}"
        return f"{self.proc.args[-1]} (pid {self.proc.pid}): {state}; lines read: {self.lines}"

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=5)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


class PulseServer:
    """A private PulseAudio server with null sinks, on a socket of its own, and on TCP at
    `tcp_host`:`tcp_port` when asked (run under `prefix`, a network namespace's, say)."""

    def __init__(self, folder, sinks=("alpha", "beta"), tcp_port=None, tcp_host="127.0.0.1", prefix=()):
        self.folder = folder
        self.socket = folder / "native"
        self.sinks = sinks
        self.tcp_port = tcp_port
        self.tcp_host = tcp_host
        self.prefix = list(prefix)
        self.proc = None

    @property
    def address(self):
        return f"unix:{self.socket}"

    def start(self):
        self.spawn()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.socket.exists() and self.pactl_ok("info"):
                return
            time.sleep(0.05)
        raise RuntimeError("pulseaudio did not start")

    def spawn(self):
        """Starts the server without waiting for it."""
        if self.socket.exists():
            self.socket.unlink()
        loads = [f"--load=module-native-protocol-unix socket={self.socket} auth-anonymous=1"]
        loads += [f"--load=module-null-sink sink_name={name}" for name in self.sinks]
        if self.tcp_port:
            loads.append(f"--load=module-native-protocol-tcp listen={self.tcp_host} port={self.tcp_port} "
                         "auth-anonymous=1")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.folder),
               "XDG_RUNTIME_DIR": str(self.folder)}
        self.proc = subprocess.Popen(
            [*self.prefix, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--log-target=stderr", "--log-level=error", *loads],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def pactl_ok(self, *args):
        return subprocess.run(["pactl", *args], env={**os.environ, "PULSE_SERVER": self.address},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def null_sink_module(self, sink):
        listing = subprocess.run(["pactl", "list", "short", "modules"], check=True, text=True,
                                 env={**os.environ, "PULSE_SERVER": self.address},
                                 stdout=subprocess.PIPE).stdout
        for line in listing.splitlines():
            if f"sink_name={sink}" in line:
                return line.split()[0]
        raise LookupError(sink)

    def pactl(self, *args):
        subprocess.run(["pactl", *args], env={**os.environ, "PULSE_SERVER": self.address},
                       check=True, stdout=subprocess.DEVNULL)


def deskprobe_env(pulse_address="unix:/nonexistent/native"):
    """The environment for deskprobe: only the sound server's address is ours to choose."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PULSE_SERVER": pulse_address}


def bus_config(kind, address, service_folders=False):
    """A dbus-daemon configuration for a private bus of `kind` ("system" or "session") at
    `address` that any user may use; with `service_folders`, the session's services (dconf,
    xfconfd) are started on demand, as on a desktop."""
    services = "\n  <standard_session_servicedirs/>" if service_folders else ""
    return f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>{services}
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class PrivateSystemBus:
    """A dbus-daemon of our own standing in for the system bus, and python-dbusmock's UPower
    template on it."""

    def __init__(self, folder):
        self.folder = folder
        self.socket = folder / "system_bus_socket"
        self.address = f"unix:path={self.socket}"
        self.daemon = None
        self.mock = None
        self._connection = None


    def start(self):
        self.spawn()
        wait_for(lambda: self.socket.exists(), "dbus-daemon")

    def spawn(self):
        """Starts the daemon without waiting for it."""
        config = self.folder / "bus.conf"
        config.write_text(bus_config("system", self.address))
        self.daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def connection(self):
        import dbus
        if self._connection is None:
            self._connection = dbus.bus.BusConnection(self.address)
        return self._connection

    def start_upower(self):
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address}
        self.mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "upower"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.connection().name_has_owner("org.freedesktop.UPower"), "the UPower mock")

    def stop_upower(self):
        self.mock.kill()
        self.mock.wait()
        wait_for(lambda: not self.connection().name_has_owner("org.freedesktop.UPower"), "UPower gone")

    def upower(self, interface="org.freedesktop.DBus.Mock"):
        import dbus
        obj = self.connection().get_object("org.freedesktop.UPower", "/org/freedesktop/UPower")
        return dbus.Interface(obj, interface)

    def set_main_property(self, name, value):
        self.upower("org.freedesktop.DBus.Properties").Set("org.freedesktop.UPower", name, value)

    def kill_daemon(self):
        """Kills the bus as a crash would: its socket file stays behind."""
        if self._connection is not None:
            self._connection.close()
            self._connection = None
        self.daemon.kill()
        self.daemon.wait()
        if self.mock:
            self.mock.kill()
            self.mock.wait()
            self.mock = None

    def stop(self):
        if self._connection is not None:
            self._connection.close()
        for proc in (self.mock, self.daemon):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()


def private_mounts(binds):
    """The argv prefix that runs a command in a private mount namespace where each folder of
    `binds` (source, target) is bound over its target."""
    script = " && ".join(f'mount --bind "${{{2 * i}}}" "${{{2 * i + 1}}}"' for i in range(len(binds)))
    args = [str(part) for pair in binds for part in pair]
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'{script} && shift {len(args) - 1} && exec "$@"', *args]


def as_nobody(argv):
    """`argv` run as the unprivileged user nobody, with no groups."""
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *[str(a) for a in argv]]


def cpu_seconds(pid):
    """User and system CPU time of `pid` so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(predicate, what, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError(f"{what} did not come up")


class NetworkNamespace:
    """A private network namespace with a veth pair v0/v1 (this kernel has no dummy driver).
    Only documentation addresses are used, and nothing sends traffic."""

    def __init__(self):
        self.name = f"probe-{os.getpid()}-{time.monotonic_ns() % 10**9}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.ip("link", "set", "lo", "up")
        self.ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
        self.ip("link", "set", "v1", "up")

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def ip(self, *args):
        subprocess.run(["ip", "-n", self.name, *args], check=True, stdout=subprocess.DEVNULL)

    def batch(self, commands):
        subprocess.run(["ip", "-n", self.name, "-batch", "-"], input="\n".join(commands) + "\n",
                       text=True, check=True, stdout=subprocess.DEVNULL)

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


class LinkedHosts:
    """A client and a server, each in a private network namespace, joined by a veth pair that
    the test can unplug: the client at 192.0.2.1, the server at 192.0.2.2 on the link and at
    SERVER on its loopback, where it may listen while the link is down. Neighbours are fixed,
    so that an unplugged link loses packets silently, as a far network does, instead of failing
    address resolution."""

    SERVER = "198.51.100.1"

    def __init__(self):
        self.client = NetworkNamespace()  # v1 here, v0 moved to the server
        self.server = self.client.name + "-server"
        subprocess.run(["ip", "netns", "add", self.server], check=True)
        self.client.ip("link", "set", "v0", "netns", self.server)
        self.client.batch(["address add 192.0.2.1/24 dev v1", f"route add {self.SERVER}/32 via 192.0.2.2"])
        self.server_ip("-batch", "-", input="link set lo up\naddress add 192.0.2.2/24 dev v0\n"
                                           f"address add {self.SERVER}/32 dev lo\nlink set v0 up\n")
        self.client.ip("neigh", "replace", "192.0.2.2", "lladdr", self._mac(self.server, "v0"), "dev", "v1",
                       "nud", "permanent")
        self.server_ip("neigh", "replace", "192.0.2.1", "lladdr", self._mac(self.client.name, "v1"), "dev", "v0",
                       "nud", "permanent")

    def server_ip(self, *args, input=None):
        return subprocess.run(["ip", "-n", self.server, *args], input=input, text=True, check=True,
                              stdout=subprocess.PIPE).stdout

    @staticmethod
    def _mac(namespace, device):
        shown = subprocess.run(["ip", "-n", namespace, "-j", "link", "show", device], check=True,
                               stdout=subprocess.PIPE).stdout
        return json.loads(shown)[0]["address"]

    def client_prefix(self):
        return self.client.prefix()

    def server_prefix(self):
        return ["ip", "netns", "exec", self.server]

    def unplug(self):
        self.server_ip("link", "set", "v0", "down")

    def plug(self):
        self.server_ip("link", "set", "v0", "up")

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.server], check=False)
        self.client.delete()


def tcp_states(pid, host, port):
    """The states of the TCP connections to `host`:`port` in the network namespace of `pid`, as
    /proc/net/tcp numbers them: "01" established, "02" opening sent and not yet answered, "08"
    closed by the peer and not yet by us."""
    remote = f"{socket.inet_aton(host)[::-1].hex().upper()}:{port:04X}"
    with open(f"/proc/{pid}/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return [row[3] for row in rows if row[2] == remote]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)


def wake_ups(pid):
    """Context switches of every thread of `pid` so far: a sleeping program adds none."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        for line in open(f"/proc/{pid}/task/{tid}/status"):
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def inotify_instances(pid):
    """How many inotify instances `pid` holds."""
    folder = f"/proc/{pid}/fd"
    return sum(1 for fd in os.listdir(folder) if os.readlink(f"{folder}/{fd}") == "anon_inode:inotify")


# The Focus database as deskprobe reads it.
OFF = '{"data":[{"storeAssertionRecords":[]}]}'


def assertions(mode):
    """The assertions file with `mode` on, or with no mode on when `mode` is None."""
    if mode is None:
        return OFF
    return json.dumps({"data": [{"storeAssertionRecords": [
        {"assertionDetails": {"assertionDetailsModeIdentifier": mode}, "assertionStartDateTimestamp": 100}]}]})


ON_WORK = assertions("m1")


def configurations(name):
    """The mode configurations file naming mode m1 `name`."""
    return json.dumps({"data": [{"modeConfigurations": {"m1": {"mode": {"name": name}}}}]})


def write(path, text, atomically=True):
    """Writes `text` in place, or beside the file and renamed over it as atomic savers do."""
    target = str(path) + (".tmp" if atomically else "")
    with open(target, "w") as f:
        f.write(text)
    if atomically:
        os.rename(target, path)


def write_atomically(path, text):
    write(path, text, atomically=True)


def make_database(home, assertions_text, name):
    db = home / "Library" / "DoNotDisturb" / "DB"
    db.mkdir(parents=True, exist_ok=True)
    write_atomically(db / "ModeConfigurations.json", configurations(name))
    write_atomically(db / "Assertions.json", assertions_text)
    return db


class PipeWireStack:
    """A private PipeWire stack as desktops run it: pipewire, wireplumber and pipewire-pulse on
    a runtime folder and session bus of their own, with null sinks alpha and beta."""

    def __init__(self, folder, sinks=("alpha", "beta")):
        self.folder = folder
        self.sinks = sinks
        self.runtime = folder / "run"
        self.runtime.mkdir(mode=0o700, exist_ok=True)
        self.socket = self.runtime / "pulse" / "native"
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(folder),
                    "XDG_RUNTIME_DIR": str(self.runtime), "XDG_CONFIG_HOME": str(folder / "config"),
                    "XDG_STATE_HOME": str(folder / "state")}
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                    env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.daemons = {}

    @property
    def address(self):
        return f"unix:{self.socket}"

    def _spawn(self, name):
        self.daemons[name] = subprocess.Popen([name], env=self.env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)

    def start(self):
        self._spawn("pipewire")
        wait_for(lambda: (self.runtime / "pipewire-0").exists(), "pipewire")
        self._spawn("wireplumber")
        # The session manager's settings live in its metadata: sinks and settings come after it.
        wait_for(lambda: 'metadata.name = "default"' in self._output("pw-cli", "ls", "Metadata"), "wireplumber")
        self.start_pulse()
        for sink in self.sinks:
            subprocess.run(["pw-cli", "create-node", "adapter",
                            f"{{ factory.name=support.null-audio-sink node.name={sink} media.class=Audio/Sink "
                            "object.linger=true audio.position=[FL FR] }"],
                           env=self.env, check=True, stdout=subprocess.DEVNULL)
        wait_for(lambda: all(s in self.pactl_output("list", "short", "sinks") for s in self.sinks), "null sinks")
        # Every sink can be made the default, which the tests rely on; the first ends as it.
        for sink in reversed(self.sinks):
            wait_for(lambda: self._choose_default(sink), f"{sink} as the default sink")
        wait_for(lambda: f'node.name = "{self.sinks[0]}"' in self._output("wpctl", "inspect", "@DEFAULT_AUDIO_SINK@"),
                 "the default sink, as wpctl sees it")

    def start_pulse(self):
        self._spawn("pipewire-pulse")
        wait_for(lambda: self.socket.exists() and "Server Name" in self.pactl_output("info"), "pipewire-pulse")

    def kill(self, name):
        proc = self.daemons.pop(name, None)
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()

    def stop(self):
        for name in ("pipewire-pulse", "wireplumber", "pipewire"):
            self.kill(name)
        # Killed daemons leave their sockets behind; a restart must not mistake them for live.
        for leftover in ("pipewire-0", "pipewire-0.lock"):
            (self.runtime / leftover).unlink(missing_ok=True)

    def close(self):
        self.stop()
        self.bus.kill()
        self.bus.wait()

    def pactl_output(self, *args):
        return subprocess.run(["pactl", *args], env={**self.env, "PULSE_SERVER": self.address},
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout

    def pactl(self, *args):
        subprocess.run(["pactl", *args], env={**self.env, "PULSE_SERVER": self.address}, check=True,
                       stdout=subprocess.DEVNULL)

    def wpctl(self, *args):
        subprocess.run(["wpctl", *args], env=self.env, check=True, stdout=subprocess.DEVNULL)

    def _output(self, *argv):
        return subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout

    def _choose_default(self, sink):
        """Sets `sink` as the configured default; True once the pulse server names it. The
        session manager acts on changes of the setting only, and may not have been listening
        when it was last set: the setting is cleared first, so that each try is a change."""
        if f"Default Sink: {sink}" in self.pactl_output("info"):
            return True
        subprocess.run(["pw-metadata", "-d", "0", "default.configured.audio.sink"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        self.set_default(sink)
        return False

    def set_default(self, sink):
        subprocess.run(["pw-metadata", "0", "default.configured.audio.sink", json.dumps({"name": sink}),
                        "Spa:String:JSON"], env=self.env, check=True, stdout=subprocess.DEVNULL)
