/*
 * Turns the outcome of a remote call into the library's own error forms: a gRPC status becomes a
 * thrown exception, and an HTTP status becomes a result code whose message is handed to error().
 */
#include "cloud/Errors.h"

#include <grpcpp/support/status.h>

#include "cloud/Frame.h"

namespace zc {

void throw_status(const grpc::Status& status) {
  const std::string& text = status.error_message();
  // Codes that share a throw can afterwards be told apart by their text only, not by type:
  // UNAVAILABLE and INTERNAL both surface as NetworkError. A code without a case of its own, such
  // as ABORTED, ends as GeneralError.
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return;
    case grpc::StatusCode::CANCELLED:
      throw datamodel::Cancellation(text);
    case grpc::StatusCode::INVALID_ARGUMENT:
      throw datamodel::InvalidArgument(text);
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      throw datamodel::Timeout(text);
    case grpc::StatusCode::NOT_FOUND:
      throw datamodel::NonExistent(text);
    case grpc::StatusCode::ALREADY_EXISTS:
      throw datamodel::Collision(text);
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      throw datamodel::AuthError(text);
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
      throw datamodel::NetworkError(text);
    case grpc::StatusCode::FAILED_PRECONDITION:
      throw datamodel::NotReady(text);
    case grpc::StatusCode::UNIMPLEMENTED:
      throw datamodel::NotImplemented(text);
    default:
      throw datamodel::GeneralError(text);
  }
}

zc_result_enum http_code_to_zc_result(int status) {
  const std::string number = std::to_string(status);
  // The range is checked first, so each test below needs just an upper bound: 304 gets past 200
  // and 300 and stops at the redirect line, 503 falls through to the last return.
  if (status < 100 || status > 599) return error(ZC_RESULT_THIRD_PARTY_ERROR, "got invalid http code " + number);
  if (status < 200) return error(ZC_RESULT_NON_EXISTENT, "server returned the unexpected info code " + number);
  if (status < 300) return ZC_RESULT_SUCCESS;
  if (status < 400) return error(ZC_RESULT_NON_EXISTENT, "server returned an unexpected redirect code " + number);
  if (status < 500) return error(ZC_RESULT_NON_EXISTENT, "server returned the unexpected code " + number);
  return error(ZC_RESULT_NETWORK_ERROR, "http server error " + number);
}

}  // namespace zc
