#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SiestaTestClients.h"
#include "siesta/Server.h"
#include "support/TestSupport.h"

using namespace siesta::server;
using namespace std::chrono_literals;
using siesta_test::WsClient;

// NNG 1.5.2 loses a message that is in flight when its connection closes (fixed in later NNG);
// the abrupt-close tests provoke exactly that. The message belongs to NNG from the send on.
extern "C" const char* __lsan_default_suppressions() { return "leak:nng_stream_send\nleak:nng_send\n"; }

namespace {

// Every reader of a test: counts what lives, keeps the writers that are open, records messages.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<websocket::Writer*> writers;
  std::vector<std::string> messages;
  int alive = 0;
  int created = 0;
  std::set<std::thread::id> deletingThreads;

  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(); });
  }
};

class TestReader : public websocket::Reader {
 public:
  TestReader(websocket::Writer& writer, Registry& registry, bool echo, bool throws)
      : m_writer(writer), m_registry(registry), m_echo(echo), m_throws(throws) {
    std::lock_guard<std::mutex> lock(m_registry.mutex);
    m_registry.writers.insert(&m_writer);
    ++m_registry.alive;
    ++m_registry.created;
    m_registry.changed.notify_all();
  }
  ~TestReader() override {
    std::lock_guard<std::mutex> lock(m_registry.mutex);
    m_registry.writers.erase(&m_writer);
    --m_registry.alive;
    m_registry.deletingThreads.insert(std::this_thread::get_id());
    m_registry.changed.notify_all();
  }
  void onMessage(const std::string& message) override {
    {
      std::lock_guard<std::mutex> lock(m_registry.mutex);
      m_registry.messages.push_back(message);
      m_registry.changed.notify_all();
    }
    if (m_echo) m_writer.send("echo:" + message);
    if (m_throws) throw std::runtime_error("reader failed");
  }

 private:
  websocket::Writer& m_writer;
  Registry& m_registry;
  bool m_echo, m_throws;
};

class SiestaWebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = createServer("http://127.0.0.1:0");
    server->start();
    port = server->port();
  }
  websocket::ReaderFactory factory(bool echo = true, bool throws = false) {
    return
        [this, echo, throws](websocket::Writer& w) { return std::make_unique<TestReader>(w, registry, echo, throws); };
  }
  std::shared_ptr<Server> server;
  int port = 0;
  Registry registry;
  TokenHolder tokens;
};

TEST_F(SiestaWebsocketTest, TextAndBinaryEndpointsEchoMessages) {
  tokens += server->addTextWebsocket("/ws/text", factory(), 0);
  tokens += server->addBinaryWebsocket("/ws/bin", factory(), 0);
  WsClient text(port, "/ws/text");
  EXPECT_EQ(text.send("hello"), 0);
  EXPECT_EQ(text.receive(), "echo:hello");
  const std::string big(100000, 'z');  // beyond one receive buffer
  EXPECT_EQ(text.send(big), 0);
  std::string got;
  while (got.size() < big.size() + 5) {
    int error = 0;
    const std::string piece = text.receive(&error);
    ASSERT_EQ(error, 0);
    got += piece;
  }
  EXPECT_EQ(got.substr(0, 5), "echo:");

  WsClient binary(port, "/ws/bin", false);
  const std::string bytes("\x00\x01\xff", 3);
  EXPECT_EQ(binary.send(bytes), 0);
  EXPECT_EQ(binary.receive(), "echo:" + bytes);
}

TEST_F(SiestaWebsocketTest, EndpointsAddedBeforeStartListenOnThePortChosenAtStart) {
  auto late = createServer("http://127.0.0.1:0");
  Registry r;
  auto token = late->addTextWebsocket(
      "/ws", [&r](websocket::Writer& w) { return std::make_unique<TestReader>(w, r, true, false); }, 0);
  late->start();
  WsClient client(late->port(), "/ws");
  EXPECT_EQ(client.send("x"), 0);
  EXPECT_EQ(client.receive(), "echo:x");
}

TEST_F(SiestaWebsocketTest, AThrowingReaderKeepsReceiving) {
  tokens += server->addTextWebsocket("/ws", factory(false, true), 0);
  WsClient client(port, "/ws");
  for (const char* m : {"one", "two", "three"}) EXPECT_EQ(client.send(m), 0);
  EXPECT_TRUE(registry.waitFor([&] { return registry.messages.size() == 3; }));
  EXPECT_EQ(registry.messages, (std::vector<std::string>{"one", "two", "three"}));
}

