#pragma once

#include <cstddef>
#include <set>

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
  std::size_t size() const { return m_connections.size(); }

 private:
  std::set<connection_ptr> m_connections;
};

}  // namespace server
}  // namespace http
