#!/usr/bin/python3
"""Filter transfers and slot selections of the application model as several peers make them: the
model host in a private namespace (10.77.0.1, gRPC 50051, REST 8080), Python gRPC clients and curl
in another. Each client has a connection of its own, as a calibration tool has.

- Every filter variant the device offers, alone and all together, is transferred and stored.
- Two clients transfer into one slot: the one whose transfer the other's begin ended is refused,
  and the slot holds the other's filter; a client killed half-way leaves nothing another client's
  end could store, and its transfer ends at the idle bound.
- Slot selections made through REST reach a client holding the gRPC notification stream."""

import argparse
import json
import os
import signal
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

# A client that begins a transfer of slot 5, sends one cell, says so and waits to be killed.
DYING_CLIENT = r"""
import sys
sys.path.insert(0, sys.argv[1])
import grpc
from zio.endpoint import endpoint_device_pb2_grpc as rpc, filter_pb2 as f, filter_slot_info_pb2 as si
from zio.endpoint import utility_messages_pb2 as u
channel = grpc.insecure_channel(sys.argv[2], options=[("grpc.use_local_subchannel_pool", 1)])
stub = rpc.EndpointDeviceStub(channel)
stub.BeginFilterTransfer(si.SlotInfo(slot_index=5, name="half"), timeout=30)
stub.SetTransferCell(u.CellIndex(section_idx=0, input_idx=0, output_idx=0), timeout=30)
stub.SetCellDRFIR(f.DRFIR(info=f.DRFIRInfo(variant=int(sys.argv[3]), samplerate=48000),
                          fir_lo=f.FIR(fir_taps=[0.25])), timeout=30)
print("sent", flush=True)
sys.stdin.read()
"""


class Device:
    """A gRPC client of the device on a connection of its own."""

    def __init__(self, grpc, stubs):
        self.grpc = grpc
        self.channel = grpc.insecure_channel(ADDRESS + ":50051", options=[("grpc.use_local_subchannel_pool", 1)])
        grpc.channel_ready_future(self.channel).result(timeout=15)
        self.stub = stubs.rpc.EndpointDeviceStub(self.channel)
        self.m = stubs

    def call(self, method, request):
        """(code name, details) of a unary call; ("OK", "") when it succeeds."""
        try:
            getattr(self.stub, method)(request, timeout=TIMEOUT)
            return ("OK", "")
        except self.grpc.RpcError as e:
            return (e.code().name, e.details())

    def end(self, slot):
        try:
            progress = [p.progress for p in self.stub.EndFilterTransfer(self.m.util.Index(i=slot), timeout=TIMEOUT)]
            return ("OK", progress)
        except self.grpc.RpcError as e:
            return (e.code().name, e.details())

    def close(self):
        self.channel.close()


class Stubs:
    def __init__(self):
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        from zio.endpoint import filter_pb2 as filters
        from zio.endpoint import filter_slot_info_pb2 as slot_info
        from zio.endpoint import notification_info_pb2 as notes
        from zio.endpoint import utility_messages_pb2 as util
        self.rpc, self.filters, self.slot_info, self.notes, self.util = rpc, filters, slot_info, notes, util


def offered(device):
    """The room correction's filter kind and its offered variants as (variant, info)."""
    m = device.m
    cell = device.stub.GetCellInfo(m.util.CellIndex(section_idx=0, input_idx=0, output_idx=0), timeout=TIMEOUT)
    kinds = {m.filters.FIIR_FILTER: "GetFIIRInfo", m.filters.DUAL_RATE_FILTER: "GetDRFIRInfo"}
    check(cell.filter_type in kinds, "room correction of kind %d" % cell.filter_type)
    get = getattr(device.stub, kinds[cell.filter_type])
    return cell.filter_type, [(v, get(m.util.Variant(variant=v), timeout=TIMEOUT)) for v in cell.filter_variants]


def send_cells(device, kind, variants, channels, gain):
    """One cell per channel on the diagonal for each variant, passing the channel at gain."""
    m = device.m
    for c in range(channels):
        device.stub.SetTransferCell(m.util.CellIndex(section_idx=0, input_idx=c, output_idx=c), timeout=TIMEOUT)
        for variant, info in variants:
            if kind == m.filters.FIIR_FILTER:
                device.stub.SetCellFIIR(m.filters.FIIR(info=m.filters.FIIRInfo(variant=variant,
                                                                                samplerate=info.samplerate),
                                                       fir=m.filters.FIR(fir_taps=[gain]),
                                                       iir=m.filters.IIR(biquads=[m.filters.Biquad()])),
                                        timeout=TIMEOUT)
            else:
                hi = [0.0] if info.num_fir_taps_hi > 0 else []
                device.stub.SetCellDRFIR(m.filters.DRFIR(info=m.filters.DRFIRInfo(variant=variant,
                                                                                  samplerate=info.samplerate),
                                                         fir_lo=m.filters.FIR(fir_taps=[gain]),
                                                         fir_hi=m.filters.FIR(fir_taps=hi),
                                                         delay_hi=info.delay_hi_min if hi else 0),
                                         timeout=TIMEOUT)


def curl(*args):
    return subprocess.run(["curl", "-s", "-m", "10", *args], capture_output=True, text=True).stdout


def slot_names():
    listed = json.loads(curl(REST + "/api/list-slots") or "null") or []
    return {s.get("index"): s.get("name") for s in listed}


