"""Sound servers of our own: a private PulseAudio with null sinks, and a private PipeWire
stack as desktops run it."""
import json
import os
import subprocess
import time

from tests.rigs.programs import end, wait_for

class PulseServer:
    """A private PulseAudio server with null sinks, on a socket of its own, and on TCP at
    `tcp_host`:`tcp_port` when asked (run under `prefix`, a network namespace's, say). With a
    `cookie` file, a client is let in only with that cookie, unless it runs as the server's own
    user on the socket."""

    def __init__(self, folder, sinks=("alpha", "beta"), tcp_port=None, tcp_host="127.0.0.1", prefix=(), cookie=None):
        self.folder = folder
        self.socket = folder / "native"
        self.sinks = sinks
        self.tcp_port = tcp_port
        self.tcp_host = tcp_host
        self.prefix = list(prefix)
        self.cookie = cookie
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
        auth = f"auth-anonymous=0 auth-cookie={self.cookie}" if self.cookie else "auth-anonymous=1"
        loads = [f"--load=module-native-protocol-unix socket={self.socket} {auth}"]
        loads += [f"--load=module-null-sink sink_name={name}" for name in self.sinks]
        if self.tcp_port:
            loads.append(f"--load=module-native-protocol-tcp listen={self.tcp_host} port={self.tcp_port} {auth}")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.folder),
               "XDG_RUNTIME_DIR": str(self.folder)}
        self.proc = subprocess.Popen(
            [*self.prefix, "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--log-target=stderr", "--log-level=error", *loads],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self):
        end(self.proc)

    def _pactl_env(self):
        return {**os.environ, "PULSE_SERVER": self.address, **({"PULSE_COOKIE": str(self.cookie)} if self.cookie else {})}

    def pactl_ok(self, *args):
        return subprocess.run(["pactl", *args], env=self._pactl_env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def null_sink_module(self, sink):
        listing = subprocess.run(["pactl", "list", "short", "modules"], check=True, text=True,
                                 env=self._pactl_env(), stdout=subprocess.PIPE).stdout
        for line in listing.splitlines():
            if f"sink_name={sink}" in line:
                return line.split()[0]
        raise LookupError(sink)

    def pactl(self, *args):
        subprocess.run(["pactl", *args], env=self._pactl_env(), check=True, stdout=subprocess.DEVNULL)

    def add_sink(self, name, description, **properties):
        """A null sink more, named `description`, with device properties (form_factor="headset")."""
        listed = " ".join([f"device.description='{description}'",
                           *(f"device.{key}={value}" for key, value in properties.items())])
        self.pactl("load-module", "module-null-sink", f"sink_name={name}", f'sink_properties="{listed}"')

def deskprobe_env(pulse_address="unix:/nonexistent/native"):
    """The environment for deskprobe: only the sound server's address is ours to choose."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PULSE_SERVER": pulse_address}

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
        # Its socket in the stack's own folder: the session configuration's would be in /tmp, left
        # there when the bus is ended.
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                     f"--address=unix:path={self.runtime}/bus"],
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
        end(self.daemons.pop(name, None))

    def stop(self):
        for name in ("pipewire-pulse", "wireplumber", "pipewire"):
            self.kill(name)
        # Killed daemons leave their sockets behind; a restart must not mistake them for live.
        for leftover in ("pipewire-0", "pipewire-0.lock"):
            (self.runtime / leftover).unlink(missing_ok=True)

    def close(self):
        self.stop()
        end(self.bus)

    def add_sink(self, name, description, **properties):
        """A null sink more, named `description`, with device properties (form_factor="headset")."""
        listed = " ".join(f"device.{key}={value}" for key, value in properties.items())
        subprocess.run(["pw-cli", "create-node", "adapter",
                        f'{{ factory.name=support.null-audio-sink node.name={name} node.description="{description}" '
                        f"media.class=Audio/Sink object.linger=true audio.position=[FL FR] {listed} }}"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        wait_for(lambda: f"Name: {name}" in self.pactl_output("list", "sinks"), f"the sink {name}")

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
