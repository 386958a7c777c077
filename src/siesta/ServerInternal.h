#pragma once
// Pieces of the server shared by its source files; not part of the library's interface.

#include <nng/nng.h>
#include <nng/supplemental/http/http.h>

#include <memory>
#include <string>

#include "siesta/Server.h"

namespace siesta {
namespace server {

// Throws std::runtime_error "<name>: <NNG's text for code>".
[[noreturn]] void fatal(const char* name, int code);

// Sets the status of a response and its reason phrase; the phrase loses any control character
// (a line break in it would start a header of the sender's choosing).
void setStatus(nng_http_res* res, uint16_t status, const std::string& reason);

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

// One websocket endpoint with its connections. Destroying it closes every connection (each
// reader is deleted before its stream is freed) and the listener, and waits for the endpoint's
// threads.
class WebsocketEndpoint {
 public:
  virtual ~WebsocketEndpoint() = default;
  // Starts listening at `wsUrl` ("ws://host:port"; the endpoint adds its path). Throws through
  // fatal "nng_stream_listener_alloc_url" when the address cannot be listened on.
  virtual void listen(const std::string& wsUrl) = 0;
};

// Throws through fatal "nng_aio_alloc" when the accept operation cannot be allocated.
std::unique_ptr<WebsocketEndpoint> createWebsocketEndpoint(const std::string& path, bool text,
                                                           websocket::ReaderFactory readerFactory,
                                                           unsigned long maxConnections);

}  // namespace server
}  // namespace siesta
