#pragma once
// Pieces of the server shared by its source files; not part of the library's interface.

#include <nng/nng.h>
#include <nng/supplemental/http/http.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "siesta/Server.h"

namespace siesta {
namespace server {

// Throws std::runtime_error "<name>: <NNG's text for code>".
[[noreturn]] void fatal(const char* name, int code);

// Sets the status of a response and its reason phrase; the phrase loses any control character
// (a line break in it would start a header of the sender's choosing).
void setStatus(nng_http_res* res, uint16_t status, const std::string& reason);

// The arguments of a query (the text after "?"): "&"-separated "name=value" pairs, each name and
// value decoded as a form encodes it ("+" a space, "%" and two hex digits a byte); a pair without
// a name or a value names none, and a repeated name keeps its first value. Linear in the query's
// length. False when an escape is not "%" with two hex digits, or at a NUL, raw or escaped (the
// arguments are then incomplete).
bool parseQuery(std::string_view query, std::map<std::string, std::string>& arguments);

// A folder served under a URL path by a handler of our own. Removed from the HTTP server and freed
// with the object.
class StaticDirectory {
 public:
  StaticDirectory(nng_http_server* server, const std::string& urlPath, const std::string& dir);
  ~StaticDirectory();
  StaticDirectory(const StaticDirectory&) = delete;
  StaticDirectory& operator=(const StaticDirectory&) = delete;

 private:
  static void handle(nng_aio* aio);
  void serve(nng_http_req* req, nng_aio* aio) const;

  nng_http_server* m_server;
  nng_http_handler* m_handler = nullptr;
  std::string m_urlPath;
  std::string m_dir;
};

// One websocket endpoint with its connections, answering openings on the server at its path.
// Destroying it stops the openings, closes every connection (each reader is deleted before its
// connection is freed) and waits for the endpoint's threads.
class WebsocketEndpoint {
 public:
  virtual ~WebsocketEndpoint() = default;
};

// Throws through fatal "nng_http_server_add_handler" when the path cannot be served.
std::unique_ptr<WebsocketEndpoint> createWebsocketEndpoint(nng_http_server* server, const std::string& path, bool text,
                                                           websocket::ReaderFactory readerFactory,
                                                           unsigned long maxConnections);

// Accepts on the public listener and relays each connection to the HTTP layer on a loopback port
// once its request head is in, one request at a time, read as the HTTP layer reads it. A request
// the HTTP layer cannot read is answered here and its connection closed: 411 for a chunked body,
// 501 for another Transfer-Encoding, 400 for both length headers, a length that is not one decimal
// number, a header name with white space before its colon, or a head line the HTTP layer does not
// parse, 431 for a head past 8 KiB. The HTTP layer is asked to close after each request with a body
// (so that nothing of a body it does not read is ever read as a request), and the client's next
// request goes to it on a new connection. After an answer the HTTP layer may have sent before
// reading a body, the client's connection closes; an answer it sent before it reset is passed on.
// A connection whose head does not end within the head deadline is closed, and so is one idle
// between requests for the idle deadline; a body that stops coming for the idle deadline is
// answered 408 (a websocket is left to its endpoint). Of one peer address at most 128 connections
// wait for their heads (a newer one closes the oldest that is not new) and at most 256 are open: a
// newer one closes the peer's idlest, never one with a request under way or bytes unread, and when
// there is none it is answered 503. When descriptors run short, a newcomer takes the place of an
// idle connection of the address that holds the most (of its own when that is its address), or is
// answered 503 at once, and a whole request that cannot reach the HTTP layer within seconds is
// answered 503 (it never runs). Destroying it closes the listener and every connection.
class Front {
 public:
  virtual ~Front() = default;
  virtual void setHeadDeadline(std::chrono::milliseconds deadline) = 0;
  virtual void setIdleDeadline(std::chrono::milliseconds deadline) = 0;
};

// Takes `listener` (listening, non-blocking) and closes it, also when it throws
// std::runtime_error. The HTTP layer listens on the loopback `backendPort`.
std::unique_ptr<Front> createFront(int listener, uint16_t backendPort, std::chrono::milliseconds headDeadline,
                                   std::chrono::milliseconds idleDeadline);

// The value of one hexadecimal digit of a percent escape; -1 for any other character.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace server
}  // namespace siesta
