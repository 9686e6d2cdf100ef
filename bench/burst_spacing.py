"""How long the bursts that one change produces really last, measured on real sources:

- the rtnetlink messages that one `ip` action makes the kernel send, in a private network
  namespace with a veth pair, heard on a socket subscribed to the groups linkprobe watches;
- the D-Bus signals that the real upowerd sends for one change of a simulated sysfs (umockdev:
  an AC adapter and a battery), stamped by dbus-monitor on a private system bus;
- for comparison, the signals of the test steps that the end-to-end tests and the benchmark
  drive through python-dbusmock's UPower template (those bursts are the mock's and the
  test's, not UPower's).

Prints markdown tables: per kind of action, how many messages it made, how far the last one of
its burst came after the first, and the largest gap between two messages of one burst; messages
that come a long while later (timers of the kernel or of upowerd) are shown apart, with what
they were. With --probes, the built linkprobe and powerprobe watch the same actions and the
tables also say how many lines each action gave.

    /usr/bin/python3 -m bench.burst_spacing [--repeats N] [--probes] [--load]
                                            [--only netlink|upowerd|mock] [--matching TEXT]

Run as root after a build. --load keeps both cores busy with two spinning processes while it
measures, to see whether a loaded machine stretches the bursts.
"""
import argparse
import collections
import ctypes
import json
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from bench.common import TimedLines
from tests.rigs.buses import SystemBus
from tests.rigs.network import NetworkNamespace
from tests.rigs.programs import BIN, end, private_mounts, wait_for

# Gaps at least this long split a burst from what a timer sends later (IPv6 duplicate address
# detection, upowerd's re-poll of the batteries). Every gap measured so far lies well below or
# well above it.
LATER = 0.5


# ---------------------------------------------------------------------------------------------
# Spacing of one action's messages, and the tables.

def spacing(times):
    """(span of the burst, largest gap inside it, [(delay, index) of each later message]) for
    the arrival times of one action's messages, in seconds, ordered."""
    if not times:
        return None
    burst_end = times[0]
    largest_gap = 0.0
    later = []
    for index in range(1, len(times)):
        if later or times[index] - times[index - 1] >= LATER:
            later.append((times[index] - times[0], index))
        else:
            largest_gap = max(largest_gap, times[index] - times[index - 1])
            burst_end = times[index]
    return burst_end - times[0], largest_gap, later


def ms(seconds):
    return f"{seconds * 1000:.2f}"


