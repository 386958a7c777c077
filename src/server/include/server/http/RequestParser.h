#pragma once
// Incremental parser of a request head, one byte at a time.

#include <cstddef>
#include <tuple>

#include "server/http/Request.h"

namespace http {
namespace server {

class request_parser {
 public:
  enum result_type { good, bad, indeterminate };

  request_parser() = default;
  void reset();

  // Feeds [begin, end) until the head is complete or invalid; returns the result and where it
  // stopped. Bytes after a complete head are left alone (a request body is never read).
  template <typename InputIterator>
  std::tuple<result_type, InputIterator> parse(request& req, InputIterator begin, InputIterator end) {
    while (begin != end) {
      result_type result = consume(req, *begin++);
      if (result == good || result == bad) return std::make_tuple(result, begin);
    }
    return std::make_tuple(indeterminate, begin);
  }

  result_type consume(request& req, char input);

  // Version numbers beyond this are refused rather than overflowed.
  static constexpr int max_version_number = 9999;

 private:
  enum state {
    method_start,
    method,
    uri,
    http_version_h,
    http_version_t_1,
    http_version_t_2,
    http_version_p,
    http_version_slash,
    http_version_major_start,
    http_version_major,
    http_version_minor_start,
    http_version_minor,
    expecting_newline_1,
    header_line_start,
    header_lws,
    header_name,
    space_before_header_value,
    header_value,
    expecting_newline_2,
    expecting_newline_3
  } m_state = method_start;
};

}  // namespace server
}  // namespace http
