/*
 * Keeps open connections in two maps that must change together: one ordered by start number, one
 * finding that number from the pointer.
 */
#include "ConnectionManager.h"

namespace http {
namespace server {

void connection_manager::start(connection_ptr c) {
  m_order.emplace(c.get(), m_next);
  m_connections.emplace(m_next++, c);
  c->start();
}

void connection_manager::stop(connection_ptr c) {
  const auto found = m_order.find(c.get());
  if (found == m_order.end()) return;
  m_connections.erase(found->second);
  m_order.erase(found);
  c->stop();
}

void connection_manager::stop_all() {
  for (const auto& entry : m_connections) entry.second->stop();
  m_connections.clear();
  m_order.clear();
}

bool connection_manager::stop_oldest_evictable() {
  for (const auto& entry : m_connections) {
    if (entry.second->evictable()) {
      // Passing the pointer by value keeps the connection alive while its entry is erased;
      // returning at once avoids the invalidated iterator.
      stop(entry.second);
      return true;
    }
  }
  return false;
}

}  // namespace server
}  // namespace http
