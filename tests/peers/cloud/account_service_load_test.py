#!/usr/bin/python3
"""The local account service under what any local process can send it, in a network namespace of
its own, its address space capped (RLIMIT_AS) and its descriptors at a desktop's soft limit. Each
case ends with a legitimate sign-in that succeeds:

- 200 sign-ins at once, most with a wrong password: the password hashes (64 MiB each) run a few
  at a time, the rest wait or are refused as busy, the peak memory stays small, and a right
  password is never taken for a wrong one (a hash that finds no memory fails);
- 10 log uploads of 32 MiB at once by one account: spooled to disk, two at a time, measured as
  stored (escaped), so that the log folder stays within its 64 MiB;
- 1,100 idle connections at a soft limit of 1,024 descriptors: a sign-in is still served, and the
  connections that never start their handshake are closed after its deadline;
- more connections than its hard descriptor limit allows: its listener fails to accept, and a
  sign-in is served again within seconds once they have closed (also with gRPC's log silenced);
- an accounts file that is a FIFO: the start is refused at once with a line.

Usage: account_service_load_test.py --service zhp-account-service --stubs DIR
"""

import argparse
import concurrent.futures
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check, require  # noqa: E402

ADDRESS_SPACE = 2 << 30   # RLIMIT_AS of the service: far below 200 hashes of 64 MiB
PEAK_BOUND = 256 << 20    # the service's peak resident memory (VmHWM) under every load
LOG_FOLDER_BOUND = 64 << 20
EMAIL = "ada@example.org"
PASSWORD = "correct horse"


def peak_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)
               if os.path.isfile(os.path.join(folder, n)))


