#include "server/ConnectionBounds.h"

#include <algorithm>
#include <tuple>

namespace services {

ConnectionLimits connectionLimitsFor(std::uint64_t descriptors) {
  constexpr std::uint64_t kDescriptorsPerConnection = 2;
  constexpr std::uint64_t kShareDivisor = 4;
  constexpr std::size_t kMinConnections = 8;
  ConnectionLimits limits;
  const std::uint64_t share = descriptors / kDescriptorsPerConnection / kShareDivisor;
  limits.total = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxGrpcConnections, share));
  limits.total = std::max(kMinConnections, limits.total);
  limits.perPeer = std::min(kMaxGrpcConnectionsPerPeer, limits.total / 2);
  return limits;
}

namespace {

// Never called, then idle, then busy; within each, the longest untouched first.
template <typename Connection>
std::tuple<int, std::uint64_t> rank(const Connection& c) {
  return std::make_tuple(c.calls > 0 ? 2 : c.called ? 1 : 0, c.lastActive);
}

}  // namespace

std::map<int, ConnectionBounds::Connection>::iterator ConnectionBounds::idlestOf(const std::string& peer,
                                                                                 int newcomer) {
  auto idlest = m_connections.end();
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (it->first == newcomer || it->second.peer != peer) continue;
    if (idlest == m_connections.end() || rank(it->second) < rank(idlest->second)) idlest = it;
  }
  return idlest;
}

std::vector<int> ConnectionBounds::admit(int id, const std::string& peer, ConnectionLimits limits) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<int> closed;
  const auto erase = [&](std::map<int, Connection>::iterator it) {
    auto count = m_perPeer.find(it->second.peer);
    if (--count->second == 0) m_perPeer.erase(count);
    m_connections.erase(it);
  };
  if (auto gone = m_connections.find(id); gone != m_connections.end()) erase(gone);

  Connection& added = m_connections[id];
  added.peer = peer;
  added.admission = ++m_clock;
  added.lastActive = added.admission;
  const std::size_t perPeer = std::max<std::size_t>(1, limits.perPeer);
  const std::size_t total = std::max<std::size_t>(1, limits.total);

  std::size_t& ofPeer = ++m_perPeer[peer];
  while (ofPeer > perPeer) {
    auto idlest = idlestOf(peer, id);
    if (idlest == m_connections.end()) break;
    closed.push_back(idlest->first);
    erase(idlest);
  }
  while (m_connections.size() > total) {
    // The peer that holds the most makes room; among equals, the one with the idlest connection.
    std::size_t most = 0;
    for (const auto& held : m_perPeer) most = std::max(most, held.second);
    auto idlest = m_connections.end();
    for (const auto& held : m_perPeer) {
      if (held.second != most) continue;
      auto candidate = idlestOf(held.first, id);
      if (candidate == m_connections.end()) continue;
      if (idlest == m_connections.end() || rank(candidate->second) < rank(idlest->second)) idlest = candidate;
    }
    if (idlest == m_connections.end()) break;
    closed.push_back(idlest->first);
    erase(idlest);
  }
  return closed;
}

ConnectionBounds::Ticket ConnectionBounds::callBegan(int id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(id);
  if (it == m_connections.end()) return {id, 0};
  ++it->second.calls;
  it->second.called = true;
  it->second.lastActive = ++m_clock;
  return {id, it->second.admission};
}

void ConnectionBounds::callEnded(const Ticket& ticket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(ticket.id);
  if (it == m_connections.end() || it->second.admission != ticket.admission || it->second.calls == 0) return;
  --it->second.calls;
  it->second.lastActive = ++m_clock;
}

void ConnectionBounds::remove(int id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(id);
  if (it == m_connections.end()) return;
  auto count = m_perPeer.find(it->second.peer);
  if (--count->second == 0) m_perPeer.erase(count);
  m_connections.erase(it);
}

std::size_t ConnectionBounds::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size();
}

}  // namespace services
