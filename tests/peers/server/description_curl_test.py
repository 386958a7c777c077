"""curl and xmllint against the description server on loopback: the document, the icon, the
stock error replies, oversize heads and a slow client, with the server answering throughout."""

import argparse
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402

# Each check ends the test: what follows a failed one would only report its consequences.
check = kit.require


def curl(*args):
    result = subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True)
    return result.returncode, result.stdout


def xpath(xmllint, document, local_name):
    result = subprocess.run([xmllint, "--xpath", f"string(//*[local-name()='{local_name}'])", "-"], input=document,
                            capture_output=True, check=True)
    return result.stdout.decode().rstrip("\n")


class DescriptionServer(kit.PeerTest):
    def test_curl_and_xmllint_read_it_and_bad_clients_leave_it_serving(self):
        args = kit.args
        device = subprocess.Popen([args.device, "--http-address", "127.0.0.1"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            ready = device.stdout.readline().split()
            check(ready[:1] == ["READY"], f"device did not start: {ready}")
            base = f"http://127.0.0.1:{ready[1]}"

            def document_ok():
                code, out = curl("-w", "\n%{http_code} %{content_type}", base + "/Device.xml")
                check(code == 0, f"curl failed with {code}")
                body, _, meta = out.rpartition(b"\n")
                check(meta == b"200 text/xml", meta)
                return body

            document = document_ok()
            lint = subprocess.run([args.xmllint, "--noout", "-"], input=document, capture_output=True)
            check(lint.returncode == 0, "not well-formed XML: " + lint.stderr.decode())
            expected = {"friendlyName": "Test Room <A&B>", "manufacturer": "Test Maker", "modelName": "Room Processor",
                        "UDN": "uuid:6f1c2a4e-9b0d-4c3e-8a57-0123456789ab", "X_port": "50051", "X_rest_api": "8088",
                        "X_type": "Stimuli;Filtering", "url": "/icon/logo.png", "mimetype": "image/png"}
            for name, value in expected.items():
                check(xpath(args.xmllint, document, name) == value, f"{name}: {xpath(args.xmllint, document, name)!r}")

            code, out = curl("-w", "\n%{http_code} %{content_type}", base + "/icon/logo.png")
            icon, _, meta = out.rpartition(b"\n")
            check(meta == b"200 image/png" and icon.startswith(b"\x89PNG\r\n\x1a\n"), meta)

            code, out = curl("-w", "\n%{http_code}", base + "/nope")
            check(out.endswith(b"\n404") and b"<h1>404 Not Found</h1>" in out, out)
            code, out = curl("-X", "G(T", "-w", "\n%{http_code}", base + "/Device.xml")
            check(out.endswith(b"\n400") and b"<h1>400 Bad Request</h1>" in out, out)
            code, out = curl("-H", "X-Pad: " + "p" * 9000, "-w", "\n%{http_code}", base + "/Device.xml")
            # Either the 400 arrives or the server closed on the unread flood; never a document.
            check(out.endswith(b"\n400") or code != 0, (code, out[-200:]))
            document_ok()

            slow = socket.create_connection(("127.0.0.1", int(ready[1])))
            slow.sendall(b"GET /Dev")
            slow.settimeout(30)
            started = time.monotonic()
            check(slow.recv(100) == b"", "a slow client got an answer")
            waited = time.monotonic() - started
            check(waited < 25, f"the slow client was held {waited:.1f} s")
            slow.close()
            document_ok()

            device.stdin.write("quit\n")
            device.stdin.flush()
            out, _ = device.communicate(timeout=10)
            check("STOPPED" in out and device.returncode == 0, f"device ended with {device.returncode}")
            print(f"description peer test passed (slow client closed after {waited:.1f} s)")
        finally:
            if device.poll() is None:
                device.kill()
                device.wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--xmllint", default="xmllint")
    # The servers it starts listen in a network namespace of the test's own, never on the machine's loopback.
    kit.main(parser, lambda _: kit.enter_private_network())
