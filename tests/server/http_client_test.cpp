#include "server/HttpRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "server/HttpServer.h"
#include "server/IOContext.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// A one-connection server on 127.0.0.1 that reads the request head, then answers with a script:
// the bytes to send, and how long to keep the connection open afterwards.
class ScriptedServer {
 public:
  ScriptedServer(std::string answer, std::chrono::milliseconds holdOpen) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(m_listener, 4);
    socklen_t len = sizeof sin;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&sin), &len);
    m_port = ntohs(sin.sin_port);
    m_thread = std::thread([this, answer, holdOpen] {
      pollfd pfd{m_listener, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return;
      const int fd = ::accept(m_listener, nullptr, nullptr);
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd cfd{fd, POLLIN, 0};
        if (::poll(&cfd, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      m_head.set_value(head);
      if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(holdOpen);
      ::close(fd);
    });
  }
  ~ScriptedServer() {
    m_thread.join();
    ::close(m_listener);
  }
  std::uint16_t port() const { return m_port; }
  std::string head() { return m_head.get_future().get(); }

 private:
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::promise<std::string> m_head;
  std::thread m_thread;
};

struct Result {
  int status = 0;
  std::string text;
  int calls = 0;
};

class HttpClient : public ::testing::Test {
 protected:
  // Runs one request and returns its result once the callback came, plus a grace period in which
  // no second call may arrive.
  Result fetch(std::uint16_t port, const std::string& path, int timeoutMs, std::chrono::milliseconds grace = 0ms) {
    auto result = std::make_shared<Result>();
    auto done = std::make_shared<std::promise<void>>();
    utility::URLDetails target{"http", "127.0.0.1", port, path};
    utility::createHttpRequest(
        m_io->context(), target,
        [result, done](int status, std::string text) {
          result->status = status;
          result->text = std::move(text);
          if (++result->calls == 1) done->set_value();
        },
        "text/xml", timeoutMs);
    EXPECT_EQ(done->get_future().wait_for(20s), std::future_status::ready);
    std::this_thread::sleep_for(grace);
    std::promise<Result> copy;  // read the result on the context's thread, where it is written
    asio::post(m_io->context(), [&] { copy.set_value(*result); });
    return copy.get_future().get();
  }

  std::shared_ptr<utility::IOContext> m_io = utility::createIOContext();
};

TEST_F(HttpClient, SendsAPlainHttp10GetAndTakesABodyOfKnownLength) {
  ScriptedServer server("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 6000ms);
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(server.port(), "/Device.xml", 1000, 1500ms);
  EXPECT_EQ(server.head(),
            "GET /Device.xml HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/xml\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.text, "hello");
  EXPECT_EQ(result.calls, 1);                                     // the time-out that passes later adds nothing
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);  // did not wait for the close
}

TEST_F(HttpClient, ReadsABodyWithoutLengthUntilTheServerCloses) {
  ScriptedServer server("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close", 200ms);
  const auto result = fetch(server.port(), "/", 5000);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.text, "until close");
}

TEST_F(HttpClient, ReportsStatusFailuresAndSilence) {
  const struct {
    std::string answer;
    std::chrono::milliseconds holdOpen;
    int status;
    std::string text;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\n\r\n", 0ms, 404, "response code: 404"},
      {"ICY 200 OK\r\n\r\n", 0ms, -1, "invalid response"},
      {"HTTP/1.0 abc\r\n\r\n", 0ms, -1, "invalid response"},
      {"", 1500ms, -1, "timeout"},  // accepts and never answers
      // Lengths that are no length: refused at once, while the server still holds the connection.
      {"HTTP/1.0 200 OK\r\nContent-Length: many\r\n\r\n", 1500ms, -1, "invalid response"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nab", 1500ms, -1, "invalid response"},
      {"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nab", 1500ms, -1, "invalid response"},
      {"HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\nab", 1500ms, -1, "invalid response"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\nhello", 1500ms, -1, "invalid response"},
      // A length with trailing text still reads as its number.
      {"HTTP/1.0 200 OK\r\nContent-Length:\t3 bytes\r\n\r\nabc", 1500ms, 200, "abc"},
  };
  testsupport::LogCapture log(zolva::log::INFO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedServer server(c.answer, c.holdOpen);
    const auto result = fetch(server.port(), "/x", 400);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.text, c.text);
  }
  EXPECT_EQ(log.count(zolva::log::ERROR, "IOContext exception"), 0);  // nothing left a completion
}

// A server that answers a head, then sends filler for as long as the client takes it: at most
// kMaxSend bytes, within kMaxTime. Counts what the client took before it closed.
class EndlessServer {
 public:
  static constexpr std::size_t kMaxSend = std::size_t(1) << 30;
  static constexpr auto kMaxTime = 20s;

  EndlessServer(std::string head, char filler) {
    m_listenerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listenerFd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(m_listenerFd, 4);
    socklen_t len = sizeof sin;
    ::getsockname(m_listenerFd, reinterpret_cast<sockaddr*>(&sin), &len);
    m_port = ntohs(sin.sin_port);
    m_thread = std::thread([this, head, filler] {
      pollfd pfd{m_listenerFd, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return;
      const int fd = ::accept(m_listenerFd, nullptr, nullptr);
      char request[1024];
      ::recv(fd, request, sizeof request, 0);
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string chunk(64 * 1024, filler);
      const auto end = std::chrono::steady_clock::now() + kMaxTime;
      while (m_sent < kMaxSend && std::chrono::steady_clock::now() < end) {
        pollfd cfd{fd, POLLOUT, 0};
        if (::poll(&cfd, 1, 100) <= 0) continue;
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;  // the client closed
        m_sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~EndlessServer() {
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listenerFd);
  }
  std::uint16_t port() const { return m_port; }
  std::size_t sentWhenClosed() {
    m_thread.join();
    return m_sent;
  }

 private:
  int m_listenerFd = -1;
  std::uint16_t m_port = 0;
  std::atomic<std::size_t> m_sent{0};
  std::thread m_thread;
};

// A hostile server that never ends its head or its body is cut off at the client's bounds and
// reported as an invalid response, long before the time-out and after a bounded amount of data.
TEST_F(HttpClient, RefusesEndlessHeadsAndBodies) {
  const struct {
    const char* what;
    std::string head;
    char filler;
  } cases[] = {
      {"endless status line", "HTTP/1.0 200 OK", 'x'},
      {"endless header", "HTTP/1.0 200 OK\r\nX-Filler: ", 'a'},
      {"endless header lines", "HTTP/1.0 200 OK\r\n", 'a'},
      {"endless body without length", "HTTP/1.0 200 OK\r\n\r\n", 'b'},
      {"body past a length over the bound", "HTTP/1.0 200 OK\r\nContent-Length: 17000000\r\n\r\n", 'b'},
      {"endless body with a length of 20 digits", "HTTP/1.0 200 OK\r\nContent-Length: 10000000000000000000\r\n\r\n",
       'b'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndlessServer server(c.head, c.filler);
    const auto result = fetch(server.port(), "/x", 15000);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.text, "invalid response");
    // The client's bounds (64 KiB of head, 16 MiB of body) plus what the sockets buffer.
    EXPECT_LT(server.sentWhenClosed(), std::size_t(40) << 20);
  }
}

TEST_F(HttpClient, TimesOutWhenNothingListens) {
  // A port that was free a moment ago: bound, read, released.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  const std::uint16_t freePort = ntohs(sin.sin_port);
  const auto result = fetch(freePort, "/", 300);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.text, "timeout");
}

TEST_F(HttpClient, ThrowsWhenTheHostOrServiceDoesNotResolve) {
  EXPECT_THROW(utility::createHttpRequest(
                   m_io->context(), {"http", "no.such.host.invalid", 80, "/"}, [](int, std::string) {}, "*/*", 100),
               std::system_error);
  // Without a port the scheme names the service.
  EXPECT_THROW(utility::createHttpRequest(
                   m_io->context(), {"nosuchscheme", "127.0.0.1", 0, "/"}, [](int, std::string) {}, "*/*", 100),
               std::system_error);
}

TEST_F(HttpClient, FetchesTheDescriptionDocument) {
  services::HttpServer::DeviceInformation info;
  info.name = "Device";
  info.unique_device_identifier = "id";
  auto server = services::startHttpServer([info] { return info; }, "127.0.0.1", 0, 4242);
  const auto url = "http://127.0.0.1:" + std::to_string(server->get_http_port()) + "/Device.xml";
  const auto target = utility::getURLDetails(url);
  const auto result = fetch(static_cast<std::uint16_t>(target.port), target.path, 5000);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.text, services::buildDescriptionDocument(info, 4242));
}

}  // namespace
