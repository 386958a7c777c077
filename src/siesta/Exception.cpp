/*
 * Maps an HttpMethod to its upper-case verb; a value outside the cases yields an empty string,
 * never null.
 */
#include "siesta/Exception.h"

namespace siesta {

const char* method_str(HttpMethod method) {
  switch (method) {
    case HttpMethod::POST:
      return "POST";
    case HttpMethod::PUT:
      return "PUT";
    case HttpMethod::GET:
      return "GET";
    case HttpMethod::PATCH:
      return "PATCH";
    case HttpMethod::DELETE:
      return "DELETE";
  }
  return "";
}

}  // namespace siesta
