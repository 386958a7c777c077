#pragma once
// Who makes a call of the service: the connection it comes on. A calibration tool makes the calls
// of one transfer on one channel, so the connection tells its calls from another client's.

#include <string>

#include <grpcpp/grpcpp.h>

namespace endpoint_detail {

// The peer of the call, as gRPC names it ("ipv4:address:port"); a connection that the server was
// handed as a descriptor is named "fd:N", and a later connection may be given the same number
// once this one has closed, so the socket's own inode, which the next one does not share, is
// added. Empty for a call without a context.
std::string callerOf(const grpc::ServerContext* context);

}  // namespace endpoint_detail
