#pragma once
// Small pieces shared by the local RPC tests: unique URLs, big-endian wire bytes, a raw request
// peer, a scripted reply peer and a log sink that keeps records.

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/TestSupport.h"
#include "zrpc/common.h"

namespace zrpc_test {

using Bytes = std::string;

// A URL no other test of this process uses; transport is "inproc" or "ipc".
inline std::string uniqueUrl(const std::string& transport) {
  static std::atomic<int> counter{0};
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(++counter);
  if (transport == "ipc") return "ipc:///tmp/zrpc-test-" + id + ".ipc";
  return "inproc://zrpc-test-" + id;
}

inline Bytes be32(uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return Bytes(b, 4);
}

inline uint32_t readBe32(const Bytes& b, size_t at) {
  return (uint32_t(uint8_t(b.at(at))) << 24) | (uint32_t(uint8_t(b.at(at + 1))) << 16) |
         (uint32_t(uint8_t(b.at(at + 2))) << 8) | uint32_t(uint8_t(b.at(at + 3)));
}

template <typename T>
Bytes raw(const T& value) {
  return Bytes(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The status record of a reply as a server writes it.
inline Bytes statusRecord(int32_t status, const std::string& text = {}) {
  return be32(static_cast<uint32_t>(status)) + be32(static_cast<uint32_t>(text.size())) + text;
}

// A request socket that sends hand-made requests and returns the reply bytes.
class RawRequester {
 public:
  explicit RawRequester(const std::string& url, int timeoutMs = 2000) {
    if (nng_req0_open(&m_socket) != 0) throw std::runtime_error("nng_req0_open");
    nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, timeoutMs);
    if (nng_dial(m_socket, url.c_str(), nullptr, 0) != 0) throw std::runtime_error("nng_dial " + url);
  }
  ~RawRequester() { nng_close(m_socket); }

  // Returns false when no reply arrived in time.
  bool request(const Bytes& request, Bytes& reply) {
    if (nng_send(m_socket, const_cast<char*>(request.data()), request.size(), 0) != 0) return false;
    void* buffer = nullptr;
    size_t length = 0;
    if (nng_recv(m_socket, &buffer, &length, NNG_FLAG_ALLOC) != 0) return false;
    reply.assign(static_cast<const char*>(buffer), length);
    nng_free(buffer, length);
    return true;
  }

  Bytes request(const Bytes& request) {
    Bytes reply;
    if (!this->request(request, reply)) throw std::runtime_error("no reply");
    return reply;
  }

 private:
  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
};

// A reply socket that answers each request with the next scripted byte string and keeps the
// requests it got.
class ScriptedReplier {
 public:
  ScriptedReplier(const std::string& url, std::vector<Bytes> replies) : m_replies(std::move(replies)) {
    if (nng_rep0_open(&m_socket) != 0) throw std::runtime_error("nng_rep0_open");
    if (nng_listen(m_socket, url.c_str(), nullptr, 0) != 0) throw std::runtime_error("nng_listen " + url);
    m_thread = std::thread([this] {
      for (const Bytes& reply : m_replies) {
        void* buffer = nullptr;
        size_t length = 0;
        if (nng_recv(m_socket, &buffer, &length, NNG_FLAG_ALLOC) != 0) return;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_requests.emplace_back(static_cast<const char*>(buffer), length);
        }
        nng_free(buffer, length);
        if (nng_send(m_socket, const_cast<char*>(reply.data()), reply.size(), 0) != 0) return;
      }
    });
  }
  ~ScriptedReplier() {
    nng_close(m_socket);
    m_thread.join();
  }

  std::vector<Bytes> requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }

 private:
  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
  std::vector<Bytes> m_replies;
  std::mutex m_mutex;
  std::vector<Bytes> m_requests;
  std::thread m_thread;
};

// A stream socket that speaks NNG's IPC framing by hand, to play a peer that lies about the
// length of a message. Protocol numbers: request 0x30, reply 0x31, publish 0x20, subscribe 0x21.
class RawIpcPeer {
 public:
  explicit RawIpcPeer(int fd) : m_fd(fd) {}
  RawIpcPeer(RawIpcPeer&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  ~RawIpcPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // Connects to the socket file of an "ipc://" URL and exchanges the greeting.
  static RawIpcPeer connect(const std::string& url, uint16_t protocol) {
    RawIpcPeer peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(url);
    if (::connect(peer.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect " + url);
    peer.greet(protocol);
    return peer;
  }

  void greet(uint16_t protocol) {
    const unsigned char hello[8] = {
        0, 'S', 'P', 0, static_cast<unsigned char>(protocol >> 8), static_cast<unsigned char>(protocol), 0, 0};
    unsigned char theirs[8];
    if (::write(m_fd, hello, 8) != 8 || !readAll(theirs, 8, 5000)) throw std::runtime_error("no greeting");
  }

  // The start of a message that claims to be length bytes long; nothing of it follows.
  void announce(uint64_t length) {
    unsigned char header[9] = {1};
    for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    if (::write(m_fd, header, 9) != 9) throw std::runtime_error("write");
  }

  // Sends one whole message.
  void send(const Bytes& body) {
    announce(body.size());
    if (::write(m_fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) throw std::runtime_error("write");
  }

  // Reads one whole message; false when none arrives within timeoutMs.
  bool readMessage(Bytes& body, int timeoutMs) {
    unsigned char header[9];
    if (!readAll(header, 9, timeoutMs)) return false;
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header[1 + i];
    if (length > (1u << 20)) return false;
    body.assign(length, '\0');
    return readAll(body.data(), length, timeoutMs);
  }

  // True when the other side closes the connection within timeoutMs (whatever it sends first is
  // read and dropped).
  bool closedByPeerWithin(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
      if (n <= 0) return true;
    }
  }

  static sockaddr_un addressOf(const std::string& url) {
    const std::string path = url.substr(std::string("ipc://").size());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
  }

 private:
  bool readAll(void* target, size_t length, int timeoutMs) {
    auto* out = static_cast<char*>(target);
    while (length > 0) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t n = ::read(m_fd, out, length);
      if (n <= 0) return false;
      out += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  int m_fd;
};

// Listens on the socket file of an "ipc://" URL for peers that dial it, like an NNG listener.
class RawIpcListener {
 public:
  explicit RawIpcListener(const std::string& url) : m_path(url.substr(std::string("ipc://").size())) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = RawIpcPeer::addressOf(url);
    ::unlink(m_path.c_str());
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0)
      throw std::runtime_error("listen " + url);
  }
  ~RawIpcListener() {
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }

  // Waits for one peer and greets it as protocol.
  RawIpcPeer accept(uint16_t protocol, int timeoutMs = 5000) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("nobody dialled");
    RawIpcPeer peer(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
    peer.greet(protocol);
    return peer;
  }

 private:
  std::string m_path;
  int m_fd;
};

using testsupport::LogCapture;

}  // namespace zrpc_test
