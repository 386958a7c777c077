#!/usr/bin/python3
"""Calls every method of the five cloud services on a server that hosts their bare generated
service bases, as an outside client would, and expects UNIMPLEMENTED (12) with an empty message
from each. The method tables below are the protocol as the cloud services know it; they are
checked against the stubs generated from our schema files."""

import argparse
import subprocess
import sys

AUTH = "authprotocol.Authentication", [
    ("GetServerInfo", "commondata.Empty", "commondata.ServerInfo", "unary"),
    ("PasswordAuth", "authprotocol.AuthRequest", "commondata.AuthGrant", "unary"),
    ("TokenAuth", "authprotocol.TokenAuthRequest", "commondata.AuthGrant", "unary"),
    ("RefreshAuth", "commondata.AuthToken", "commondata.AuthGrant", "unary"),
    ("GetUserInfo", "commondata.AuthToken", "authprotocol.User", "unary"),
    ("RegisterAnonymous", "authprotocol.RegistrationRequest", "commondata.AuthGrant", "unary"),
    ("Register", "authprotocol.RegistrationRequest", "commondata.AuthGrant", "unary"),
    ("UpgradeAnonymous", "authprotocol.LoginInfo", "commondata.AuthGrant", "unary"),
    ("SetLoginInfo", "authprotocol.LoginInfo", "commondata.AuthGrant", "unary"),
]

BLOB = "blobprotocol.BlobStorage", [
    ("GetBlobUploadUrl", "blobprotocol.BlobUploadRequest", "blobprotocol.BlobUploadResponse", "unary"),
    ("GetBlobDownloadUrl", "blobprotocol.BlobDownloadRequest", "blobprotocol.BlobDownloadResponse", "unary"),
    ("GetBlobs", "blobprotocol.BlobRequest", "blobprotocol.BlobResponse", "unary"),
    ("BlobLookup", "blobprotocol.BlobRequest", "blobprotocol.BlobResponse", "unary"),
    ("BlobRemove", "blobprotocol.BlobModification", "commondata.Empty", "unary"),
    ("AdminBlobInfo", "blobprotocol.BlobRequest", "blobprotocol.BlobResponse", "unary"),
    ("AdminBlobReserve", "blobprotocol.BlobRegisterRequest", "commondata.Empty", "unary"),
    ("AdminBlobRegister", "blobprotocol.BlobRegisterRequest", "commondata.Empty", "unary"),
]

CALC = "calcprotocol.Calculation", [
    ("PhaseCorr", "commondata.PhaseCorrRequest", "calcprotocol.JobTicket", "unary"),
    ("PVKPreprocess", "commondata.PVKPreprocessRequest", "calcprotocol.JobTicket", "unary"),
    ("PVKCreateChan", "commondata.PVKCreateChanRequest", "calcprotocol.JobTicket", "unary"),
    ("PVKCalcChan", "commondata.PVKCalcChanRequest", "calcprotocol.JobTicket", "unary"),
    ("ExportFilter", "commondata.FilterExportRequest", "calcprotocol.JobTicket", "unary"),
    ("GetProgress", "calcprotocol.JobTicket", "calcprotocol.Progress", "unary"),
    ("CancelCalculation", "calcprotocol.JobTicket", "calcprotocol.Void", "unary"),
    ("GetResult", "calcprotocol.JobTicket", "calcprotocol.CalcResult", "unary"),
    ("BelmotParse", "commondata.Blob", "commondata.BelmotProject", "client_stream"),
    ("BelmotDecodeBlock", "commondata.Blob", "commondata.Blob", "unary"),
]

LOG = "logprotocol.Logging", [
    ("Log", "commondata.LogEntry", "logprotocol.Void", "unary"),
    ("LogStat", "commondata.StatEntry", "logprotocol.Void", "unary"),
    ("StreamLog", "logprotocol.LogBlock", "logprotocol.Void", "client_stream"),
]

LOG_ADMIN = "logprotocol.LoggingAdminService", [
    ("ForgetUser", "logprotocol.ForgetUserRequest", "logprotocol.ForgetUserResponse", "unary"),
]

SERVICES = [
    (AUTH, "connect.authentication.authprotocol.authentication"),
    (BLOB, "connect.authentication.blobprotocol.blob_storage"),
    (CALC, "connect.calculation.calcprotocol.calculation"),
    (LOG, "connect.logging.logprotocol.logging"),
    (LOG_ADMIN, "connect.logging.logprotocol.logging"),
]


def kind_of(method):
    if method.client_streaming and method.server_streaming:
        return "bidi"
    if method.client_streaming:
        return "client_stream"
    if method.server_streaming:
        return "server_stream"
    return "unary"


def check_schema(service_descriptor, table, errors):
    """The stubs generated from our schema files must declare exactly our table."""
    found = [(m.name, m.input_type.full_name, m.output_type.full_name, kind_of(m))
             for m in service_descriptor.methods]
    if found != table:
        for i in range(max(len(found), len(table))):
            f = found[i] if i < len(found) else None
            w = table[i] if i < len(table) else None
            if f != w:
                errors.append(f"{service_descriptor.full_name} method {i}: schema has {f}, protocol says {w}")


def expect_unimplemented(call, path, errors):
    import grpc
    try:
        call()
        errors.append(f"{path}: call succeeded, UNIMPLEMENTED expected")
        return
    except grpc.RpcError as e:
        code, details = e.code(), e.details()
    if code.value[0] != 12:
        errors.append(f"{path}: status {code.value[0]} ({code.name}), 12 expected")
    if details:
        errors.append(f"{path}: status message {details!r}, empty expected")


def call_all(channel, service_name, table, symbols, errors):
    for name, req, resp, kind in table:
        path = f"/{service_name}/{name}"
        request_cls = symbols.GetSymbol(req)
        response_cls = symbols.GetSymbol(resp)
        args = dict(request_serializer=request_cls.SerializeToString,
                    response_deserializer=response_cls.FromString)
        if kind == "unary":
            rpc = channel.unary_unary(path, **args)
            expect_unimplemented(lambda: rpc(request_cls(), timeout=10), path, errors)
        elif kind == "client_stream":
            rpc = channel.stream_unary(path, **args)
            expect_unimplemented(lambda: rpc(iter([request_cls(), request_cls()]), timeout=10), path, errors)
        else:
            errors.append(f"{path}: no cloud method streams {kind}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="test server executable")
    ap.add_argument("--stubs", required=True, help="directory of the generated Python modules")
    args = ap.parse_args()
    sys.path.insert(0, args.stubs)

    import importlib
    import grpc
    from google.protobuf import symbol_database

    errors = []
    for (service_name, table), module_name in SERVICES:
        short = service_name.rsplit(".", 1)[1]
        module = importlib.import_module(module_name + "_pb2")
        stubs = importlib.import_module(module_name + "_pb2_grpc")
        check_schema(module.DESCRIPTOR.services_by_name[short], table, errors)
        if not hasattr(stubs, short + "Stub") or not hasattr(stubs, short + "Servicer"):
            errors.append(f"no generated {short}Stub or {short}Servicer")
    counts = [len(table) for (_, table), _ in SERVICES]
    if counts != [9, 8, 10, 3, 1]:
        errors.append(f"method tables hold {counts} methods")

    server = subprocess.Popen([args.server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            grpc.channel_ready_future(channel).result(timeout=10)
            symbols = symbol_database.Default()
            for (service_name, table), _ in SERVICES:
                call_all(channel, service_name, table, symbols, errors)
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
    print(f"OK: {sum(counts)} methods of {len(SERVICES)} services answered UNIMPLEMENTED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