class Tally:
    """Per kind of action: messages, spans, gaps, later messages and the probe's lines."""

    def __init__(self):
        self.kinds = collections.OrderedDict()

    def add(self, kind, times, labels, lines=None, expected=None):
        entry = self.kinds.setdefault(kind, {"counts": [], "spans": [], "gaps": [], "later": [],
                                             "later_labels": collections.Counter(), "lines": collections.Counter(),
                                             "expected": expected, "silent": 0, "widest": None})
        entry["counts"].append(len(times))
        result = spacing(times)
        if result is None:
            entry["silent"] += 1
        else:
            span, gap, later = result
            if gap > (max(entry["gaps"]) if entry["gaps"] else 0.0):
                entry["widest"] = [(round((t - times[0]) * 1000, 2), label) for t, label in zip(times, labels)]
            entry["spans"].append(span)
            entry["gaps"].append(gap)
            for delay, index in later:
                entry["later"].append(delay)
                entry["later_labels"][labels[index]] += 1
        if lines is not None:
            entry["lines"][lines] += 1

    def to_json(self):
        return {kind: {**e, "later_labels": dict(e["later_labels"]), "lines": dict(e["lines"])}
                for kind, e in self.kinds.items()}

    @classmethod
    def from_json(cls, data):
        tally = cls()
        for kind, e in data.items():
            tally.kinds[kind] = {**e, "later_labels": collections.Counter(e["later_labels"]),
                                 "lines": collections.Counter({int(k): v for k, v in e["lines"].items()})}
        return tally

    def table(self, probe_name=None):
        head = "| action | n | messages | burst span, median / max (ms) | largest gap in a burst (ms) | later messages |"
        rule = "|---|---|---|---|---|---|"
        if probe_name:
            head += f" {probe_name} lines (expected) |"
            rule += "---|"
        rows = [head, rule]
        for kind, e in self.kinds.items():
            counts = e["counts"]
            spans = sorted(e["spans"])
            span = f"{ms(spans[len(spans) // 2])} / {ms(spans[-1])}" if spans else "n/a"
            gap = ms(max(e["gaps"])) if e["gaps"] else "n/a"
            if e["later"]:
                labels = ", ".join(f"{label} ×{n}" for label, n in e["later_labels"].most_common())
                later = f"{len(e['later'])} at {min(e['later']):.2f}-{max(e['later']):.2f} s: {labels}"
            else:
                later = "none"
            row = (f"| {kind} | {len(counts)} | {min(counts)}-{max(counts)} | {span} | {gap} | {later} |")
            if probe_name:
                lines = ", ".join(f"{k}: ×{v}" for k, v in sorted(e["lines"].items()))
                row += f" {lines} ({e['expected']}) |"
            rows.append(row)
        return "\n".join(rows)

    def widest(self, above=0.001):
        """The messages of the burst with the largest gap, for each kind whose largest gap is
        at least `above` seconds."""
        out = []
        for kind, e in self.kinds.items():
            if e["gaps"] and max(e["gaps"]) >= above and e["widest"]:
                messages = e["widest"]
                # Around the gap: the message before it and up to two on either side.
                gaps = [(messages[i][0] - messages[i - 1][0], i) for i in range(1, len(messages))
                        if messages[i][0] - messages[i - 1][0] < LATER * 1000]
                at = max(gaps)[1]
                first, last = max(0, at - 3), min(len(messages), at + 2)
                shown = ", ".join(f"{label} @{offset:.2f}" for offset, label in messages[first:last])
                out.append(f"- {kind} ({len(messages)} messages): {'..., ' if first else ''}{shown}"
                           f"{', ...' if last < len(messages) else ''}")
        return "\n".join(out)

    def summary(self):
        gaps = [g for e in self.kinds.values() for g in e["gaps"]]
        spans = [s for e in self.kinds.values() for s in e["spans"]]
        later = [d for e in self.kinds.values() for d in e["later"]]
        mismatches = sum(v for e in self.kinds.values() for k, v in e["lines"].items()
                         if e["expected"] is not None and k != e["expected"])
        text = (f"largest gap between two messages of one burst: {ms(max(gaps))} ms; "
                f"longest burst: {ms(max(spans))} ms")
        if later:
            text += f"; earliest later message: {min(later) * 1000:.0f} ms after the first"
        if any(e["lines"] for e in self.kinds.values()):
            text += f"; actions whose line count differed from the expected: {mismatches}"
        return text


# ---------------------------------------------------------------------------------------------
# rtnetlink

RTMGRP = 0x1 | 0x10 | 0x100 | 0x40 | 0x400  # link, IPv4 and IPv6 addresses and routes
RTNLGRP_NEXTHOP = 32
SOL_NETLINK, NETLINK_ADD_MEMBERSHIP = 270, 1
CLONE_NEWNET = 0x40000000
TYPES = {16: "NEWLINK", 17: "DELLINK", 20: "NEWADDR", 21: "DELADDR", 24: "NEWROUTE", 25: "DELROUTE",
         104: "NEWNEXTHOP", 105: "DELNEXTHOP"}
IFA_F_TENTATIVE = 0x40


def describe(kind, body):
    """A short name for one message: its type, and for addresses what duplicate address
    detection made of them."""
    name = TYPES.get(kind, str(kind))
    if kind in (20, 21) and len(body) >= 8:
        family, flags = body[0], body[2]
        if family == socket.AF_INET6:
            linklocal = ""
            # IFA_ADDRESS (1) or IFA_LOCAL (2): the first attribute after the 8-byte header.
            if len(body) >= 28:
                linklocal = " link-local" if body[12:14] == b"\xfe\x80" else ""
            return f"{name} IPv6{linklocal}{' tentative' if flags & IFA_F_TENTATIVE else ''}"
        return f"{name} IPv4"
    if kind in (24, 25) and len(body) >= 12:
        family, dst_len, table = body[0], body[1], body[4]
        return f"{name} {'IPv6' if family == socket.AF_INET6 else 'IPv4'}/{dst_len} table {table}"
    return name


