"""The built programs, started as the tests and benchmarks start them: never with the home,
servers or settings of whoever runs them; their lines read with deadlines; every process ended
one way."""
import atexit
import contextlib
import os
import pathlib
import pwd
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]

BIN = pathlib.Path(os.environ.get("PROBES_BIN", REPO / "build" / "bin"))

# The settings of whoever runs the tests that tell the programs, or the servers and tools the
# tests start, where servers, buses, displays and configuration are. Tests set what they rely on.
CALLERS_SETTINGS = ("PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_CONFIG_PATH", "PULSE_RUNTIME_PATH",
                    "PULSE_STATE_PATH", "PULSE_COOKIE", "PULSE_SINK", "PULSE_SOURCE",
                    "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
                    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                    "DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "I3SOCK")

def forget_callers_settings():
    """Drops the caller's settings from this process's environment, and points HOME at an empty
    folder of its own, so that nothing a test or benchmark starts reads or writes the home,
    servers or buses of whoever runs it."""
    for name in CALLERS_SETTINGS:
        os.environ.pop(name, None)
    os.environ["HOME"] = _new_folder("home-")

# Programs that read the home folder of the user's password entry (the Focus database, dconf's
# database, the sound server's legacy runtime link), whatever HOME says.
HOME_READERS = ("deskprobe", "focus-bridge", "probe-bar")

def real_home():
    return pwd.getpwuid(os.getuid()).pw_dir

def in_home(home, argv):
    """`argv` in a private mount namespace whose home directory is the folder `home`."""
    return private_mounts([(home, real_home())]) + [str(a) for a in argv]

def hermetic(argv):
    """`argv` as tests and benchmarks start it: a program that reads the home folder gets an
    empty one of its own, unless `argv` already binds one over the real home."""
    argv = [str(a) for a in argv]
    reader = next((i for i, arg in enumerate(argv) if pathlib.Path(arg).name in HOME_READERS), None)
    if reader is None or real_home() in argv[:reader]:
        return argv
    return in_home(_new_folder("home-"), argv)

def run_in_private_home():
    """Runs this script anew, unless it already does so, with the caller's settings forgotten and
    in a private mount namespace whose home directory is an empty folder, so that every program
    it starts, wrapped or not, has a home of its own. Needs root."""
    if os.environ.get("PROBES_PRIVATE_HOME"):
        forget_callers_settings()
        atexit.register(shutil.rmtree, os.environ["PROBES_PRIVATE_HOME"], ignore_errors=True)
        return
    home = tempfile.mkdtemp(prefix="home-")
    os.environ["PROBES_PRIVATE_HOME"] = home
    argv = in_home(home, [sys.executable, *sys.orig_argv[1:]])
    os.execvp(argv[0], argv)

_made_folders = []

def _new_folder(prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    if not _made_folders:
        atexit.register(lambda: [shutil.rmtree(f, ignore_errors=True) for f in _made_folders])
    _made_folders.append(folder)
    return folder

def private_mounts(binds):
    """The argv prefix that runs a command in a private mount namespace where each folder of
    `binds` (source, target) is bound over its target."""
    script = " && ".join(f'mount --bind "${{{2 * i}}}" "${{{2 * i + 1}}}"' for i in range(len(binds)))
    args = [str(part) for pair in binds for part in pair]
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'{script} && shift {len(args) - 1} && exec "$@"', *args]

UNPRIVILEGED = 65534  # nobody (see as_nobody): sway will not run as root


def as_nobody(argv):
    """`argv` run as the unprivileged user nobody, with no groups."""
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *[str(a) for a in argv]]

def wait_for(predicate, what, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError(f"{what} did not come up")

class Probe:
    """A running program whose standard output is read line by line with deadlines."""

    def __init__(self, argv, env=None):
        # A group of its own, so that stop() also ends what a wrapper (strace, say) left behind.
        self.proc = subprocess.Popen(hermetic(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self._buffer = b""
        self.lines = []  # every line read so far

    def _fill(self, deadline):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        try:
            if not sel.select(max(0.0, deadline - time.monotonic())):
                return False
            chunk = self.proc.stdout.read()
            if not chunk:
                return False
            self._buffer += chunk
            return True
        finally:
            sel.close()

    def read_line(self, timeout=5.0):
        """The next whole line without its line feed, or None when none comes in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            if not self._fill(deadline):
                if b"\n" not in self._buffer:
                    return None
        line, self._buffer = self._buffer.split(b"\n", 1)
        text = line.decode()
        self.lines.append(text)
        return text

    def read_lines(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        return [self.read_line(max(0.0, deadline - time.monotonic())) for _ in range(count)]

    def quiet_for(self, seconds):
        """True when nothing at all is written for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self._fill(deadline):
                return False
        return self._buffer == b""

    @contextlib.contextmanager
    def held(self):
        """The program stopped meanwhile: what it is sent waits for it, and it finds all of it
        there at once when it goes on, however far apart the senders sent it."""
        os.kill(self.proc.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.proc.pid, signal.SIGCONT)

    def raw_pending(self):
        return self._buffer

    def describe(self):
        """What a failed test's report needs: how the program stands and what it wrote."""
        status = self.proc.poll()
        state = "running" if status is None else f"ended by itself with status {status}"
        return f"{self.proc.args[-1]} (pid {self.proc.pid}): {state}; lines read: {self.lines}"

    def stop(self):
        """Ends the program and whatever it left behind; returns what it wrote on stderr."""
        end(self.proc)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


def end(proc):
    """Ends a process we started, and its process group when it leads one (so that what a
    wrapper, strace or a shell, left behind ends too), and reaps it. Nothing when it has ended
    already or was never started."""
    if proc is None:
        return
    if proc.poll() is None:
        try:
            if os.getpgid(proc.pid) == proc.pid:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
        except ProcessLookupError:
            pass
    proc.wait(timeout=10)


def end_pid(pid, how=signal.SIGKILL):
    """Ends a process that is not our child (a service a bus started, say) with the signal
    `how`, and waits until it has gone."""
    try:
        os.kill(pid, how)
    except ProcessLookupError:
        return
    wait_for(lambda: not pathlib.Path(f"/proc/{pid}").exists() or _is_zombie(pid), f"process {pid} to end")


def _is_zombie(pid):
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True
