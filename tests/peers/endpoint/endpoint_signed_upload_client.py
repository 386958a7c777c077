#!/usr/bin/python3
"""Uploads signed filters to the endpoint service of a test device as the calibration tool would, with
the Python gRPC client: the envelope is signed by openssl, streamed in chunks and stored verified with
only the final progress value; a damaged envelope and a misplaced chunk are refused with their
codes and texts."""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

ENVELOPE_HEADER = bytes([0x46, 0x58, 0xF1, 0x1F, 0x01, 0x01, 0x00])


class SignedUpload(kit.PeerTest):
    def test_signed_filters_are_stored_and_unsigned_ones_refused(self):
        args = kit.args
        sys.path.insert(0, args.stubs)

        import grpc
        from zio.endpoint import endpoint_device_pb2_grpc as rpc
        from zio.endpoint import utility_messages_pb2 as util
        from zio.endpoint import filter_slot_pb2 as slots
        from zio.endpoint import filter_slot_info_pb2 as slot_info
        from zio.endpoint import section_info_pb2 as sections
        from zio.endpoint import filter_pb2 as filters

        work = tempfile.TemporaryDirectory(prefix="endpoint-signed-upload-")
        folder = work.name

        def run(*command):
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        private_key = os.path.join(folder, "priv.pem")
        public_key = os.path.join(folder, "pub.pem")
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", private_key)
        run("openssl", "pkey", "-in", private_key, "-pubout", "-out", public_key)

        slot = slots.FilterSlot()
        slot.info.name = "from python"
        section = slot.sections[0]
        section.disposition = sections.SECTION_DISPOSITION_HARTH
        section.filter_type = filters.FIIR_FILTER
        cell = section.rates[48000].cells.add()
        cell.fiir.fir.fir_taps.extend(float(t % 17) / 17.0 for t in range(4000))
        content = struct.pack(">I", 1) + slot.SerializeToString()
        content_file = os.path.join(folder, "content.bin")
        signature_file = os.path.join(folder, "content.sig")
        with open(content_file, "wb") as f:
            f.write(content)
        run("openssl", "dgst", "-sha256", "-sign", private_key, "-sigopt", "rsa_padding_mode:pss", "-sigopt",
            "rsa_pss_saltlen:digest", "-out", signature_file, content_file)
        with open(signature_file, "rb") as f:
            envelope = ENVELOPE_HEADER + f.read() + content
        damaged = bytearray(envelope)
        damaged[len(damaged) // 2] ^= 0x01
        damaged = bytes(damaged)

        server = subprocess.Popen([args.server, args.device], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)

        def command(line):
            server.stdin.write(line + "\n")
            server.stdin.flush()
            return server.stdout.readline().strip()

        try:
            first = server.stdout.readline().split()
            if len(first) != 2 or first[0] != "port":
                kit.require(False, "server did not start: %r" % first)
            store = os.path.join(folder, "filters")
            check(command("store %s %s" % (store, public_key)) == "done", "store attached")
            channel = grpc.insecure_channel("127.0.0.1:" + first[1])
            grpc.channel_ready_future(channel).result(timeout=30)
            stub = rpc.EndpointDeviceStub(channel)
            timeout = 20

            def chunks(data, size, start=0):
                for offset in range(0, len(data), size):
                    yield util.DataChunk(offset=start + offset, data=data[offset:offset + size])

            def transfer(slot_index, data, size):
                stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=slot_index, name="ignored"), timeout=timeout)
                stub.SendFilterData(chunks(data, size), timeout=timeout)
                stub.SetTransferCell(util.CellIndex(section_idx=0, input_idx=0, output_idx=0), timeout=timeout)
                return [p.progress for p in stub.EndFilterTransfer(util.Index(i=slot_index), timeout=timeout)]

            progress = transfer(1, envelope, 1500)
            check(progress == [1.0], "signed upload progress: %r" % progress)
            check(command("slot 1") == "slot 1 signed from python", "slot 1 after the upload")
            with open(os.path.join(store, "1", "filter.bin"), "rb") as f:
                check(f.read() == envelope, "the slot file is the envelope")

            try:
                transfer(2, damaged, 4096)
                check(False, "a damaged envelope was accepted")
            except grpc.RpcError as e:
                check(e.code() == grpc.StatusCode.UNKNOWN and e.details() == "filter verification error",
                      "damaged envelope: %s %s" % (e.code(), e.details()))
            check(command("slot 2") == "slot 2 none", "slot 2 after the damaged upload")

            stub.BeginFilterTransfer(slot_info.SlotInfo(slot_index=3), timeout=timeout)
            try:
                stub.SendFilterData(chunks(envelope[:100], 50, start=7), timeout=timeout)
                check(False, "a misplaced chunk was accepted")
            except grpc.RpcError as e:
                check(e.code() == grpc.StatusCode.INVALID_ARGUMENT and e.details() == "Data offset mismatch",
                      "misplaced chunk: %s %s" % (e.code(), e.details()))
            channel.close()
        finally:
            try:
                server.stdin.close()
                server.wait(timeout=30)
            except Exception:
                server.kill()
                server.wait()
            work.cleanup()
        if server.returncode != 0:
            check(False, "server exit status %d" % server.returncode)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--stubs", required=True)
    kit.main(parser)
