"""What the status-bar tests stand on: a throwaway user, a display for the bars (headless sway,
Xvfb), the recipes as shipped in examples/bars/, screenshots, and the process tree below a bar."""
import ctypes
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

from tests.rigs.programs import REPO, end, wait_for

RECIPES = REPO / "examples" / "bars"
BLOCKS = ("volume", "focus", "network", "power")
WIDTH, HEIGHT = 720, 24  # the output's width and the bar's height, in pixels
FONT = "DejaVu Sans"


def recipe(name):
    return (RECIPES / name).read_text()


def indented(text, spaces):
    return "".join(" " * spaces + line if line.strip() else line for line in text.splitlines(True))


def account_command(argv):
    """Runs useradd or userdel, again while another process holds the password files' lock."""
    deadline = time.monotonic() + 10
    while (result := subprocess.run(argv, stderr=subprocess.PIPE, text=True)).returncode != 0:
        if "lock" not in result.stderr or time.monotonic() > deadline:
            raise RuntimeError(f"{argv[0]} failed: {result.stderr.strip()}")
        time.sleep(0.1)


class BarUser:
    """A system user made for one test and removed after it, with every process it ran."""

    def __init__(self, folder):
        self.name = f"probebar{os.getpid() % 100000}"
        self.home = folder / "home"
        self.runtime = folder / "run"
        account_command(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", str(self.home),
                         "--shell", "/usr/sbin/nologin", self.name])
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        for folder, mode in ((self.home, 0o755), (self.runtime, 0o700)):
            folder.mkdir(mode=mode)
            os.chown(folder, self.uid, self.gid)

    def prefix(self):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups"]

    def living_processes(self):
        return [pid for pid, info in process_table().items() if info.uid == self.uid and info.state != "Z"]

    def remove(self):
        try:
            # A process of the user may start another while we kill: repeat until none is left.
            deadline = time.monotonic() + 5
            while (left := self.living_processes()) and time.monotonic() < deadline:
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.02)
            reap_orphans()
            assert not left, f"processes of {self.name} would not end: {left}"
        finally:
            self.remove_files_left_in_tmp()
            account_command(["userdel", "--force", self.name])

    def remove_files_left_in_tmp(self):
        """What the user's programs left in /tmp (polybar's FIFOs for its old IPC, for one, which
        it leaves when it is killed)."""
        for entry in pathlib.Path("/tmp").iterdir():
            try:
                if entry.lstat().st_uid != self.uid:
                    continue
                if entry.is_dir() and not entry.is_symlink():
                    shutil.rmtree(entry, ignore_errors=True)
                else:
                    entry.unlink()
            except FileNotFoundError:
                pass


class ProcessInfo:
    def __init__(self, pid):
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        self.comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        self.state, self.ppid, self.session, self.start = fields[0], int(fields[1]), int(fields[3]), int(fields[19])
        self.uid = os.stat(f"/proc/{pid}").st_uid


def process_table():
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                table[int(entry)] = ProcessInfo(int(entry))
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass
    return table


def descendants(root):
    """(pid, start time, name) of every living process below `root`."""
    table = process_table()
    children = {}
    for pid, info in table.items():
        children.setdefault(info.ppid, []).append(pid)
    found, queue = [], list(children.get(root, []))
    while queue:
        pid = queue.pop()
        if table[pid].state != "Z":
            found.append((pid, table[pid].start, table[pid].comm))
        queue += children.get(pid, [])
    return found


def describe(processes):
    """Each process with its parent and where its descriptors lead, for a failing test."""
    table, lines = process_table(), []
    for pid, _, comm in processes:
        try:
            fds = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        except OSError:
            fds = "gone"
        lines.append(f"{pid} {comm} parent {table[pid].ppid if pid in table else '?'}: {fds}")
    return "\n".join(lines)


