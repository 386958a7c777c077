#pragma once

#include <string>
#include <vector>

#include <asio/buffer.hpp>

#include "server/http/Request.h"

namespace http {
namespace server {

struct reply {
  enum status_type {
    ok = 200,
    created = 201,
    accepted = 202,
    no_content = 204,
    multiple_choices = 300,
    moved_permanently = 301,
    moved_temporarily = 302,
    not_modified = 304,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    internal_server_error = 500,
    not_implemented = 501,
    bad_gateway = 502,
    service_unavailable = 503
  } status = ok;

  std::vector<header> headers;
  std::string content;

  // The wire form: status line, headers, empty line, content. The buffers refer to this reply,
  // which must outlive their use.
  std::vector<asio::const_buffer> to_buffers() const;

  // A small HTML page for the status, typed text/html.
  static reply stock_reply(status_type status);
};

}  // namespace server
}  // namespace http