def every_offered_variant(device, channels):
    """Each offered variant alone, and all of them in one transfer, are stored."""
    kind, variants = offered(device)
    rates = sorted({int(info.samplerate) for _, info in variants})
    print("offered: kind %d, %s" % (kind, [(v, int(i.samplerate)) for v, i in variants]), flush=True)
    check(variants, "no variant offered")
    cases = [("variant %d at %d Hz" % (v, int(i.samplerate)), [(v, i)]) for v, i in variants]
    cases.append(("every offered variant (%s Hz)" % ", ".join(str(r) for r in rates), variants))
    for slot, (name, chosen) in enumerate(cases):
        slot %= 4
        device.stub.BeginFilterTransfer(device.m.slot_info.SlotInfo(slot_index=slot, name=name), timeout=TIMEOUT)
        send_cells(device, kind, chosen, channels, 0.5)
        got = device.end(slot)
        check(got[0] == "OK", "%s: the transfer ends %s" % (name, got))
        check(slot_names().get(slot) == name, "%s: slot %d holds %s" % (name, slot, slot_names().get(slot)))
    return kind, variants


def two_clients_one_slot(a, b, kind, variants, channels):
    """B's begin ends A's transfer: A is refused, and the slot holds B's filter alone."""
    at48 = [(v, i) for v, i in variants if int(i.samplerate) == 48000][:1]
    a.stub.BeginFilterTransfer(a.m.slot_info.SlotInfo(slot_index=6, name="A"), timeout=TIMEOUT)
    send_cells(a, kind, at48, channels, 0.25)
    b.stub.BeginFilterTransfer(b.m.slot_info.SlotInfo(slot_index=6, name="B"), timeout=TIMEOUT)
    send_cells(b, kind, at48, channels, 0.125)
    got = a.end(6)
    check(got[0] == "FAILED_PRECONDITION", "A's end after B's begin: %s" % (got,))
    check(6 not in slot_names(), "A's end stored slot 6: %s" % slot_names())
    got = b.end(6)
    check(got[0] == "OK", "B's end: %s" % (got,))
    check(slot_names().get(6) == "B", "slot 6 holds %s" % slot_names().get(6))


def dead_client(args, variants, make_client):
    """A client killed half-way through a transfer: a newcomer (whose connection may well get the
    dead one's descriptor) can neither end its transfer nor add to it, and it is ended at the idle
    bound. The newcomer connects after the kill."""
    at48 = [v for v, i in variants if int(i.samplerate) == 48000][0]
    dying = subprocess.Popen([sys.executable, "-c", DYING_CLIENT, args.stubs, ADDRESS + ":50051", str(at48)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        check(dying.stdout.readline().strip() == "sent", "the dying client did not send its cell")
    finally:
        dying.send_signal(signal.SIGKILL)
        dying.wait()
    time.sleep(0.5)
    newcomers = [make_client() for _ in range(4)]
    try:
        for n, newcomer in enumerate(newcomers):
            got = newcomer.end(5)
            check(got[0] == "FAILED_PRECONDITION", "newcomer %d's end of the dead client's transfer: %s" % (n, got))
            got = newcomer.call("SetTransferCell", newcomer.m.util.CellIndex(section_idx=0, input_idx=1,
                                                                              output_idx=1))
            check(got[0] == "FAILED_PRECONDITION", "newcomer %d's cell position: %s" % (n, got))
        check(5 not in slot_names(), "slot 5 holds the dead client's half: %s" % slot_names())
    finally:
        for c in newcomers:
            c.close()


def rest_selections_heard(device, grpc):
    """Slots 0 and 1 selected in turn through REST: each change reaches the notification stream."""
    m = device.m
    changes = []
    done = threading.Event()

    def requests():
        done.wait()
        return
        yield

    call = device.stub.Notifications(requests(), timeout=120)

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
            active = device.stub.GetActiveSlot(m.util.Void(), timeout=TIMEOUT).i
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
    with tempfile.TemporaryDirectory(prefix="zhp-model-transfer-") as home:
        try:
            kit.veth_pair(device_ns, peer_ns)
            device_ns.ip("addr", "add", ADDRESS + "/24", "dev", "va")
            peer_ns.ip("addr", "add", "10.77.0.2/24", "dev", "vb")
            config = os.path.join(home, ".config", "Zolva")
            os.makedirs(config)
            with open(os.path.join(config, "Zolva_Harth_Processor.config"), "w") as f:
                f.write(SETTINGS)
            peer_ns.enter()
            sys.path.insert(0, args.stubs)
            import grpc
            stubs = Stubs()

            host = peer.Host(device_ns, args.host, home)
            ready = host.line().split()
            kit.require(ready[:1] == ["ready"], "host did not start: %s %s" % (ready, host.log[-5:]))

            a = Device(grpc, stubs)
            b = Device(grpc, stubs)
            section = a.stub.GetSectionInfo(stubs.util.Index(i=0), timeout=TIMEOUT)
            channels = min(section.num_inputs, section.num_outputs)

            kind, variants = offered(a)
            dead_client(args, variants, lambda: Device(grpc, stubs))
            every_offered_variant(a, channels)
            two_clients_one_slot(a, b, kind, variants, channels)
            rest_selections_heard(b, grpc)
            # The dead client's transfer ends at the idle bound (30 s) of its last call.
            check(host.wait_logged("Filter transfer of slot 5 ended: its client sent nothing for 30000 ms",
                                   seconds=60), "the dead client's transfer was never ended")
            a.close()
            b.close()
            host.send("quit")
            check(host.process.wait(timeout=20) == 0, "the host quits cleanly")
            host = None
            print("model host transfer test passed", flush=True)
        finally:
            if host is not None:
                sys.stderr.write("\n".join(host.log[-40:]) + "\n")
                host.kill()
            device_ns.close()
            peer_ns.close()


class ModelHostTransfers(kit.PeerTest):
    def test_transfers_of_several_clients_and_rest_selections_heard_on_the_stream(self):
        run(kit.args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser, prepare=lambda args: kit.skip_unless_namespaces_work())
