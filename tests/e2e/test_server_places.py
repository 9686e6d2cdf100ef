"""Servers found wherever their libraries look for them: a sound server on TCP, in a list, at the
system-wide socket or behind a link; a bus at its second address; folders that may not be
watched; and programs that have nobody to write to."""
import json
import os
import pwd
import shutil
import subprocess
import tempfile

import pytest

from tests.rigs import server_places
from tests.rigs.focus import OFF, make_database
from tests.rigs.proc import Spent, inotify_instances, tcp_states
from tests.rigs.programs import BIN, hermetic, in_home, private_mounts, real_home, wait_for
from tests.rigs.sound import deskprobe_env

# Deadlines for the line that says a server was found, which tell how it was found: a watch
# finds it at once, the slow timer within its five seconds (with room for a busy machine).
AT_ONCE = 2
WITHIN_THE_SLOW_TIMER = 8


def volume(line):
    assert line is not None, "no line in time"
    event = json.loads(line)
    assert event["event"] == "volume", line
    return event["percent"], event["muted"]


@pytest.fixture
def shared_folder():
    """A folder that the unprivileged user may enter, for servers and links."""
    folder = server_places.shared_folder()
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def servers():
    """Sound servers a test starts; all killed when it ends."""
    started = []

    def make(folder, **options):
        server = server_places.pulse_server(folder, **options)
        started.append(server)
        return server

    yield make
    for server in started:
        server.kill()


@pytest.fixture
def odd_place(shared_folder):
    """Stands up a place of tests.rigs.server_places in the shared folder; its server is ended
    when the test ends."""
    made = []

    def make(where, *args):
        made.append(where(shared_folder, *args))
        return made[-1]

    yield make
    for place in made:
        place.stop()


def quiet_home(private_home):
    """The private home with a Focus database, so that the Focus watcher never wakes."""
    home, _ = private_home
    make_database(home, OFF, "Work")
    return home


def start_deskprobe(run_probe, prefix, env, first_lines):
    probe = run_probe(prefix + [BIN / "deskprobe"], env=env)
    lines = [probe.read_line() for _ in first_lines]
    assert [json.loads(line)["event"] if line else None for line in lines] == first_lines
    return probe


def quiet_stretch(probe, seconds):
    """What the probe spends over `seconds` in which it writes nothing."""
    spent = Spent(probe.proc.pid)
    assert probe.quiet_for(seconds)
    return spent


def threads_started(pid, seconds):
    """How many threads `pid` starts over `seconds`, as strace sees them."""
    with tempfile.NamedTemporaryFile(mode="r") as trace:
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace.name,
                                   "-p", str(pid)], stderr=subprocess.DEVNULL)
        try:
            tracer.wait(seconds)
        except subprocess.TimeoutExpired:
            tracer.terminate()
            tracer.wait()
        return sum(1 for line in trace if "clone" in line)


def test_a_sound_server_on_tcp_is_followed_from_the_start_and_when_it_comes_back(
        run_probe, private_home, netns, odd_place):
    place = odd_place(server_places.sound_on_tcp, netns)
    server = place.server
    server.start()
    probe = start_deskprobe(run_probe, place.prefix(quiet_home(private_home)), place.env(),
                            ["volume", "focus", "ready"])
    server.pactl("set-sink-volume", "alpha", "30%")
    assert volume(probe.read_line()) == (30, False), "a change over TCP"

    server.kill()
    assert probe.quiet_for(1.0)
    assert quiet_stretch(probe, 5.0).at_rest(wake_ups=2), "a network address is knocked at on a slow timer only"
    # A try through the sound-server library would start its resolver thread each time.
    assert threads_started(probe.proc.pid, 11.0) == 0, "two slow timers, only knocks at the port"
    server.start()
    assert volume(probe.read_line(WITHIN_THE_SLOW_TIMER)) == (100, False), "the server back within the slow timer"


