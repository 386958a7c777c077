#include "ConnectionManager.h"

namespace http {
namespace server {

void connection_manager::start(connection_ptr c) {
  m_connections.insert(c);
  c->start();
}

void connection_manager::stop(connection_ptr c) {
  if (m_connections.erase(c) > 0) c->stop();
}

void connection_manager::stop_all() {
  for (const auto& c : m_connections) c->stop();
  m_connections.clear();
}

}  // namespace server
}  // namespace http