def still_running(processes):
    table = process_table()
    return [p for p in processes if p[0] in table and table[p[0]].start == p[1] and table[p[0]].state != "Z"]


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans(on):
    """While on, processes orphaned below the test come to the test, which reaps them: the
    machine's first process may not."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0)


def reap_orphans():
    """Reaps the ended children that no Popen of ours waits for."""
    for pid, info in process_table().items():
        if info.ppid == os.getpid() and info.state == "Z" and pid not in _spawned:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


_spawned = set()


def spawn(argv, env, stdin=subprocess.DEVNULL, **kwargs):
    proc = subprocess.Popen([str(a) for a in argv], env=env, stdin=stdin, **kwargs)
    _spawned.add(proc.pid)
    return proc


def end_spawned(proc):
    end(proc)
    _spawned.discard(proc.pid)


class Display:
    """Where a bar runs, as `user` inside `netns`: `start` brings up the display server, `run`
    starts a program on it, `screenshot` grabs the bar's strip at the top of the screen."""

    def __init__(self, user, netns, env, evidence=None):
        self.user, self.netns = user, netns
        self.env = dict(env)
        self.procs = []
        self.evidence = evidence  # a folder for what a failing test leaves to look at, or None

    def run(self, argv, **kwargs):
        proc = spawn(self.netns.prefix() + self.user.prefix() + list(argv), self.env, **kwargs)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            end_spawned(proc)


