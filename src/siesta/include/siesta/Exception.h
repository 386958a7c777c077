#pragma once
// The HTTP vocabulary of the embedded server: methods, statuses, and the exception a route handler
// throws to answer with a status other than 200.

#include <cstdint>
#include <exception>
#include <string>

namespace siesta {

enum class HttpMethod { POST = 0, PUT = 1, GET = 2, PATCH = 3, DELETE = 4 };

// The method's text on the wire ("POST", "PUT", "GET", "PATCH", "DELETE").
const char* method_str(HttpMethod method);

// Values are the numeric status codes.
enum class HttpStatus : uint16_t {
  OK = 200,
  NO_CONTENT = 204,
  BAD_REQUEST = 400,
  UNAUTHORIZED = 401,
  FORBIDDEN = 403,
  NOT_FOUND = 404,
  METHOD_NOT_ALLOWED = 405,
  CONFLICT = 409,
  PAYLOAD_TOO_LARGE = 413,
  URI_TOO_LONG = 414,
  UNSUPPORTED_MEDIA_TYPE = 415,
  INTERNAL_SERVER_ERROR = 500,
  NOT_IMPLEMENTED = 501,
  SERVICE_UNAVAILABLE = 503,
};

// Thrown by a route handler: the request is answered with `status`, and `message`, when not
// empty, as the reason phrase.
class Exception : public std::exception {
 public:
  Exception(HttpStatus status, const std::string& message) : status(status), message(message) {}
  const char* what() const noexcept override { return message.c_str(); }

  HttpStatus status;
  std::string message;
};

}  // namespace siesta