def test_a_sound_server_across_a_network_is_tried_as_soon_as_a_late_knock_is_answered(
        run_probe, private_home, linked_hosts, servers, shared_folder):
    hosts = linked_hosts
    prefix = hosts.client_prefix() + in_home(quiet_home(private_home), [])
    server = servers(shared_folder / "remote", tcp_port=4713, tcp_host=hosts.SERVER, prefix=hosts.server_prefix())
    server.start()
    probe = start_deskprobe(run_probe, prefix, deskprobe_env(f"tcp:{hosts.SERVER}:4713"), ["volume", "focus", "ready"])
    server.pactl("set-sink-volume", "alpha", "30%")  # so that the server back at 100% is a change
    assert volume(probe.read_line()) == (30, False)
    pid = probe.proc.pid

    server.kill()
    # Neither established nor half closed: deskprobe has let the connection go.
    wait_for(lambda: not {"01", "08"} & set(tcp_states(pid, hosts.SERVER, 4713)), "the connection's end")
    hosts.unplug()
    server.start()  # back, but out of reach: the next knock's opening is lost on the way
    wait_for(lambda: "02" in tcp_states(pid, hosts.SERVER, 4713), "the slow timer's knock", timeout=7)
    hosts.plug()  # the opening sent again, about a second after the first, is answered
    assert volume(probe.read_line(3)) == (100, False), "the server once the knock is answered, before the next slow try"


@pytest.mark.parametrize("where", [server_places.sound_second_in_list, server_places.sound_behind_link],
                         ids=["second", "behind a link whose target is missing"])
def test_a_sound_server_is_followed_at_every_path_the_library_tries(
        run_probe, private_home, odd_place, where):
    place = odd_place(where)
    server = place.server
    probe = start_deskprobe(run_probe, place.prefix(quiet_home(private_home)), place.env(), ["focus", "ready"])
    server.folder.mkdir(exist_ok=True)
    server.start()
    assert volume(probe.read_line(AT_ONCE)) == (100, False), "the server where the library found it"
    server.pactl("set-sink-volume", "alpha", "30%")
    assert volume(probe.read_line()) == (30, False)

    server.proc.terminate()  # a clean stop: the server removes its socket
    server.proc.wait()
    assert probe.quiet_for(0.5)
    server.start()
    assert volume(probe.read_line(AT_ONCE)) == (100, False), "the server after a clean restart"


def includes_without_end(shape):
    """client.conf and the files it includes, name by name, in a shape whose reading never ends
    in the sound-server library; "FIRST" stands for the first settings, "MORE" for the others."""
    if shape == "itself":
        return {"client.conf": ["FIRST", "MORE"] + [".include client.conf"] * 6}
    if shape == "a chain past the depth bound":  # client.conf includes f1.conf, ..., f9.conf itself
        return {"client.conf": ["FIRST", ".include f1.conf"], "f1.conf": ["MORE", ".include f2.conf"],
                **{f"f{i}.conf": [f".include f{i + 1}.conf"] for i in range(2, 9)}, "f9.conf": [".include f9.conf"]}
    # 70 files, the last including itself
    return {"client.conf": ["FIRST"] + [f".include w{i}.conf" for i in range(1, 71)], "w1.conf": ["MORE"],
            **{f"w{i}.conf": ["# nothing"] for i in range(2, 70)}, "w70.conf": [".include w70.conf"]}


# The programs that read the volume, and whether /proc is hidden from them: without it, no copy of
# the configuration can be named, and the library is given the server and the cookie file alone.
VOLUME_READERS = {"deskprobe": (["deskprobe"], False), "probe-bar": (["probe-bar", "waybar", "volume"], False),
                  "deskprobe without /proc": (["deskprobe"], True)}


