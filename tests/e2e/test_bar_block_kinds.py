"""What the volume and network blocks tell a bar of the device behind them: the default output's
name and kind, against PulseAudio and PipeWire with sinks that say how they are attached; the
kind of the default route's interface, in a network namespace with a veth pair and a tun device."""
import json
import subprocess

import pytest

from tests.rigs.programs import BIN, wait_for


def shown(probe):
    line = probe.read_line()
    assert line is not None, "no line in time"
    block = json.loads(line)
    return block["tooltip"], block["alt"], block["class"]


@pytest.fixture(params=["PulseAudio", "PipeWire"])
def sound_server(request, pulse_server, tmp_path):
    if request.param == "PulseAudio":
        pulse_server.start()
        yield pulse_server
    else:
        pipewire = request.getfixturevalue("pipewire")
        pipewire.start()
        yield pipewire


def set_default(server, sink):
    if hasattr(server, "set_default"):
        server.set_default(sink)  # as the session manager is told, on PipeWire
    else:
        server.pactl("set-default-sink", sink)


def default_sink(server):
    return subprocess.run(["pactl", "info"], env={"PATH": "/usr/bin:/bin", "PULSE_SERVER": server.address},
                          capture_output=True, text=True).stdout


def test_the_volume_block_names_the_default_output_and_its_kind_and_follows_the_default(run_probe, sound_server):
    sound_server.add_sink("phones", "Desk Phones", form_factor="headphone", bus="usb")
    sound_server.add_sink("buds", "Ear & Buds", form_factor="headset", bus="bluetooth")
    sound_server.add_sink("monitor", "Office Speakers", form_factor="speaker", bus="pci")
    sound_server.pactl("set-sink-volume", "alpha", "40%")
    set_default(sound_server, "alpha")  # PulseAudio may have taken a new sink for its default
    wait_for(lambda: "Default Sink: alpha" in default_sink(sound_server), "alpha the default sink")
    probe = run_probe([BIN / "probe-bar", "waybar", "volume"], env={"PATH": "/usr/bin:/bin",
                                                                     "PULSE_SERVER": sound_server.address})
    first = shown(probe)
    assert first[1:] == ("on", "on") and first[0].startswith("Volume 40% on "), "a null sink that says nothing"
    steps = [
        ("headphones on USB", lambda: set_default(sound_server, "phones"),
         ("Volume 100% on Desk Phones", "headphones", ["on", "headphones"])),
        ("muted: the alt says so, the class keeps the kind", lambda: sound_server.pactl("set-sink-mute", "phones", "1"),
         ("Volume 100%, muted, on Desk Phones", "muted", ["muted", "headphones"])),
        ("a Bluetooth headset, named as data", lambda: set_default(sound_server, "buds"),
         ("Volume 100% on Ear &amp; Buds", "bluetooth", ["on", "bluetooth"])),
        ("speakers on a card", lambda: set_default(sound_server, "monitor"),
         ("Volume 100% on Office Speakers", "speaker", ["on", "speaker"])),
        ("back to the sink that says nothing", lambda: set_default(sound_server, "alpha"), first),
    ]
    for behaviour, change, expected in steps:
        change()
        assert shown(probe) == expected, behaviour


class TunDevice:
    """tun0 in the namespace, with carrier while a process there holds it open, as a VPN client does."""

    HOLD = ("import fcntl, os, signal, struct, sys\n"
            "fd = os.open('/dev/net/tun', os.O_RDWR)\n"
            "fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', b'tun0', 0x0001 | 0x1000))  # TUNSETIFF: tun, no header\n"
            "print('held', flush=True)\n"
            "signal.pause()\n")

    def __init__(self, netns):
        netns.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
        self.holder = subprocess.Popen(netns.prefix() + ["/usr/bin/python3", "-c", self.HOLD],
                                       stdout=subprocess.PIPE, text=True)
        assert self.holder.stdout.readline() == "held\n"

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


def test_the_network_block_tells_the_kind_of_the_default_routes_interface(run_probe, netns):
    netns.batch(["address add 192.0.2.10/24 dev v0", "link set v0 up", "route add default via 192.0.2.1 dev v0"])
    tun = TunDevice(netns)
    try:
        probe = run_probe(netns.prefix() + [BIN / "probe-bar", "waybar", "network"], env={"PATH": "/usr/bin:/bin"})
        assert shown(probe) == ("Online through v0 (wired), address 192.0.2.10", "wired", ["online", "wired"]), \
            "one end of a veth pair"
        netns.batch(["address add 198.51.100.5/32 dev tun0", "link set tun0 up",
                     "route replace default dev tun0"])
        assert shown(probe) == ("Online through tun0 (tunnel), address 198.51.100.5", "tunnel",
                                ["online", "tunnel"]), "the default route through a tun device"
        netns.ip("route", "del", "default")
        assert shown(probe) == ("Offline", "offline", "offline")
    finally:
        tun.close()
