"""A stand-in for mako 1.10 and later on the session bus, as far as its modes go (Debian 12's
mako is older and does not announce them). It answers as mako's sd-bus vtables do:

- the notification server's name, taken without queueing, as mako's init_dbus takes it;
- /fr/emersion/Mako, fr.emersion.Mako: ListModes, SetModes, SetMode, and the read-only
  properties Modes (as) and Notifications (aa{sv}, none here), both announced by invalidation;
- /org/freedesktop/Notifications, org.freedesktop.Notifications: the server's own methods
  (GetCapabilities and GetServerInformation; no notification is ever shown), no properties;
- the errors sd-bus gives for what is not there: UnknownObject, UnknownMethod,
  UnknownProperty, UnknownInterface, PropertyReadOnly, InvalidArgs.

The modes start as ["default"], as mako's main.c sets them. Setting them drops duplicates and
always invalidates Modes, changed or not, as mako's set_modes does.

    mako_standin.py        (the bus from DBUS_SESSION_BUS_ADDRESS)
"""
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
XDG_PATH, XDG_INTERFACE = "/org/freedesktop/Notifications", "org.freedesktop.Notifications"
MAKO_PATH, MAKO_INTERFACE = "/fr/emersion/Mako", "fr.emersion.Mako"
PROPERTIES = "org.freedesktop.DBus.Properties"
ERROR = "org.freedesktop.DBus.Error."


class Mako:
    def __init__(self, connection):
        self.connection = connection
        self.modes = []
        # (path, interface, member): (input signature, handler returning (output signature, values))
        self.methods = {
            (XDG_PATH, XDG_INTERFACE, "GetCapabilities"): ("", lambda: ("as", [[
                "body", "body-markup", "actions", "icon-static", "x-canonical-private-synchronous",
                "x-dunst-stack-tag"]])),  # those of mako's default configuration
            (XDG_PATH, XDG_INTERFACE, "GetServerInformation"):
                ("", lambda: ("ssss", ["mako", "emersion", "0.0.0", "1.2"])),
            (MAKO_PATH, MAKO_INTERFACE, "ListModes"): ("", lambda: ("as", [dbus.Array(self.modes, signature="s")])),
            (MAKO_PATH, MAKO_INTERFACE, "SetModes"): ("as", lambda modes: self.set_modes(modes)),
            (MAKO_PATH, MAKO_INTERFACE, "SetMode"): ("s", lambda mode: self.set_modes([mode])),
        }
        # (path, interface, property): getter of the value, as a variant's content
        self.properties = {
            (MAKO_PATH, MAKO_INTERFACE, "Modes"): lambda: dbus.Array(self.modes, signature="s"),
            (MAKO_PATH, MAKO_INTERFACE, "Notifications"): lambda: dbus.Array([], signature="a{sv}"),
        }
        self.objects = {path: {interface for (p, interface, _) in self.methods if p == path}
                        for (path, _, _) in self.methods}

    def set_modes(self, modes):
        self.modes = list(dict.fromkeys(str(mode) for mode in modes))
        signal = dbus.lowlevel.SignalMessage(MAKO_PATH, PROPERTIES, "PropertiesChanged")
        signal.append(MAKO_INTERFACE, dbus.Dictionary({}, signature="sv"), dbus.Array(["Modes"], signature="s"),
                      signature="sa{sv}as")
        self.connection.send_message(signal)
        return "", []

    def answer(self, call):
        """The reply to a method call: (output signature, values) or (error name, text)."""
        path, interface, member = call.get_path(), call.get_interface(), call.get_member()
        signature, args = call.get_signature(), call.get_args_list()
        if path not in self.objects:
            return ERROR + "UnknownObject", f"Unknown object '{path}'."
        if interface == PROPERTIES:
            return self.answer_properties(path, member, signature, args)
        expected = self.methods.get((path, interface, member))
        if expected is None:
            return ERROR + "UnknownMethod", f"Unknown method '{member}' or interface '{interface}'."
        if signature != expected[0]:
            return ERROR + "InvalidArgs", \
                f"Invalid arguments '{signature}' to call {interface}.{member}(), expecting '{expected[0]}'."
        return expected[1](*args)

    def answer_properties(self, path, member, signature, args):
        expected = {"Get": "ss", "Set": "ssv", "GetAll": "s"}.get(member)
        if expected is None:
            return ERROR + "UnknownMethod", f"Unknown method '{member}' or interface '{PROPERTIES}'."
        if signature != expected:
            return ERROR + "InvalidArgs", \
                f"Invalid arguments '{signature}' to call {PROPERTIES}.{member}(), expecting '{expected}'."
        if member == "GetAll":
            interface = args[0]
            if interface and interface not in self.objects[path]:
                return ERROR + "UnknownInterface", f"Unknown interface '{interface}'."
            values = {name: get() for (p, i, name), get in self.properties.items()
                      if p == path and (not interface or i == interface)}
            return "a{sv}", [dbus.Dictionary(values, signature="sv")]
        get = self.properties.get((path, args[0], args[1]))
        if get is None:
            return ERROR + "UnknownProperty", "Unknown property or interface."
        if member == "Set":
            return ERROR + "PropertyReadOnly", f"Property '{args[1]}' is not writable."
        return "v", [get()]

    def filter(self, connection, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        first, second = self.answer(message)
        if first.startswith(ERROR):
            reply = dbus.lowlevel.ErrorMessage(message, first, second)
        else:
            reply = dbus.lowlevel.MethodReturnMessage(message)
            if first:
                reply.append(*second, signature=first)
        if not message.get_no_reply():
            connection.send_message(reply)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    connection = dbus.SessionBus()
    mako = Mako(connection)
    connection.add_message_filter(mako.filter)
    if connection.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit("Is a notification daemon already running?")
    mako.set_modes(["default"])
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