class RouteListener:
    """Every rtnetlink message of the groups linkprobe watches, stamped on arrival, heard from
    inside the namespace by a thread of its own."""

    def __init__(self, namespace):
        self.messages = []  # (monotonic seconds, description)
        self.stopping = False
        ready = threading.Event()
        threading.Thread(target=self._run, args=(namespace, ready), daemon=True).start()
        if not ready.wait(5):
            raise RuntimeError("the netlink listener did not start")

    def _run(self, namespace, ready):
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        sock.bind((0, RTMGRP))
        sock.setsockopt(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NEXTHOP)
        sock.settimeout(0.2)
        ready.set()
        with sock:
            while not self.stopping:
                try:
                    data = sock.recv(1 << 16)
                except socket.timeout:
                    continue
                self._take(data)

    def _take(self, data):
        now = time.monotonic()
        offset = 0
        while offset + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, offset)
            if length < 16:
                break
            self.messages.append((now, describe(kind, data[offset + 16:offset + length])))
            offset += (length + 3) & ~3

    def stop(self):
        self.stopping = True

    def since(self, start):
        return [(t, label) for t, label in list(self.messages) if t >= start]

    def wait_quiet(self, quiet, longest=10.0):
        # First a moment for the listener to take in what is queued already: a message it
        # stamped only after the next action had begun would be counted as that action's.
        time.sleep(0.1)
        deadline = time.monotonic() + longest
        while time.monotonic() < deadline:
            last = self.messages[-1][0] if self.messages else 0.0
            if time.monotonic() - last >= quiet:
                return
            time.sleep(0.05)


def two_uplinks(ns):
    ns.batch(["link set v0 up", "link set v1 up",
              "addr replace 192.0.2.1/24 dev v0", "addr replace 2001:db8::1/64 dev v0 nodad",
              "addr replace 198.51.100.1/24 dev v1", "addr replace 2001:db8:1::1/64 dev v1 nodad"])


def multipath(default, hops):
    return f"{default} " + " ".join(f"nexthop via {gateway} dev {dev}" for gateway, dev in hops)


def netlink_cycles():
    """Cycles of (kind, [commands], lines a watcher of the path should write): each cycle
    starts from two uplinks and leaves them as they were. A command is one `ip` run; a string
    with ';' runs its parts from one shell, one `ip` process after the other."""
    v4 = ("192.0.2.254", "198.51.100.254", "192.0.2.253")
    v6 = ("2001:db8::fe", "2001:db8:1::fe", "2001:db8::fd")
    cycles = [
        [("link down", ["link set v0 down"], 1), ("link up", ["link set v0 up"], 1)],
        [("IPv4 address add", ["addr add 198.51.100.7/24 dev v0"], 1),
         ("IPv4 address remove", ["addr del 198.51.100.7/24 dev v0"], 1)],
        [("IPv6 address add (with duplicate detection)", ["addr add 2001:db8::7/64 dev v0"], 1),
         ("IPv6 address remove", ["addr del 2001:db8::7/64 dev v0"], 1)],
        [("IPv6 address add (nodad)", ["addr add 2001:db8::8/64 dev v0 nodad"], 1),
         ("IPv6 address remove", ["addr del 2001:db8::8/64 dev v0"], 1)],
    ]
    for family, default, (a, b, c) in (("IPv4", "default", v4), ("IPv6", "::/0", v6)):
        cycles.append([
            (f"{family} default route add", [f"route add {default} via {a} dev v0"], 1),
            (f"{family} default route replace", [f"route replace {default} via {c} dev v0"], 1),
            (f"{family} default route remove", [f"route del {default}"], 1)])
        cycles.append([
            (f"{family} multipath default add", [f"route add {multipath(default, [(a, 'v0'), (b, 'v1')])}"], 1),
            (f"{family} multipath next hop added",
             [f"route replace {multipath(default, [(a, 'v0'), (b, 'v1'), (c, 'v0')])}"], 1),
            (f"{family} multipath next hop removed", [f"route replace {multipath(default, [(a, 'v0'), (b, 'v1')])}"],
             1),
            (f"{family} multipath default remove", [f"route del {default}"], 1)])
    cycles.append([
        ("next-hop objects added (unused)", ["-batch:nexthop add id 1 via 192.0.2.254 dev v0;"
                                             "nexthop add id 2 via 198.51.100.254 dev v1"], 0),
        ("default route through a next-hop object", ["route add default nhid 1"], 1),
        ("next-hop group added (unused)", ["nexthop add id 3 group 1/2"], 0),
        ("default route moved to the group", ["route replace default nhid 3"], 1),
        ("group member's gateway replaced", ["nexthop replace id 2 via 198.51.100.253 dev v1"], 1),
        ("member taken out of the group", ["nexthop replace id 3 group 1"], 1),
        ("default route through next-hop object removed", ["route del default"], 1),
        ("next-hop objects removed (unused)", ["-batch:nexthop del id 3;nexthop del id 2;nexthop del id 1"], 0)])
    cycles.append([
        ("IPv4 multipath default add", [f"route add {multipath('default', [(v4[0], 'v0'), (v4[1], 'v1')])}"], 1),
        ("link down under a multipath default", ["link set v1 down"], 1),
        ("link up under a multipath default", ["link set v1 up"], 1),
        ("IPv4 multipath default remove", ["route del default"], 1)])
    fifty = [f"198.51.100.{i}/32" for i in range(100, 150)]
    thousand = [f"2001:db8:2::{i:x}/128" for i in range(1, 1001)]
    cycles.append([
        ("fifty IPv4 addresses added in one ip -batch", ["-batch:" + ";".join(f"addr add {a} dev v0" for a in fifty)], 1),
        ("fifty IPv4 addresses removed in one ip -batch", ["-batch:" + ";".join(f"addr del {a} dev v0" for a in fifty)],
         1),
        ("a thousand IPv6 addresses (nodad) added in one ip -batch",
         ["-batch:" + ";".join(f"addr add {a} dev v0 nodad" for a in thousand)], 1),
        ("a thousand IPv6 addresses removed in one ip -batch",
         ["-batch:" + ";".join(f"addr del {a} dev v0" for a in thousand)], 1)])
    cycles.append([
        ("address then default route, two ip processes (a DHCP hook)",
         ["sh:ip addr add 192.0.2.9/24 dev v0 && ip route add default via 192.0.2.254 dev v0"], 1),
        ("default route then address removed, two ip processes",
         ["sh:ip route del default && ip addr del 192.0.2.9/24 dev v0"], 1)])
    return cycles


