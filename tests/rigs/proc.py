"""What /proc tells of a running program: CPU, memory, wake-ups, descriptors, watches,
sockets and children."""
import os
import socket

def cpu_seconds(pid):
    """User and system CPU time of `pid` so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)

def wake_ups(pid):
    """How often the threads of `pid` have gone back to sleep of their own accord so far (their
    voluntary context switches): once for each time the program woke and waited again. Being
    preempted for another program is the machine's load, not the program's doing, and is not
    counted; nor is a spin that never waits, which only its CPU time shows."""
    return _switches(pid, ("voluntary_ctxt_switches",))

def context_switches(pid):
    """Every context switch of every thread of `pid` so far: its wake-ups and its preemptions by
    other programs alike."""
    return _switches(pid, ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))

def _switches(pid, kinds):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        for line in open(f"/proc/{pid}/task/{tid}/status"):
            if line.startswith(kinds):
                total += int(line.split()[1])
    return total

# CPU seconds a program may spend over a few seconds and still be at rest: a wake-up costs well
# under a millisecond, while a spin gets a good part of a second of each second even on a core
# that it shares with others.
RESTING_CPU_SECONDS = 0.05

class Spent:
    """What the program `pid` spends from the moment this is made: its wake-ups and its CPU
    time. Both are charged to it only for what it does itself, so neither grows when other
    programs keep the machine busy."""

    def __init__(self, pid):
        self.pid = pid
        self._start = (wake_ups(pid), cpu_seconds(pid))
        self._seen = None

    def at_rest(self, wake_ups=0):
        """True when the program has woken at most `wake_ups` times since, and spent no more
        CPU than a program at rest: a loop that waits shows in its wake-ups, one that never
        waits in its CPU time."""
        self._seen = self._since()
        return self._seen[0] <= wake_ups and self._seen[1] < RESTING_CPU_SECONDS

    def _since(self):
        now = (wake_ups(self.pid), cpu_seconds(self.pid))
        return now[0] - self._start[0], now[1] - self._start[1]

    def __repr__(self):
        wakes, cpu = self._seen or self._since()
        return f"<pid {self.pid}: {wakes} wake-ups and {cpu:.2f} s of CPU>"

def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))

def inotify_instances(pid):
    """How many inotify instances `pid` holds."""
    folder = f"/proc/{pid}/fd"
    return sum(1 for fd in os.listdir(folder) if os.readlink(f"{folder}/{fd}") == "anon_inode:inotify")

def tcp_states(pid, host, port):
    """The states of the TCP connections to `host`:`port` in the network namespace of `pid`, as
    /proc/net/tcp numbers them: "01" established, "02" opening sent and not yet answered, "08"
    closed by the peer and not yet by us."""
    remote = f"{socket.inet_aton(host)[::-1].hex().upper()}:{port:04X}"
    with open(f"/proc/{pid}/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return [row[3] for row in rows if row[2] == remote]

def children_of(pid):
    try:
        return [int(child) for child in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    except OSError:
        return []


def leaf_pid(pid):
    """The process that really does the work when `pid` is a wrapper (unshare, sh, ip netns)."""
    while True:
        try:
            children = open(f"/proc/{pid}/task/{pid}/children").read().split()
        except OSError:
            return pid
        if not children:
            return pid
        pid = int(children[0])


def memory_kib(pid):
    """(resident, proportional) memory in KiB."""
    rss = pss = 0
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Rss:"):
            rss = int(line.split()[1])
        elif line.startswith("Pss:"):
            pss = int(line.split()[1])
    return rss, pss


def cpu_ms(pid):
    """CPU time of every thread of `pid`, in milliseconds, to the nanosecond."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        total += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
    return total / 1e6
