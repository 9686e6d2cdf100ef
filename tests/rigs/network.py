"""Private network namespaces: one with a veth pair, or two hosts joined by one. Only
documentation addresses are used."""
import json
import os
import subprocess
import time



class NetworkNamespace:
    """A private network namespace with a veth pair v0/v1 (this kernel has no dummy driver).
    Only documentation addresses are used, and nothing sends traffic."""

    def __init__(self):
        self.name = f"probe-{os.getpid()}-{time.monotonic_ns() % 10**9}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.ip("link", "set", "lo", "up")
        self.ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
        self.ip("link", "set", "v1", "up")

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def ip(self, *args):
        subprocess.run(["ip", "-n", self.name, *args], check=True, stdout=subprocess.DEVNULL)

    def batch(self, commands):
        subprocess.run(["ip", "-n", self.name, "-batch", "-"], input="\n".join(commands) + "\n",
                       text=True, check=True, stdout=subprocess.DEVNULL)

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)

class LinkedHosts:
    """A client and a server, each in a private network namespace, joined by a veth pair that
    the test can unplug: the client at 192.0.2.1, the server at 192.0.2.2 on the link and at
    SERVER on its loopback, where it may listen while the link is down. Neighbours are fixed,
    so that an unplugged link loses packets silently, as a far network does, instead of failing
    address resolution."""

    SERVER = "198.51.100.1"

    def __init__(self):
        self.client = NetworkNamespace()  # v1 here, v0 moved to the server
        self.server = self.client.name + "-server"
        subprocess.run(["ip", "netns", "add", self.server], check=True)
        self.client.ip("link", "set", "v0", "netns", self.server)
        self.client.batch(["address add 192.0.2.1/24 dev v1", f"route add {self.SERVER}/32 via 192.0.2.2"])
        self.server_ip("-batch", "-", input="link set lo up\naddress add 192.0.2.2/24 dev v0\n"
                                           f"address add {self.SERVER}/32 dev lo\nlink set v0 up\n")
        self.client.ip("neigh", "replace", "192.0.2.2", "lladdr", self._mac(self.server, "v0"), "dev", "v1",
                       "nud", "permanent")
        self.server_ip("neigh", "replace", "192.0.2.1", "lladdr", self._mac(self.client.name, "v1"), "dev", "v0",
                       "nud", "permanent")

    def server_ip(self, *args, input=None):
        return subprocess.run(["ip", "-n", self.server, *args], input=input, text=True, check=True,
                              stdout=subprocess.PIPE).stdout

    @staticmethod
    def _mac(namespace, device):
        shown = subprocess.run(["ip", "-n", namespace, "-j", "link", "show", device], check=True,
                               stdout=subprocess.PIPE).stdout
        return json.loads(shown)[0]["address"]

    def client_prefix(self):
        return self.client.prefix()

    def server_prefix(self):
        return ["ip", "netns", "exec", self.server]

    def unplug(self):
        self.server_ip("link", "set", "v0", "down")

    def plug(self):
        self.server_ip("link", "set", "v0", "up")

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.server], check=False)
        self.client.delete()