// A reader sees one connection's messages in the order sent and never two at once, even when
// it is slow and the peer sends faster than it reads.
TEST_F(SiestaWebsocketTest, MessagesReachTheReaderInOrderAndOneAtATime) {
  // Shared with the reader: the reader still runs on after recording the last message, when
  // the test may already have returned.
  struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<bool> seen{false};
  };
  struct OrderReader : websocket::Reader {
    OrderReader(Registry& r, std::shared_ptr<Overlap> o) : registry(r), overlap(std::move(o)) {}
    void onMessage(const std::string& message) override {
      if (overlap->inside.fetch_add(1) != 0) overlap->seen = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.messages.push_back(message);
        registry.changed.notify_all();
      }
      overlap->inside.fetch_sub(1);
    }
    Registry& registry;
    std::shared_ptr<Overlap> overlap;
  };
  auto overlap = std::make_shared<Overlap>();
  tokens += server->addTextWebsocket(
      "/ws", [this, overlap](websocket::Writer&) { return std::make_unique<OrderReader>(registry, overlap); }, 0);
  WsClient client(port, "/ws");
  constexpr int kCount = 300;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_EQ(client.send(sent.back()), 0);
  }
  ASSERT_TRUE(registry.waitFor([&] { return registry.messages.size() == kCount; }));
  std::lock_guard<std::mutex> lock(registry.mutex);
  EXPECT_EQ(registry.messages, sent);
  EXPECT_FALSE(overlap->seen);
}

TEST_F(SiestaWebsocketTest, APeerThatClosesLosesItsReaderOnAnotherThread) {
  tokens += server->addTextWebsocket("/ws", factory(), 0);
  {
    WsClient client(port, "/ws");
    ASSERT_TRUE(registry.waitFor([&] { return registry.alive == 1; }));
  }
  EXPECT_TRUE(registry.waitFor([&] { return registry.alive == 0; }));
  EXPECT_EQ(registry.deletingThreads.count(std::this_thread::get_id()), 0u);
}

// Peers that reset their connections (in the opening, right after a message, inside a frame)
// while the reader is still busy with what came before: every connection is let go all the same.
TEST_F(SiestaWebsocketTest, PeersThatResetTheirConnectionsLoseTheirReaders) {
  struct SlowReader : TestReader {
    using TestReader::TestReader;
    void onMessage(const std::string& message) override {
      std::this_thread::sleep_for(20ms);  // the reset arrives before the next receive is armed
      TestReader::onMessage(message);
    }
  };
  tokens += server->addTextWebsocket(
      "/ws", [this](websocket::Writer& w) { return std::make_unique<SlowReader>(w, registry, false, false); }, 0);
  constexpr int kClients = 60;
  int opened = 0;
  for (int i = 0; i < kClients; ++i) {
    siesta_test::resetClient(port, "/ws", "m" + std::to_string(i), i % 3);
    if (i % 3 != 0) ++opened;
  }
  EXPECT_TRUE(registry.waitFor([&] { return registry.created == opened && registry.alive == 0; }, 20s))
      << registry.created << " readers made, " << registry.alive << " left";
}

TEST_F(SiestaWebsocketTest, SendingToAGonePeerThrows) {
  std::mutex gate;
  websocket::Writer* writer = nullptr;
  // A reader that keeps its writer usable after the peer has gone: deleting it is what ends that.
  tokens += server->addTextWebsocket(
      "/ws",
      [&](websocket::Writer& w) {
        std::lock_guard<std::mutex> lock(gate);
        writer = &w;
        return std::make_unique<TestReader>(w, registry, false, false);
      },
      0);
  auto client = std::make_unique<WsClient>(port, "/ws");
  ASSERT_TRUE(registry.waitFor([&] { return registry.alive == 1; }));
  client->close();
  // Until the connection is removed, sends fail with NNG's error rather than reaching freed memory.
  std::string error;
  for (int i = 0; i < 200 && error.empty(); ++i) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.writers.empty()) break;
    try {
      (*registry.writers.begin())->send("late", 1000ms);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!error.empty()) {
    EXPECT_EQ(error.rfind("nng_aio_result: ", 0), 0u) << error;
  }
  EXPECT_TRUE(registry.waitFor([&] { return registry.alive == 0; }));
}

