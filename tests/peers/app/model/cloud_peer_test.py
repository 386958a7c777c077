#!/usr/bin/python3
"""The model's cloud session against a fake account service over TLS, inside the host's private
namespace: a session signed in with the command-line tool is restored at start-up (signedIn, its
e-mail) and written back private; with the service's port closed the start-up tries three times
and reports serverUnreachable while the device already answers gRPC; an anonymous account counts
as signed out."""

import argparse
import os
import stat
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
sys.path.insert(0, here)
import peerkit as kit  # noqa: E402
from model_host_peer_test import Host, check  # noqa: E402


def run(args):

    device_ns = kit.Namespace()
    peer_ns = kit.Namespace()
    server = None
    host = None
    with tempfile.TemporaryDirectory(prefix="zhp-model-cloud-") as home:
        try:
            kit.veth_pair(device_ns, peer_ns)
            device_ns.ip("addr", "add", "10.77.0.1/24", "dev", "va")
            peer_ns.ip("addr", "add", "10.77.0.2/24", "dev", "vb")
            config = os.path.join(home, ".config")
            os.makedirs(os.path.join(config, "Zolva"))
            session = os.path.join(config, "ZolvaHarth", ".session", "session_data")
            os.makedirs(os.path.dirname(session))

            server = device_ns.popen([args.server, "ada@example.org", "correct horse"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            address = server.stdout.readline().strip()
            with open(server.stdout.readline().strip()) as f:
                ca = f.read()
            cloud = {"ZOLVA_CONNECT_AUTH_TEST_SERVER": address, "ZOLVA_CONNECT_LOG_TEST_SERVER": address,
                     "ZOLVA_CA_OVERRIDE": ca, "ZOLVA_SESSION_KEY_FILE": os.path.join(home, "session.key")}
            env = dict(os.environ, **cloud)

            def cli(*words):
                p = subprocess.run(device_ns.prefix() + [args.cli, *words], env=env, capture_output=True, text=True,
                                   timeout=60)
                return p.returncode, dict(l.split(" ", 1) for l in p.stdout.splitlines() if " " in l), p.stderr

            code, _, err = cli("login", "ada@example.org", "correct horse", session)
            check(code == 0, f"login: {code} {err}")

            # A stored session: restored and signed in.
            host = Host(device_ns, args.host, home, cloud)
            check(host.line().startswith("ready grpc"), "host did not start")
            host.send("settle")
            check(host.line() == "settled signedIn ada@example.org", f"stored session {host.log[-5:]}")
            check(host.wait_logged("[isLoggedIn] session is registered", seconds=10), "no registered record")
            os.chmod(session, 0o644)
            os.chmod(os.path.dirname(session), 0o755)
            host.send("write-session")
            check(host.line() == "session written", "write-session")
            mode = stat.S_IMODE(os.stat(session).st_mode)
            folder_mode = stat.S_IMODE(os.stat(os.path.dirname(session)).st_mode)
            check(mode == 0o600 and folder_mode == 0o700, f"modes {oct(mode)} {oct(folder_mode)}")
            code, shown, err = cli("show", session)
            check(code == 0 and shown.get("email") == "ada@example.org", f"written session {code} {err}")
            host.send("quit")
            check(host.process.wait(timeout=10) == 0, "exit status")
            host = None

            # An anonymous account is no sign-in.
            code, _, err = cli("register-anonymous", session)
            check(code == 0, f"anonymous: {code} {err}")
            host = Host(device_ns, args.host, home, cloud)
            check(host.line().startswith("ready grpc"), "host did not start")
            host.send("settle")
            check(host.line().startswith("settled signedOut"), f"anonymous session {host.log[-5:]}")
            check(host.wait_logged("ERROR [isLoggedIn] session is anonymous", seconds=10), "no anonymous record")
            host.send("quit")
            check(host.process.wait(timeout=10) == 0, "exit status")
            host = None
            code, _, err = cli("login", "ada@example.org", "correct horse", session)
            check(code == 0, f"login again: {code} {err}")

            # The service is gone: three attempts, each waiting for it, while the device serves.
            server.stdin.close()
            server.wait(timeout=10)
            server = None
            host = Host(device_ns, args.host, home, cloud)
            ready = host.line().split()
            check(ready[:1] == ["ready"], f"host did not start: {ready}")
            peer_ns.enter()
            sys.path.insert(0, args.stubs)
            import grpc
            from zio.endpoint import endpoint_device_pb2_grpc as endpoint_rpc
            from zio.endpoint import utility_messages_pb2 as util
            channel = grpc.insecure_channel(f"10.77.0.1:{ready[2]}")
            info = endpoint_rpc.EndpointDeviceStub(channel).GetDeviceInfo(util.Void(), timeout=10)
            check(info.num_filter_slots == 8, "the device did not answer during the restore")
            check(len(host.logged("network errorr, try again")) < 3, "the restore was over before the device served")
            channel.close()
            host.send("settle")
            # Three tries of 15 s each against a server that never answers.
            check(host.line(90) == "settled serverUnreachable ada@example.org", f"offline {host.log[-5:]}")
            # The log is read from stderr by its own thread and may trail the line on stdout.
            tries = host.wait_logged("INFO [restoreCloudSession] network errorr, try again", 3, 10)
            check(len(tries) == 3, f"attempts {tries}")
            host.process.terminate()
            check(host.process.wait(timeout=10) == 0, "exit status")
            host = None
            print("cloud peer test passed")
        finally:
            if host is not None:
                sys.stderr.write("\n".join(host.log[-40:]) + "\n")
                host.kill()
            if server is not None:
                server.kill()
                server.wait()
            device_ns.close()
            peer_ns.close()


class CloudSession(kit.PeerTest):
    def test_a_stored_session_is_restored_beside_the_running_device(self):
        run(kit.args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser, prepare=lambda args: kit.skip_unless_namespaces_work())
