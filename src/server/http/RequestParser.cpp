/*
 * Parses an HTTP request line and headers one byte at a time, so input may arrive split at any
 * point. The parser itself keeps only m_state between calls; the text gathered so far lives in the
 * request passed to consume, so the same object must be handed in until the result is good or bad.
 * Each byte is tested against the character classes below, then stored, skipped or used to move to
 * the next state. Parsing ends at the blank line after the headers, and a body is not read.
 */
#include "server/http/RequestParser.h"

namespace http {
namespace server {
namespace {

bool is_char(int c) { return c >= 0 && c <= 127; }
bool is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_tspecial(int c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}

// The is_char test is what turns away bytes of 128 and up, which the other two tests let through.
bool is_token(int c) { return is_char(c) && !is_ctl(c) && !is_tspecial(c); }

// Appends a digit; false when the number would pass the limit.
bool add_digit(int& number, char digit) {
  const int next = number * 10 + (digit - '0');
  // Checked before the store, so a refused digit leaves number as it was. Digits build from the
  // left: 1 followed by '2' gives 1 * 10 + 2 = 12.
  if (next > request_parser::max_version_number) return false;
  number = next;
  return true;
}

}  // namespace

// Rewinds the state only. Text already in a request stays there, so the next parse needs a fresh
// one.
void request_parser::reset() { m_state = method_start; }

// A byte that gives bad changes neither the state nor req, and good leaves the state in place too,
// so the caller must stop at either result.
request_parser::result_type request_parser::consume(request& req, char input) {
  // Bytes above 127 are not ASCII: compare them as unsigned so they are neither tokens nor controls.
  const int c = static_cast<unsigned char>(input);
  switch (m_state) {
    case method_start:
      if (!is_token(c)) return bad;
      m_state = method;
      req.method.push_back(input);
      return indeterminate;
    case method:
      if (c == ' ') {
        m_state = uri;
        return indeterminate;
      }
      if (!is_token(c)) return bad;
      req.method.push_back(input);
      return indeterminate;
    case uri:
      // A second space straight after the method lands here with an empty uri; request_handler
      // answers that with bad_request.
      if (c == ' ') {
        m_state = http_version_h;
        return indeterminate;
      }
      if (is_ctl(c)) return bad;
      req.uri.push_back(input);
      return indeterminate;
    case http_version_h:
      if (c != 'H') return bad;
      m_state = http_version_t_1;
      return indeterminate;
    case http_version_t_1:
      if (c != 'T') return bad;
      m_state = http_version_t_2;
      return indeterminate;
    case http_version_t_2:
      if (c != 'T') return bad;
      m_state = http_version_p;
      return indeterminate;
    case http_version_p:
      if (c != 'P') return bad;
      m_state = http_version_slash;
      return indeterminate;
    case http_version_slash:
      if (c != '/') return bad;
      // add_digit builds on the value already present, so both numbers must start from zero.
      req.http_version_major = 0;
      req.http_version_minor = 0;
      m_state = http_version_major_start;
      return indeterminate;
    case http_version_major_start:
      if (!is_digit(c)) return bad;
      if (!add_digit(req.http_version_major, input)) return bad;
      m_state = http_version_major;
      return indeterminate;
    case http_version_major:
      if (c == '.') {
        m_state = http_version_minor_start;
        return indeterminate;
      }
      if (!is_digit(c) || !add_digit(req.http_version_major, input)) return bad;
      return indeterminate;
    case http_version_minor_start:
      if (!is_digit(c)) return bad;
      if (!add_digit(req.http_version_minor, input)) return bad;
      m_state = http_version_minor;
      return indeterminate;
    case http_version_minor:
      if (c == '\r') {
        m_state = expecting_newline_1;
        return indeterminate;
      }
      if (!is_digit(c) || !add_digit(req.http_version_minor, input)) return bad;
      return indeterminate;
    case expecting_newline_1:
      if (c != '\n') return bad;
      m_state = header_line_start;
      return indeterminate;
    case header_line_start:
      if (c == '\r') {
        m_state = expecting_newline_3;
        return indeterminate;
      }
      // A line that starts with blank space continues the previous header's value. Without a
      // previous header, back() would be undefined, so the byte falls through to the token test
      // and is refused.
      if (!req.headers.empty() && (c == ' ' || c == '\t')) {
        m_state = header_lws;
        return indeterminate;
      }
      if (!is_token(c)) return bad;
      req.headers.push_back(header());
      req.headers.back().name.push_back(input);
      m_state = header_name;
      return indeterminate;
    case header_lws:
      if (c == '\r') {
        m_state = expecting_newline_2;
        return indeterminate;
      }
      // Leading blanks of a continuation are dropped and nothing replaces them: "a: b" continued
      // by " c" gives the value "bc".
      if (c == ' ' || c == '\t') return indeterminate;
      if (is_ctl(c)) return bad;
      m_state = header_value;
      req.headers.back().value.push_back(input);
      return indeterminate;
    case header_name:
      if (c == ':') {
        m_state = space_before_header_value;
        return indeterminate;
      }
      if (!is_token(c)) return bad;
      req.headers.back().name.push_back(input);
      return indeterminate;
    case space_before_header_value:
      // Exactly one space is required after the colon, so "Name:value" is refused; any further
      // spaces become part of the value.
      if (c != ' ') return bad;
      m_state = header_value;
      return indeterminate;
    case header_value:
      if (c == '\r') {
        m_state = expecting_newline_2;
        return indeterminate;
      }
      if (is_ctl(c)) return bad;
      req.headers.back().value.push_back(input);
      return indeterminate;
    case expecting_newline_2:
      if (c != '\n') return bad;
      m_state = header_line_start;
      return indeterminate;
    case expecting_newline_3:
      return c == '\n' ? good : bad;
  }
  // Reached only if m_state matches no case, since every case returns.
  return bad;
}

}  // namespace server
}  // namespace http
