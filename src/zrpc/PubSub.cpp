#include "zrpc/PubSub.h"

#include <nng/nng.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>

#include <algorithm>
#include <exception>
#include <future>
#include <stdexcept>

#include "log/log.h"

namespace zrpc {
namespace {

// Messages a publisher keeps per subscriber, and a subscriber keeps before its callback takes
// them. NNG's defaults (16 and 128) drop most of a burst of a few hundred messages while the
// callback is busy; past this depth a subscriber is stuck and dropping its messages is right.
constexpr int kQueueDepth = 1024;

[[noreturn]] void throwNng(const char* operation, int rv) {
  throw std::runtime_error(std::string(operation) + ": " + nng_strerror(rv));
}

class PublisherImpl : public Publisher {
 public:
  explicit PublisherImpl(const std::string& url) {
    int rv = nng_pub0_open(&m_socket);
    if (rv != 0) throwNng("nng_pub0_open", rv);
    rv = nng_socket_set_int(m_socket, NNG_OPT_SENDBUF, kQueueDepth);
    if (rv != 0) {
      nng_close(m_socket);
      throwNng("nng_setopt", rv);
    }
    rv = nng_listen(m_socket, url.c_str(), nullptr, 0);
    if (rv != 0) {
      nng_close(m_socket);
      throwNng("nng_listen", rv);
    }
  }

  ~PublisherImpl() override { nng_close(m_socket); }

  void sendMessage(const void* data, size_t length) override {
    static const char empty = 0;
    const int rv = nng_send(m_socket, const_cast<void*>(length > 0 ? data : &empty), length, 0);
    if (rv != 0) throwNng("nng_send", rv);
  }

  void sendMessage(const std::string& message) override { sendMessage(message.data(), message.size()); }

 private:
  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
};

class SubscriberImpl : public SubscriberToken {
 public:
  SubscriberImpl(const std::string& url, std::function<void(const void*, size_t)> callback, size_t maxMessage)
      : m_callback(std::move(callback)), m_maxMessage(maxMessage) {
    int rv = nng_sub0_open(&m_socket);
    if (rv != 0) throwNng("nng_sub0_open", rv);
    rv = nng_socket_set(m_socket, NNG_OPT_SUB_SUBSCRIBE, "", 0);
    // Without a bound NNG allocates whatever length a peer announces; 0 would mean no bound.
    if (rv == 0) rv = nng_socket_set_size(m_socket, NNG_OPT_RECVMAXSZ, std::max<size_t>(maxMessage, 1));
    if (rv == 0) rv = nng_socket_set_int(m_socket, NNG_OPT_RECVBUF, kQueueDepth);
    if (rv != 0) {
      nng_close(m_socket);
      throwNng("nng_setopt", rv);
    }
    rv = nng_dial(m_socket, url.c_str(), nullptr, 0);
    if (rv != 0) {
      nng_close(m_socket);
      throwNng("nng_dial", rv);
    }
    try {
      m_receiveTask = std::async(std::launch::async, [this] { receiveLoop(); });
    } catch (...) {
      nng_close(m_socket);
      throw;
    }
  }

  ~SubscriberImpl() override {
    nng_close(m_socket);  // ends a pending receive
    m_receiveTask.wait();
  }

 private:
  void receiveLoop() {
    for (;;) {
      void* buffer = nullptr;
      size_t length = 0;
      const int rv = nng_recv(m_socket, &buffer, &length, NNG_FLAG_ALLOC);
      if (rv != 0) {
        if (rv != NNG_ECLOSED) ZLOG_ERROR("Subscriber receive failed: %s", nng_strerror(rv));
        return;
      }
      if (length > m_maxMessage) {
        // The transport drops these from publishers outside the process; the same holds inside.
        ZLOG_ERROR("Subscriber dropped a message of %zu bytes, at most %zu expected", length, m_maxMessage);
        nng_free(buffer, length);
        continue;
      }
      // One listener's failure must not silence it for every later message.
      try {
        m_callback(buffer, length);
      } catch (const std::exception& e) {
        ZLOGS_ERROR("Subscriber callback failed: " << e.what());
      } catch (...) {
        ZLOG_ERROR("Subscriber callback failed: unknown exception");
      }
      nng_free(buffer, length);
    }
  }

  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
  std::function<void(const void*, size_t)> m_callback;
  const size_t m_maxMessage;
  std::future<void> m_receiveTask;
};

}  // namespace

std::unique_ptr<Publisher> createPublisher(const std::string& url) { return std::make_unique<PublisherImpl>(url); }

std::unique_ptr<SubscriberToken> createSubscriber(const std::string& url,
                                                  std::function<void(const void*, size_t)> callback,
                                                  size_t maxMessage) {
  return std::make_unique<SubscriberImpl>(url, std::move(callback), maxMessage);
}

}  // namespace zrpc
