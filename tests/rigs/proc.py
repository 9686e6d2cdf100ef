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
    """Context switches of every thread of `pid` so far: a sleeping program adds none."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        for line in open(f"/proc/{pid}/task/{tid}/status"):
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total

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
