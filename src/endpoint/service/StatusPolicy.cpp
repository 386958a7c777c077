#include "endpoint/service/StatusPolicy.h"

#include <exception>
#include <string>

#include "CallHook.h"
#include "log/RateLimit.h"
#include "log/log.h"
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

namespace endpoint_detail {

grpc::Status statusOfFailure(const char* function, FailureAnswer answer) {
  try {
    throw;
  } catch (const GrpcCancelled&) {
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, function, "%s", "Cancelled");
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  } catch (const grpc::Status& status) {
    // A refused request (a gain outside its range, a cell outside a transfer) is the client's
    // doing, which any client can repeat at will: a warning, at most one a minute for each RPC
    // and kind of refusal.
    if (status.error_code() == grpc::StatusCode::INVALID_ARGUMENT ||
        status.error_code() == grpc::StatusCode::OUT_OF_RANGE ||
        status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
      zolva::log::logRemoteRefusal(function, std::string(function) + " " + std::to_string(status.error_code()),
                                   status.error_message());
    } else {
      ZLOG_UNDER(zolva::log::ERROR, function, "%s", status.error_message().c_str());
    }
    return status;
  } catch (const zrpc::ClientException& e) {
    ZLOG_UNDER(zolva::log::ERROR, function, "%s", e.what());
    return answer.translateBackend ? translate_code(e) : grpc::Status(answer.otherCode, e.what());
  } catch (const std::exception& e) {
    ZLOG_UNDER(zolva::log::ERROR, function, "%s", e.what());
    return grpc::Status(answer.otherCode, e.what());
  } catch (...) {
    ZLOG_UNDER(zolva::log::ERROR, function, "%s", "Unknown exception");
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Unknown exception");
  }
}

}  // namespace endpoint_detail