class Sway(Display):
    """Headless sway on the pixman renderer, with a runtime folder of its own."""

    def start(self, extra_config=""):
        runtime = pathlib.Path(tempfile.mkdtemp(dir=self.user.runtime, prefix="sway-"))
        os.chown(runtime, self.user.uid, self.user.gid)
        self.env["XDG_RUNTIME_DIR"] = str(runtime)
        config = runtime / "sway.conf"
        config.write_text(f"xwayland disable\noutput HEADLESS-1 resolution {WIDTH}x480\n"
                          "default_border none\n" + extra_config)
        self.env.update(WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
        self.server = self.run(["sway", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: (runtime / "wayland-1").exists() and self.ipc_socket(runtime), "sway")
        self.env.update(WAYLAND_DISPLAY="wayland-1", SWAYSOCK=str(self.ipc_socket(runtime)))
        return self

    @staticmethod
    def ipc_socket(runtime):
        return next(runtime.glob("sway-ipc.*.sock"), None)

    def screenshot(self, kind="ppm"):
        return subprocess.run(["grim", "-t", kind, "-g", f"0,0 {WIDTH}x{HEIGHT}", "-"], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout

    def swaymsg(self, *args):
        subprocess.run(["swaymsg", *args], env=self.env, stdout=subprocess.DEVNULL, check=True)


class Xvfb(Display):
    """An X server in memory; it listens on an abstract socket of the namespace only.

    It runs with -noreset, as a desktop's server lives on while its clients come and go: by
    default an X server resets when its last client leaves, and closes every connection that
    has not finished its setup yet. Each screenshot is a client of its own: without -noreset, a
    bar still setting up its connection when a screenshot leaves is dropped, and ends with "X
    connection error" before it draws anything."""

    def start(self):
        read, write = os.pipe()
        self.server = self.run(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-nolisten", "unix", "-noreset",
                                "-screen", "0", f"{WIDTH}x480x24"], pass_fds=(write,),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            display = f.readline().strip()
        assert display, "Xvfb gave no display"
        self.env["DISPLAY"] = f":{display}"
        return self

    def screenshot(self, kind="ppm"):
        return subprocess.run(self.netns.prefix() + ["import", "-display", self.env["DISPLAY"], "-window", "root",
                                                     "-crop", f"{WIDTH}x{HEIGHT}+0+0", f"{kind}:-"],
                              env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout


def wait_for_change(screenshot, before, what, timeout=5, agreeing=2):
    """The first screenshot that differs from `before`, once `agreeing` grabs in a row agree
    (the bar has drawn all of it)."""
    deadline = time.monotonic() + timeout
    shots = []
    while time.monotonic() < deadline:
        shots = shots[-(agreeing - 1):] + [screenshot()] if agreeing > 1 else [screenshot()]
        if shots[-1] != before and len(shots) == agreeing and len(set(shots)) == 1:
            return shots[-1]
        time.sleep(0.05)
    raise AssertionError(f"the bar did not change: {what}")


def wait_for_picture(screenshot, expected, what, timeout=10, evidence=None, logs=()):
    """Waits until the bar shows `expected`. When it never does, the last screenshot and
    `expected` are kept in `evidence` as PNGs, and the failure names the pixel columns where
    they differ and ends with the tails of `logs`."""
    deadline = time.monotonic() + timeout
    shown = None
    while time.monotonic() < deadline:
        if (shown := screenshot()) == expected:
            return
        time.sleep(0.05)
    raise AssertionError(f"the bar did not come back to its picture: {what}\n"
                         + picture_report(shown, expected, what, evidence, logs))


def ppm_pixels(picture):
    """(width, height, one bytes object per pixel) of a binary PPM."""
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", picture)
    width, height, size = int(match[1]), int(match[2]), 3 if int(match[3]) < 256 else 6
    data = picture[match.end():]
    return width, height, [data[i:i + size] for i in range(0, len(data), size)]


def columns_that_differ(shown, expected):
    """The ranges of pixel columns (first, last) where two PPM pictures of one size differ."""
    width, height, a = ppm_pixels(shown)
    other_width, other_height, b = ppm_pixels(expected)
    if (width, height) != (other_width, other_height):
        return [(0, max(width, other_width) - 1)]
    ranges = []
    for column in sorted({i % width for i in range(len(a)) if a[i] != b[i]}):
        if ranges and ranges[-1][1] == column - 1:
            ranges[-1][1] = column
        else:
            ranges.append([column, column])
    return [tuple(r) for r in ranges]


def picture_report(shown, expected, what, evidence, logs):
    lines = [f"columns that differ: {columns_that_differ(shown, expected)}"]
    if evidence is not None:
        stem = re.sub(r"\W+", "-", what).strip("-")
        for name, picture in (("shown", shown), ("expected", expected)):
            path = pathlib.Path(evidence, f"{stem}-{name}.png")
            path.write_bytes(subprocess.run(["convert", "ppm:-", "png:-"], input=picture, stdout=subprocess.PIPE,
                                            check=True).stdout)
            lines.append(f"{name}: {path}")
    for log in logs:
        text = pathlib.Path(log).read_text(errors="replace").splitlines()
        lines += [f"--- {log}, last lines:"] + text[-40:]
    return "\n".join(lines)


def wait_for_blocks(root, count, timeout=10):
    """The processes below `root` once `count` blocks (probe-bar) run there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = descendants(root)
        if sum(name == "probe-bar" for _, _, name in found) == count:
            return found
        time.sleep(0.05)
    raise AssertionError(f"not all blocks started below the bar: {descendants(root)}")


def wait_for_detached_blocks(user, root, count, timeout=10):
    """The processes a recipe runs when its blocks leave the processes that start them (polybar's
    custom/ipc hooks), once `count` blocks run: those below `root`, and the blocks (probe-bar) of
    `user`, each in a session of its own (the processes that started them gone)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        table = process_table()
        blocks = [(pid, info.start, info.comm) for pid, info in table.items()
                  if info.uid == user.uid and info.comm == "probe-bar" and info.state != "Z"]
        if len(blocks) == count and all(table[pid].session == pid for pid, _, _ in blocks):
            return descendants(root) + blocks
        time.sleep(0.05)
    raise AssertionError(f"not all blocks left their hooks: {blocks}")


def wait_until_gone(processes, timeout=1.0):
    """The processes still running after `timeout`."""
    deadline = time.monotonic() + timeout
    while (left := still_running(processes)) and time.monotonic() < deadline:
        time.sleep(0.01)
    reap_orphans()
    return left


def save_screenshot(display, name):
    """Writes a PNG of the bar to $PROBES_BAR_SCREENSHOTS/NAME.png when that is set."""
    folder = os.environ.get("PROBES_BAR_SCREENSHOTS")
    if folder:
        pathlib.Path(folder, f"{name}.png").write_bytes(display.screenshot("png"))


def i3bar_texts(line):
    """The blocks' texts, by name, from one line of the i3bar protocol after its header: the
    first opens the endless array ("[[...]"), the others go on with it (",[...]")."""
    line = line.strip()
    line = line[1:] if line.startswith(("[[", ",")) else line
    return {block.get("name"): block["full_text"] for block in json.loads(line)} if line != "[" else {}


# --- a pointer for the bars under sway, and clicks as i3bar and swaybar send them ---------------

BTN_LEFT = 0x110  # linux/input-event-codes.h
SCREEN_HEIGHT = 480  # of sway's output, as Sway.start sets it


class VirtualPointer:
    """A pointer device added to headless sway (which has none of its own) through the
    compositor's virtual-pointer protocol, spoken on the Wayland socket by hand: it moves to a
    point of the screen and presses buttons or turns the wheel there, as a user's mouse would,
    then moves away to the bottom of the screen, since sway draws the pointer into screenshots.

    Each request is followed by a round trip (wl_display.sync), so that sway has handed the
    events to the client under the pointer when a method returns; a protocol error raises."""

    def __init__(self, display):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(str(pathlib.Path(display.env["XDG_RUNTIME_DIR"], display.env["WAYLAND_DISPLAY"])))
        self.received, self.last_id = b"", 1  # 1 is the display
        registry = self.new_id()
        self.send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
        globals_ = {}

        def note_global(obj, opcode, args):
            if obj == registry and opcode == 0:  # wl_registry.global: name, interface, version
                name, length = struct.unpack_from("<II", args)
                globals_[args[8:8 + length - 1].decode()] = name

        self.round_trip(note_global)
        interface = "zwlr_virtual_pointer_manager_v1"
        assert interface in globals_, "sway offers no virtual pointers"
        manager = self.new_id()
        self.send(registry, 0, struct.pack("<I", globals_[interface]) + wire_string(interface)
                  + struct.pack("<II", 1, manager))  # wl_registry.bind, version 1
        self.pointer = self.new_id()
        self.send(manager, 0, struct.pack("<II", 0, self.pointer))  # create_virtual_pointer on the default seat
        self.round_trip()

    def click(self, x, y, button=BTN_LEFT):
        self.move(x, y)
        for state in (1, 0):  # pressed, released
            self.request(2, struct.pack("<III", self.time(), button, state))  # button
            self.request(4)  # frame
        self.move(WIDTH // 2, SCREEN_HEIGHT - 1)
        self.round_trip()

    def scroll(self, x, y, notches):
        """Turns the wheel by `notches`: negative up, positive down."""
        self.move(x, y)
        self.request(5, struct.pack("<I", 0))  # axis_source: wheel
        self.request(7, struct.pack("<IIii", self.time(), 0, notches * 15 * 256, notches))  # axis_discrete, vertical
        self.request(4)  # frame
        self.move(WIDTH // 2, SCREEN_HEIGHT - 1)
        self.round_trip()

    def move(self, x, y):
        self.request(1, struct.pack("<IIIII", self.time(), x, y, WIDTH, SCREEN_HEIGHT))  # motion_absolute
        self.request(4)  # frame

    def close(self):
        self.socket.close()

    @staticmethod
    def time():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def new_id(self):
        self.last_id += 1
        return self.last_id

    def request(self, opcode, args=b""):
        self.send(self.pointer, opcode, args)

    def send(self, obj, opcode, args=b""):
        self.socket.sendall(struct.pack("<II", obj, (8 + len(args)) << 16 | opcode) + args)

    def round_trip(self, handle=lambda obj, opcode, args: None):
        """Sends wl_display.sync and hands every event before its answer to `handle`."""
        callback = self.new_id()
        self.send(1, 0, struct.pack("<I", callback))
        while True:
            obj, opcode, args = self.next_event()
            if obj == callback:
                return
            if obj == 1 and opcode == 0:  # wl_display.error: object, code, message
                raise RuntimeError(f"sway refused a request: {args[12:].rstrip(bytes(1)).decode()}")
            handle(obj, opcode, args)

    def next_event(self):
        """(object, opcode, arguments) of the next event: a header of two 32-bit words, the
        second the message's size in its upper half."""
        while len(self.received) < 8 or len(self.received) < struct.unpack_from("<I", self.received, 4)[0] >> 16:
            data = self.socket.recv(65536)
            if not data:
                raise RuntimeError("sway closed the connection")
            self.received += data
        obj, word = struct.unpack_from("<II", self.received)
        args, self.received = self.received[8:word >> 16], self.received[word >> 16:]
        return obj, word & 0xFFFF, args


def wire_string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + bytes(-len(data) % 4)


# swaybar's "event" beside the X11 button number: the input event code, or its own codes past
# KEY_MAX for the wheel.
SWAY_EVENT_CODES = {1: 0x110, 2: 0x112, 3: 0x111, 4: 0x300, 5: 0x301}


def i3bar_click(name, button, x, y, first):
    """A click event as swaybar 1.7 writes it to its status command (json-c's spaced form, keys
    in its order, as read from a status command under it), the first without and every later
    one with the leading comma of the endless array."""
    event = {"name": name, "button": button, "event": SWAY_EVENT_CODES[button],
             "x": x, "y": y, "relative_x": 10, "relative_y": y, "width": 80, "height": HEIGHT, "scale": 1}
    return ("" if first else ",") + "{ " + ", ".join(f'"{k}": {json.dumps(v)}' for k, v in event.items()) + " }\n"
