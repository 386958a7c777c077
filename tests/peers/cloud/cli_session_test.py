#!/usr/bin/python3
"""The command-line tool as a user runs it against a fake account service over TLS on 127.0.0.1:
sign in and save the session, restore it in a new process (same uuid, e-mail, flags, validity and
token), refresh the token, read the validity; a wrong password gives the auth error; a cut or
altered session file is refused."""

import argparse
import base64
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402


class CommandLine(kit.PeerTest):
    def test_signs_in_restores_refreshes_and_refuses_bad_session_files(self):
        args = kit.args
        # What a usual umask gives every new file and folder; the tool has to narrow it itself.
        os.umask(0o022)
        server = subprocess.Popen([args.server, "ada@example.org", "correct horse"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            address = server.stdout.readline().strip()
            with open(server.stdout.readline().strip()) as f:
                ca = f.read()
            with tempfile.TemporaryDirectory(prefix="zc-cli-") as folder:
                env = dict(os.environ, ZOLVA_CONNECT_AUTH_TEST_SERVER=address, ZOLVA_CONNECT_LOG_TEST_SERVER=address,
                           ZOLVA_CA_OVERRIDE=ca,
                           ZOLVA_SESSION_KEY_FILE=os.path.join(folder, "session.key"))
                session = os.path.join(folder, "session_data")

                def cli(*words):
                    p = subprocess.run([args.cli, *words], env=env, capture_output=True, text=True, timeout=60)
                    fields = dict(line.split(" ", 1) for line in p.stdout.splitlines() if " " in line)
                    return p.returncode, fields, p.stderr.strip()

                code, _, err = cli("login", "ada@example.org", "wrong horse", session)
                check(code == 9 and err == "error 9: wrong e-mail or password", f"wrong password: {code} {err!r}")
                check(not os.path.exists(session), "a failed sign-in wrote a session file")

                code, signed, err = cli("login", "ada@example.org", "correct horse", session)
                check(code == 0, f"login: {code} {err}")
                # The file holds a token: the user's alone, whatever the umask lets others read.
                check(os.stat(session).st_mode & 0o777 == 0o600, f"session file mode {os.stat(session).st_mode:o}")
                check(signed.get("registered") == "1" and signed.get("anonymous") == "0", f"login flags {signed}")
                check(len(signed.get("uuid", "")) == 36, f"login uuid {signed}")
                check(3290 <= int(signed.get("valid", 0)) <= 3300, f"login validity {signed}")

                code, shown, err = cli("show", session)
                check(code == 0, f"show: {code} {err}")
                for key in ("uuid", "email", "registered", "anonymous"):
                    check(shown.get(key) == signed.get(key), f"restored {key}: {shown.get(key)} != {signed.get(key)}")
                check(shown.get("email") == "ada@example.org", f"restored email {shown}")
                check(0 <= int(signed.get("valid", 0)) - int(shown.get("valid", -1)) <= 60,
                      f"restored validity {shown.get('valid')} after {signed.get('valid')}")

                # The token is opaque to the tool: a new process that restores the file and uploads shows
                # the log service which token it carries (compared with the grants below).
                code, _, err = cli("log-text", session, "first words of a restored session")
                check(code == 0, f"log-text after restore: {code} {err}")

                with open(session, "rb") as f:
                    before = f.read()
                code, refreshed, err = cli("refresh", session)
                check(code == 0 and refreshed.get("uuid") == signed.get("uuid"), f"refresh: {code} {err}")
                with open(session, "rb") as f:
                    check(f.read() != before, "refresh saved no new session")

                # A refused refresh signs in again with the stored e-mail and password.
                server.stdin.write("revoke\n")
                server.stdin.flush()
                code, again, err = cli("refresh", session)
                check(code == 0 and again.get("email") == "ada@example.org", f"refresh after revoke: {code} {err}")

                code, _, err = cli("log-text", session, "hello from the command line")
                check(code == 0, f"log-text: {code} {err}")

                # A folder that has to be made for the session is the user's alone too.
                private = os.path.join(folder, "made", "for-it")
                code, anonymous, err = cli("register-anonymous", os.path.join(private, "anonymous"))
                check(code == 0 and anonymous.get("anonymous") == "1" and anonymous.get("registered") == "1",
                      f"anonymous: {code} {err} {anonymous}")
                for path, mode in ((os.path.join(folder, "made"), 0o700), (private, 0o700),
                                   (os.path.join(private, "anonymous"), 0o600)):
                    got = os.stat(path).st_mode & 0o777 if os.path.exists(path) else None
                    check(got == mode, f"{path}: mode {got and oct(got)}, not {oct(mode)}")

                with open(session, "rb") as f:
                    blob = f.read()
                for name, damaged, want in (("cut", blob[:-1], "error 1: Bad message"),
                                            ("short", blob[:20], "error 2: Bad message"),
                                            ("altered", blob[:50] + bytes([blob[50] ^ 1]) + blob[51:],
                                             "error 1: Bad message")):
                    path = os.path.join(folder, name)
                    with open(path, "wb") as f:
                        f.write(damaged)
                    code, _, err = cli("show", path)
                    check(err == want, f"{name} session file: {code} {err!r}")

                # With no account host named, the call waits out its deadline at the built-in host (which
                # never resolves); the message names that host and the variable that names another.
                bare = {k: v for k, v in env.items() if not k.startswith("ZOLVA_CONNECT_")}
                p = subprocess.run([args.cli, "login", "ada@example.org", "correct horse", os.path.join(folder, "none")],
                                   env=bare, capture_output=True, text=True, timeout=60)
                err = p.stderr.strip()
                check(p.returncode == 4 and err.startswith("error 4: ") and "'auth.global.cloud.invalid'" in err
                      and "ZOLVA_CONNECT_AUTH_TEST_SERVER" in err, f"login without a host: {p.returncode} {err!r}")
        finally:
            server.stdin.close()
            try:
                rest = server.stdout.read()
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
                rest = ""
        issued = [line.split(" ", 1)[1] for line in rest.splitlines() if line.startswith("issued ")]
        presented = {}
        for line in rest.splitlines():
            if line.startswith("logged ") and "\ttoken " in line:
                text, token = line[len("logged "):].split("\ttoken ", 1)
                presented[text] = base64.b64decode(token).hex()
        # Grants in order: the sign-in, the refresh, the password sign-in after the refused refresh and
        # the anonymous registration. Each session file carried the token of the grant saved last.
        check(len(issued) == 4, f"grants handed out: {issued}")
        if len(issued) == 4:
            check(presented.get("first words of a restored session") == issued[0],
                  f"restored token {presented.get('first words of a restored session')!r}, signed in with {issued[0]!r}")
            check(presented.get("hello from the command line") == issued[2],
                  f"token after the second sign-in {presented.get('hello from the command line')!r}, granted {issued[2]!r}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--cli", required=True)
    # The servers it starts listen in a network namespace of the test's own, never on the machine's loopback.
    kit.main(ap, lambda _: kit.enter_private_network())
