#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "Connection.h"

namespace http {
namespace server {

// The open connections of one server; used on the server's thread only.
class connection_manager {
 public:
  connection_manager() = default;
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  void start(connection_ptr c);
  void stop(connection_ptr c);
  void stop_all();
  // Closes the oldest connection that still waits for its request head or has had its reply;
  // false when every connection is in the middle of its reply.
  bool stop_oldest_evictable();
  std::size_t size() const { return m_connections.size(); }

 private:
  // In the order they were started, so the first evictable one found is the oldest.
  std::map<std::uint64_t, connection_ptr> m_connections;
  std::map<connection*, std::uint64_t> m_order;
  std::uint64_t m_next = 0;
};

}  // namespace server
}  // namespace http
