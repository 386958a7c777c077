#!/usr/bin/python3
"""Calls every method of the five cloud services on a server that hosts their bare generated
service bases, as an outside client would, and expects UNIMPLEMENTED (12) with an empty message
from each. The method tables below are the protocol as the cloud services know it; they are
checked against the stubs generated from our schema files."""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit.services import call_all_on_server, check_schema  # noqa: E402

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


class BareServices(kit.PeerTest):
    def test_every_method_answers_unimplemented(self):
        args = kit.args
        sys.path.insert(0, args.stubs)

        import importlib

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

        call_all_on_server(args.server, [service for service, _ in SERVICES], errors)

        for e in errors:
            kit.check(False, e)
        kit.check(not errors, f"{sum(counts)} methods of {len(SERVICES)} services answered UNIMPLEMENTED")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True, help="test server executable")
    parser.add_argument("--stubs", required=True, help="directory of the generated Python modules")
    kit.main(parser)
