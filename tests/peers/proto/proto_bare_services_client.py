#!/usr/bin/python3
"""Calls every method of the device's two gRPC services on a server that hosts the bare
generated service bases, as an outside client would, and expects UNIMPLEMENTED (12) with
an empty message from each. The method tables below are the protocol as the calibration
tool knows it; they are checked against the stubs generated from our schema files."""

import argparse
import subprocess
import sys

KINDS = ("unary", "server_stream", "client_stream", "bidi")

ENDPOINT = "zio.endpoint.EndpointDevice", "zio.endpoint", [
    ("GetDeviceInfo", "Void", "DeviceInfo", "unary"),
    ("GetMicInfo", "Index", "MicInfo", "unary"),
    ("GetMicFilter", "Index", "FIR", "unary"),
    ("GetSpeakerInfo", "Index", "SpeakerInfo", "unary"),
    ("GetSpeakerFilter", "Index", "FIR", "unary"),
    ("GetStimuliInfo", "Void", "StimuliInfo", "unary"),
    ("GetPeriodicSweepInfo", "Variant", "PeriodicSweepInfo", "unary"),
    ("GetPinkNoiseInfo", "Variant", "PinkNoiseInfo", "unary"),
    ("GetMLSInfo", "Variant", "MLSInfo", "unary"),
    ("GetLogSweepInfo", "Variant", "LogSweepInfo", "unary"),
    ("GetSlotInfo", "Index", "SlotInfo", "unary"),
    ("GetSectionInfo", "Index", "SectionInfo", "unary"),
    ("GetFilterInputInfo", "Index", "FilterChannelInfo", "unary"),
    ("GetCellInfo", "CellIndex", "CellInfo", "unary"),
    ("GetFIRInfo", "Variant", "FIRInfo", "unary"),
    ("GetIIRInfo", "Variant", "IIRInfo", "unary"),
    ("GetFIIRInfo", "Variant", "FIIRInfo", "unary"),
    ("GetDRFIRInfo", "Variant", "DRFIRInfo", "unary"),
    ("GetDelayGainInfo", "Variant", "DelayGainInfo", "unary"),
    ("GetSpeakerGainInfo", "Void", "GainInfo", "unary"),
    ("GetMicGainInfo", "Void", "GainInfo", "unary"),
    ("GetStimuliGainInfo", "Void", "GainInfo", "unary"),
    ("GetSpeakerGain", "Void", "Gain", "unary"),
    ("GetMicGain", "Void", "Gain", "unary"),
    ("GetStimuliGain", "Index", "StimuliGain", "unary"),
    ("SetSpeakerGain", "Gain", "Void", "unary"),
    ("SetMicGain", "Gain", "Void", "unary"),
    ("SetStimuliGain", "StimuliGain", "Void", "unary"),
    ("GetOperationMode", "Void", "OperationMode", "unary"),
    ("SetOperationMode", "OperationMode", "Void", "unary"),
    ("PrepareStimuli", "StimuliPrepare", "Void", "unary"),
    ("StartStimuli", "StimuliStart", "Progress", "server_stream"),
    ("StartRecordingStimuli", "StimuliStart", "AudioBuffers", "server_stream"),
    ("GetStreamingInfo", "Void", "StreamingInfo", "unary"),
    ("StartStreaming", "AudioBuffers", "AudioBuffers", "bidi"),
    ("SetStreamingCompression", "CompressionSettings", "Void", "unary"),
    ("SetOpusCompressionOptions", "OpusSettings", "Void", "unary"),
    ("GetActiveSlot", "Void", "Index", "unary"),
    ("SetActiveSlot", "Index", "Void", "unary"),
    ("BeginFilterTransfer", "SlotInfo", "Void", "unary"),
    ("SetTransferCell", "CellIndex", "Void", "unary"),
    ("SetCellFIR", "FIR", "Void", "unary"),
    ("SetCellFIIR", "FIIR", "Void", "unary"),
    ("SetCommonDRFIR", "DRFIRCOMMON", "Void", "unary"),
    ("SetCellDRFIR", "DRFIR", "Void", "unary"),
    ("SetCellIIR", "IIR", "Void", "unary"),
    ("SetCellParametricIIR", "ParametricIIR", "Void", "unary"),
    ("SetCellDelayGain", "DelayGain", "Void", "unary"),
    ("SetInputGainDelay", "GainDelay", "Void", "unary"),
    ("ClearSection", "Index", "Void", "unary"),
    ("SetInputCrossoverInfo", "CrossoverInfo", "Void", "unary"),
    ("SendFilterData", "DataChunk", "Void", "client_stream"),
    ("EndFilterTransfer", "Index", "Progress", "server_stream"),
    ("UpdateSlotInfo", "SlotInfoUpdate", "Void", "unary"),
    ("DeleteSlot", "Index", "Void", "unary"),
    ("GetRecordingTransferInfo", "Void", "MeasurementInfo", "unary"),
    ("TransferRecording", "RecordingInfo", "AudioBuffers", "server_stream"),
    ("Notifications", "ClientNotificationInfo", "NotificationInfo", "bidi"),
    ("GetFilterInfo", "FilterInfoQuery", "FilterInfo", "unary"),
    ("SetFilterCommon", "FilterCommon", "Void", "unary"),
    ("SetFilterDesignInfo", "FilterDesignInfo", "Void", "unary"),
    ("SetFilterCell", "FilterCell", "Void", "unary"),
    ("CaptureStreaming", "Void", "AudioBuffers", "server_stream"),
    ("PlaybackStreaming", "AudioBuffers", "Void", "bidi"),
]

