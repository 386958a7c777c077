#include "endpoint/service/StatusPolicy.h"

#include "zrpc/ClientContext.h"

grpc::Status translate_code(const zrpc::ClientException& e) {
  grpc::StatusCode code;
  switch (e.code()) {
    case -96:
    case -95:
      code = grpc::StatusCode::INVALID_ARGUMENT;
      break;
    case -98:
      code = grpc::StatusCode::UNIMPLEMENTED;
      break;
    case -93:
      code = grpc::StatusCode::DATA_LOSS;
      break;
    default:
      code = grpc::StatusCode::UNKNOWN;
      break;
  }
  return grpc::Status(code, e.what());
}
