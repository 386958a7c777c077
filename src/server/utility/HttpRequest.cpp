#include "server/HttpRequest.h"

#include <chrono>
#include <istream>
#include <sstream>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/system_timer.hpp>
#include <asio/write.hpp>

#include "server/Uri.h"

namespace utility {

URLDetails getURLDetails(const std::string& url) {
  const uri parsed(url, uri::scheme_category::Hierarchical, uri::query_argument_separator::ampersand);
  URLDetails details;
  details.scheme = parsed.get_scheme();
  details.host = parsed.get_host();
  details.port = static_cast<std::int32_t>(parsed.get_port());
  details.path = "/" + parsed.get_path();
  return details;
}

namespace {

// What a response may take: a head (status line and headers) beyond kMaxHead, or a body beyond
// kMaxBody, is no document this client fetches; it is refused as an invalid response instead of
// being buffered for as long as the server keeps sending.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr long long kMaxBody = 16 * 1024 * 1024;

// The value of a "Content-Length" line after its first ':': blanks, then decimal digits, then
// anything. Returns -1 for a value that is no length this client takes (no digits, a sign, more
// than kMaxBody).
long long parseContentLength(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  long long length = 0;
  const std::size_t first = i;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    length = length * 10 + (value[i] - '0');
    if (length > kMaxBody) return -1;
  }
  return i == first ? -1 : length;
}

class http_client_impl final : public http_request {
 public:
  http_client_impl(asio::io_context& context, std::function<void(int, std::string)> callback, int timeoutMs)
      : m_context(context),
        m_socket(context),
        m_response(kMaxHead),
        m_callback(std::move(callback)),
        m_killTimer(context),
        m_timeoutMs(timeoutMs) {}

  void start(const URLDetails& target, const std::string& accept) {
    asio::ip::tcp::resolver resolver(m_context);
    const std::string service = target.port != 0 ? std::to_string(target.port) : target.scheme;
    // Throws asio's system_error ("resolve: ...") to the caller; no request runs then.
    auto endpoints = resolver.resolve(target.host, service, asio::ip::resolver_base::address_configured);

    std::ostream request(&m_request);
    request << "GET " << target.path << " HTTP/1.0\r\n";
    request << "Host: " << target.host << "\r\n";
    request << "Accept: " << accept << "\r\n";
    request << "Connection: close\r\n\r\n";

    start_kill_timer();
    auto self = shared();
    asio::async_connect(m_socket, endpoints, [self](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
      if (!error) self->handle_connect();
    });
  }

 private:
  std::shared_ptr<http_client_impl> shared() { return std::static_pointer_cast<http_client_impl>(shared_from_this()); }

  void handle_connect() {
    start_kill_timer();
    auto self = shared();
    asio::async_write(m_socket, m_request, [self](const asio::error_code& error, std::size_t) {
      if (!error) self->handle_write();
    });
  }

  void handle_write() {
    start_kill_timer();
    auto self = shared();
    asio::async_read_until(m_socket, m_response, "\r\n", [self](const asio::error_code& error, std::size_t) {
      if (!error) self->handle_status_line();
      if (error == asio::error::not_found) self->refuse();  // a status line longer than a whole head
    });
  }

  void handle_status_line() {
    std::istream response(&m_response);
    std::string version;
    unsigned int status = 0;
    response >> version >> status;
    std::string rest;
    std::getline(response, rest);
    if (!response || version.compare(0, 5, "HTTP/") != 0) {
      post_result(-1, "invalid response");
      return;
    }
    if (status != 200) {
      post_result(static_cast<int>(status), "response code: " + std::to_string(status));
      return;
    }
    start_kill_timer();
    auto self = shared();
    asio::async_read_until(m_socket, m_response, "\r\n\r\n", [self](const asio::error_code& error, std::size_t) {
      if (!error) self->handle_headers();
      if (error == asio::error::not_found) self->refuse();  // headers without end
    });
  }

  void handle_headers() {
    std::istream response(&m_response);
    std::string line;
    long long contentLength = 0;
    while (std::getline(response, line) && line != "\r") {
      const auto colon = line.find(':');
      if (line.find("Content-Length") != std::string::npos && colon != std::string::npos) {
        contentLength = parseContentLength(line.substr(colon + 1));
        if (contentLength < 0) {
          refuse();
          return;
        }
      }
    }
    m_contentLength = contentLength;
    if (m_response.size() > 0) m_content << &m_response;
    if (m_contentLength > 0 && static_cast<long long>(m_content.tellp()) >= m_contentLength) {
      // The whole body came with the head.
      post_result(200, m_content.str());
      return;
    }
    read_content();
  }

  void read_content() {
    start_kill_timer();
    auto self = shared();
    asio::async_read(m_socket, m_response, asio::transfer_at_least(1),
                     [self](const asio::error_code& error, std::size_t) { self->handle_read_content(error); });
  }

  void handle_read_content(const asio::error_code& error) {
    if (error == asio::error::eof) {
      if (m_response.size() > 0) m_content << &m_response;
      post_result(200, m_content.str());
      return;
    }
    if (error) return;
    m_content << &m_response;
    if (static_cast<long long>(m_content.tellp()) > kMaxBody) {
      refuse();
      return;
    }
    if (m_contentLength != 0 && static_cast<long long>(m_content.tellp()) >= m_contentLength) {
      post_result(200, m_content.str());
      return;
    }
    read_content();
  }

  void start_kill_timer() {
    m_killTimer.expires_after(std::chrono::milliseconds(m_timeoutMs));
    auto self = shared();
    m_killTimer.async_wait([self](const asio::error_code& error) {
      if (error == asio::error::operation_aborted) return;
      if (!self->m_posted) self->post_result(-1, "timeout");
      asio::error_code ignored;
      self->m_socket.close(ignored);
    });
  }

  // Ends a response that is malformed or larger than this client takes.
  void refuse() {
    post_result(-1, "invalid response");
    asio::error_code ignored;
    m_socket.close(ignored);
  }

  void post_result(int status, std::string text) {
    if (m_posted) return;
    m_posted = true;
    // Once the result is out nothing else is awaited: a later expiry would only close the socket.
    m_killTimer.cancel();
    auto callback = m_callback;
    asio::post(m_context, [callback, status, text = std::move(text)]() { callback(status, text); });
  }

  asio::io_context& m_context;
  asio::ip::tcp::socket m_socket;
  asio::streambuf m_request;
  asio::streambuf m_response;
  std::ostringstream m_content;
  std::function<void(int, std::string)> m_callback;
  asio::system_timer m_killTimer;
  int m_timeoutMs;
  long long m_contentLength = 0;
  bool m_posted = false;
};

}  // namespace

std::shared_ptr<http_request> createHttpRequest(asio::io_context& context, const URLDetails& target,
                                                std::function<void(int, std::string)> callback, std::string accept,
                                                int timeoutMs) {
  auto request = std::make_shared<http_client_impl>(context, std::move(callback), timeoutMs);
  request->start(target, accept);
  return request;
}

}  // namespace utility
