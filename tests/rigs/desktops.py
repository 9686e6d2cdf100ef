"""The desktops' Do Not Disturb switches, run for real on a private session bus: GNOME's setting
through dconf, dunst (under Xvfb), swaync (under a headless sway, as an unprivileged user), XFCE's
setting through xfconfd, KDE's Inhibited property through a python-dbusmock stand-in for
Plasma's notification server, which is too heavy to start in a test, and mako's modes through a
stand-in for mako 1.10, newer than Debian 12's."""
import os
import pathlib
import shutil
import signal
import subprocess

from tests.rigs.programs import REPO, UNPRIVILEGED, as_nobody, end, end_pid, wait_for


class DesktopSwitch:
    """One desktop's switch. `killed` and `restarted` are the switch's state, as focus-bridge
    sees it, after its daemon is killed and after it is started again with the switch on
    before; None where it does not change."""
    name = ""
    bus_name = ""
    killed = False
    restarted = False

    def __init__(self, bus):
        self.bus = bus
        self.daemon = None

    def run(self, argv, check=True):
        subprocess.run(argv, env=self.bus.env, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def spawn(self, argv, env=None):
        return subprocess.Popen(argv, env=env or self.bus.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True)

    def start(self):
        """Starts the daemon and waits until it owns its name."""
        self.daemon = self.spawn(self.argv())
        wait_for(lambda: self.bus.has_owner(self.bus_name), self.name)

    def kill(self):
        """Kills the daemon and waits until its name has gone."""
        end(self.daemon)
        self.daemon = None
        wait_for(lambda: not self.bus.has_owner(self.bus_name), f"{self.name} gone")

    def close(self):
        end(self.daemon)

    def forgeries(self):
        """Signals another client could send to claim the switch is on: (path, interface,
        member, signature, arguments)."""
        return []

    def output(self, argv, env=None):
        return subprocess.run(argv, env=env or self.bus.env, check=True, capture_output=True,
                              text=True).stdout.strip()

    def is_on(self):
        """The switch as the daemon's own tool reads it."""
        raise NotImplementedError


class Gnome(DesktopSwitch):
    """GNOME's switch: the setting show-banners, false while Do Not Disturb is on, kept by
    dconf-service, which the bus starts when gsettings first writes."""
    name = "gnome"
    bus_name = "ca.desrt.dconf"
    killed = None     # the setting outlives its writer
    restarted = None

    def start(self):
        self.run(["gsettings", "get", "org.gnome.desktop.notifications", "show-banners"])

    def set(self, on):
        self.run(["gsettings", "set", "org.gnome.desktop.notifications", "show-banners", "false" if on else "true"])

    def is_on(self):
        return self.output(["gsettings", "get", "org.gnome.desktop.notifications", "show-banners"]) == "false"

    def kill(self):
        pid = self.bus.owner_pid(self.bus_name)
        if pid:
            end_pid(pid)
        wait_for(lambda: not self.bus.has_owner(self.bus_name), "dconf-service gone")

    def forgeries(self):
        # A database that says on, put in place behind dconf's back: a forged notice would have
        # it read.
        database = self.bus.config / "dconf" / "user"
        database.parent.mkdir(exist_ok=True)
        shutil.copy(REPO / "tests" / "dconf" / "show-banners-false.gvdb", database)
        return [("/ca/desrt/dconf/Writer/user", "ca.desrt.dconf.Writer", "Notify", "sass",
                 ["/org/gnome/desktop/notifications/show-banners", [""], "forged"])]


class Dunst(DesktopSwitch):
    """dunst under an X server of its own; dunstctl sets its property paused."""
    name = "dunst"
    bus_name = "org.freedesktop.Notifications"
    killed = False
    restarted = False  # a restarted dunst comes back unpaused

    def __init__(self, bus):
        super().__init__(bus)
        self.xvfb = None
        self.display = None

    def argv(self):
        return ["dunst"]

    def start(self):
        if self.xvfb is None:
            read_end, write_end = os.pipe()
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"],
                                         pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            os.close(write_end)
            with os.fdopen(read_end) as displays:
                self.display = ":" + displays.readline().strip()
        self.daemon = self.spawn(["dunst"], env={**self.bus.env, "DISPLAY": self.display})
        wait_for(lambda: self.bus.has_owner(self.bus_name), self.name)

    def set(self, on):
        self.run(["dunstctl", "set-paused", "true" if on else "false"])

    def is_on(self):
        return self.output(["dunstctl", "is-paused"]) == "true"

    def close(self):
        super().close()
        end(self.xvfb)

    def forgeries(self):
        import dbus
        return [("/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                 ["org.dunstproject.cmd0", dbus.Dictionary({"paused": dbus.Boolean(True, variant_level=1)},
                                                           signature="sv"), dbus.Array([], signature="s")])]


