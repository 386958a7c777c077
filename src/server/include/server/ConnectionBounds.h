#pragma once
// Which connections of the gRPC port to close so that one peer's connections can take neither the
// memory nor the descriptors that everyone else needs: a bound per peer address and one in all.
// A newcomer is always admitted; the idlest connection makes room for it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace services {

// The most connections the port holds in all and from one peer address, however many descriptors
// the process may open. A calibration tool uses a handful.
constexpr std::size_t kMaxGrpcConnections = 1024;
constexpr std::size_t kMaxGrpcConnectionsPerPeer = 256;

struct ConnectionLimits {
  std::size_t total = kMaxGrpcConnections;
  std::size_t perPeer = kMaxGrpcConnectionsPerPeer;
};

// The bounds in a process that may open `descriptors` descriptors. Each connection holds two (gRPC's
// and the acceptor's watch on it), and the port takes at most a quarter of the descriptors, so the
// rest of the process (the REST API, slot files, the audio system) keeps the others; one peer
// takes at most half of the port's share.
ConnectionLimits connectionLimitsFor(std::uint64_t descriptors);

class ConnectionBounds {
 public:
  // Identifies one call's connection for callEnded; a connection admitted again under the same id
  // is another connection, and a call of the earlier one no longer counts for it.
  struct Ticket {
    int id = -1;
    std::uint64_t admission = 0;
  };

  // Admits connection `id` (the descriptor gRPC serves it on) from `peer` and returns the
  // connections to close so that both bounds hold with it, never `id` itself. The idlest go first:
  // connections that never carried a call (the longest held first), then those without a call in
  // progress (the longest since their last call first), and a connection with a call in progress
  // only when the bound is held by such connections alone. Over the total bound, the room is made
  // in the peer that holds the most. An `id` still known is a connection that has gone.
  std::vector<int> admit(int id, const std::string& peer, ConnectionLimits limits);
  // A call began on connection `id`; a Ticket with admission 0 when `id` is not known.
  Ticket callBegan(int id);
  // The call of the ticket ended.
  void callEnded(const Ticket& ticket);
  // Connection `id` has gone.
  void remove(int id);
  std::size_t size() const;

 private:
  struct Connection {
    std::string peer;
    std::uint64_t admission = 0;
    std::uint64_t lastActive = 0;  // on the clock below: when it was admitted or a call began or ended
    int calls = 0;                 // in progress
    bool called = false;           // ever
  };

  // The idlest connection of `peer` other than `newcomer`; end() when there is none.
  std::map<int, Connection>::iterator idlestOf(const std::string& peer, int newcomer);

  mutable std::mutex m_mutex;
  std::map<int, Connection> m_connections;
  std::map<std::string, std::size_t> m_perPeer;
  std::uint64_t m_clock = 0;  // counts events, so that "idlest" needs no time source
};

}  // namespace services
