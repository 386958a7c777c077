#pragma once
// The cloud client's failures: one exception class per result code, each a std::runtime_error and a
// datamodel::ZolvaBaseError with the same text, and the translators from gRPC and HTTP statuses.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cloud/zc.h"

namespace grpc {
class Status;
}

namespace datamodel {

// The numbers of zc_result_enum (and of the services' commondata.ResultCode).
enum class ErrorCode : int32_t {
  Success = 0,
  GeneralError = 1,
  InvalidArgument = 2,
  BadState = 3,
  Timeout = 4,
  Cancellation = 5,
  NotReady = 6,
  VersionError = 8,
  AuthError = 9,
  Collision = 10,
  NonExistent = 11,
  ValidationFailed = 13,
  CallbackError = 15,
  ThirdPartyError = 16,
  NotImplemented = 99,
  NetworkError = 1001,
};

// The second base of every error of the client; not a std::exception of its own.
class ZolvaBaseError {
 public:
  ZolvaBaseError(ErrorCode c, std::string text) : code(c), message(std::move(text)) {}
  virtual ~ZolvaBaseError() = default;

  ErrorCode code;
  std::string message;
};

template <ErrorCode Code>
class CodedError : public std::runtime_error, public ZolvaBaseError {
 public:
  explicit CodedError(const std::string& text) : std::runtime_error(text), ZolvaBaseError(Code, text) {}
};

class GeneralError final : public CodedError<ErrorCode::GeneralError> {
  using CodedError::CodedError;
};
class InvalidArgument final : public CodedError<ErrorCode::InvalidArgument> {
  using CodedError::CodedError;
};
class BadState final : public CodedError<ErrorCode::BadState> {
  using CodedError::CodedError;
};
class Timeout final : public CodedError<ErrorCode::Timeout> {
  using CodedError::CodedError;
};
class Cancellation final : public CodedError<ErrorCode::Cancellation> {
  using CodedError::CodedError;
};
class NotReady final : public CodedError<ErrorCode::NotReady> {
  using CodedError::CodedError;
};
class VersionError final : public CodedError<ErrorCode::VersionError> {
  using CodedError::CodedError;
};
class AuthError final : public CodedError<ErrorCode::AuthError> {
  using CodedError::CodedError;
};
class Collision final : public CodedError<ErrorCode::Collision> {
  using CodedError::CodedError;
};
class NonExistent final : public CodedError<ErrorCode::NonExistent> {
  using CodedError::CodedError;
};
class ThirdPartyError final : public CodedError<ErrorCode::ThirdPartyError> {
  using CodedError::CodedError;
};
class NotImplemented final : public CodedError<ErrorCode::NotImplemented> {
  using CodedError::CodedError;
};
class NetworkError final : public CodedError<ErrorCode::NetworkError> {
  using CodedError::CodedError;
};

}  // namespace datamodel

namespace zc {

inline zc_result_enum to_result_code(datamodel::ErrorCode code) { return static_cast<zc_result_enum>(code); }

// Returns for an OK status; otherwise throws the error of the status's code with its message as text.
void throw_status(const grpc::Status& status);

// The result code of an HTTP status; every status other than 2xx also becomes the last error.
zc_result_enum http_code_to_zc_result(int status);

}  // namespace zc
