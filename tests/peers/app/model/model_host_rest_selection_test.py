#!/usr/bin/python3
"""Slot selections made through the REST API, heard by a client that holds the gRPC notification
stream: the model host in a private namespace (10.77.0.1, gRPC 50051, REST 8080) with two stored
slots, a Python gRPC client and curl in another namespace. Before them, the program's own gRPC
port tells the clients of a filter transfer apart: the one that began it, another one, and a
newcomer after the one that began it was killed (whose connection the server may well take on the
dead one's descriptor)."""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "server"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
import peerkit as kit  # noqa: E402
import model_host_peer_test as peer  # noqa: E402

check = kit.check
ADDRESS = "10.77.0.1"
REST = "http://%s:8080" % ADDRESS
TIMEOUT = 30
SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="port" val="50051"/>
  <VALUE name="restAPI" val="8080"/>
</PROPERTIES>
"""
# What the application writes before the encoded slot in a slot file.
SLOT_FILE_PREAMBLE = b"AVLZTEVK\x01\x00\x00\x00"


def curl(*args):
    return subprocess.run(["curl", "-s", "-m", "10", *args], capture_output=True, text=True).stdout


def write_slot(store, index, name):
    """A stored slot of the room correction (dual-rate cells on the diagonal at 48 kHz)."""
    from zio.endpoint import filter_pb2 as filters
    from zio.endpoint import filter_slot_pb2 as slots
    from zio.endpoint import filter_slot_info_pb2 as slot_info
    from zio.endpoint import section_info_pb2 as section_info
    slot = slots.FilterSlot(info=slot_info.SlotInfo(slot_index=index, name=name))
    section = slot.sections[0]
    section.disposition = section_info.SECTION_DISPOSITION_HARTH
    section.filter_type = filters.DUAL_RATE_FILTER
    for c in range(2):
        cell = section.rates[48000].cells.add(input_idx=c, output_idx=c)
        cell.drfir.info.samplerate = 48000
        cell.drfir.fir_lo.fir_taps.append(0.5)
        cell.drfir.fir_hi.fir_taps.append(0.0)
        cell.drfir.delay_hi = 52
    folder = os.path.join(store, str(index))
    os.makedirs(folder)
    with open(os.path.join(folder, "filter.bin"), "wb") as f:
        f.write(SLOT_FILE_PREAMBLE + slot.SerializeToString())


# Begins a transfer of slot 4 on a connection of its own, says "begun" and waits to be killed.
BEGINNER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import grpc
from zio.endpoint import endpoint_device_pb2_grpc as rpc, filter_slot_info_pb2 as si
channel = grpc.insecure_channel(sys.argv[2], options=[("grpc.use_local_subchannel_pool", 1)])
rpc.EndpointDeviceStub(channel).BeginFilterTransfer(si.SlotInfo(slot_index=4, name="half"), timeout=30)
print("begun", flush=True)
sys.stdin.read()
"""


def own_client(grpc, stubs):
    channel = grpc.insecure_channel(ADDRESS + ":50051", options=[("grpc.use_local_subchannel_pool", 1)])
    grpc.channel_ready_future(channel).result(timeout=15)
    return channel, stubs.rpc.EndpointDeviceStub(channel)


def end(stub, stubs, grpc, slot):
    try:
        list(stub.EndFilterTransfer(stubs.util.Index(i=slot), timeout=TIMEOUT))
        return ("OK", "")
    except grpc.RpcError as e:
        return (e.code().name, e.details())


