"""Message buses of our own: a system bus with python-dbusmock's UPower on it, and a session
bus with the session's services started on demand, as on a desktop."""
import os
import pathlib
import signal
import socket
import subprocess

from tests.rigs.programs import end, end_pid, wait_for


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


class PrivateBus:
    """A dbus-daemon of our own at `socket`, of `kind` "system" or "session", that any user may
    use, and a connection of the test's to it. Killed as a crash would (kill_daemon) its socket
    stays behind; stopped (stop) it ends with every service it started."""

    def __init__(self, folder, kind, socket, env=None, service_folders=False):
        self.folder = pathlib.Path(folder)
        self.kind, self.socket, self.env = kind, socket, env
        self.service_folders = service_folders
        self.address = f"unix:path={socket}"
        self.daemon = None
        self._connection = None

    def spawn(self):
        """Starts the daemon without waiting for it."""
        config = self.folder / "bus.conf"
        config.write_text(bus_config(self.kind, self.address, self.service_folders))
        self.socket.unlink(missing_ok=True)
        self.daemon = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.spawn()
        wait_for(self.accepts, f"the {self.kind} bus")
        os.chmod(self.socket, 0o777)

    def accepts(self):
        """True once the daemon listens: its socket file is there from the bind that comes
        before, and a program connecting in between is refused."""
        with socket.socket(socket.AF_UNIX) as attempt:
            try:
                attempt.connect(str(self.socket))
                return True
            except OSError:
                return False

    def connection(self):
        import dbus
        if self._connection is None:
            self._connection = dbus.bus.BusConnection(self.address)
        return self._connection

    def _drop_connection(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def kill_daemon(self):
        """Kills the bus as a crash would: its socket file stays behind."""
        self._drop_connection()
        end(self.daemon)

    def stop(self):
        """Ends the bus and every service it started; removes its socket."""
        if self.daemon and self.daemon.poll() is None:
            # The services the bus started run on their own (the bus's helper that forks them
            # exits), and xfconfd saves its settings when its bus goes: the bus goes first, as
            # it would for its clients, then each service is ended and waited for, so that none
            # writes into a folder once removed.
            services = self.started_services()
            self._drop_connection()
            end(self.daemon)
            for pid in services:
                end_pid(pid, signal.SIGTERM)
        self._drop_connection()
        self.socket.unlink(missing_ok=True)

    def started_services(self):
        """The processes that own a name the bus can start on demand."""
        bus = self.connection()
        driver = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
        startable = set(bus.call_blocking(*driver, "ListActivatableNames", "", ()))
        return {int(bus.call_blocking(*driver, "GetConnectionUnixProcessID", "s", (name,)))
                for name in bus.call_blocking(*driver, "ListNames", "", ()) if name in startable}


class SystemBus(PrivateBus):
    """A private bus standing in for the system bus, and python-dbusmock's UPower template on
    it."""

    def __init__(self, folder):
        super().__init__(folder, "system", pathlib.Path(folder) / "system_bus_socket")
        self.mock = None

    def start_upower(self):
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address}
        self.mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "upower"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.connection().name_has_owner("org.freedesktop.UPower"), "the UPower mock")

    def stop_upower(self):
        end(self.mock)
        wait_for(lambda: not self.connection().name_has_owner("org.freedesktop.UPower"), "UPower gone")

    def upower(self, interface="org.freedesktop.DBus.Mock"):
        import dbus
        obj = self.connection().get_object("org.freedesktop.UPower", "/org/freedesktop/UPower")
        return dbus.Interface(obj, interface)

    def set_main_property(self, name, value):
        self.upower("org.freedesktop.DBus.Properties").Set("org.freedesktop.UPower", name, value)

    def kill_daemon(self):
        super().kill_daemon()
        end(self.mock)
        self.mock = None

    def stop(self):
        end(self.mock)
        super().stop()


class SessionBus(PrivateBus):
    """A private bus standing in for the session bus, with the session's service folders (so
    dconf-service and xfconfd are started on demand, as on a desktop) and folders of its own for
    runtime files and settings. Any user may connect: swaync runs as another."""

    def __init__(self, folder):
        folder = pathlib.Path(folder)
        self.runtime = folder / "run"
        self.config = folder / "config"
        for path in (self.runtime, self.config):
            path.mkdir(mode=0o700, exist_ok=True)
        socket = self.runtime / "bus"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(folder),
               "XDG_RUNTIME_DIR": str(self.runtime), "XDG_CONFIG_HOME": str(self.config),
               "XDG_CACHE_HOME": str(folder / "cache"), "XDG_DATA_HOME": str(folder / "data"),
               "DBUS_SESSION_BUS_ADDRESS": f"unix:path={socket}", "GSETTINGS_BACKEND": "dconf",
               "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}
        super().__init__(folder, "session", socket, env=env, service_folders=True)

    def owner_pid(self, name):
        """The process that owns `name` now, or None."""
        import dbus
        try:
            return int(self.connection().call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                                                       (name,)))
        except dbus.exceptions.DBusException:
            return None

    def has_owner(self, name):
        return self.owner_pid(name) is not None
