"""What the bare-service-base peers share: checking that the stubs generated from our schema files
declare a protocol's method table, and calling every method of that table, as an outside gRPC
client would, on a server that overrides none of them, expecting UNIMPLEMENTED (12) with an empty
status message and no response message from each.

A method table is a list of (name, request full name, response full name, kind)."""

import subprocess

KINDS = ("unary", "server_stream", "client_stream", "bidi")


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


def call_all(channel, service_name, table, symbols, errors):
    for name, req, resp, kind in table:
        path = f"/{service_name}/{name}"
        request_cls = symbols.GetSymbol(req)
        response_cls = symbols.GetSymbol(resp)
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


def call_all_on_server(server_path, services, errors):
    """Starts the server (it prints its port, then serves until its standard input closes) and
    calls every method of every (service full name, table) in `services` on it."""
    import grpc
    from google.protobuf import symbol_database

    server = subprocess.Popen([server_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            grpc.channel_ready_future(channel).result(timeout=10)
            symbols = symbol_database.Default()
            for service_name, table in services:
                call_all(channel, service_name, table, symbols, errors)
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