def run_ip(ns, command):
    if command.startswith("-batch:"):
        ns.batch(command[len("-batch:"):].split(";"))
    elif command.startswith("sh:"):
        subprocess.run(["sh", "-c", command[3:].replace("ip ", f"ip -n {ns.name} ")], check=True,
                       stdout=subprocess.DEVNULL)
    else:
        ns.ip(*command.split())


def measure_netlink(repeats, probes, matching=None, compat_modes=("1", "0")):
    tally = Tally()
    for compat in compat_modes:
        ns = NetworkNamespace()
        probe = listener = None
        try:
            subprocess.run(ns.prefix() + ["sh", "-c", f"echo {compat} > /proc/sys/net/ipv4/nexthop_compat_mode"],
                           check=True)
            listener = RouteListener(ns.name)
            two_uplinks(ns)
            if probes:
                probe = TimedLines(ns.prefix() + [str(BIN / "linkprobe")])
                probe.next_line(), probe.next_line()
            listener.wait_quiet(2.5)
            for cycle in netlink_cycles():
                if matching and not any(matching in kind for kind, _, _ in cycle):
                    continue
                uses_next_hops = any("nhid" in c or "nexthop add id" in c for _, commands, _ in cycle for c in commands)
                if compat == "0" and not uses_next_hops:
                    continue  # compatibility mode changes only next-hop objects' messages
                suffix = f" (compat mode {compat})" if uses_next_hops else ""
                for _ in range(repeats):
                    for kind, commands, expected in cycle:
                        if probe:
                            probe.drain(0.0)
                        start = time.monotonic()
                        for command in commands:
                            run_ip(ns, command)
                        # Duplicate address detection answers in 1 to 2 s; nothing else is slower.
                        slow = kind.startswith("link up") or kind.startswith("IPv6 address add (with")
                        time.sleep(2.5 if slow else 1.0)
                        listener.wait_quiet(1.0)
                        heard = listener.since(start)
                        lines = None
                        if probe:
                            lines = 0
                            while probe.next_line(0.3)[0] is not None:
                                lines += 1
                        tally.add(kind + suffix, [t for t, _ in heard], [label for _, label in heard], lines,
                                  expected)
                    two_uplinks(ns)
                    # A link that came back sets duplicate address detection going again.
                    listener.wait_quiet(2.5 if any(kind.startswith("link") for kind, _, _ in cycle) else 1.0)
        finally:
            if probe:
                probe.stop()
            if listener:
                listener.stop()
            ns.delete()
    return tally


