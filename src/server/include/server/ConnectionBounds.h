#pragma once
// Which connections of the gRPC port to close so that one peer's connections can take neither the
// memory nor the descriptors that everyone else needs: a bound per peer address and one in all.
// The idlest connection makes room for a newcomer; a connection with a call under way never does,
// and when no other can, the newcomer is closed before any call of it runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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
  // A connection younger than this that has not yet carried a call may have its first call on the
  // wire: it makes no room.
  std::chrono::milliseconds fresh{0};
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
  // connections to close so that both bounds hold with it. The idlest go first: connections that
  // never carried a call (the longest held first), then those without a call in progress (the one
  // whose call ended last first: its client has just been served, while the one quiet for longest
  // is the likeliest to be sending its next call). A connection never makes room while a call is
  // in progress on it, while `unread` says bytes of it wait to be read (a call on the wire), or
  // while it is fresh and has carried no call (and while the peer has such fresh ones, none that
  // has carried a call makes room either); when no other can make room, the answer is `id` alone,
  // which is not admitted and is to be closed. Over the total bound, the room is made in the peer
  // that holds the most, or else in any peer with an idle connection. An `id` still known is a
  // connection that has gone.
  std::vector<int> admit(int id, const std::string& peer, ConnectionLimits limits,
                         const std::function<bool(int)>& unread = {});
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
    std::chrono::steady_clock::time_point admitted;
    int calls = 0;        // in progress
    bool called = false;  // ever
  };

  // The idlest connection of `peer` other than `newcomer` that may make room; end() when there is
  // none.
  std::map<int, Connection>::iterator idlestOf(const std::string& peer, const std::set<int>& skip,
                                               const ConnectionLimits& limits, const std::function<bool(int)>& unread);

  mutable std::mutex m_mutex;
  std::map<int, Connection> m_connections;
  std::map<std::string, std::size_t> m_perPeer;
  std::uint64_t m_clock = 0;  // counts events, so that "idlest" needs no time source
};

}  // namespace services
