"""linkprobe, run as built, in a private network namespace with a veth pair."""
from tests.rigs.programs import BIN


def start_linkprobe(run_probe, netns):
    probe = run_probe(netns.prefix() + [BIN / "linkprobe"])
    assert sorted(probe.read_lines(2)) == ["change", "ready"], "ready and the first report, in either order"
    return probe


def assert_only_whole_lines(probe):
    assert set(probe.lines) <= {"ready", "change"}
    assert probe.lines.count("ready") == 1
    assert probe.raw_pending() == b""


def test_start_gives_one_ready_and_one_change_then_silence(run_probe, netns):
    probe = start_linkprobe(run_probe, netns)
    assert probe.quiet_for(1.0)
    assert_only_whole_lines(probe)


def test_each_update_of_the_path_gives_exactly_one_change(run_probe, netns):
    probe = start_linkprobe(run_probe, netns)
    steps = [
        ("a link with an address coming up",
         [("addr", "add", "192.0.2.1/24", "dev", "v0"), ("link", "set", "v0", "up")]),
        ("that link going down", [("link", "set", "v0", "down")]),
        ("and up again", [("link", "set", "v0", "up")]),
        ("an IPv4 address added", [("addr", "add", "198.51.100.1/24", "dev", "v0")]),
        ("that address removed", [("addr", "del", "198.51.100.1/24", "dev", "v0")]),
        ("a default route added", [("route", "add", "default", "via", "192.0.2.254", "dev", "v0")]),
        ("the gateway changed", [("route", "replace", "default", "via", "192.0.2.253", "dev", "v0")]),
        ("the default route removed", [("route", "del", "default")]),
    ]
    for behaviour, commands in steps:
        with probe.held():  # the step's messages together, however the scheduler spaces the commands
            for command in commands:
                netns.ip(*command)
        assert probe.read_line() == "change", behaviour
        assert probe.quiet_for(0.5), f"{behaviour}: more than one line"

    netns.ip("addr", "add", "2001:db8::1/64", "dev", "v0")
    assert probe.read_line() == "change", "an IPv6 address, once duplicate detection is done"
    assert probe.quiet_for(1.0), "an IPv6 address is reported once"
    assert_only_whole_lines(probe)


def test_changes_that_leave_the_path_as_it_was_give_no_line(run_probe, netns):
    netns.ip("addr", "add", "192.0.2.1/24", "dev", "v0")
    netns.ip("link", "set", "v0", "up")
    probe = start_linkprobe(run_probe, netns)
    steps = [
        ("the same address replaced", ("addr", "replace", "192.0.2.1/24", "dev", "v0")),
        ("an MTU change", ("link", "set", "v0", "mtu", "1400")),
        ("a neighbour entry", ("neigh", "add", "192.0.2.9", "lladdr", "02:00:00:00:00:09", "dev", "v0")),
        ("a route in another table", ("route", "add", "default", "via", "192.0.2.254", "dev", "v0", "table", "100")),
    ]
    for behaviour, command in steps:
        netns.ip(*command)
        assert probe.quiet_for(0.6), behaviour
    assert probe.quiet_for(10.0), "ten quiet seconds"
    assert_only_whole_lines(probe)


def test_fifty_operations_in_one_batch_give_one_change(run_probe, netns):
    netns.ip("link", "set", "v0", "up")
    probe = start_linkprobe(run_probe, netns)
    # Held meanwhile: on a busy machine the batch may pause for longer than the program's
    # 15 ms of quiet, which would make two changes of it.
    with probe.held():
        netns.batch([f"addr add 198.51.100.{i}/32 dev v0" for i in range(1, 51)])
    assert probe.read_line() == "change"
    assert probe.quiet_for(1.0)
    assert_only_whole_lines(probe)


def test_an_overflowed_receive_buffer_loses_no_change(run_probe, netns):
    netns.ip("link", "set", "v0", "up")
    probe = start_linkprobe(run_probe, netns)
    with probe.held():
        netns.batch([f"addr add 2001:db8:1::{i:x}/128 dev v0 nodad" for i in range(1, 1001)])
    assert probe.read_line() == "change"
    assert probe.quiet_for(1.5)
    assert probe.proc.poll() is None
    netns.ip("addr", "add", "192.0.2.77/24", "dev", "v0")
    assert probe.read_line() == "change", "a single change after the overflow"
    assert probe.quiet_for(0.5)
    assert_only_whole_lines(probe)