class Swaync(DesktopSwitch):
    """swaync under a headless sway, both as an unprivileged user with a runtime folder of its
    own; swaync-client sets Do Not Disturb, which swaync keeps in its settings (GSettings, here
    in the user's key file: dconf's writer runs as the bus's user, whose files it may not read)."""
    name = "swaync"
    bus_name = "org.erikreider.swaync.cc"
    killed = False
    restarted = True  # swaync saves the switch and comes back with it

    def __init__(self, bus):
        super().__init__(bus)
        self.sway = None
        self.home = bus.folder / "swaync"
        self.home.mkdir(mode=0o700, exist_ok=True)
        (self.home / "run").mkdir(mode=0o700, exist_ok=True)
        for path in (self.home, self.home / "run"):
            os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
        os.chmod(bus.folder, 0o755)
        os.chmod(bus.runtime, 0o755)
        self.config = self.home / "sway.conf"
        self.config.write_text("")
        self.env = {"PATH": self.bus.env["PATH"], "HOME": str(self.home), "XDG_RUNTIME_DIR": str(self.home / "run"),
                    "DBUS_SESSION_BUS_ADDRESS": self.bus.address, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
                    "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
                    "WAYLAND_DISPLAY": "wayland-1", "GSETTINGS_BACKEND": "keyfile"}

    def start(self):
        if self.sway is None:
            self.sway = self.spawn(as_nobody(["sway", "-c", str(self.config)]), env=self.env)
            wait_for(lambda: (self.home / "run" / "wayland-1").exists() or self.sway.poll() is not None, "sway")
            if self.sway.poll() is not None:
                import pytest
                pytest.skip("sway does not run here")
        self.daemon = self.spawn(as_nobody(["swaync"]), env=self.env)
        wait_for(lambda: self.bus.has_owner(self.bus_name), self.name)

    def set(self, on):
        subprocess.run(as_nobody(["swaync-client", "-dn" if on else "-df"]), env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def is_on(self):
        return self.output(as_nobody(["swaync-client", "-D"]), env=self.env) == "true"

    def close(self):
        super().close()
        end(self.sway)

    def forgeries(self):
        import dbus
        return [("/org/erikreider/swaync/cc", "org.erikreider.swaync.cc", "Subscribe", "ubb",
                 [dbus.UInt32(0), True, False]),
                ("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "OnDndToggle", "b", [True])]


class Xfce(DesktopSwitch):
    """XFCE's switch: xfce4-notifyd's property /do-not-disturb in xfconf, kept by xfconfd, which
    the bus starts when xfconf-query first asks."""
    name = "xfce"
    bus_name = "org.xfce.Xfconf"
    killed = False
    restarted = True  # xfconfd keeps its settings in files

    def start(self):
        self.run(["xfconf-query", "-c", "xfce4-notifyd", "-l"], check=False)
        wait_for(lambda: self.bus.has_owner(self.bus_name), self.name)

    def set(self, on):
        self.run(["xfconf-query", "-c", "xfce4-notifyd", "-p", "/do-not-disturb", "-n", "-t", "bool",
                  "-s", "true" if on else "false"])

    def is_on(self):
        return self.output(["xfconf-query", "-c", "xfce4-notifyd", "-p", "/do-not-disturb"]) == "true"

    def kill(self):
        # Ended as a session ends it: xfconfd saves what it holds in memory on its way out.
        end_pid(self.bus.owner_pid(self.bus_name), signal.SIGTERM)
        wait_for(lambda: not self.bus.has_owner(self.bus_name), "xfconfd gone")

    def forgeries(self):
        import dbus
        return [("/org/xfce/Xfconf", "org.xfce.Xfconf", "PropertyChanged", "ssv",
                 ["xfce4-notifyd", "/do-not-disturb", dbus.Boolean(True, variant_level=1)])]


class Kde(DesktopSwitch):
    """KDE Plasma's notification server as far as its switch goes: the read-only property
    Inhibited of org.freedesktop.Notifications, announced by PropertiesChanged."""
    name = "kde"
    bus_name = "org.freedesktop.Notifications"
    killed = False
    restarted = False  # a new server starts uninhibited

    def argv(self):
        return ["/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications"]

    def start(self):
        import dbus
        super().start()
        self.server().AddProperty("org.freedesktop.Notifications", "Inhibited", dbus.Boolean(False),
                                  dbus_interface="org.freedesktop.DBus.Mock")

    def server(self):
        return self.bus.connection().get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")

    def set(self, on):
        import dbus
        self.server().Set("org.freedesktop.Notifications", "Inhibited", dbus.Boolean(on),
                          dbus_interface="org.freedesktop.DBus.Properties")

    def is_on(self):
        return bool(self.server().Get("org.freedesktop.Notifications", "Inhibited",
                                      dbus_interface="org.freedesktop.DBus.Properties"))

    def forgeries(self):
        import dbus
        return [("/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                 ["org.freedesktop.Notifications", dbus.Dictionary({"Inhibited": dbus.Boolean(True, variant_level=1)},
                                                                   signature="sv"), dbus.Array([], signature="s")])]


class Mako(DesktopSwitch):
    """mako 1.10 or later, whose modes are announced on the bus, through a stand-in that speaks
    its interface (mako_standin.py: Debian 12's mako is older). Set as `makoctl mode -a` and
    `-r` set it: the modes listed, the mode added or removed, the list set back."""
    name = "mako"
    bus_name = "org.freedesktop.Notifications"
    killed = False
    restarted = False  # mako starts in its mode "default"

    def argv(self):
        return ["/usr/bin/python3", str(pathlib.Path(__file__).parent / "mako_standin.py")]

    def call(self, member, signature, args):
        return self.bus.connection().call_blocking(self.bus_name, "/fr/emersion/Mako", "fr.emersion.Mako", member,
                                                   signature, args)

    def modes(self):
        return [str(mode) for mode in self.call("ListModes", "", ())]

    def set_modes(self, modes):
        import dbus
        self.call("SetModes", "as", (dbus.Array(modes, signature="s"),))

    def set(self, on):
        modes = self.modes()
        if on:
            modes.append("do-not-disturb")
        elif "do-not-disturb" in modes:
            modes.remove("do-not-disturb")
        self.set_modes(modes)

    def is_on(self):
        return "do-not-disturb" in self.modes()

    def forgeries(self):
        import dbus
        modes = dbus.Array(["default", "do-not-disturb"], signature="s", variant_level=1)
        return [("/fr/emersion/Mako", "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                 ["fr.emersion.Mako", dbus.Dictionary({"Modes": modes}, signature="sv"),
                  dbus.Array(["Modes"], signature="s")])]


DESKTOPS = {desktop.name: desktop for desktop in (Gnome, Dunst, Swaync, Xfce, Kde, Mako)}