# ---------------------------------------------------------------------------------------------
# D-Bus: dbus-monitor's stamps, and which signals powerprobe counts

# What powerprobe counts (platform/upower_properties.cc): OnBattery of the service, these of a
# device, and devices added or removed.
DEVICE_PROPERTIES = {"Online", "State", "Percentage", "TimeToEmpty", "TimeToFull", "IsPresent", "Type",
                     "PowerSupply", "WarningLevel", "BatteryLevel"}


class SignalMonitor:
    """dbus-monitor on the bus, watching every signal under /org/freedesktop/UPower; each signal
    as (wall-clock seconds as dbus-monitor stamped it, description, counted by powerprobe)."""

    HEADER = re.compile(r"^signal time=(\d+\.\d+) sender=(\S+) .* path=([^;]+); interface=([^;]+); member=(\S+)")

    def __init__(self, address, env):
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--address", address, "--monitor",
             "type='signal',path_namespace='/org/freedesktop/UPower'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.raw = []  # [stamp, path, interface, member, strings], the strings filled as they come
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        current = None
        after_entry = False
        for line in self.proc.stdout:
            match = self.HEADER.match(line)
            if match:
                stamp, _, path, interface, member = match.groups()
                current = None
                if path.startswith("/org/freedesktop/UPower"):
                    current = [float(stamp), path, interface, member, []]
                    self.raw.append(current)
                continue
            text = line.strip()
            if current is not None and text.startswith('string "'):
                # The interface (the first string), then each property name that opens a dict entry.
                if not current[4] or after_entry:
                    current[4].append(text[len('string "'):-1])
            after_entry = text == "dict entry("

    @staticmethod
    def classify(stamp, path, interface, member, strings):
        device = path.rsplit("/", 1)[-1]
        if member == "PropertiesChanged" and strings:
            changed_interface, names = strings[0], strings[1:]
            counted = any((changed_interface == "org.freedesktop.UPower" and n == "OnBattery") or
                          (changed_interface == "org.freedesktop.UPower.Device" and n in DEVICE_PROPERTIES)
                          for n in names)
            return stamp, f"{device} {'+'.join(names)}", counted
        if interface == "org.freedesktop.UPower" and member in ("DeviceAdded", "DeviceRemoved"):
            return stamp, member, True
        return stamp, f"{device} {member}", False

    def since(self, start_wall):
        return [self.classify(*record) for record in list(self.raw) if record[0] >= start_wall]

    def wait_quiet(self, quiet, longest=15.0):
        time.sleep(0.1)  # for dbus-monitor's output to be read
        deadline = time.time() + longest
        while time.time() < deadline:
            last = self.raw[-1][0] if self.raw else 0.0
            if time.time() - last >= quiet:
                return
            time.sleep(0.05)

    def stop(self):
        end(self.proc)


def tally_signals(tally, kind, heard, lines, expected, counted_only):
    chosen = [s for s in heard if s[2]] if counted_only else heard
    tally.add(kind, [s[0] for s in chosen], [s[1] for s in chosen], lines, expected)


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    env.update(extra or {})
    return env