PARAMETER = "zio.parameter.Parameter", "zio.parameter", [
    ("GetParameterIds", "ParamVoid", "Ids", "unary"),
    ("GetParameterInfo", "Id", "ParamInfo", "unary"),
    ("ParameterNotification", "ParamVoid", "ParamNotify", "server_stream"),
    ("GetParameterValues", "Ids", "ParamValues", "unary"),
    ("SetParameterValues", "ParamValues", "ParamVoid", "unary"),
    ("GetParameterValuesNormalized", "Ids", "ParamValues", "unary"),
    ("SetParameterValuesNormalized", "ParamValues", "ParamVoid", "unary"),
]


def kind_of(method):
    if method.client_streaming and method.server_streaming:
        return "bidi"
    if method.client_streaming:
        return "client_stream"
    if method.server_streaming:
        return "server_stream"
    return "unary"


def check_schema(service_descriptor, package, table, errors):
    """The stubs generated from our schema files must declare exactly our table."""
    found = [(m.name, m.input_type.full_name, m.output_type.full_name, kind_of(m))
             for m in service_descriptor.methods]
    wanted = [(n, f"{package}.{req}", f"{package}.{resp}", k) for n, req, resp, k in table]
    if found != wanted:
        for i in range(max(len(found), len(wanted))):
            f = found[i] if i < len(found) else None
            w = wanted[i] if i < len(wanted) else None
            if f != w:
                errors.append(f"{service_descriptor.full_name} method {i}: schema has {f}, protocol says {w}")


def expect_unimplemented(call, path, errors, received):
    import grpc
    try:
        result = call()
        if result is not None:
            received.extend(result)
        errors.append(f"{path}: call succeeded, UNIMPLEMENTED expected")
        return
    except grpc.RpcError as e:
        code, details = e.code(), e.details()
    if code.value[0] != 12:
        errors.append(f"{path}: status {code.value[0]} ({code.name}), 12 expected")
    if details:
        errors.append(f"{path}: status message {details!r}, empty expected")
    if received:
        errors.append(f"{path}: {len(received)} response message(s), none expected")


def call_all(channel, service_name, package, table, symbols, errors):
    for name, req, resp, kind in table:
        path = f"/{service_name}/{name}"
        request_cls = symbols.GetSymbol(f"{package}.{req}")
        response_cls = symbols.GetSymbol(f"{package}.{resp}")
        args = dict(request_serializer=request_cls.SerializeToString,
                    response_deserializer=response_cls.FromString)
        received = []
        if kind == "unary":
            rpc = channel.unary_unary(path, **args)
            expect_unimplemented(lambda: [rpc(request_cls(), timeout=10)], path, errors, received)
        elif kind == "server_stream":
            rpc = channel.unary_stream(path, **args)

            def run():
                for message in rpc(request_cls(), timeout=10):
                    received.append(message)
            expect_unimplemented(run, path, errors, received)
        elif kind == "client_stream":
            rpc = channel.stream_unary(path, **args)
            expect_unimplemented(lambda: [rpc(iter([request_cls(), request_cls()]), timeout=10)],
                                 path, errors, received)
        else:
            rpc = channel.stream_stream(path, **args)

            def run():
                for message in rpc(iter([request_cls()]), timeout=10):
                    received.append(message)
            expect_unimplemented(run, path, errors, received)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="test server executable")
    ap.add_argument("--stubs", required=True, help="directory of the generated Python modules")
    args = ap.parse_args()
    sys.path.insert(0, args.stubs)

    import grpc
    from google.protobuf import symbol_database
    from zio.endpoint import endpoint_device_pb2, endpoint_device_pb2_grpc
    from zio.parameter import parameter_service_pb2, parameter_service_pb2_grpc

    errors = []
    for (service_name, package, table), module, stub_module in (
            (ENDPOINT, endpoint_device_pb2, endpoint_device_pb2_grpc),
            (PARAMETER, parameter_service_pb2, parameter_service_pb2_grpc)):
        short = service_name.rsplit(".", 1)[1]
        check_schema(module.DESCRIPTOR.services_by_name[short], package, table, errors)
        if not hasattr(stub_module, short + "Stub"):
            errors.append(f"no generated {short}Stub")
    counts = {k: sum(1 for m in ENDPOINT[2] if m[3] == k) for k in KINDS}
    if len(ENDPOINT[2]) != 64 or counts != {"unary": 55, "server_stream": 5, "client_stream": 1, "bidi": 3}:
        errors.append(f"endpoint table has {len(ENDPOINT[2])} methods, kinds {counts}")
    if len(PARAMETER[2]) != 7:
        errors.append(f"parameter table has {len(PARAMETER[2])} methods")

    server = subprocess.Popen([args.server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            grpc.channel_ready_future(channel).result(timeout=10)
            symbols = symbol_database.Default()
            for service_name, package, table in (ENDPOINT, PARAMETER):
                call_all(channel, service_name, package, table, symbols, errors)
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()

    for e in errors:
        print("FAIL", e)
    if errors:
        return 1
    print(f"OK: {len(ENDPOINT[2])} + {len(PARAMETER[2])} methods answered UNIMPLEMENTED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
