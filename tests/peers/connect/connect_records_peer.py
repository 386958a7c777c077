#!/usr/bin/python3
"""Builds cloud and common-data records with the Python protobuf runtime (stubs generated in the
build from our schema files), hands their bytes to the C++ record peer and checks that C++ read the
same values and wrote back the very same bytes; and that C++ refuses a stored session record whose
password is not UTF-8, as the Python runtime does."""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402

UUID = bytes.fromhex("0123456789ab4def8123456789abcdef")
KEY_A = bytes(range(32))
KEY_B = bytes(range(32, 64))


def session_record():
    from connect.session import session_data_pb2
    m = session_data_pb2.SessionData()
    m.auth_data.user_uuid = UUID
    m.auth_data.email = "jürgen@example.org"
    m.auth_data.password = "pässwörd ✓"
    m.auth_data.private_key = KEY_A
    m.auth_data.public_key = KEY_B
    m.auth_token.valid_from = -300
    m.auth_token.valid_until = 1700003300
    m.auth_token.payload = b"\x00\xfftoken"
    return m


def auth_request():
    from connect.authentication.authprotocol import auth_request_pb2
    m = auth_request_pb2.AuthRequest()
    m.encrypted_auth = bytes(range(57))
    m.temp_pubkey = KEY_A
    return m


def measurement():
    from connect.commondata import measurement_pb2, error_codes_pb2
    m = measurement_pb2.HarthMeasurement()
    m.uuid = UUID
    m.user_uuid = "0123456789ab-4def"
    m.timestamp = 1700000000123
    m.lusk_version.major_number = 4
    m.lusk_version.version_string = "4.0.1"
    m.playdev_uuid = "play"
    m.samplerate = 48000
    m.max_smoothing_lag = -0.0
    m.num_speakers = 2
    m.channel_group_ids.extend([0, -1])
    position = m.positions.add()
    position.uuid = UUID
    position.measurement_uuid = UUID
    position.idx = 3
    position.stimuli_gains.extend([0.5, -2.25])
    position.master_gain = -6.0
    position.waveform_encoding = measurement_pb2.FLAC_ENC
    position.waveform_data = b"\x80\x81fLaC"
    position.mu_data = b"\x01"
    cleanup = m.cleanup_infos.add()
    cleanup.position_idx = 3
    cleanup.error_code = error_codes_pb2.RESULT_BELOW_MINIMUM_SLOT_GAIN_WARNING
    cleanup.overall_quality = measurement_pb2.UNUSABLE
    cleanup.snr_estimates.extend([30.5, 12.0])
    m.raw_model.samplerate = 48000
    m.raw_model.num_rows = 1
    m.raw_model.elements.add().coefficients.extend([1.0, 0.25])
    m.raw_model.elements.add()
    m.mic_cal_freqs.extend([20.0, 20000.0])
    m.mic_cal_gains.extend([-1.5, 0.5])
    m.speaker_types.extend([measurement_pb2.FULLRANGE_SPEAKER, measurement_pb2.DOLBY_ATMOS_SPEAKER, 7])
    m.speaker_names.extend(["L", ""])
    channel = m.input_channels.add()
    channel.index = -1
    channel.type = measurement_pb2.LFE_INPUT
    speaker = m.speakers.add()
    speaker.name = "Sub"
    speaker.type = measurement_pb2.SUBWOOFER_SPEAKER
    speaker.groupId = 2
    speaker.lowCutoff = 20
    speaker.is_disabled = True
    return m


def log_entry():
    from connect.commondata import log_pb2
    m = log_pb2.LogEntry()
    m.epoch_sec = 1700000000
    m.epoch_nano = 999999999
    m.error_code = 1001
    m.description = "upload failed: ünreachable"
    m.origin = log_pb2.LIB_ZC
    m.measurement_uuid = UUID
    return m


RECORDS = [
    ("session.SessionData", session_record),
    ("authprotocol.AuthRequest", auth_request),
    ("commondata.HarthMeasurement", measurement),
    ("commondata.LogEntry", log_entry),
]


def run_peer(peer, type_name, data, workdir):
    src = os.path.join(workdir, "in.bin")
    dst = os.path.join(workdir, "out.bin")
    with open(src, "wb") as f:
        f.write(data)
    if os.path.exists(dst):
        os.remove(dst)
    p = subprocess.run([peer, type_name, src, dst], capture_output=True, text=True, timeout=60)
    out = None
    if p.returncode == 0:
        with open(dst, "rb") as f:
            out = f.read()
    return p.returncode, p.stdout, p.stderr, out


class Records(kit.PeerTest):
    def test_records_read_alike_by_python_and_cpp(self):
        args = kit.args
        sys.path.insert(0, args.stubs)
        from google.protobuf import json_format

        errors = []
        with tempfile.TemporaryDirectory(prefix="connect-records-") as workdir:
            for type_name, make in RECORDS:
                message = make()
                data = message.SerializeToString(deterministic=True)
                rc, stdout, stderr, out = run_peer(args.peer, type_name, data, workdir)
                if rc != 0:
                    errors.append(f"{type_name}: C++ peer exited {rc}: {stderr.strip()}")
                    continue
                cpp_view = json.loads(stdout)
                py_view = json_format.MessageToDict(message, preserving_proto_field_name=True)
                if cpp_view != py_view:
                    errors.append(f"{type_name}: C++ read {cpp_view}, Python wrote {py_view}")
                if out != data:
                    errors.append(f"{type_name}: C++ wrote back {out.hex()}, Python wrote {data.hex()}")
                back = type(message)()
                back.ParseFromString(out)
                if back != message:
                    errors.append(f"{type_name}: the C++ bytes parse in Python to {back}, not {message}")

            # A stored record whose password bytes are not UTF-8: refused by both runtimes.
            bad = bytes.fromhex("0a041a02c328")
            from connect.session import session_data_pb2
            try:
                session_data_pb2.SessionData().ParseFromString(bad)
                errors.append("Python parsed a password that is not UTF-8")
            except Exception:
                pass
            rc, _, _, _ = run_peer(args.peer, "session.SessionData", bad, workdir)
            if rc != 2:
                errors.append(f"C++ peer exited {rc} on a password that is not UTF-8, 2 expected")

        for e in errors:
            kit.check(False, e)
        kit.check(not errors, f"{len(RECORDS)} records read alike by Python and C++")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True, help="the C++ record peer")
    ap.add_argument("--stubs", required=True, help="directory of the generated Python modules")
    kit.main(ap)
