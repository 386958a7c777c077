#pragma once
// One-to-many byte messages inside the process over NNG publish/subscribe sockets. Every failure
// throws std::runtime_error "<nng operation>: <NNG error text>".

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zrpc {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sends a copy of the bytes to every subscriber connected at this moment; any thread may call.
  virtual void sendMessage(const void* data, size_t length) = 0;
  virtual void sendMessage(const std::string& message) = 0;
};

// Destroying the token ends the subscription after its receive thread has finished; it must not be
// destroyed from within its own callback.
class SubscriberToken {
 public:
  virtual ~SubscriberToken() = default;
};

// The largest message a subscriber takes unless it says otherwise.
constexpr size_t kSubscriberDefaultMaxMessage = 4096;

// Listens on url.
std::unique_ptr<Publisher> createPublisher(const std::string& url);

// Dials url (fails at once when nobody listens there) and calls callback for every message, in the
// order sent, on a receive thread of its own. A callback that throws is logged at ERROR; the
// subscription goes on with the next message. A message longer than maxMessage bytes is dropped
// (logged at ERROR); a publisher outside the process that announces one loses its connection
// before anything is allocated for it.
std::unique_ptr<SubscriberToken> createSubscriber(const std::string& url,
                                                  std::function<void(const void*, size_t)> callback,
                                                  size_t maxMessage = kSubscriberDefaultMaxMessage);

}  // namespace zrpc
