#pragma once
// A small HTTP/1.0 server for generated content: one request and one reply per connection,
// served by one thread of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/http/RequestHandler.h"

namespace http {
namespace server {

class server {
 public:
  virtual ~server() = default;
};

// What one client may cost the server.
struct limits {
  // A request head longer than this is answered 400.
  std::size_t max_head_bytes = 8192;
  // A connection that has not delivered its head, or not taken its reply, within this is closed.
  std::chrono::milliseconds io_timeout{10000};
  // Connections open at once. A new client past it takes the place of the oldest connection that
  // has not sent its whole head, has had its reply, or whose reply has not moved for write_stall or
  // has gone slower than min_write_rate bytes a second since write_stall after it began (its client
  // reads too slowly, or not at all); when there is none it is closed at once.
  std::size_t max_connections = 64;
  std::chrono::milliseconds write_stall{500};
  // Far below what any client on the network takes, and below what a large reply needs to end
  // within io_timeout anyway.
  std::size_t min_write_rate = 64 * 1024;
};

// Binds, listens and serves before it returns; port 0 picks a free port. Throws std::system_error
// naming the failing step ("resolve", "open", "set_option", "bind", "listen", "local_endpoint").
std::unique_ptr<server> create(const std::string& address, std::uint16_t port, const limits& limits = {});

// These accept only servers made by create() (std::bad_cast otherwise).
void add_content_provider(server& s, const std::string& pattern, content_provider provider);
void add_transformer(server& s, const std::string& pattern, content_transformer transformer);
std::uint16_t get_port(const server& s);

}  // namespace server
}  // namespace http
