#!/usr/bin/python3
"""Calls every method of the device's two gRPC services on a server that hosts the bare
generated service bases, as an outside client would, and expects UNIMPLEMENTED (12) with
an empty message from each. The method tables below are the protocol as the calibration
tool knows it; they are checked against the stubs generated from our schema files."""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit.services import KINDS, call_all_on_server, check_schema  # noqa: E402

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


def full_names(package, table):
    return [(n, f"{package}.{req}", f"{package}.{resp}", k) for n, req, resp, k in table]


class BareServices(kit.PeerTest):
    def test_every_method_answers_unimplemented(self):
        args = kit.args
        sys.path.insert(0, args.stubs)

        from zio.endpoint import endpoint_device_pb2, endpoint_device_pb2_grpc
        from zio.parameter import parameter_service_pb2, parameter_service_pb2_grpc

        errors = []
        for (service_name, package, table), module, stub_module in (
                (ENDPOINT, endpoint_device_pb2, endpoint_device_pb2_grpc),
                (PARAMETER, parameter_service_pb2, parameter_service_pb2_grpc)):
            short = service_name.rsplit(".", 1)[1]
            check_schema(module.DESCRIPTOR.services_by_name[short], full_names(package, table), errors)
            if not hasattr(stub_module, short + "Stub"):
                errors.append(f"no generated {short}Stub")
        counts = {k: sum(1 for m in ENDPOINT[2] if m[3] == k) for k in KINDS}
        if len(ENDPOINT[2]) != 64 or counts != {"unary": 55, "server_stream": 5, "client_stream": 1, "bidi": 3}:
            errors.append(f"endpoint table has {len(ENDPOINT[2])} methods, kinds {counts}")
        if len(PARAMETER[2]) != 7:
            errors.append(f"parameter table has {len(PARAMETER[2])} methods")

        services = [(name, full_names(package, table)) for name, package, table in (ENDPOINT, PARAMETER)]
        call_all_on_server(args.server, services, errors)

        for e in errors:
            kit.check(False, e)
        kit.check(not errors, f"{len(ENDPOINT[2])} + {len(PARAMETER[2])} methods answered UNIMPLEMENTED")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True, help="test server executable")
    parser.add_argument("--stubs", required=True, help="directory of the generated Python modules")
    kit.main(parser)
