"""A Python gRPC client discovers the whole device as a calibration tool would, from a private
namespace joined to the device's by a veth pair: M-SEARCH, GET of the LOCATION, the gRPC port from
the document, then calls to the endpoint-device service and the remote-parameter service on that
port; finally the device stops and says goodbye."""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
import ssdp_peer_test as ssdp  # noqa: E402

check = ssdp.check
ZOLVA_NS = "{urn:schemas-zolva-com:zolvaio:2}"


class DeviceServer(kit.PeerTest):
    def test_description_grpc_and_goodbye_from_another_namespace(self):
        args = kit.args
        device_ns = kit.Namespace()
        peer_ns = kit.Namespace()
        device = None
        try:
            kit.veth_pair(device_ns, peer_ns)
            device_ns.ip("addr", "add", "10.77.0.1/24", "dev", "va")
            device_ns.ip("route", "add", "224.0.0.0/4", "dev", "va")
            peer_ns.ip("addr", "add", "10.77.0.2/24", "dev", "vb")
            peer_ns.ip("route", "add", "224.0.0.0/4", "dev", "vb")

            peer_ns.enter()
            # gRPC starts its threads from this thread from now on, so they live in the peer namespace.
            sys.path.insert(0, args.stubs)
            import grpc
            from zio.endpoint import endpoint_device_pb2_grpc as endpoint_rpc
            from zio.endpoint import utility_messages_pb2 as util
            from zio.parameter import parameter_messages_pb2 as pm
            from zio.parameter import parameter_service_pb2_grpc as parameter_rpc

            listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("0.0.0.0", ssdp.PORT))
            listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                socket.inet_aton(ssdp.GROUP) + socket.inet_aton("10.77.0.2"))

            device = device_ns.popen([args.device, args.document], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
            ready = device.stdout.readline().split()
            check(ready[:1] == ["READY"], f"device did not start: {ready}")
            grpc_port, http_port = int(ready[1]), int(ready[2])
            alive = ssdp.notifications(listener, 1)
            check(any("NTS: ssdp:alive\r\n" in a for a in alive), f"no alive: {alive}")

            # Discovery as the tool does it.
            client = ssdp.searcher("10.77.0.2")
            client.sendto(ssdp.search(), (ssdp.GROUP, ssdp.PORT))
            got = ssdp.replies(client, 3)
            check(len(got) == 1, f"expected one search reply, got {got}")
            _, headers = ssdp.headers_of(got[0][0])
            location = headers["LOCATION"]
            check(location == f"http://10.77.0.1:{http_port}/Device.xml", location)
            with urllib.request.urlopen(location, timeout=10) as response:
                root = ElementTree.fromstring(response.read())
            device_element = root.find("{urn:schemas-upnp-org:device-1-0}device")
            port = int(device_element.find(ZOLVA_NS + "X_port").text)
            check(port == grpc_port, f"document names gRPC port {port}, device runs {grpc_port}")
            check(device_element.find(ZOLVA_NS + "X_type").text == "Stimuli;Filtering", "capabilities")

            channel = grpc.insecure_channel(f"10.77.0.1:{port}")
            grpc.channel_ready_future(channel).result(timeout=15)
            info = endpoint_rpc.EndpointDeviceStub(channel).GetDeviceInfo(util.Void(), timeout=10)
            check(info.manufacturer == "Zolva" and info.num_speakers == 3, f"device info: {info}")

            params = parameter_rpc.ParameterStub(channel)
            ids = params.GetParameterIds(pm.ParamVoid(), timeout=10)
            check([i.id for i in ids.ids] == [1], f"ids: {ids}")
            params.SetParameterValues(pm.ParamValues(values=[pm.ParamValue(id=pm.Id(id=1), value=3.04)]), timeout=10)
            values = params.GetParameterValues(pm.Ids(ids=[pm.Id(id=1)]), timeout=10)
            check(abs(values.values[0].value - 3.0) < 1e-6, f"stored {values}")
            try:
                params.GetParameterInfo(pm.Id(id=9), timeout=10)
                check(False, "an unknown id was answered")
            except grpc.RpcError as e:
                check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details() == "Param ID not found",
                      f"{e.code()} {e.details()}")

            # A change made inside the device reaches an open stream.
            stream = params.ParameterNotification(pm.ParamVoid())
            stream.initial_metadata()  # the device has subscribed: later changes reach this stream
            received = []
            reader = threading.Thread(target=lambda: [received.append(m) for m in stream], daemon=True)
            reader.start()
            device.stdin.write("change 1.5\n")
            device.stdin.flush()
            check(device.stdout.readline().strip() == "OK", "change")
            end = time.monotonic() + 10
            while not received and time.monotonic() < end:
                time.sleep(0.02)
            check(received and [i.id for i in received[0].ids.ids] == [1], f"stream got {received}")

            device.stdin.write("quit\n")
            device.stdin.flush()
            stopped = device.stdout.readline().split()
            check(stopped[:1] == ["STOPPED"], f"stop: {stopped}")
            bye = ssdp.notifications(listener, 2)
            check(len(bye) == 1 and "NTS: ssdp:byebye\r\n" in bye[0], f"byebye: {bye}")
            reader.join(timeout=10)
            check(not reader.is_alive(), "the stream did not end when the device stopped")
            check(device.wait(timeout=10) == 0, "device exit status")
            device = None
            channel.close()
            print(f"device server peer test passed (device server stopped in {stopped[1]} ms)")
        finally:
            if device is not None and device.poll() is None:
                device.kill()
                device.wait()
            device_ns.close()
            peer_ns.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--document", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser, lambda args: kit.skip_unless_namespaces_work())
