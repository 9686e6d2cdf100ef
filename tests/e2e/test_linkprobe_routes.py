"""linkprobe and every kind of default route: several next hops, next-hop objects and groups,
IPv4 and IPv6, and a program that cannot open what it watches with."""
import subprocess

import pytest

from tests.rigs.programs import BIN
from test_linkprobe import assert_only_whole_lines, start_linkprobe


def two_uplinks(netns):
    """v0 and v1 both up and running, each with an IPv4 and an IPv6 address of its own."""
    netns.batch(["link set v0 up", "link set v1 up",
                 "addr add 192.0.2.1/24 dev v0", "addr add 2001:db8::1/64 dev v0 nodad",
                 "addr add 198.51.100.1/24 dev v1", "addr add 2001:db8:1::1/64 dev v1 nodad"])


def run_steps(probe, netns, steps):
    for behaviour, commands, expected in steps:
        with probe.held():  # the batch's messages together, however the scheduler spaces them
            netns.batch(commands)
        if expected:
            assert probe.read_line() == "change", behaviour
            assert probe.quiet_for(0.5), f"{behaviour}: more than one line"
        else:
            assert probe.quiet_for(0.6), behaviour
    assert_only_whole_lines(probe)


V4 = ("192.0.2.254", "198.51.100.254", "192.0.2.253")
V6 = ("2001:db8::fe", "2001:db8:1::fe", "2001:db8::fd")


@pytest.mark.parametrize("default,gateways", [("default", V4), ("::/0", V6)], ids=["IPv4", "IPv6"])
def test_each_update_of_a_multipath_default_route_gives_one_change(run_probe, netns, default, gateways):
    first, second, third = gateways
    two_uplinks(netns)
    probe = start_linkprobe(run_probe, netns)
    hops = lambda *pairs: " ".join(f"nexthop via {gateway} dev {dev}" for gateway, dev in pairs)
    run_steps(probe, netns, [
        ("a default route with two next hops added",
         [f"route add {default} {hops((first, 'v0'), (second, 'v1'))}"], True),
        ("a third next hop added",
         [f"route replace {default} {hops((first, 'v0'), (second, 'v1'), (third, 'v0'))}"], True),
        ("that next hop removed",
         [f"route replace {default} {hops((first, 'v0'), (second, 'v1'))}"], True),
        ("a next hop's gateway replaced",
         [f"route replace {default} {hops((third, 'v0'), (second, 'v1'))}"], True),
        ("the same route set again", [f"route replace {default} {hops((third, 'v0'), (second, 'v1'))}"],
         False),
        ("a multipath default route in another table",
         [f"route add {default} table 100 {hops((first, 'v0'), (second, 'v1'))}"], False),
        ("the multipath default route deleted", [f"route del {default}"], True),
    ])


@pytest.mark.parametrize("compat", ["1", "0"], ids=["hops-in-route-dumps", "hops-only-in-next-hop-dumps"])
def test_default_routes_through_next_hop_objects_and_groups_are_followed(run_probe, netns, compat):
    # With compatibility mode off, the kernel's route messages name the next-hop object only.
    subprocess.run(netns.prefix() + ["sh", "-c", f"echo {compat} > /proc/sys/net/ipv4/nexthop_compat_mode"],
                   check=True)
    two_uplinks(netns)
    probe = start_linkprobe(run_probe, netns)
    run_steps(probe, netns, [
        ("next-hop objects that no route uses",
         ["nexthop add id 1 via 192.0.2.254 dev v0", "nexthop add id 2 via 198.51.100.254 dev v1"], False),
        ("a default route through one of them", ["route add default nhid 1"], True),
        ("a group of both, unused yet", ["nexthop add id 3 group 1/2"], False),
        ("the default route moved to the group", ["route replace default nhid 3"], True),
        ("a member of the group given another gateway", ["nexthop replace id 2 via 198.51.100.253 dev v1"], True),
        ("a member taken out of the group", ["nexthop replace id 3 group 1"], True),
        ("the default route deleted", ["route del default"], True),
    ])


def test_a_next_hop_going_down_under_a_multipath_default_is_a_change(run_probe, netns):
    two_uplinks(netns)
    netns.batch(["route add default nexthop via 192.0.2.254 dev v0 nexthop via 198.51.100.254 dev v1"])
    probe = start_linkprobe(run_probe, netns)
    run_steps(probe, netns, [
        ("one next hop's link down", ["link set v1 down"], True),
        ("and up again", ["link set v1 up"], True),
    ])


@pytest.mark.parametrize("limit", range(4, 11))
def test_without_descriptors_to_watch_with_linkprobe_ends_with_a_status_and_no_output(netns, limit):
    result = subprocess.run(netns.prefix() + ["prlimit", f"--nofile={limit}", BIN / "linkprobe"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")
