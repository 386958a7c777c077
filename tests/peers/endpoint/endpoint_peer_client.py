#!/usr/bin/python3
"""Drives the endpoint service of a test device as the calibration tool would, with the Python gRPC
client: reads the device description, sets and reads gains and the operation mode, and receives
SPEAKER_GAIN_CHANGED on the Notifications stream soon after a change made outside gRPC."""

import argparse
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402


class EndpointDevice(kit.PeerTest):
    def test_description_gains_modes_and_notifications(self):
        args = kit.args
        sys.path.insert(0, args.stubs)

        import grpc
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        from zio.endpoint import utility_messages_pb2 as util
        from zio.endpoint import gain_info_pb2 as gains
        from zio.endpoint import operation_mode_pb2 as modes
        from zio.endpoint import notification_info_pb2 as notes
        from zio.endpoint import stimuli_pb2 as stimuli_messages

        server = subprocess.Popen([args.server, args.device], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        try:
            first = server.stdout.readline().split()
            if len(first) != 2 or first[0] != "port":
                kit.require(False, "server did not start: %r" % first)
            channel = grpc.insecure_channel("127.0.0.1:" + first[1])
            grpc.channel_ready_future(channel).result(timeout=30)
            stub = rpc.EndpointDeviceStub(channel)
            timeout = 20

            # The description.
            info = stub.GetDeviceInfo(util.Void(), timeout=timeout)
            check(info.manufacturer == "Zolva" and info.num_speakers == 3 and info.num_filter_slots == 4,
                  "device info: %s" % info)
            speaker = stub.GetSpeakerInfo(util.Index(i=2), timeout=timeout)
            check(speaker.name == "Subwoofer", "speaker 2: %s" % speaker)
            try:
                stub.GetSpeakerInfo(util.Index(i=3), timeout=timeout)
                check(False, "speaker 3 answered")
            except grpc.RpcError as e:
                check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and
                      e.details() == "Index must be less then number of speakers.",
                      "speaker 3: %s %s" % (e.code(), e.details()))
            section = stub.GetSectionInfo(util.Index(i=0), timeout=timeout)
            check(section.num_outputs == 3, "section 0: %s" % section)
            stimuli = stub.GetStimuliInfo(util.Void(), timeout=timeout)
            check(len(stimuli.stimuli) == 3, "stimuli: %s" % stimuli)

            # Gains and the operation mode.
            gain_range = stub.GetSpeakerGainInfo(util.Void(), timeout=timeout)
            check(gain_range.min_value == -50 and gain_range.units == "dB", "speaker range: %s" % gain_range)
            stub.SetSpeakerGain(gains.Gain(gain=-6.5), timeout=timeout)
            check(stub.GetSpeakerGain(util.Void(), timeout=timeout).gain == -6.5, "speaker gain read back")
            stub.SetStimuliGain(stimuli_messages.StimuliGain(index=1, gain=-3), timeout=timeout)
            read = stub.GetStimuliGain(util.Index(i=1), timeout=timeout)
            check(read.index == 1 and read.gain == -3, "stimuli gain: %s" % read)
            mode = modes.OperationMode(gain_enabled=True, filtering_enabled=True)
            stub.SetOperationMode(mode, timeout=timeout)
            check(stub.GetOperationMode(util.Void(), timeout=timeout) == mode, "operation mode read back")

            # The notification stream.
            outgoing = queue.Queue()

            def requests():
                while True:
                    item = outgoing.get()
                    if item is None:
                        return
                    yield item

            call = stub.Notifications(requests(), timeout=120)
            incoming = queue.Queue()

            def read_all():
                try:
                    for message in call:
                        incoming.put((time.monotonic(), list(message.changes)))
                except grpc.RpcError:
                    pass
                incoming.put(None)

            reader = threading.Thread(target=read_all, daemon=True)
            reader.start()
            first_message = incoming.get(timeout=timeout)
            check(first_message is not None and first_message[1] == [], "first message: %r" % (first_message,))

            latencies = []
            for n in range(5):
                sent = time.monotonic()
                server.stdin.write("speaker-gain %d\n" % (-n))
                server.stdin.flush()
                got = incoming.get(timeout=timeout)
                if got is None:
                    check(False, "stream ended")
                    break
                check(got[1] == [notes.SPEAKER_GAIN_CHANGED], "change %d: %r" % (n, got[1]))
                latencies.append((got[0] - sent) * 1000.0)
                check(server.stdout.readline().strip() == "done", "server did not confirm")
            if latencies:
                # Shown for the record only: how soon changes arrive is measured by
                # bench/endpoint/notification_bench, not decided here on a loaded machine.
                print("notification latency ms:", ", ".join("%.1f" % v for v in latencies))
            check(stub.GetSpeakerGain(util.Void(), timeout=timeout).gain == -4.0, "gain changed outside gRPC")

            # Measurement mode from the client holds the operation mode.
            outgoing.put(notes.ClientNotificationInfo(changes=[notes.MEASUREMENT_MODE_ENTERED]))
            refused = None
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    stub.SetOperationMode(mode, timeout=timeout)
                    time.sleep(0.02)
                except grpc.RpcError as e:
                    refused = e
                    break
            check(refused is not None and refused.code() == grpc.StatusCode.FAILED_PRECONDITION and
                  refused.details() == "in measurement mode", "measurement mode guard")
            outgoing.put(notes.ClientNotificationInfo(changes=[notes.MEASUREMENT_MODE_EXITED]))
            accepted = False
            while time.monotonic() < deadline and not accepted:
                try:
                    stub.SetOperationMode(mode, timeout=timeout)
                    accepted = True
                except grpc.RpcError:
                    time.sleep(0.02)
            check(accepted, "operation mode accepted after measurement mode")

            call.cancel()
            outgoing.put(None)
            reader.join(timeout=timeout)
            channel.close()
        finally:
            try:
                server.stdin.close()
                server.wait(timeout=30)
            except Exception:
                server.kill()
                server.wait()
        if server.returncode != 0:
            check(False, "server exit status %d" % server.returncode)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser)