def measure_upowerd(repeats, probes):
    """Runs under umockdev-wrapper: this process must see the simulated sysfs to send uevents."""
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="burst-upower-"))
    (workdir / "history").mkdir()
    bus = SystemBus(workdir)
    bus.start()
    testbed = UMockdev.Testbed.new()
    ac = testbed.add_device("power_supply", "AC", None, ["type", "Mains", "online", "1"], [])
    battery_attributes = {"type": "Battery", "present": "1", "status": "Charging", "energy_full": "60000000",
                          "energy_full_design": "80000000", "energy_now": "48000000", "voltage_now": "12000000"}
    battery = testbed.add_device("power_supply", "BAT0", None,
                                 [x for kv in battery_attributes.items() for x in kv], [])
    monitor = SignalMonitor(bus.address, clean_env())
    # upowerd keeps its history in /var/lib/upower: a folder of ours is bound over it.
    daemon = subprocess.Popen(
        private_mounts([(workdir / "history", "/var/lib/upower")]) + ["/usr/libexec/upowerd"],
        env={**clean_env(), "DBUS_SYSTEM_BUS_ADDRESS": bus.address, "UMOCKDEV_DIR": testbed.get_root_dir(),
             "LD_PRELOAD": "libumockdev-preload.so.0"},
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    probe = None
    tallies = {"all": Tally(), "counted": Tally()}
    try:
        wait_for(lambda: bus.connection().name_has_owner("org.freedesktop.UPower"), "upowerd")
        if probes:
            probe = TimedLines([str(BIN / "powerprobe")], env=clean_env({"DBUS_SYSTEM_BUS_ADDRESS": bus.address}))
            probe.next_line()
        monitor.wait_quiet(2.0)

        def change(device, **attributes):
            for name, value in attributes.items():
                testbed.set_attribute(device, name, value)
            testbed.uevent(device, "change")

        added = {}

        def add_battery():
            added["BAT1"] = testbed.add_device("power_supply", "BAT1", None,
                                               [x for kv in battery_attributes.items() for x in kv], [])

        def remove_battery():
            testbed.uevent(added["BAT1"], "remove")
            testbed.remove_device(added["BAT1"])

        cycle = [
            ("adapter unplugged (its uevent only)", lambda: change(ac, online="0")),
            ("adapter plugged in (its uevent only)", lambda: change(ac, online="1")),
            ("adapter unplugged, battery discharging (both uevents)",
             lambda: (change(ac, online="0"), change(battery, status="Discharging"))),
            ("adapter plugged in, battery charging (both uevents)",
             lambda: (change(ac, online="1"), change(battery, status="Charging"))),
            ("battery charge changed", lambda: change(battery, energy_now="47000000")),
            ("battery charge changed back", lambda: change(battery, energy_now="48000000")),
            ("battery state changed (charging to full)", lambda: change(battery, status="Full")),
            ("battery state changed (full to charging)", lambda: change(battery, status="Charging")),
            ("battery added", add_battery),
            ("battery removed", remove_battery),
        ]
        for _ in range(repeats):
            for kind, act in cycle:
                if probe:
                    probe.drain(0.0)
                start_wall = time.time()
                act()
                # upowerd polls the batteries every second for a while after a change of the
                # adapter: long enough to see those polls.
                time.sleep(6.0 if "adapter" in kind else 2.0)
                monitor.wait_quiet(1.5)
                tally_action(tallies, kind, monitor.since(start_wall), probe)
    finally:
        if probe:
            probe.stop()
        end(daemon)
        monitor.stop()
        bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return tallies


def tally_action(tallies, kind, heard, probe):
    """Counts the signals one action gave, and the lines the probe wrote for it, if it runs."""
    lines = None
    if probe:
        lines = 0
        while probe.next_line(0.3)[0] is not None:
            lines += 1
    tally_signals(tallies["all"], kind, heard, None, None, False)
    tally_signals(tallies["counted"], kind, heard, lines, 1, True)


def measure_mock(repeats, probes):
    """The steps that the end-to-end tests and the benchmark drive through the mock."""
    import dbus
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="burst-mock-"))
    bus = SystemBus(workdir)
    bus.start()
    monitor = SignalMonitor(bus.address, clean_env())
    probe = None
    tallies = {"all": Tally(), "counted": Tally()}
    battery, ac = "/org/freedesktop/UPower/devices/mock_BAT", "/org/freedesktop/UPower/devices/mock_AC"
    try:
        bus.start_upower()
        mock = bus.upower()
        mock.AddAC("mock_AC", "Mock AC")
        if probes:
            probe = TimedLines([str(BIN / "powerprobe")], env=clean_env({"DBUS_SYSTEM_BUS_ADDRESS": bus.address}))
            probe.next_line()
        monitor.wait_quiet(1.0)
        cycle = [
            ("battery added (AddDischargingBattery)",
             lambda i: mock.AddDischargingBattery("mock_BAT", "Mock Battery", 30.0, 1200)),
            ("percentage set (the benchmark's event)",
             lambda i: mock.SetDeviceProperties(battery, {"Percentage": dbus.Double(40.0 + i % 2, variant_level=1)})),
            ("two battery properties together (one call)",
             lambda i: mock.SetDeviceProperties(battery, {"Percentage": dbus.Double(29.0 + i % 2, variant_level=1),
                                                          "TimeToEmpty": dbus.Int64(1100, variant_level=1)})),
            ("adapter offline, then OnBattery (two calls, as the test does)",
             lambda i: (mock.SetDeviceProperties(ac, {"Online": dbus.Boolean(False, variant_level=1)}),
                        bus.set_main_property("OnBattery", dbus.Boolean(True)))),
            ("adapter online, then OnBattery (two calls)",
             lambda i: (mock.SetDeviceProperties(ac, {"Online": dbus.Boolean(True, variant_level=1)}),
                        bus.set_main_property("OnBattery", dbus.Boolean(False)))),
            ("battery removed (RemoveDevice)", lambda i: mock.RemoveDevice(battery)),
        ]
        for i in range(repeats):
            for kind, act in cycle:
                if probe:
                    probe.drain(0.0)
                start_wall = time.time()
                act(i)
                time.sleep(0.6)
                monitor.wait_quiet(0.5)
                tally_action(tallies, kind, monitor.since(start_wall), probe)
    finally:
        if probe:
            probe.stop()
        monitor.stop()
        bus.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return tallies


