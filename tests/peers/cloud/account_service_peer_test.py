#!/usr/bin/python3
"""The local account service as scripts/run starts it, driven from outside in a network namespace of
its own: --help; on the first run a private folder with its authority and keys; listening on
127.0.0.1 only; the command-line client signs in a new account, is refused a wrong password,
uploads a log entry and, after a restart of the service, still refreshes its token; calculation
and blob storage answer "not available on this computer" at once; SIGTERM and SIGINT end it
cleanly; a damaged accounts file stops it with one line and stays as it was.

Usage: account_service_peer_test.py --service zhp-account-service --cli zc_cli
"""

import argparse
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

EMAIL = "ada@example.org"
PASSWORD = "correct horse"
# 127.0.0.1 in /proc/net/tcp, and as an IPv4-mapped address in /proc/net/tcp6 (where gRPC listens).


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Service:
    def __init__(self, program, folder, root):
        self.address_file = os.path.join(root, "address")
        if os.path.exists(self.address_file):
            os.remove(self.address_file)
        self.log_path = os.path.join(root, "service-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([program, "--folder", folder, "--address-file", self.address_file],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        self.address = None
        while time.monotonic() < deadline and self.process.poll() is None:
            if os.path.exists(self.address_file) and open(self.address_file).read().strip():
                self.address = open(self.address_file).read().strip()
                break
            time.sleep(0.05)

    def output(self):
        if not self.log.closed:
            self.log.flush()
        return open(self.log_path).read()

    def stop(self, sig):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = None
        self.log.close()
        return code


class LocalAccountService(kit.PeerTest):
    def test_serves_refuses_and_stops_as_it_should(self):
        args = kit.args
        import grpc  # python3-grpcio

        help_run = subprocess.run([args.service, "--help"], capture_output=True, text=True, timeout=20)
        check(help_run.returncode == 0 and help_run.stdout.startswith("Usage: zhp-account-service")
              and "127.0.0.1" in help_run.stdout and "SIGTERM" in help_run.stdout,
              "--help answers with the usage (%d)" % help_run.returncode)
        wrong = subprocess.run([args.service, "--port", "70000"], capture_output=True, text=True, timeout=20)
        check(wrong.returncode == 2 and len(wrong.stderr.splitlines()) == 1,
              "a wrong command line: status 2 and one line (%d: %r)" % (wrong.returncode, wrong.stderr))

        root = tempfile.mkdtemp(prefix="zhp-account-peer-")
        try:
            folder = os.path.join(root, "config", "Zolva", "account-service")
            service = Service(args.service, folder, root)
            if not check(service.address is not None, "the service starts and names its address"):
                print(service.output())
                return
            check(service.address.startswith("127.0.0.1:"), "its address is on 127.0.0.1 (%s)" % service.address)
            sockets = kit.listening(service.process.pid)
            check(sockets and all(a in kit.LOOPBACK for _, a, _ in sockets),
                  "it listens on 127.0.0.1 only %s" % sockets)
            check(mode(folder) == 0o700, "its folder is private (%o)" % mode(folder))
            for name in ("authority.key", "server.key", "service.key"):
                check(mode(os.path.join(folder, name)) == 0o600, "%s is mode 0600 (%o)" % (name, mode(os.path.join(folder, name))))
            authority = open(os.path.join(folder, "authority.pem")).read()
            check("made a new certificate authority" in service.output(), "the first run says it made an authority")

            session = os.path.join(root, "session_data")

            def cli(*words):
                env = dict(os.environ, ZOLVA_CONNECT_AUTH_TEST_SERVER=service.address,
                           ZOLVA_CONNECT_LOG_TEST_SERVER=service.address, ZOLVA_CA_OVERRIDE=authority,
                           ZOLVA_SESSION_KEY_FILE=os.path.join(root, "session.key"))
                p = subprocess.run([args.cli, *words], env=env, capture_output=True, text=True, timeout=60)
                fields = dict(line.split(" ", 1) for line in p.stdout.splitlines() if " " in line)
                return p.returncode, fields, p.stderr.strip()

            code, signed, err = cli("login", EMAIL, PASSWORD, session)
            check(code == 0 and len(signed.get("uuid", "")) == 36, "a new e-mail signs in and makes its account (%d %s)" % (code, err))
            accounts = open(os.path.join(folder, "accounts")).read()
            check(EMAIL in accounts and PASSWORD not in accounts and "$argon2id$" in accounts,
                  "the accounts file holds the e-mail and a hash, not the password")
            check(mode(os.path.join(folder, "accounts")) == 0o600, "the accounts file is mode 0600")
            code, _, err = cli("login", EMAIL, "wrong horse", os.path.join(root, "refused"))
            check(code == 9 and err == "error 9: wrong e-mail or password", "a wrong password is refused (%d %r)" % (code, err))
            code, _, err = cli("login", "bob@example.org", "short", os.path.join(root, "short"))
            check(code != 0 and "at least 8" in err, "a new account needs 8 characters (%d %r)" % (code, err))
            code, _, err = cli("log-text", session, "first words from the command line")
            logs = os.path.join(folder, "logs")
            kept = [open(os.path.join(logs, n)).read() for n in sorted(os.listdir(logs))]
            check(code == 0 and any("first words from the command line" in k and EMAIL in k for k in kept),
                  "an uploaded log entry is kept under logs/ (%d %s, %d files)" % (code, err, len(kept)))

            # The maker's calculation and blob services: a plain answer, at once.
            with grpc.secure_channel(service.address, grpc.ssl_channel_credentials(authority.encode())) as channel:
                for method in ("/calcprotocol.Calculation/PhaseCorr", "/calcprotocol.Calculation/GetResult",
                               "/blobprotocol.BlobStorage/GetBlobUploadUrl", "/blobprotocol.BlobStorage/GetBlobs"):
                    began = time.monotonic()
                    try:
                        channel.unary_unary(method)(b"", timeout=20)
                        check(False, "%s answered OK" % method)
                    except grpc.RpcError as e:
                        check(e.code() == grpc.StatusCode.UNAVAILABLE and e.details() == "not available on this computer"
                              and time.monotonic() - began < 10,
                              "%s: %s %r" % (method, e.code(), e.details()))

            code = service.stop(signal.SIGTERM)
            out = service.output()
            check(code == 0 and "stopping (SIGTERM)" in out and out.rstrip().endswith("stopped"),
                  "SIGTERM ends it cleanly (%s)" % code)
            check(PASSWORD not in out and "wrong horse" not in out, "no password in its log lines")

            # A restart keeps accounts, keys and authority: the stored session refreshes its token.
            service = Service(args.service, folder, root)
            check(service.address is not None, "the service starts again")
            check(open(os.path.join(folder, "authority.pem")).read() == authority, "the authority is kept")
            code, refreshed, err = cli("refresh", session)
            check(code == 0 and refreshed.get("email") == EMAIL, "the session refreshes after a restart (%d %s)" % (code, err))
            check("refreshed the token of " + EMAIL in service.output(),
                  "by its token, not by a new sign-in: %r" % service.output().splitlines()[-3:])
            code = service.stop(signal.SIGINT)
            check(code == 0 and "stopping (SIGINT)" in service.output(), "SIGINT ends it cleanly (%s)" % code)

            # A damaged accounts file: one line naming it, status 1, the file as it was.
            path = os.path.join(folder, "accounts")
            with open(path, "a") as f:
                f.write("mallory@example.org\tnot a uuid\n")
            before = open(path).read()
            service = Service(args.service, folder, root)
            code = service.stop(signal.SIGTERM) if service.process.poll() is None else service.process.wait()
            lines = service.output().splitlines()
            check(code == 1 and len(lines) == 1 and "accounts" in lines[0] and "line 3" in lines[0],
                  "a damaged accounts file stops it with one line (%s: %s)" % (code, lines))
            check(open(path).read() == before, "the damaged file stays as it was")
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--cli", required=True)
    kit.main(parser, lambda args: kit.enter_private_network())
