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
namespace {

std::string kindOf(const char* function, grpc::StatusCode code) {
  return std::string(function) + " " + std::to_string(code);
}

// Any client can make a call fail again and again as well (a stimulus on a device that plays
// nothing): the failure is an error, still under the one limit for what clients cause.
void logFailure(const char* function, const std::string& kind, const std::string& text) {
  zolva::log::logLimited(zolva::log::remoteRequestLimit(), zolva::log::ERROR, function, kind, text);
}

}  // namespace

grpc::Status statusOfFailure(const char* function, FailureAnswer answer) {
  try {
    throw;
  } catch (const GrpcCancelled&) {
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, function, "%s", "Cancelled");
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  } catch (const grpc::Status& status) {
    // A refused request (a gain outside its range, a cell outside a transfer, a place that is
    // taken) is the client's doing, which any client can repeat at will: a warning, at most one a
    // minute for each RPC and kind of refusal.
    if (status.error_code() == grpc::StatusCode::INVALID_ARGUMENT ||
        status.error_code() == grpc::StatusCode::OUT_OF_RANGE ||
        status.error_code() == grpc::StatusCode::FAILED_PRECONDITION ||
        status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      zolva::log::logRemoteRefusal(function, kindOf(function, status.error_code()), status.error_message());
    } else {
      logFailure(function, kindOf(function, status.error_code()), status.error_message());
    }
    return status;
  } catch (const zrpc::ClientException& e) {
    logFailure(function, std::string(function) + " backend " + std::to_string(e.code()), e.what());
    return answer.translateBackend ? translate_code(e) : grpc::Status(answer.otherCode, e.what());
  } catch (const std::exception& e) {
    logFailure(function, std::string(function) + " error", e.what());
    return grpc::Status(answer.otherCode, e.what());
  } catch (...) {
    logFailure(function, std::string(function) + " error", "Unknown exception");
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Unknown exception");
  }
}

}  // namespace endpoint_detail