def transfers_know_their_client(args, stubs, grpc):
    """The end of a transfer from another client is refused; its own client gets past that check
    (to the next: no transfer cell was set, since this device has no channels without audio)."""
    from zio.endpoint import filter_slot_info_pb2 as slot_info
    import signal
    a_channel, a = own_client(grpc, stubs)
    b_channel, b = own_client(grpc, stubs)
    a.BeginFilterTransfer(slot_info.SlotInfo(slot_index=3, name="A"), timeout=TIMEOUT)
    got = end(b, stubs, grpc, 3)
    check(got == ("FAILED_PRECONDITION", "The filter transfer was begun by another client"), "B's end: %s" % (got,))
    got = end(a, stubs, grpc, 3)
    check(got == ("INVALID_ARGUMENT", "No transfer cell has been set"), "A's own end: %s" % (got,))
    a_channel.close()
    b_channel.close()
    for n in range(3):
        beginner = subprocess.Popen([sys.executable, "-c", BEGINNER, args.stubs, ADDRESS + ":50051"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            check(beginner.stdout.readline().strip() == "begun", "the beginner %d began" % n)
        finally:
            beginner.send_signal(signal.SIGKILL)
            beginner.wait()
        time.sleep(0.5)
        channel, newcomer = own_client(grpc, stubs)
        got = end(newcomer, stubs, grpc, 4)
        check(got == ("FAILED_PRECONDITION", "The filter transfer was begun by another client"),
              "a newcomer's end of the killed client's transfer %d: %s" % (n, got))
        channel.close()


class Stubs:
    def __init__(self):
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        from zio.endpoint import notification_info_pb2 as notes
        from zio.endpoint import utility_messages_pb2 as util
        self.rpc, self.notes, self.util = rpc, notes, util


def rest_selections_heard(stub, m, grpc):
    """Slots 0 and 1 selected in turn through REST: each change reaches the notification stream."""
    changes = []
    done = threading.Event()

    def requests():
        done.wait()
        return
        yield

    call = stub.Notifications(requests(), timeout=120)

    def read():
        try:
            for message in call:
                changes.extend(message.changes)
        except grpc.RpcError:
            pass

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        # The stream is registered once a change made through REST (the speaker gain) is heard.
        level = iter(range(1000))
        kit.wait_for(lambda: curl("-X", "PUT", REST + "/api/speaker?gain=%d" % -(next(level) % 2 + 10))
                     is not None and m.notes.SPEAKER_GAIN_CHANGED in changes, 20, "the stream to be registered")
        heard = 0
        for n in range(10):
            slot = n % 2
            before = changes.count(m.notes.ACTIVE_SLOT_CHANGED)
            answer = subprocess.run(["curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                                     REST + "/api/active-slot?index=%d" % slot], capture_output=True, text=True).stdout
            check(answer == "200", "REST selection of slot %d: HTTP %s" % (slot, answer))
            active = stub.GetActiveSlot(m.util.Void(), timeout=TIMEOUT).i
            check(active == slot, "after the REST selection of slot %d GetActiveSlot says %d" % (slot, active))
            end = time.monotonic() + 10
            while changes.count(m.notes.ACTIVE_SLOT_CHANGED) == before and time.monotonic() < end:
                time.sleep(0.02)
            heard += changes.count(m.notes.ACTIVE_SLOT_CHANGED) > before
        check(heard == 10, "%d of 10 REST selections were heard on the notification stream" % heard)
    finally:
        done.set()
        call.cancel()
        reader.join(timeout=5)


def run(args):
    device_ns = kit.Namespace()
    peer_ns = kit.Namespace()
    host = None
    with tempfile.TemporaryDirectory(prefix="zhp-model-rest-") as home:
        try:
            kit.veth_pair(device_ns, peer_ns)
            device_ns.ip("addr", "add", ADDRESS + "/24", "dev", "va")
            peer_ns.ip("addr", "add", "10.77.0.2/24", "dev", "vb")
            config = os.path.join(home, ".config", "Zolva")
            os.makedirs(config)
            with open(os.path.join(config, "Zolva_Harth_Processor.config"), "w") as f:
                f.write(SETTINGS)
            sys.path.insert(0, args.stubs)
            for index, name in ((0, "Evening"), (1, "Morning")):
                write_slot(os.path.join(config, "filters"), index, name)
            peer_ns.enter()
            import grpc
            stubs = Stubs()
            host = peer.Host(device_ns, args.host, home)
            ready = host.line().split()
            kit.require(ready[:1] == ["ready"], "the host starts: %s %s" % (ready, host.log[-5:]))
            channel = grpc.insecure_channel(ADDRESS + ":50051")
            grpc.channel_ready_future(channel).result(timeout=15)
            stub = stubs.rpc.EndpointDeviceStub(channel)
            transfers_know_their_client(args, stubs, grpc)
            rest_selections_heard(stub, stubs, grpc)
            channel.close()
            host.send("quit")
            check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
            host = None
            print("model host REST selection test passed", flush=True)
        finally:
            if host is not None:
                sys.stderr.write("\n".join(host.log[-40:]) + "\n")
                host.kill()
            device_ns.close()
            peer_ns.close()


class ModelHostRestSelections(kit.PeerTest):
    def test_rest_selections_are_heard_on_the_notification_stream(self):
        run(kit.args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser, prepare=lambda args: kit.skip_unless_namespaces_work())
