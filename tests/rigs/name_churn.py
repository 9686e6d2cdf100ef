"""A hostile client of the session bus, run as its own process: it makes switches be read again
and again, and answers none of the reads. Two kinds of churn, either or both:

- names: it takes a free daemon name (swaync's) for a second, releases it and takes it again,
  so that the name keeps changing hands;
- invalidations: it owns the notification server's name and invalidates dunst's property
  paused every 1.5 s.

It never dispatches what it receives, so every call made to it waits out the caller's timeout,
and each read it starts lasts longer than the churn takes to start the next. It writes "ready"
once each kind has made its first move.

    name_churn.py BUS_ADDRESS names|invalidations|names,invalidations
"""
import sys
import time

import dbus
import dbus.bus
import dbus.exceptions
import dbus.lowlevel

CHURNED_NAME = "org.erikreider.swaync.cc"
SQUATTED_NAME = "org.freedesktop.Notifications"
HOLD = 1.0
INVALIDATE_EVERY = 1.5


def take(connection, name):
    if connection.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit(f"{name} is taken")


def invalidate_paused(connection):
    message = dbus.lowlevel.SignalMessage("/org/freedesktop/Notifications", "org.freedesktop.DBus.Properties",
                                          "PropertiesChanged")
    message.append("org.dunstproject.cmd0", dbus.Dictionary({}, signature="sv"), dbus.Array(["paused"], signature="s"),
                   signature="sa{sv}as")
    connection.send_message(message)
    connection.flush()


def main(address, kinds):
    churner = dbus.bus.BusConnection(address) if "names" in kinds else None
    squatter = dbus.bus.BusConnection(address) if "invalidations" in kinds else None
    if squatter:
        take(squatter, SQUATTED_NAME)
        invalidate_paused(squatter)
    next_invalidation = time.monotonic() + INVALIDATE_EVERY
    release_at = None
    if churner:
        take(churner, CHURNED_NAME)
        release_at = time.monotonic() + HOLD
    print("ready", flush=True)
    while True:
        now = time.monotonic()
        if churner and now >= release_at:
            churner.release_name(CHURNED_NAME)
            take(churner, CHURNED_NAME)
            release_at = now + HOLD
        if squatter and now >= next_invalidation:
            invalidate_paused(squatter)
            next_invalidation += INVALIDATE_EVERY
        moves = [at for at in (release_at, squatter and next_invalidation) if at]
        time.sleep(max(0.0, min(moves) - time.monotonic()))


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2].split(","))
    except dbus.exceptions.DBusException as error:
        # The bus ended first, as a test's bus does when the test ends: nothing left to churn.
        if error.get_dbus_name() != "org.freedesktop.DBus.Error.Disconnected":
            raise