@pytest.mark.parametrize("reader", list(VOLUME_READERS))
@pytest.mark.parametrize("shape", ["itself", "a chain past the depth bound", "70 files"])
def test_a_client_configuration_that_includes_itself_reaches_the_library_whole_cookie_and_all(
        run_probe, private_home, netns, servers, shared_folder, shape, reader):
    # Over TCP no client is let in by its user's credentials: only the cookie lets it in.
    cookie = shared_folder / "cookie"
    cookie.write_bytes(os.urandom(256))
    server = servers(shared_folder / "tcp", tcp_port=4713, prefix=netns.prefix(), cookie=cookie)
    server.start()
    server.pactl("set-sink-volume", "alpha", "30%")
    home = quiet_home(private_home)
    own = home / ".config" / "pulse"
    own.mkdir(parents=True)
    for name, lines in includes_without_end(shape).items():
        text = "\n".join(lines) + "\n"
        (own / name).write_text(text.replace("FIRST", "default-server = tcp:127.0.0.1:4713")
                                .replace("MORE", f"autospawn = no\ncookie-file = {cookie}"))
    before = sorted(own.iterdir())

    program, hide_proc = VOLUME_READERS[reader]
    binds = [(home, real_home())]
    if hide_proc:
        (shared_folder / "empty").mkdir()
        binds.append((shared_folder / "empty", "/proc"))
    probe = run_probe(netns.prefix() + private_mounts(binds) + [BIN / program[0], *program[1:]],
                      env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    first = probe.read_line(AT_ONCE)
    if program[0] == "deskprobe":
        assert volume(first) == (30, False), "the volume, let in by the cookie the configuration names"
    else:
        assert first is not None and json.loads(first)["text"] == "volume 30%", first
    assert probe.proc.poll() is None
    assert sorted(own.iterdir()) == before, "no cookie of the library's own making in the home"


@pytest.mark.parametrize("runtime", ["XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH"])
def test_the_system_wide_sound_server_is_followed_beside_the_users_own(
        run_probe, private_home, odd_place, shared_folder, runtime):
    place = odd_place(server_places.sound_system_wide)
    server = place.server
    server.start()
    env = place.env()
    if runtime == "PULSE_RUNTIME_PATH":
        env["PULSE_RUNTIME_PATH"] = str(shared_folder / "pulse-runtime")
    probe = start_deskprobe(run_probe, place.prefix(quiet_home(private_home)), env, ["volume", "focus", "ready"])

    server.kill()  # its socket stays behind
    assert probe.quiet_for(0.5)
    server.start()
    server.pactl("set-sink-volume", "alpha", "40%")
    assert volume(probe.read_line(3)) == (40, False), "the system-wide server after its restart"


def test_many_socket_paths_take_one_inotify_instance_and_leave_the_users_others_alone(
        run_probe, servers, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for a private user and mount namespace")
    home = tmp_path / "home"  # no Focus database: the Focus watcher holds no instance
    home.mkdir()
    places = [tmp_path / f"server-{i}" for i in range(300)]
    # A user namespace of its own stands for the user: its limit of 20 instances is all the
    # program may take, and none of the machine's.
    prefix = ["unshare", "-U", "-r", "-m", "--propagation", "private", "sh", "-c",
              'echo 20 > /proc/sys/user/max_inotify_instances && mount --bind "$0" "$1" && shift && exec "$@"',
              str(home), pwd.getpwuid(os.getuid()).pw_dir]
    env = deskprobe_env(" ".join(f"unix:{place}/native" for place in places))
    probe = run_probe(prefix + [BIN / "deskprobe"], env=env)
    assert json.loads(probe.read_line()) == {"event": "ready"}
    pid = probe.proc.pid
    assert inotify_instances(pid) == 1

    another = subprocess.run(["nsenter", "-t", str(pid), "-U", "/usr/bin/python3", "-c",
                              "import ctypes, sys; sys.exit(ctypes.CDLL(None).inotify_init1(0) < 0)"])
    assert another.returncode == 0, "another program of the same user still gets an instance"
    assert probe.quiet_for(11.0), "two slow tries: the places beyond those watched"
    assert inotify_instances(pid) == 1, "the slow tries make no instance of their own"

    server = servers(places[-1])
    server.start()
    assert volume(probe.read_line(WITHIN_THE_SLOW_TIMER)) == (100, False), "a server beyond the places watched, found by the slow timer"


def test_a_stale_socket_costs_nothing_and_the_server_that_replaces_it_is_followed(
        run_probe, private_home, odd_place):
    place = odd_place(server_places.sound_stale_socket)
    server = place.server
    probe = start_deskprobe(run_probe, place.prefix(quiet_home(private_home)), place.env(), ["focus", "ready"])
    assert probe.quiet_for(4.5), "a few short tries, 100 ms apart and doubling"
    assert quiet_stretch(probe, 6.0).at_rest(wake_ups=0), "a socket that refuses is not tried again until it is replaced"
    server.start()  # removes the stale file and binds anew
    assert volume(probe.read_line(AT_ONCE)) == (100, False)


def test_a_folder_that_may_not_be_watched_is_looked_at_on_a_slow_timer_only(
        run_probe, odd_place):
    place = odd_place(server_places.sound_in_unwatchable_folder)
    server = place.server
    probe = run_probe(place.prefix() + [BIN / "deskprobe"], env=place.env())
    assert json.loads(probe.read_line()) == {"event": "ready"}
    assert probe.quiet_for(0.5)
    # The slow timer and the Focus database's retry, each every five seconds.
    assert quiet_stretch(probe, 10.0).at_rest(wake_ups=8), "no busy loop over a folder that cannot be watched"
    server.start()
    assert volume(probe.read_line(WITHIN_THE_SLOW_TIMER)) == (100, False), "the server found by the slow timer"


def restart(bus):
    bus.socket.unlink(missing_ok=True)
    bus.start()
    bus.start_upower()


BUS_PLACES = {"bus at the second address": server_places.bus_second_address,
              "stale socket": server_places.bus_at_one_address,
              "folder that may not be watched": server_places.bus_in_unwatchable_folder}


@pytest.mark.parametrize("setup", list(BUS_PLACES))
def test_powerprobe_follows_its_bus_wherever_it_may_be(run_probe, odd_place, setup):
    place = odd_place(BUS_PLACES[setup])
    bus = place.server
    bus.start()
    bus.start_upower()
    probe = run_probe(place.prefix() + [BIN / "powerprobe"], env=place.env())
    assert probe.read_line() == "ready"

    bus.kill_daemon()  # its socket stays behind
    assert probe.quiet_for(4.5), "a few short tries"
    spent = quiet_stretch(probe, 6.0)
    if setup == "folder that may not be watched":
        assert spent.at_rest(wake_ups=4), "only the slow timer"
    else:
        assert spent.at_rest(wake_ups=0), "a refusing socket is waited out by its folder watch"
    restart(bus)
    assert probe.read_line(WITHIN_THE_SLOW_TIMER if setup.startswith("folder") else AT_ONCE) == "change", "the bus back"


@pytest.mark.parametrize("output", [">&-", "1</dev/null", ">/dev/full"],
                         ids=["closed", "open only for reading", "every write failing"])
@pytest.mark.parametrize("program", ["deskprobe", "linkprobe", "powerprobe"])
def test_a_program_that_cannot_write_its_lines_ends_at_once_with_status_one(program, output, request):
    env = deskprobe_env()
    if program == "powerprobe":  # a bus to watch, so that only the output can end it
        bus = request.getfixturevalue("system_bus")
        bus.start_upower()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
    result = subprocess.run(hermetic(["sh", "-c", f'exec "$0" {output}', BIN / program]), stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env, timeout=5)
    assert (result.returncode, result.stderr) == (1, b"")


def test_closed_standard_input_and_error_are_never_taken_by_the_programs_own_files(run_probe):
    probe = run_probe(["sh", "-c", 'exec "$0" <&- 2>&-', BIN / "deskprobe"], env=deskprobe_env())
    assert json.loads(probe.read_line()) == {"event": "ready"}
    for fd in (0, 2):
        assert os.readlink(f"/proc/{probe.proc.pid}/fd/{fd}") == "/dev/null"


def test_the_power_block_started_before_its_bus_holds_no_watch_once_connected(run_probe, system_bus):
    system_bus.kill_daemon()
    system_bus.socket.unlink()
    probe = run_probe([BIN / "probe-bar", "i3blocks", "power"], env={"DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    assert probe.read_line(3) == "power n/a"
    wait_for(lambda: inotify_instances(probe.proc.pid) == 1, "the bus's folder watched")
    system_bus.start()
    system_bus.start_upower()
    assert probe.read_line(3) == "power AC", "UPower's display device read"
    assert inotify_instances(probe.proc.pid) == 0, "a connected block holds no watch"
