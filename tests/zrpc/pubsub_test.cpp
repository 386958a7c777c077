/*
 * Exercises publishers and subscribers end to end: order and completeness of delivery, failing
 * callbacks, size bounds and shutdown. Most tests follow one path: a subscriber's callback stores
 * messages in an Inbox, connect() publishes until every inbox has something and then sends
 * "ready", and the test compares what came after that marker. Callbacks do not run in the test's
 * own flow, so an Inbox guards its messages with a mutex and signals arrivals. The log tests start
 * their LogCapture before anything that may log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zrpc/PubSub.h"

using namespace zrpc_test;
using namespace std::chrono_literals;

namespace {

// Keeps what one subscriber received.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> messages;

  // Copies the bytes by length, so that zero bytes inside a message and empty messages survive and
  // nothing refers to the caller's buffer afterwards.
  void put(const void* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.emplace_back(static_cast<const char*>(data), length);
    arrived.notify_all();
  }
  // Searches everything received so far, so a message that came before the call counts too. Gives
  // up and returns false after 5 s.
  bool waitFor(const std::string& message) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, 5s, [&] {
      for (const auto& m : messages)
        if (m == message) return true;
      return false;
    });
  }
  // Returns what followed the first occurrence of marker, without the marker itself: {"hello",
  // "ready", "one"} gives {"one"} for "ready". A marker that never came gives an empty list.
  std::vector<std::string> after(const std::string& marker) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    bool seen = false;
    for (const auto& m : messages) {
      // Tested before seen is set, which keeps the first marker out of the result.
      if (seen) out.push_back(m);
      if (m == marker) seen = true;
    }
    return out;
  }
};

// A subscriber is only sure to get messages once its connection has reached the publisher:
// publish markers until every inbox has one.
void connect(zrpc::Publisher& publisher, const std::vector<Inbox*>& inboxes) {
  for (int i = 0;; ++i) {
    // Allows 500 rounds of 5 ms, about 2.5 s. ASSERT macros return from the enclosing function,
    // which is why connect() returns void.
    ASSERT_LT(i, 500) << "subscribers never connected";
    publisher.sendMessage("hello");
    std::this_thread::sleep_for(5ms);
    bool all = true;
    for (Inbox* inbox : inboxes) {
      std::lock_guard<std::mutex> lock(inbox->mutex);
      // One inbox may hold several markers while another is still empty, so the number of "hello"
      // messages differs between subscribers.
      all = all && !inbox->messages.empty();
    }
    if (all) break;
  }
  // Sent once, after every inbox has proved its connection. after("ready") therefore hides the
  // varying number of "hello" messages.
  publisher.sendMessage("ready");
  for (Inbox* inbox : inboxes) ASSERT_TRUE(inbox->waitFor("ready"));
}

}  // namespace

TEST(PubSub, EveryMessageReachesEverySubscriberInOrderAnEmptyOneIncluded) {
  const std::string url = uniqueUrl("inproc");
  auto publisher = zrpc::createPublisher(url);
  // Declared before the subscribers and so destroyed after them, because the callbacks hold
  // references to the inboxes.
  Inbox a, b;
  auto subA = zrpc::createSubscriber(url, [&a](const void* d, size_t n) { a.put(d, n); });
  auto subB = zrpc::createSubscriber(url, [&b](const void* d, size_t n) { b.put(d, n); });
  connect(*publisher, {&a, &b});

  publisher->sendMessage("one");
  // A null pointer with length 0 is a valid empty message and has to arrive as an entry of its
  // own.
  publisher->sendMessage(nullptr, 0);
  // The zero in the middle shows that the length, not a terminator, ends a message.
  const char bytes[3] = {'t', '\0', 'o'};
  publisher->sendMessage(bytes, sizeof bytes);
  publisher->sendMessage(std::string("end"));
  const std::vector<std::string> expected{"one", "", std::string(bytes, 3), "end"};
  for (Inbox* inbox : {&a, &b}) {
    ASSERT_TRUE(inbox->waitFor("end"));
    EXPECT_EQ(inbox->after("ready"), expected);
  }
}

TEST(PubSub, ABurstReachesABusySubscriberWhole) {
  const std::string url = uniqueUrl("inproc");
  auto publisher = zrpc::createPublisher(url);
  Inbox inbox;
  std::atomic<bool> slow{false};
  auto sub = zrpc::createSubscriber(url, [&](const void* d, size_t n) {
    // 500 messages at 200 us each keep the callback busy for at least 100 ms, so the burst has to
    // queue up behind it.
    if (slow) std::this_thread::sleep_for(200us);
    inbox.put(d, n);
  });
  connect(*publisher, {&inbox});
  // Switched on only after connect(), so that the connection markers are not slowed down.
  slow = true;
  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i) publisher->sendMessage(std::to_string(i));
  ASSERT_TRUE(inbox.waitFor(std::to_string(kBurst - 1)));
  const std::vector<std::string> got = inbox.after("ready");
  // Fatal on a wrong count, because the loop below indexes got up to kBurst - 1.
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST(PubSub, FailuresNameTheNngOperation) {
  const std::string url = uniqueUrl("inproc");
  try {
    // Nobody listens on this fresh URL, so dialling fails at once and the constructor function
    // reports it by throwing.
    zrpc::createSubscriber(url, [](const void*, size_t) {});
    FAIL() << "subscribed to nobody";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the beginning, which makes this a prefix test that
    // leaves the rest of NNG's text open.
    EXPECT_EQ(std::string(e.what()).rfind("nng_dial: ", 0), 0u) << e.what();
  }
  auto publisher = zrpc::createPublisher(url);
  try {
    // The first publisher is still alive and holds the URL.
    zrpc::createPublisher(url);
    FAIL() << "two publishers on one URL";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("nng_listen: ", 0), 0u) << e.what();
  }
}

TEST(PubSub, ThrowingCallbackIsLoggedAndItsSubscriberGoesOn) {
  LogCapture log(zolva::log::ERROR);
  const std::string url = uniqueUrl("inproc");
  auto publisher = zrpc::createPublisher(url);
  Inbox picky, calm;
  auto subPicky = zrpc::createSubscriber(url, [&picky](const void* d, size_t n) {
    // Stored before the throw, so the inbox shows "bad" as delivered although its callback fails.
    picky.put(d, n);
    if (std::string(static_cast<const char*>(d), n) == "bad") throw std::runtime_error("cannot take bad");
  });
  auto subCalm = zrpc::createSubscriber(url, [&calm](const void* d, size_t n) { calm.put(d, n); });
  connect(*publisher, {&picky, &calm});

  publisher->sendMessage("bad");
  publisher->sendMessage("good");
  ASSERT_TRUE(picky.waitFor("good"));
  ASSERT_TRUE(calm.waitFor("good"));
  EXPECT_EQ(picky.after("ready"), (std::vector<std::string>{"bad", "good"}));
  EXPECT_EQ(calm.after("ready"), (std::vector<std::string>{"bad", "good"}));

  const auto events = log.events();
  // One event in all: calm received the same message and did not throw.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, zolva::log::ERROR);
  EXPECT_EQ(events[0].message, "Subscriber callback failed: cannot take bad");
}

TEST(PubSub, SubscriberDestructionReturnsPromptlyWhileNothingArrives) {
  const std::string url = uniqueUrl("inproc");
  auto publisher = zrpc::createPublisher(url);
  auto subscriber = zrpc::createSubscriber(url, [](const void*, size_t) {});
  const auto start = std::chrono::steady_clock::now();
  subscriber.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no hang on an idle receive
  publisher->sendMessage("nobody listens");                 // sending without subscribers is no failure
}

// A message beyond the subscriber's bound is dropped and logged; the next one arrives. (Over ipc
// the transport drops the connection at the announcement instead; see below.)
TEST(PubSub, MessageBeyondTheBoundIsDroppedAndTheNextArrives) {
  LogCapture log(zolva::log::ERROR);
  const std::string url = uniqueUrl("inproc");
  auto publisher = zrpc::createPublisher(url);
  Inbox inbox;
  auto subscriber = zrpc::createSubscriber(
      url, [&inbox](const void* d, size_t n) { inbox.put(d, n); }, 196);
  connect(*publisher, {&inbox});

  // 196 bytes sit exactly on the bound and pass, 197 is the first size to be dropped. "end"
  // follows so that its arrival shows the subscriber has moved past both.
  publisher->sendMessage(std::string(196, 'a'));
  publisher->sendMessage(std::string(197, 'b'));
  publisher->sendMessage("end");
  ASSERT_TRUE(inbox.waitFor("end"));
  EXPECT_EQ(inbox.after("ready"), (std::vector<std::string>{std::string(196, 'a'), "end"}));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Subscriber dropped a message of 197 bytes, at most 196 expected");
}

// A publisher that announces a huge message must not make the subscriber allocate it.
TEST(PubSub, AnnouncedOversizedMessageClosesTheConnection) {
  // The sizes are 1 MiB, 1 GiB and 1 TiB.
  for (const uint64_t announced : {uint64_t{1} << 20, uint64_t{1} << 30, uint64_t{1} << 40}) {
    const std::string url = uniqueUrl("ipc");
    RawIpcListener listener(url);
    // Subscribing runs on another thread because this one has to accept the connection meanwhile.
    auto subscribing =
        std::async(std::launch::async, [&url] { return zrpc::createSubscriber(url, [](const void*, size_t) {}); });
    RawIpcPeer liar = listener.accept(0x20);
    // get() also rethrows whatever createSubscriber threw on its thread.
    auto subscriber = subscribing.get();
    liar.announce(announced);
    EXPECT_TRUE(liar.closedByPeerWithin(5000)) << announced << " bytes announced";
  }
}
