#pragma once
// Small pieces shared by the local RPC tests: unique URLs, big-endian wire bytes, a raw request
// peer, a scripted reply peer and a log sink that keeps records.

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#include <unistd.h>

#include <atomic>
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

using testsupport::LogCapture;

}  // namespace zrpc_test
