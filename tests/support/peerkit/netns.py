"""Private network namespaces for peer tests.

Each namespace is held by a sleeping process that the test starts and kills itself; nothing is
named in the machine's namespace list, so a test that dies leaves nothing behind once its holder
is gone. A test runs programs inside a namespace through nsenter, and moves its own main thread
into one with setns(2), so every socket it makes afterwards belongs there.
"""

import ctypes
import os
import shutil
import subprocess
import time

from .runner import skip

CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def namespaces_missing():
    """Why private network namespaces cannot be made here, or None when they can."""
    for tool in ("unshare", "nsenter", "ip"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            return f"'{tool}' is missing; this test needs private network namespaces"
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot make a private network namespace (needs root or CAP_SYS_ADMIN): " + probe.stderr.strip()
    return None


def skip_unless_namespaces_work():
    """Skips, with the reason, where private namespaces cannot be made."""
    why = namespaces_missing()
    if why:
        skip(why)


def _ip_tool():
    return shutil.which("ip") or "/usr/sbin/ip"


class Namespace:
    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        # Until the holder has unshared, its namespace is ours: never act on it before that.
        while True:
            try:
                if os.readlink(f"/proc/{self.holder.pid}/ns/net") != own:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or self.holder.poll() is not None:
                self.close()
                raise RuntimeError("the namespace holder did not start")
            time.sleep(0.01)
        self.pid = self.holder.pid
        self.run(_ip_tool(), "link", "set", "lo", "up")

    def prefix(self):
        return ["nsenter", "-t", str(self.pid), "-n"]

    def run(self, *args):
        subprocess.run(self.prefix() + list(args), check=True, capture_output=True)

    def popen(self, args, **kwargs):
        return subprocess.Popen(self.prefix() + list(args), **kwargs)

    def ip(self, *args):
        self.run(_ip_tool(), *args)

    def enter(self):
        """Moves the calling thread into this namespace."""
        fd = os.open(f"/proc/{self.pid}/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()


def veth_pair(a, b, a_name="va", b_name="vb"):
    """Joins two namespaces with a veth pair, a_name inside a and b_name inside b."""
    subprocess.run([_ip_tool(), "link", "add", a_name, "netns", str(a.pid), "type", "veth", "peer", "name", b_name,
                    "netns", str(b.pid)], check=True, capture_output=True)
    a.ip("link", "set", a_name, "up")
    b.ip("link", "set", b_name, "up")


def serving_address(address, multicast=False):
    """Gives the test's own namespace a veth pair with `address`/24 on one end: a program that
    serves on the machine's addresses (never on loopback alone) gets one, and what it sends stays
    in the namespace; with multicast, SSDP's multicast route goes over it. Skips when it cannot."""
    ip = _ip_tool()
    commands = [[ip, "link", "add", "zhpsrv0", "type", "veth", "peer", "name", "zhpsrv1"],
                [ip, "addr", "add", address + "/24", "dev", "zhpsrv0"], [ip, "link", "set", "zhpsrv0", "up"],
                [ip, "link", "set", "zhpsrv1", "up"]]
    if multicast:
        commands.append([ip, "route", "add", "224.0.0.0/4", "dev", "zhpsrv0"])
    for command in commands:
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            skip("cannot set up the test's interface: " + done.stderr.strip())
