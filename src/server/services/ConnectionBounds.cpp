/*
 * Keeps count of open connections per peer and in total, and decides which ones close when a
 * newcomer goes over a bound. admit records the newcomer, picks victims through idlestOf and rank,
 * and returns the ids its caller must close. callBegan and callEnded mark connections busy or
 * idle, which steers those picks; remove forgets one that ended by itself. The public methods
 * share the connection map, the per-peer counts and a logical clock under one mutex.
 */
#include "server/ConnectionBounds.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace services {

// Allows one connection per eight descriptors, within a floor of 8 and the fixed ceiling. With 40
// descriptors the share is 40 / 2 / 4 = 5, raised to 8, so one peer gets at most 4.
ConnectionLimits connectionLimitsFor(std::uint64_t descriptors) {
  constexpr std::uint64_t kDescriptorsPerConnection = 2;
  constexpr std::uint64_t kShareDivisor = 4;
  constexpr std::size_t kMinConnections = 8;
  ConnectionLimits limits;
  const std::uint64_t share = descriptors / kDescriptorsPerConnection / kShareDivisor;
  limits.total = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxGrpcConnections, share));
  limits.total = std::max(kMinConnections, limits.total);
  limits.perPeer = std::min(kMaxGrpcConnectionsPerPeer, limits.total / 2);
  limits.fresh = std::chrono::seconds(1);
  return limits;
}

namespace {

// Never called (the longest held first), then idle (the one whose call ended last first).
template <typename Connection>
std::tuple<int, std::int64_t> rank(const Connection& c) {
  // The smaller tuple is closed first. Negating reverses the order among connections that have
  // called: a last activity of 9 gives -9 and goes before 5, which gives -5.
  const auto last = static_cast<std::int64_t>(c.lastActive);
  return c.called ? std::make_tuple(1, -last) : std::make_tuple(0, last);
}

}  // namespace

// Expects m_mutex to be held. Returns end() when the peer has nothing that may be closed.
std::map<int, ConnectionBounds::Connection>::iterator ConnectionBounds::idlestOf(
    const std::string& peer, const std::set<int>& skip, const ConnectionLimits& limits,
    const std::function<bool(int)>& unread) {
  const auto now = std::chrono::steady_clock::now();
  auto idlest = m_connections.end();
  bool freshOnes = false;
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    const Connection& c = it->second;
    if (c.peer != peer || c.calls > 0 || skip.count(it->first)) continue;
    // A connection that has not called yet is spared until limits.fresh has passed. The newcomer
    // is in skip, so it never sets freshOnes itself.
    if (!c.called && now - c.admitted < limits.fresh) {
      freshOnes = true;
      continue;
    }
    if (idlest != m_connections.end() && !(rank(c) < rank(idlest->second))) continue;
    // Asked last, so the callback runs only for a connection that would otherwise become the
    // choice.
    if (unread && unread(it->first)) continue;
    idlest = it;
  }
  // While a burst of new connections has yet to show what it is, a client that has called keeps
  // its connection: the newcomer is refused instead.
  if (freshOnes && idlest != m_connections.end() && idlest->second.called) return m_connections.end();
  return idlest;
}

// A result holding just id means the newcomer was refused; otherwise it lists the connections to
// close, possibly none.
std::vector<int> ConnectionBounds::admit(int id, const std::string& peer, ConnectionLimits limits,
                                         const std::function<bool(int)>& unread) {
  // Held while unread runs, so that callback must not call back into this object.
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<int> closed;
  const auto erase = [&](std::map<int, Connection>::iterator it) {
    auto count = m_perPeer.find(it->second.peer);
    if (--count->second == 0) m_perPeer.erase(count);
    m_connections.erase(it);
  };
  // An id still on record here is a reused one: its old entry goes first, so the per-peer count
  // stays right.
  if (auto gone = m_connections.find(id); gone != m_connections.end()) erase(gone);

  Connection& added = m_connections[id];
  added.peer = peer;
  added.admission = ++m_clock;
  added.lastActive = added.admission;
  added.admitted = std::chrono::steady_clock::now();
  const std::size_t perPeer = std::max<std::size_t>(1, limits.perPeer);
  const std::size_t total = std::max<std::size_t>(1, limits.total);

  // The connections that make room are chosen first and closed only once the newcomer fits.
  std::set<int> chosen{id};
  std::vector<int> order;
  // Works on a copy, so a refusal leaves m_perPeer untouched.
  std::map<std::string, std::size_t> left = m_perPeer;
  ++left[peer];
  bool fits = true;
  while (fits && left[peer] > perPeer) {
    auto idlest = idlestOf(peer, chosen, limits, unread);
    if (idlest == m_connections.end()) {
      fits = false;
      break;
    }
    chosen.insert(idlest->first);
    order.push_back(idlest->first);
    --left[peer];
  }
  // chosen also contains the newcomer, hence the - 1: 9 entries with 2 victims chosen leave 9 - (3
  // - 1) = 7.
  std::size_t size = m_connections.size() - (chosen.size() - 1);
  while (fits && size > total) {
    // The peer that holds the most makes room; among equals, the one with the idlest connection.
    std::size_t most = 0;
    for (const auto& held : left) most = std::max(most, held.second);
    auto idlest = m_connections.end();
    for (const auto& held : left) {
      if (held.second != most || held.second == 0) continue;
      auto candidate = idlestOf(held.first, chosen, limits, unread);
      if (candidate == m_connections.end()) continue;
      if (idlest == m_connections.end() || rank(candidate->second) < rank(idlest->second)) idlest = candidate;
    }
    if (idlest == m_connections.end()) {
      // Only busy connections in the fullest peers: any other peer's idle one makes room.
      for (const auto& held : left) {
        if (held.second == 0) continue;
        auto candidate = idlestOf(held.first, chosen, limits, unread);
        if (candidate == m_connections.end()) continue;
        if (idlest == m_connections.end() || rank(candidate->second) < rank(idlest->second)) idlest = candidate;
      }
    }
    if (idlest == m_connections.end()) {
      fits = false;
      break;
    }
    chosen.insert(idlest->first);
    order.push_back(idlest->first);
    --left[idlest->second.peer];
    --size;
  }
  if (!fits) {
    // The newcomer is not in m_perPeer yet, so its map entry is all there is to undo.
    m_connections.erase(id);
    return {id};
  }
  ++m_perPeer[peer];
  // In the order chosen: the peer's own first, then those over the total.
  for (int victim : order) {
    closed.push_back(victim);
    erase(m_connections.find(victim));
  }
  return closed;
}

ConnectionBounds::Ticket ConnectionBounds::callBegan(int id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(id);
  // Nothing is counted for an id not on record, such as the -1 connectionOf gives for other peer
  // texts.
  if (it == m_connections.end()) return {id, 0};
  ++it->second.calls;
  it->second.called = true;
  it->second.lastActive = ++m_clock;
  return {id, it->second.admission};
}

void ConnectionBounds::callEnded(const Ticket& ticket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(ticket.id);
  // Ids are reused: if connection 12 closes during a call and a new one takes its number, the late
  // end carries the old admission and must not lower the new one's count.
  if (it == m_connections.end() || it->second.admission != ticket.admission || it->second.calls == 0) return;
  --it->second.calls;
  it->second.lastActive = ++m_clock;
}

void ConnectionBounds::remove(int id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(id);
  // Already gone if admit chose it as a victim.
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