// A client that comes while the endpoint is full is closed at once; one that comes after a
// connection has gone is served.
TEST_F(SiestaWebsocketTest, ALimitedEndpointClosesClientsBeyondItsLimitUntilOneCloses) {
  tokens += server->addTextWebsocket("/ws", factory(), 2);
  auto first = std::make_unique<WsClient>(port, "/ws");
  WsClient second(port, "/ws");
  ASSERT_TRUE(registry.waitFor([&] { return registry.alive == 2; }));
  {
    WsClient beyond(port, "/ws");
    int error = 0;
    beyond.receive(&error, 5000);
    EXPECT_NE(error, 0);  // closed, not left waiting
    EXPECT_EQ(registry.alive, 2);
  }
  first.reset();
  ASSERT_TRUE(registry.waitFor([&] { return registry.alive == 1; }));
  std::unique_ptr<WsClient> third;
  // Served once the reaper has removed the first connection; until then closed like the others.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!third && std::chrono::steady_clock::now() < deadline) {
    auto candidate = std::make_unique<WsClient>(port, "/ws");
    if (registry.waitFor([&] { return registry.alive == 2; })) {
      third = std::move(candidate);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(third);
  EXPECT_EQ(third->send("hi"), 0);
  EXPECT_EQ(third->receive(), "echo:hi");
  EXPECT_EQ(second.send("still"), 0);
  EXPECT_EQ(second.receive(), "echo:still");
}

TEST_F(SiestaWebsocketTest, RemovingAnEndpointClosesItsConnectionsAndFreesItsPath) {
  auto token = server->addTextWebsocket("/ws", factory(), 0);
  WsClient a(port, "/ws"), b(port, "/ws");
  ASSERT_TRUE(registry.waitFor([&] { return registry.alive == 2; }));
  token.reset();
  EXPECT_EQ(registry.alive, 0);  // every reader is gone when the token is
  int error = 0;
  a.receive(&error, 5000);
  EXPECT_NE(error, 0);
  token = server->addTextWebsocket("/ws", factory(), 0);
  WsClient c(port, "/ws");
  EXPECT_EQ(c.send("again"), 0);
  EXPECT_EQ(c.receive(), "echo:again");
}

TEST_F(SiestaWebsocketTest, ClientsClosingAbruptlyWhileMessagesAreSent) {
  tokens += server->addTextWebsocket("/ws", factory(false), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // The application's sender: every open writer gets messages, with a time-out, all the time.
  std::thread sender([&] {
    while (!stop) {
      std::vector<websocket::Writer*> writers;
      {
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (websocket::Writer* w : registry.writers) {
          try {
            w->send("event", 200ms);
            ++sent;
          } catch (const std::runtime_error&) {
          }
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kClients = 200;
  std::vector<std::thread> clients;
  std::atomic<int> connected{0};
  // A client that gave up on its handshake (a busy machine's time-out) may have reached the server,
  // which then made a reader for it: only a refused connection surely reached nothing.
  std::atomic<int> gaveUp{0};
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < kClients / 8; ++i) {
        try {
          WsClient c(port, "/ws");
          ++connected;
          if (i % 2) c.send("bye");
          if (i % 3) c.receive(nullptr, 50);
        } catch (const std::runtime_error& e) {
          if (std::string(e.what()).rfind("dial: Connection refused", 0) != 0) ++gaveUp;
        }
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_TRUE(registry.waitFor([&] { return registry.alive == 0; }, 20s)) << registry.alive << " readers left";
  stop = true;
  sender.join();
  EXPECT_GT(connected, kClients * 9 / 10);
  // A client gone before the server took its connection leaves no reader behind: no more readers
  // than clients that may have reached it.
  EXPECT_LE(registry.created, connected.load() + gaveUp.load()) << gaveUp << " clients gave up on their handshake";
  EXPECT_GT(registry.created, kClients * 8 / 10);
}

// A websocket client on a plain socket that completes its opening and then reads only when told:
// a peer that never reads, as the server sees it.
class SilentPeer {
 public:
  SilentPeer(int port, const std::string& path) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    // A small receive buffer: the server's writes block soon.
    const int small = 4096;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval wait{10, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect");
    const std::string opening = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(m_fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    while (m_in.find("\r\n\r\n") == std::string::npos)
      if (!fill()) throw std::runtime_error("no answer to the opening");
    m_in.erase(0, m_in.find("\r\n\r\n") + 4);
  }
  ~SilentPeer() { ::close(m_fd); }

  struct Frame {
    uint8_t opcode;
    std::string payload;
  };
  // Every whole frame until the connection ends or stays silent for the receive time-out.
  std::vector<Frame> readAll() {
    std::vector<Frame> frames;
    for (;;) {
      while (takeFrame(frames)) {
      }
      if (!frames.empty() && frames.back().opcode == 8) return frames;
      if (!fill()) return frames;
    }
  }

 private:
  bool fill() {
    char buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    m_in.append(buffer, static_cast<size_t>(n));
    return true;
  }
  bool takeFrame(std::vector<Frame>& frames) {
    if (m_in.size() < 2) return false;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(m_in[i]); };
    uint64_t length = byte(1) & 0x7f;
    size_t header = 2;
    if (length == 126) {
      if (m_in.size() < 4) return false;
      length = (uint64_t{byte(2)} << 8) | byte(3);
      header = 4;
    } else if (length == 127) {
      if (m_in.size() < 10) return false;
      length = 0;
      for (size_t i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
      header = 10;
    }
    if (m_in.size() < header + length) return false;
    frames.push_back({static_cast<uint8_t>(byte(0) & 0x0f), m_in.substr(header, static_cast<size_t>(length))});
    m_in.erase(0, header + static_cast<size_t>(length));
    return true;
  }
  int m_fd = -1;
  std::string m_in;
};

// The process's resident bytes.
long long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// More threads than the queue holds send to a peer that reads nothing: those beyond the queue's
// bound wait for room, so the server holds about the bound and not every sender's message (its
// resident memory grows by less than one reference buffer of half of what the senders hold, measured
// alike in this run). A send that gives up then closes the connection as stalled, and the peer
// reads at last. Every send ends, and every one that returned normally had its frame written: the
// peer finds each of those messages (a frame dropped at the close while its sender still waited
// would be missing).
TEST_F(SiestaWebsocketTest, SendersToAPeerThatNeverReadsWaitForRoomEndAndEverySuccessWasWritten) {
  tokens += server->addTextWebsocket("/ws", factory(false), 0);
  SilentPeer peer(port, "/ws");
  ASSERT_TRUE(registry.waitFor([&] { return registry.alive == 1; }));
  websocket::Writer* writer = nullptr;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    writer = *registry.writers.begin();
  }
  constexpr int kThreads = 32;
  constexpr size_t kMessage = 2 * 1024 * 1024;  // each alone past the queue's bound of 256 KiB
  // Each sender's message is made before the measure starts; only its number changes.
  std::vector<std::string> messages(kThreads, std::string(kMessage, 'x'));
  // The senders start together once they are all there: what a thread costs is not measured.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::mutex sentMutex;
  std::vector<std::string> sent;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      std::string& message = messages[t];
      started.wait();
      for (int i = 0; i < 100; ++i) {
        char tag[32];
        const int length = std::snprintf(tag, sizeof tag, "t%02d-%03d:", t, i);
        message.replace(0, static_cast<size_t>(length), tag, static_cast<size_t>(length));
        try {
          writer->send(message, 20s);
        } catch (const std::runtime_error&) {
          ++failures;
          return;
        }
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.push_back(std::string(tag, static_cast<size_t>(length) - 1));
      }
    });
  std::this_thread::sleep_for(100ms);
  const long long before = residentBytes();
  go.set_value();
  std::this_thread::sleep_for(1s);  // the socket buffers and the queue fill, the senders wait
  const long long queued = residentBytes() - before;
  std::string reference(kThreads * kMessage / 2, 'y');
  const long long referenceGrowth = residentBytes() - before - queued;
  EXPECT_LT(queued, referenceGrowth) << "the server held " << queued / 1024 << " KiB for a peer that reads nothing";
  reference.clear();
  reference.shrink_to_fit();
  EXPECT_THROW(writer->send("impatient", 300ms), std::runtime_error);
  const std::vector<SilentPeer::Frame> frames = peer.readAll();
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, kThreads);  // every sender was stopped, none ran through its bound
  EXPECT_LT(sent.size(), 100u * kThreads);

  std::set<std::string> received;
  for (const auto& f : frames)
    if (f.opcode == 1) received.insert(f.payload.substr(0, f.payload.find(':')));
  for (const auto& s : sent) EXPECT_TRUE(received.count(s)) << s << " was reported sent but never arrived";
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().opcode, 8);
  ASSERT_GE(frames.back().payload.size(), 2u);
  EXPECT_EQ((static_cast<uint8_t>(frames.back().payload[0]) << 8) | static_cast<uint8_t>(frames.back().payload[1]),
            1013);
  EXPECT_TRUE(registry.waitFor([&] { return registry.alive == 0; }, 20s));
}

// A text message that is not UTF-8 would make the client drop the connection: it is refused before
// anything is sent, and the connection goes on.
TEST_F(SiestaWebsocketTest, ATextSendThatIsNotUtf8IsRefusedAndTheConnectionGoesOn) {
  tokens += server->addTextWebsocket("/ws", factory(false), 0);
  WsClient client(port, "/ws");
  ASSERT_TRUE(registry.waitFor([&] { return registry.alive == 1; }));
  std::lock_guard<std::mutex> lock(registry.mutex);
  websocket::Writer* writer = *registry.writers.begin();
  for (const std::string bad : {"\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "ok\xe2\x82"})
    EXPECT_THROW(writer->send(bad, 1000ms), std::invalid_argument) << testing::PrintToString(bad);
  writer->send("caf\xc3\xa9", 1000ms);
  EXPECT_EQ(client.receive(), "caf\xc3\xa9");
}

}  // namespace