class Service:
    """The service program under prlimit, started in its own folder; stopped by SIGTERM."""

    def __init__(self, program, folder, root, nofile=None):
        self.address_file = os.path.join(root, "address-%d" % time.monotonic_ns())
        self.log_path = os.path.join(root, "service-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "w")
        limits = ["--as=%d" % ADDRESS_SPACE] + (["--nofile=%d:%d" % nofile] if nofile else [])
        self.process = subprocess.Popen(["prlimit", *limits, "--", program, "--folder", folder,
                                         "--address-file", self.address_file],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.address = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            if os.path.exists(self.address_file) and open(self.address_file).read().strip():
                self.address = open(self.address_file).read().strip()
                break
            time.sleep(0.05)
        self.authority = open(os.path.join(folder, "authority.pem"), "rb").read() if self.address else b""

    def output(self):
        self.log.flush()
        return open(self.log_path).read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = None
        self.log.close()
        return code


class Client:
    """Sign-ins and log uploads as the program's cloud client makes them: credentials boxed for the
    service's key from a key pair of the sign-in's own (python3-nacl), over TLS with its authority."""

    def __init__(self, service, timeout=30):
        import grpc
        from nacl.public import PublicKey
        from connect.authentication.authprotocol import authentication_pb2_grpc
        from connect.commondata import blank_pb2
        from connect.logging.logprotocol import logging_pb2_grpc
        self.grpc = grpc
        self.channel = grpc.secure_channel(service.address, grpc.ssl_channel_credentials(service.authority))
        self.auth = authentication_pb2_grpc.AuthenticationStub(self.channel)
        self.logs = logging_pb2_grpc.LoggingStub(self.channel)
        try:
            info = self.auth.GetServerInfo(blank_pb2.Empty(), timeout=timeout)
        except grpc.RpcError:
            self.channel.close()
            raise
        self.server_key = PublicKey(info.public_key)

    def close(self):
        self.channel.close()

    def request(self, email, password):
        from nacl.public import Box, PrivateKey
        from connect.authentication.authprotocol import auth_request_pb2
        temp = PrivateKey.generate()
        box = Box(temp, self.server_key)
        sealed = bytes(box.encrypt(auth_request_pb2.AuthInfo(email=email, password=password).SerializeToString()))
        return box, auth_request_pb2.AuthRequest(encrypted_auth=sealed, temp_pubkey=bytes(temp.public_key))

    def sign_in(self, email=EMAIL, password=PASSWORD, timeout=30):
        """(status code name, details, token)"""
        box, request = self.request(email, password)
        try:
            grant = self.auth.PasswordAuth(request, timeout=timeout)
            return "OK", "", box.decrypt(grant.encrypted_payload)
        except self.grpc.RpcError as e:
            return e.code().name, e.details(), None

    def upload(self, token, entry_bytes, timeout=120):
        """Streams one serialised entry in blocks of 32768 bytes, as the client's uploader does."""
        import base64
        from connect.logging.logprotocol import logging_pb2
        blocks = (logging_pb2.LogBlock(total_size=len(entry_bytes), chunk=entry_bytes[i:i + 32768])
                  for i in range(0, len(entry_bytes), 32768))
        metadata = (("authtoken", base64.b64encode(token).decode()),)
        return self.logs.StreamLog.future(blocks, timeout=timeout, metadata=metadata)


def entry_of(description):
    from connect.commondata import log_pb2
    return log_pb2.LogEntry(description=description).SerializeToString()


class AccountServiceUnderLoad(kit.PeerTest):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zhp-account-load-")
        self.folder = os.path.join(self.root, "service")
        self.service = None
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        if self.service:
            code = self.service.stop()
            check(code == 0, "the service ends cleanly after the load (%s)" % code)
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, nofile=None):
        self.service = Service(kit.args.service, self.folder, self.root, nofile)
        require(self.service.address is not None, "the service starts: %s" % self.service.output()[-500:])

    def client(self):
        c = Client(self.service)
        self.clients.append(c)
        return c

    def signs_in_afterwards(self, what):
        code, details, token = self.client().sign_in()
        check(code == "OK" and token, "%s: a sign-in afterwards succeeds (%s %s)" % (what, code, details))
        check(self.service.process.poll() is None, "%s: the service runs on" % what)
        return token

    def test_many_sign_ins_at_once_hash_a_few_at_a_time(self):
        self.start()
        code, details, _ = self.client().sign_in()
        require(code == "OK", "the account is made (%s %s)" % (code, details))
        clients = [self.client() for _ in range(10)]
        calls = []
        for i in range(200):
            right = i % 10 == 5
            box, request = clients[i % 10].request(EMAIL, PASSWORD if right else "wrong horse %d" % i)
            calls.append((right, clients[i % 10].auth.PasswordAuth.future(request, timeout=120)))
        outcomes = {True: {}, False: {}}
        for right, call in calls:
            try:
                call.result()
                name = "OK"
            except Exception as e:  # grpc.RpcError
                name = e.code().name
            outcomes[right][name] = outcomes[right].get(name, 0) + 1
        check(set(outcomes[False]) <= {"PERMISSION_DENIED", "RESOURCE_EXHAUSTED"}
              and outcomes[False].get("PERMISSION_DENIED", 0) > 0,
              "180 wrong passwords at once: denied, or refused while the service is busy %s" % outcomes[False])
        check(set(outcomes[True]) <= {"OK", "RESOURCE_EXHAUSTED"},
              "20 right passwords among them: signed in, or refused while busy, never denied %s" % outcomes[True])
        peak = peak_bytes(self.service.process.pid)
        check(peak < PEAK_BOUND, "the service's peak memory stays at %d MiB (bound %d)" % (peak >> 20, PEAK_BOUND >> 20))
        self.signs_in_afterwards("after 200 sign-ins at once")

    def test_large_log_uploads_go_to_disk_two_at_a_time(self):
        self.start()
        code, details, token = self.client().sign_in()
        require(code == "OK", "the account is made (%s %s)" % (code, details))
        # Control characters take four bytes each as stored.
        hostile = entry_of("\x01" * ((32 << 20) - 16))
        require(len(hostile) <= 32 << 20, "the entry is within the 32 MiB a stream may carry")
        uploads = [self.client().upload(token, hostile) for _ in range(10)]
        outcomes = {}
        for u in uploads:
            try:
                u.result()
                name = "OK"
            except Exception as e:  # grpc.RpcError
                name = "%s: %s" % (e.code().name, e.details())
            outcomes[name] = outcomes.get(name, 0) + 1
        check(all(o.startswith("RESOURCE_EXHAUSTED") for o in outcomes),
              "10 uploads of 32 MiB of control characters: refused as busy or too large as stored %s" % outcomes)
        check(any("as stored" in o for o in outcomes), "at least one was measured as stored %s" % outcomes)
        peak = peak_bytes(self.service.process.pid)
        check(peak < PEAK_BOUND, "the service's peak memory stays at %d MiB (bound %d)" % (peak >> 20, PEAK_BOUND >> 20))

        # What fits is kept, measured as stored: 3.9 MB of control characters (about 16 MB as
        # stored) and 20 MiB of text; the folder stays within its 64 MiB.
        logs = os.path.join(self.folder, "logs")
        for description in ("\x01" * 3900000, "w" * (20 << 20), "\x02" * 3900000, "x" * (20 << 20)):
            u = self.client().upload(token, entry_of(description))
            try:
                u.result()
                ok = True
            except Exception as e:  # grpc.RpcError
                ok = False
                print("upload refused: %s %s" % (e.code().name, e.details()))
            check(ok, "an entry of %d bytes is kept" % len(description))
        kept = folder_bytes(logs)
        check(0 < kept <= LOG_FOLDER_BOUND, "the log folder holds %d bytes as stored (bound %d)" % (kept, LOG_FOLDER_BOUND))
        check(not [n for n in os.listdir(logs) if n.startswith(".")], "no spooled or half-written file stays in logs/")
        self.signs_in_afterwards("after the uploads")

    def test_idle_connections_leave_room_for_a_sign_in(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1400:
            kit.skip("the test needs 1,400 descriptors (hard limit %d)" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1400), hard))
        self.start(nofile=(1024, 4096))
        limits = open("/proc/%d/limits" % self.service.process.pid).read()
        line = [l for l in limits.splitlines() if l.startswith("Max open files")]
        check(line and line[0].split()[3:5] == ["4096", "4096"], "the soft descriptor limit is raised to the hard one %s" % line)
        host, port = self.service.address.rsplit(":", 1)
        idle = []
        try:
            for _ in range(1100):
                s = socket.create_connection((host, int(port)), timeout=5)
                idle.append(s)
            time.sleep(0.5)
            began = time.monotonic()
            code, details, _ = self.client().sign_in(timeout=20)
            check(code == "OK", "with 1,100 idle connections a sign-in is served in %.1f s (%s %s)"
                  % (time.monotonic() - began, code, details))
            # Connections that never start their handshake are closed after its deadline (10 s).
            deadline = time.monotonic() + 30
            closed = set()
            while time.monotonic() < deadline and len(closed) < len(idle):
                for i, s in enumerate(idle):
                    if i in closed:
                        continue
                    try:
                        if s.recv(1, socket.MSG_DONTWAIT) == b"":
                            closed.add(i)
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed.add(i)
                time.sleep(0.5)
            check(len(closed) == len(idle), "the service closed %d of %d idle connections after the handshake deadline"
                  % (len(closed), len(idle)))
        finally:
            for s in idle:
                s.close()
        self.signs_in_afterwards("after 1,100 idle connections")

    def test_sign_in_comes_back_after_a_flood_beyond_the_descriptor_limit(self):
        limit, flood = 256, 356
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < flood + 200:
            kit.skip("the test needs %d descriptors (hard limit %d)" % (flood + 200, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, flood + 200), hard))
        # gRPC says that its listener gave up only in its log: also when the environment silences it.
        for verbosity in (None, "NONE"):
            if self.service:
                check(self.service.stop() == 0, "the service ends cleanly")
                self.service = None
            if verbosity:
                os.environ["GRPC_VERBOSITY"] = verbosity
            try:
                self.start(nofile=(limit, limit))
            finally:
                os.environ.pop("GRPC_VERBOSITY", None)
            self.flood_then_sign_in(limit, flood, "GRPC_VERBOSITY %s" % (verbosity or "unset"))

    def flood_then_sign_in(self, limit, flood, what):
        code, details, _ = self.client().sign_in()
        require(code == "OK", "%s: a sign-in before the flood (%s %s)" % (what, code, details))
        host, port = self.service.address.rsplit(":", 1)
        held = []

        def exhausted():
            out = self.service.output()
            return "Failed accept4" in out or "stopped accepting connections" in out
        try:
            for _ in range(flood):
                held.append(socket.create_connection((host, int(port)), timeout=5))
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and not exhausted():
                time.sleep(0.1)
            require(exhausted(), "%s: %d connections at a limit of %d descriptors exhaust the service's: %s"
                    % (what, flood, limit, self.service.output()[-500:]))
        finally:
            for s in held:
                s.close()
        closed = time.monotonic()
        outcome = None
        while time.monotonic() < closed + 10:
            try:
                client = Client(self.service, timeout=3)
            except Exception as e:  # grpc.RpcError: the service's key is not answered yet
                outcome = ("GetServerInfo", e.code().name)
                continue
            self.clients.append(client)
            outcome = client.sign_in(timeout=3)[:2]
            if outcome[0] == "OK":
                break
        check(outcome and outcome[0] == "OK", "%s: a sign-in is served within 10 s after the flood closed (%.1f s, %s)"
              % (what, time.monotonic() - closed, outcome))
        check(self.service.process.poll() is None, "%s: the service runs on: %s"
              % (what, self.service.output()[-1500:]))

    def test_an_accounts_file_that_is_a_fifo_is_refused_at_once(self):
        os.makedirs(self.folder, mode=0o700)
        fifo = os.path.join(self.folder, "accounts")
        os.mkfifo(fifo, 0o600)
        service = Service(kit.args.service, self.folder, self.root)
        try:
            code = service.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = None
        if code is None:
            # The start waits for a writer: let it go, then end it.
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                os.close(fd)
            except OSError:
                pass
            service.process.kill()
        lines = service.output().splitlines()
        service.stop()
        check(code == 1 and len(lines) == 1 and "accounts" in lines[0] and "no regular file" in lines[0],
              "a FIFO as the accounts file: status 1 at once with one line (%s: %s)" % (code, lines))
        check(stat_is_fifo(fifo), "the FIFO stays as it was")
        os.remove(fifo)
        self.start()
        code, details, _ = self.client().sign_in()
        check(code == "OK", "without the FIFO the service starts and signs in (%s %s)" % (code, details))


def stat_is_fifo(path):
    import stat
    return stat.S_ISFIFO(os.lstat(path).st_mode)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--stubs", required=True)

    def prepare(args):
        kit.require_tools("prlimit")
        sys.path.insert(0, args.stubs)
        kit.enter_private_network()

    kit.main(parser, prepare)
