/*
 * Serialises a reply as an HTTP/1.0 response and builds ready-made HTML replies for a bare status.
 * The reason table decides which statuses are known; both the status line and the stock body go
 * through that same check, so they agree even for an unlisted status. Serialising copies no text:
 * it yields a list of views into static strings and into the reply itself, which the connection
 * hands to one asynchronous write.
 */
#include "server/http/Reply.h"

namespace http {
namespace server {
namespace {

const char* reason(reply::status_type status) {
  switch (status) {
    case reply::ok:
      return "OK";
    case reply::created:
      return "Created";
    case reply::accepted:
      return "Accepted";
    case reply::no_content:
      return "No Content";
    case reply::multiple_choices:
      return "Multiple Choices";
    case reply::moved_permanently:
      return "Moved Permanently";
    case reply::moved_temporarily:
      return "Moved Temporarily";
    case reply::not_modified:
      return "Not Modified";
    case reply::bad_request:
      return "Bad Request";
    case reply::unauthorized:
      return "Unauthorized";
    case reply::forbidden:
      return "Forbidden";
    case reply::not_found:
      return "Not Found";
    case reply::internal_server_error:
      return "Internal Server Error";
    case reply::not_implemented:
      return "Not Implemented";
    case reply::bad_gateway:
      return "Bad Gateway";
    case reply::service_unavailable:
      return "Service Unavailable";
  }
  // Reached only for a value outside the listed cases; the null is what marks a status as unknown,
  // so a new status needs a case here as well as entries in both arrays below.
  return nullptr;
}

// Any status outside the table is written as an internal server error.
reply::status_type known(reply::status_type status) {
  return reason(status) != nullptr ? status : reply::internal_server_error;
}

// Static so that the buffers handed out by to_buffers() stay valid.
const std::string& status_line(reply::status_type status) {
  static const std::string lines[] = {
      "HTTP/1.0 200 OK\r\n",
      "HTTP/1.0 201 Created\r\n",
      "HTTP/1.0 202 Accepted\r\n",
      "HTTP/1.0 204 No Content\r\n",
      "HTTP/1.0 300 Multiple Choices\r\n",
      "HTTP/1.0 301 Moved Permanently\r\n",
      "HTTP/1.0 302 Moved Temporarily\r\n",
      "HTTP/1.0 304 Not Modified\r\n",
      "HTTP/1.0 400 Bad Request\r\n",
      "HTTP/1.0 401 Unauthorized\r\n",
      "HTTP/1.0 403 Forbidden\r\n",
      "HTTP/1.0 404 Not Found\r\n",
      "HTTP/1.0 500 Internal Server Error\r\n",
      "HTTP/1.0 501 Not Implemented\r\n",
      "HTTP/1.0 502 Bad Gateway\r\n",
      "HTTP/1.0 503 Service Unavailable\r\n",
  };
  // Runs parallel to the lines above: position i here must name the status of line i. For example,
  // not_found is at index 11, as is the 404 line.
  static const reply::status_type order[] = {reply::ok,
                                             reply::created,
                                             reply::accepted,
                                             reply::no_content,
                                             reply::multiple_choices,
                                             reply::moved_permanently,
                                             reply::moved_temporarily,
                                             reply::not_modified,
                                             reply::bad_request,
                                             reply::unauthorized,
                                             reply::forbidden,
                                             reply::not_found,
                                             reply::internal_server_error,
                                             reply::not_implemented,
                                             reply::bad_gateway,
                                             reply::service_unavailable};
  const auto wanted = known(status);
  for (std::size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
    if (order[i] == wanted) return lines[i];
  // Index 12 is the 500 line, so inserting a line before it means changing this number too.
  return lines[12];
}

// Plain character arrays rather than string literals, because asio::buffer covers a whole array
// and would send a literal's terminating NUL as well.
const char name_value_separator[] = {':', ' '};
const char crlf[] = {'\r', '\n'};

}  // namespace

// The buffers point into this reply's headers and content, so the reply must stay alive and
// unmodified until the write completes. A reply with one header gives seven buffers: the status
// line, four for the header, the blank line and the content.
std::vector<asio::const_buffer> reply::to_buffers() const {
  std::vector<asio::const_buffer> buffers;
  buffers.push_back(asio::buffer(status_line(status)));
  for (const auto& h : headers) {
    buffers.push_back(asio::buffer(h.name));
    buffers.push_back(asio::buffer(name_value_separator));
    buffers.push_back(asio::buffer(h.value));
    buffers.push_back(asio::buffer(crlf));
  }
  // This empty line ends the head, and is needed even when there are no headers or content.
  buffers.push_back(asio::buffer(crlf));
  buffers.push_back(asio::buffer(content));
  return buffers;
}

reply reply::stock_reply(reply::status_type status) {
  reply rep;
  rep.status = status;
  const auto shown = known(status);
  // An ok reply keeps an empty body, so its Content-Length is 0.
  if (shown != ok) {
    const std::string phrase = reason(shown);
    const std::string heading = std::to_string(static_cast<int>(shown)) + " " + phrase;
    rep.content = "<html><head><title>" + phrase + "</title></head><body><h1>" + heading + "</h1></body></html>";
  }
  // Computed after the body is final; changing the content of a stock reply later would leave this
  // length wrong.
  rep.headers.push_back({"Content-Length", std::to_string(rep.content.size())});
  rep.headers.push_back({"Content-Type", "text/html"});
  return rep;
}

}  // namespace server
}  // namespace http
