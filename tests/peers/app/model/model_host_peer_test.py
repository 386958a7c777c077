#!/usr/bin/python3
"""The application model on the network as the calibration tool and the web interface see it. The
model host runs in a private namespace (10.77.0.1) with a home folder of its own and the settings
"port" 50051, "restAPI" 8080 and "inputEQ"; the peers run in another namespace (10.77.0.2) joined
by a veth pair: an SSDP search, the description document, a Python gRPC client of both services,
a websocket and curl on the REST API. Then SIGTERM: the host says goodbye, frees its ports and
leaves its files whole."""

import argparse
import asyncio
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import xml.etree.ElementTree as ElementTree

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "server"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402
import ssdp_peer_test as ssdp  # noqa: E402

check = ssdp.check
UPNP = "{urn:schemas-upnp-org:device-1-0}"
ZOLVA = "{urn:schemas-zolva-com:zolvaio:2}"
SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="port" val="50051"/>
  <VALUE name="restAPI" val="8080"/>
  <VALUE name="inputEQ" val="1"/>
</PROPERTIES>
"""


class Host:
    """The model host inside a namespace; its stderr (the log) is collected by a thread."""

    def __init__(self, ns, program, home, env_extra=None):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.pop("ZHP_LOG_LEVEL", None)
        env.update(env_extra or {})
        self.process = ns.popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env)
        self.log = []
        self.reader = threading.Thread(target=lambda: [self.log.append(l.rstrip("\n")) for l in self.process.stderr],
                                       daemon=True)
        self.reader.start()
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l.strip()) for l in self.process.stdout], daemon=True).start()

    def line(self, seconds=30):
        """The host's next line on stdout; a host that says nothing within the time fails the test with
        its last output, rather than the test waiting for ctest's own timeout."""
        try:
            return self.lines.get(timeout=seconds)
        except queue.Empty:
            raise AssertionError("the model host wrote no line within %g s (%s); its last output:\n%s"
                                 % (seconds, "running" if self.process.poll() is None else
                                    "ended with %s" % self.process.returncode, "\n".join(self.log[-20:])))

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def logged(self, text):
        return [l for l in self.log if text in l]

    def wait_logged(self, text, count=1, seconds=30):
        end = time.monotonic() + seconds
        while len(self.logged(text)) < count and time.monotonic() < end:
            time.sleep(0.05)
        return self.logged(text)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def websocket_events(url, rest, registered, act, seconds=10):
    """Registers a websocket client, pings through the REST API until it hears one, then runs act
    and returns the events that follow within the time."""
    import websockets

    async def run():
        got = []
        async with websockets.connect(url) as ws:
            await ws.send("web")
            for _ in range(100):
                await asyncio.to_thread(curl, None, "-X", "PUT", rest + "/api/notify?change=ping")
                try:
                    if await asyncio.wait_for(ws.recv(), 0.2) == "ping":
                        break
                except asyncio.TimeoutError:
                    pass
            else:
                return got
            registered.set()
            await asyncio.to_thread(act)
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    message = await asyncio.wait_for(ws.recv(), max(0.0, end - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                if message != "ping":
                    got.append(message)
                    break
        return got

    return asyncio.run(run())


def curl(_, *args):
    p = subprocess.run(["curl", "-s", "-m", "10", *args], capture_output=True, text=True)
    return p.stdout


def run(args):

    device_ns = kit.Namespace()
    peer_ns = kit.Namespace()
    host = None
    with tempfile.TemporaryDirectory(prefix="zhp-model-host-") as home:
        try:
            kit.veth_pair(device_ns, peer_ns)
            device_ns.ip("addr", "add", "10.77.0.1/24", "dev", "va")
            device_ns.ip("route", "add", "224.0.0.0/4", "dev", "va")
            peer_ns.ip("addr", "add", "10.77.0.2/24", "dev", "vb")
            peer_ns.ip("route", "add", "224.0.0.0/4", "dev", "vb")

            config = os.path.join(home, ".config", "Zolva")
            os.makedirs(config)
            settings_file = os.path.join(config, "Zolva_Harth_Processor.config")
            with open(settings_file, "w") as f:
                f.write(SETTINGS)
            with open(settings_file, "rb") as f:
                settings_before = f.read()

            peer_ns.enter()
            sys.path.insert(0, args.stubs)
            import grpc
            from zio.endpoint import endpoint_device_pb2_grpc as endpoint_rpc
            from zio.endpoint import gain_info_pb2 as gain_info
            from zio.endpoint import utility_messages_pb2 as util
            from zio.parameter import parameter_messages_pb2 as pm
            from zio.parameter import parameter_service_pb2_grpc as parameter_rpc

            listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("0.0.0.0", ssdp.PORT))
            listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                socket.inet_aton(ssdp.GROUP) + socket.inet_aton("10.77.0.2"))

            host = Host(device_ns, args.host, home)
            ready = host.line().split()
            check(ready[:1] == ["ready"], f"host did not start: {ready} {host.log[-5:]}")
            grpc_port, http_port, rest_port = int(ready[2]), int(ready[4]), int(ready[6])
            check((grpc_port, rest_port) == (50051, 8080), f"ports {ready}")
            check(host.wait_logged("INFO [createServer] Server port: 50051"), "no server port record")
            check(len(host.wait_logged("[restoreCloudSession] ", 3)) >= 3, "no restoreCloudSession records")
            alive = ssdp.notifications(listener, 1)
            check(any("NTS: ssdp:alive\r\n" in a for a in alive), f"no alive: {alive}")

            # Discovery and the description.
            client = ssdp.searcher("10.77.0.2")
            client.sendto(ssdp.search(), (ssdp.GROUP, ssdp.PORT))
            got = ssdp.replies(client, 3)
            check(len(got) == 1, f"expected one search reply, got {got}")
            location = ssdp.headers_of(got[0][0])[1]["LOCATION"]
            check(location == f"http://10.77.0.1:{http_port}/Device.xml", location)
            with urllib.request.urlopen(location, timeout=10) as response:
                root = ElementTree.fromstring(response.read())
            device = root.find(UPNP + "device")
            name = device.find(UPNP + "friendlyName").text
            check(name.startswith("Zolva Harth Processor - ") and len(name) == len("Zolva Harth Processor - ") + 4
                  and name[-4:].isdigit(), f"name {name}")
            check(device.find(UPNP + "modelName").text == "Zolva_Harth_Processor", "model name")
            udn = device.find(UPNP + "UDN").text
            check(int(device.find(ZOLVA + "X_port").text) == 50051, "gRPC port in the document")
            check(int(device.find(ZOLVA + "X_rest_api").text) == 8080, "REST port in the document")
            check(device.find(ZOLVA + "X_type").text == "Stimuli;Filtering", "capabilities")
            icon = device.find(UPNP + "iconList").find(UPNP + "icon")
            check(icon.find(UPNP + "mimetype").text == "image/png", "icon type")
            with urllib.request.urlopen(f"http://10.77.0.1:{http_port}" + icon.find(UPNP + "url").text,
                                        timeout=10) as response:
                check(response.read()[:8] == b"\x89PNG\r\n\x1a\n", "icon is no PNG")

            # The calibration tool.
            channel = grpc.insecure_channel("10.77.0.1:50051")
            grpc.channel_ready_future(channel).result(timeout=15)
            endpoint = endpoint_rpc.EndpointDeviceStub(channel)
            info = endpoint.GetDeviceInfo(util.Void(), timeout=10)
            check(info.num_filter_slots == 8 and info.num_speakers == 2, f"device info {info}")
            check(udn.startswith("uuid:") and len(udn) == 41 and udn[5:] == udn[5:].lower()
                  and udn[5:] != info.unique_device_identifier,
                  f"UDN {udn} must be the instance's, not the device's {info.unique_device_identifier}")
            for index in (8, -1):
                try:
                    endpoint.SetActiveSlot(util.Index(i=index), timeout=10)
                    check(False, f"slot {index} was accepted")
                except grpc.RpcError as e:
                    check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and "index out of range" in e.details(),
                          f"slot {index}: {e.code()} {e.details()}")

            # Slot 3 is empty (the store has no filters): the selection is refused, and it changes
            # nothing the web clients hear of; the speaker gain set after it is the first they hear.
            def select_then_set_gain():
                try:
                    endpoint.SetActiveSlot(util.Index(i=3), timeout=10)
                except grpc.RpcError:
                    pass
                endpoint.SetSpeakerGain(gain_info.Gain(gain=-3.0), timeout=10)

            registered = threading.Event()
            events = websocket_events("ws://10.77.0.1:8080/api/notification", "http://10.77.0.1:8080", registered,
                                      select_then_set_gain)
            check(registered.is_set(), "the websocket client was never registered")
            check(events == ["speaker-gain-changed"], f"websocket got {events}")
            def rest_slot():
                return json.loads(curl(None, "http://10.77.0.1:8080/api/active-slot") or "{}")

            deadline = time.monotonic() + 5
            while rest_slot() != {"index": -1} and time.monotonic() < deadline:
                time.sleep(0.05)
            slot = rest_slot()
            check(slot == {"index": -1}, f"REST active slot {slot}")

            # Remote parameters.
            params = parameter_rpc.ParameterStub(channel)
            ids = [i.id for i in params.GetParameterIds(pm.ParamVoid(), timeout=10).ids]
            check(ids == [65552, 65553], f"ids {ids}")
            stream = params.ParameterNotification(pm.ParamVoid(), metadata=[("zio-user-agent", "watcher")])
            stream.initial_metadata()
            received = []
            reader = threading.Thread(target=lambda: [received.append(m) for m in stream], daemon=True)
            reader.start()

            def set_value(id_, value, agent="tool"):
                params.SetParameterValues(pm.ParamValues(values=[pm.ParamValue(id=pm.Id(id=id_), value=value)]),
                                          timeout=10, metadata=[("zio-user-agent", agent)])

            def value_of(id_):
                return params.GetParameterValues(pm.Ids(ids=[pm.Id(id=id_)]), timeout=10).values[0].value

            def after_marker():
                """What the stream carried before a change of the high shelf by "marker"; the stream
                is in order, so once the marker is heard everything before it has been."""
                set_value(65553, value_of(65553) + 0.5, "marker")
                kit.wait_for(lambda: any(m.change_id == "marker" for m in received), 10, "the marker change")
                at = next(i for i, m in enumerate(received) if m.change_id == "marker")
                before = received[:at]
                del received[:at + 1]
                return before

            # The stream carries changes once it is registered: the high shelf is moved until one shows.
            moves = iter(range(1, 1000))
            kit.wait_for(lambda: set_value(65553, 0.1 * (next(moves) % 2)) or received, 10, "the stream to carry changes")
            after_marker()

            set_value(65552, 3.04)
            check(abs(value_of(65552) - 3.0) < 1e-6, "3.04 does not read 3.0")
            set_value(65552, -5)
            check(abs(value_of(65552) + 2.0) < 1e-6, "-5 does not read -2")
            set_value(65552, -2)  # unchanged
            curl(None, "-X", "PUT", "http://10.77.0.1:8080/api/inputeq?index=0&gain=2")
            seen = [(m.change_id, [i.id for i in m.ids.ids]) for m in after_marker()]
            check(seen == [("tool", [65552]), ("tool", [65552]), ("marwen", [65552])], f"stream saw {seen}")
            check(abs(value_of(65552) - 2.0) < 1e-6, "the REST change did not reach the parameter")
            stream.cancel()
            channel.close()

            # Shut-down.
            started_at = time.monotonic()
            host.process.send_signal(signal.SIGTERM)
            code = host.process.wait(timeout=10)
            took = time.monotonic() - started_at
            check(code == 0, f"exit status {code}")
            check(took < 2.0, f"shut-down took {took:.2f} s")
            bye = ssdp.notifications(listener, 2)
            check(any("NTS: ssdp:byebye\r\n" in b for b in bye), f"no byebye: {bye}")
            listening = subprocess.run(device_ns.prefix() + ["ss", "-ltnH"], capture_output=True, text=True).stdout
            check(listening.strip() == "", f"still listening: {listening}")
            with open(settings_file, "rb") as f:
                check(f.read() == settings_before, "the settings file changed")
            filters = os.path.join(config, "filters")
            for folder, _, files in os.walk(filters):
                check(not [f for f in files if ".tmp" in f or f.startswith(".")], f"left-overs in {folder}: {files}")
            host = None
            print("model host peer test passed")
        finally:
            if host is not None:
                sys.stderr.write("\n".join(host.log[-40:]) + "\n")
                host.kill()
            device_ns.close()
            peer_ns.close()


class ModelHost(kit.PeerTest):
    def test_tools_and_web_clients_use_the_model_and_it_shuts_down_cleanly(self):
        run(kit.args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser, prepare=lambda args: kit.skip_unless_namespaces_work())
