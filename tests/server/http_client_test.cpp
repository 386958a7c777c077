#include "server/HttpRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
      {"HTTP/1.0 200 OK\r\nContent-Length: many\r\n\r\n", 1500ms, -1, "timeout"},
  };
  testsupport::LogCapture log(zolva::log::INFO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedServer server(c.answer, c.holdOpen);
    const auto result = fetch(server.port(), "/x", 400);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.text, c.text);
  }
  // The unreadable length left its completion and was logged by the context, which went on.
  EXPECT_EQ(log.count(zolva::log::ERROR, "IOContext exception: stoll"), 1);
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
