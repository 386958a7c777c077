#pragma once
// How the endpoint service turns a failure into a gRPC status.

#include <grpcpp/grpcpp.h>

namespace zrpc {
class ClientException;
}

// The gRPC status for a failed local-RPC call to a device backend: -96 and -95 become
// INVALID_ARGUMENT, -98 UNIMPLEMENTED, -93 DATA_LOSS, anything else UNKNOWN; the message is the
// exception's text.
grpc::Status translate_code(const zrpc::ClientException& e);