# ---------------------------------------------------------------------------------------------

def spinners(count):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--probes", action="store_true", help="count linkprobe's and powerprobe's lines too")
    parser.add_argument("--load", action="store_true", help="keep both cores busy while measuring")
    parser.add_argument("--only", choices=["netlink", "upowerd", "mock"], action="append")
    parser.add_argument("--matching", help="only the network cycles with an action whose name holds this")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # the upowerd child's answer
    args = parser.parse_args()
    parts = args.only or ["netlink", "upowerd", "mock"]

    if args.json:  # the child under umockdev-wrapper
        tallies = measure_upowerd(args.repeats, args.probes)
        print(json.dumps({k: t.to_json() for k, t in tallies.items()}))
        return

    busy = spinners(2) if args.load else []
    try:
        print(f"Measured {time.strftime('%Y-%m-%d')}, {args.repeats} of each action"
              f"{', both cores kept busy' if args.load else ''}; times in ms from the first message of the action.")
        print(f"A gap of {LATER * 1000:.0f} ms or more ends a burst; what comes after it is listed as later.")
        if "netlink" in parts:
            tally = measure_netlink(args.repeats, args.probes, args.matching)
            print("\n## rtnetlink messages per `ip` action (veth pair, private namespace)\n")
            print(tally.table("linkprobe" if args.probes else None))
            print(f"\n{tally.summary()}")
            print("\nThe burst with the largest gap, where that gap is 1 ms or more (ms after its first message):\n")
            print(tally.widest())
        if "upowerd" in parts:
            child = subprocess.run(["umockdev-wrapper", sys.executable, "-m", "bench.burst_spacing", "--json",
                                    "--repeats", str(args.repeats)] + (["--probes"] if args.probes else []),
                                   stdout=subprocess.PIPE, text=True, check=True)
            tallies = {k: Tally.from_json(v) for k, v in json.loads(child.stdout).items()}
            print("\n## upowerd's signals per change of a simulated sysfs (umockdev)\n")
            print("Every signal under /org/freedesktop/UPower:\n")
            print(tallies["all"].table())
            print(f"\n{tallies['all'].summary()}\n")
            print("Only the signals powerprobe counts:\n")
            print(tallies["counted"].table("powerprobe" if args.probes else None))
            print(f"\n{tallies['counted'].summary()}")
            print("\nThe burst with the largest gap, where that gap is 1 ms or more (ms after its first signal):\n")
            print(tallies["all"].widest())
        if "mock" in parts:
            tallies = measure_mock(args.repeats, args.probes)
            print("\n## python-dbusmock's UPower template, driven as the tests and the benchmark drive it\n")
            print("These bursts are the mock's and the driving script's, not UPower's. "
                  "Only the signals powerprobe counts:\n")
            print(tallies["counted"].table("powerprobe" if args.probes else None))
            print(f"\n{tallies['counted'].summary()}")
    finally:
        for p in busy:
            end(p)


if __name__ == "__main__":
    main()
