#include "siesta/Server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <tuple>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SiestaTestClients.h"
#include "support/TestSupport.h"

using namespace siesta;
using namespace siesta::server;
using siesta_test::get;
using siesta_test::http;

namespace {

// What a handler saw of its request.
struct Seen {
  std::string uri, body, header;
  std::map<std::string, std::string> params, queries;
};

std::string echo(const rest::Request& r) {
  std::string out = r.getUri() + "|";
  for (const auto& [k, v] : r.getUriParameters()) out += k + "=" + v + ",";
  out += "|";
  for (const auto& [k, v] : r.getQueries()) out += k + "=" + v + ",";
  return out;
}

class SiestaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = createServer("http://127.0.0.1:0");
    server->start();
    port = server->port();
  }
  std::shared_ptr<Server> server;
  int port = 0;
  TokenHolder tokens;
};

TEST_F(SiestaServerTest, RoutesTakePathParametersAsTheyStandAndQueriesDecoded) {
  tokens += server->addRoute(HttpMethod::GET, "/api/slots/:id",
                             [](const rest::Request& r, rest::Response& w) { w.setBody("slot " + echo(r)); });
  tokens += server->addRoute(HttpMethod::GET, "/api/slots/:id/sections/:section",
                             [](const rest::Request& r, rest::Response& w) { w.setBody("section " + echo(r)); });
  tokens += server->addRoute(HttpMethod::GET, "/file.json",
                             [](const rest::Request&, rest::Response& w) { w.setBody("file"); });
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/slots/3?x=1&y=2", 200, "slot /api/slots/3?x=1&y=2|id=3,|x=1,y=2,"},
      {"/api/slots/3?a=1&a=2", 200, "slot /api/slots/3?a=1&a=2|id=3,|a=1,"},
      {"/api/slots/3?a&b=2&=5&c=", 200, "slot /api/slots/3?a&b=2&=5&c=|id=3,|b=2,"},
      {"/api/slots/%41?q=%41", 200, "slot /api/slots/%41?q=%41|id=%41,|q=A,"},
      {"/api/slots/3?k%3D=a%26b%3Dc&p=1+2=3", 200, "slot /api/slots/3?k%3D=a%26b%3Dc&p=1+2=3|id=3,|k==a&b=c,p=1 2=3,"},
      // An escape that does not decode, or decodes to NUL, refuses the request: never a value cut
      // short or a character made up.
      {"/api/slots/3?q=%4", 400, ""},
      {"/api/slots/3?q=%zz1", 400, ""},
      {"/api/slots/3?q=1%00", 400, ""},
      {"/api/slots/3?%=1", 400, ""},
      {"/api/slots/3?junk%g&q=1", 400, ""},
      {"/api/slots/7/sections/2", 200, "section /api/slots/7/sections/2|id=7,section=2,|"},
      {"/api/slots", 404, ""},
      {"/api/slots/", 404, ""},
      {"/api/other", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = get(port, c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(SiestaServerTest, TheFirstRouteOfAPatternWinsAndTheFirstOfABasePathDecidesItsTree) {
  tokens += server->addRoute(HttpMethod::GET, "/a/:x", [](const rest::Request&, rest::Response& w) { w.setBody("1"); });
  tokens += server->addRoute(HttpMethod::GET, "/a/:y", [](const rest::Request&, rest::Response& w) { w.setBody("2"); });
  EXPECT_EQ(get(port, "/a/q").body, "1");

  tokens += server->addRoute(HttpMethod::GET, "/b", [](const rest::Request&, rest::Response& w) { w.setBody("b"); });
  tokens +=
      server->addRoute(HttpMethod::GET, "/b/:id", [](const rest::Request&, rest::Response& w) { w.setBody("id"); });
  EXPECT_EQ(get(port, "/b").body, "b");
  EXPECT_EQ(get(port, "/b/3").status, 404);
}

TEST_F(SiestaServerTest, MethodsBodiesAndHeadersReachTheHandler) {
  std::atomic<int> calls{0};
  for (HttpMethod m : {HttpMethod::POST, HttpMethod::PUT, HttpMethod::PATCH, HttpMethod::DELETE}) {
    tokens += server->addRoute(m, "/api/thing", [&calls, m](const rest::Request& r, rest::Response& w) {
      ++calls;
      EXPECT_EQ(r.getMethod(), m);
      w.addHeader("X-Method", method_str(r.getMethod()));
      w.setBody(r.getBody() + "|" + r.getHeader("X-Test") + "|" + r.getHeader("X-Absent"));
    });
  }
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(m);
    const std::string body = std::string("{\"m\":\"") + m + "\"}";
    const auto reply = http(port, m, "/api/thing", &body, {"X-Test: yes"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body + "|yes|");
    EXPECT_EQ(reply.headers.at("x-method"), m);
  }
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(get(port, "/api/thing").status, 405);  // only other methods serve the path

  // Bodies up to 128 KiB arrive whole; a longer one is refused before any route runs.
  const std::string fits(0x20000, 'a'), tooLong(0x20001, 'a');
  EXPECT_EQ(http(port, "PUT", "/api/thing", &fits).body.size(), fits.size() + 2);
  EXPECT_EQ(http(port, "PUT", "/api/thing", &tooLong).status, 400);
  EXPECT_EQ(calls, 5);
}

TEST_F(SiestaServerTest, FailingHandlersAnswerTheirStatus) {
  struct Case {
    std::string path;
    std::function<void()> fail;
    long status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"/403", [] { throw Exception(HttpStatus::FORBIDDEN, "Not for you"); }, 403, "Not for you"},
      {"/403empty", [] { throw Exception(HttpStatus::FORBIDDEN, ""); }, 403, "Forbidden"},
      {"/400", [] { throw Exception(HttpStatus::BAD_REQUEST, "Invalid JSON"); }, 400, "Invalid JSON"},
      {"/500", [] { throw std::runtime_error("disk on fire"); }, 500, "disk on fire"},
      {"/unknown", [] { throw 42; }, 500, "Unknown error"},
      // A line break in a message must not start a header of its own.
      {"/inject", [] { throw Exception(HttpStatus::BAD_REQUEST, "bad\r\nSet-Cookie: x=1"); }, 400,
       "bad  Set-Cookie: x=1"},
  };
  for (const Case& c : cases) {
    tokens += server->addRoute(HttpMethod::GET, c.path, [fail = c.fail](const rest::Request&, rest::Response& w) {
      w.setBody("partial");
      fail();
    });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = get(port, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.reason, c.reason);
    EXPECT_EQ(reply.body, "partial");  // what the handler set before failing stays
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
  }
}

TEST_F(SiestaServerTest, TokensUndoRegistrationsAndKeepTheServerAlive) {
  {
    TokenHolder local;
    local +=
        server->addRoute(HttpMethod::GET, "/x/:id", [](const rest::Request&, rest::Response& w) { w.setBody("x"); });
    EXPECT_EQ(get(port, "/x/1").status, 200);
  }
  EXPECT_EQ(get(port, "/x/1").status, 404);
  // The same base path can be registered again.
  auto token =
      server->addRoute(HttpMethod::GET, "/x/:id", [](const rest::Request&, rest::Response& w) { w.setBody("again"); });
  EXPECT_EQ(get(port, "/x/1").body, "again");

  // The token alone keeps the server listening.
  std::weak_ptr<Server> weak = server;
  server.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(get(port, "/x/1").body, "again");
  token.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_THROW(get(port, "/x/1"), std::runtime_error);  // nothing listens any more
}

TEST(SiestaServerLifecycle, StartPortTlsAndAddresses) {
  auto server = createServer("http://127.0.0.1:0");
  EXPECT_EQ(testsupport::errorText([&] { server->port(); }), "Server not started");
  // Two servers cannot share one address.
  EXPECT_THROW(createServer("http://127.0.0.1:0"), std::runtime_error);
  server->start();
  const int port = server->port();
  EXPECT_GT(port, 0);
  server->start();
  EXPECT_EQ(server->port(), port);
  EXPECT_THROW(server->addCertificate("", "", ""), std::logic_error);
  // Once listening, another server takes a port of its own.
  auto other = createServer("http://127.0.0.1:0");
  other->start();
  EXPECT_NE(other->port(), port);

  EXPECT_EQ(testsupport::errorText([] { createServer("https://127.0.0.1:0"); }),
            "SIESTA_ENABLE_TLS must be set to ON for https");
  EXPECT_THROW(createServer("not a url"), std::runtime_error);
  auto any = createServer("http://*:0");
  any->start();
  EXPECT_GT(any->port(), 0);
}

TEST_F(SiestaServerTest, ALongPathIsHandledWithoutHarm) {
  tokens += server->addRoute(HttpMethod::GET, "/api/slots/:id", [](const rest::Request& r, rest::Response& w) {
    w.setBody(std::to_string(r.getUriParameters().at("id").size()));
  });
  // Up to 4096 characters of URI are matched; beyond that the answer is 414, and past the HTTP
  // layer's buffer for a head 431; the server goes on.
  for (size_t n : {1000u, 4080u, 4100u, 8000u, 8200u, 60000u, 200000u}) {
    SCOPED_TRACE(n);
    const auto reply = get(port, "/api/slots/" + std::string(n, '7'));
    EXPECT_EQ(reply.status, n < 4085 ? 200 : n < 8100 ? 414 : 431);
    if (reply.status == 200) {
      EXPECT_EQ(reply.body, std::to_string(n));
    }
    EXPECT_EQ(get(port, "/api/slots/12").body, "2");
  }
  const auto longQuery = get(port, "/api/slots/1?" + std::string(5000, 'q') + "=1");
  EXPECT_EQ(longQuery.status, 414);
}

TEST_F(SiestaServerTest, ConcurrentRequestsAndRegistrations) {
  tokens += server->addRoute(HttpMethod::GET, "/c/:n", [](const rest::Request& r, rest::Response& w) {
    w.setBody(r.getUriParameters().at("n"));
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        if (get(port, "/c/" + n).body != n) ++wrong;
      }
    });
  for (int i = 0; i < 50; ++i) {
    auto token = server->addRoute(HttpMethod::GET, "/d/:n", [](const rest::Request&, rest::Response&) {});
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
}

// A handler that waits holds up only its own request: another route is answered and routes are
// added and removed meanwhile, on the same base path and on another.
TEST_F(SiestaServerTest, AHandlerThatWaitsHoldsUpNoOtherRequest) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  tokens += server->addRoute(HttpMethod::GET, "/api/wait", [&](const rest::Request&, rest::Response& w) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    w.setBody(released ? "released" : "timed out");
  });
  tokens += server->addRoute(HttpMethod::GET, "/api/other",
                             [](const rest::Request&, rest::Response& w) { w.setBody("other"); });
  std::string waited;
  std::thread waiting([&] {
    try {
      waited = get(port, "/api/wait").body;
    } catch (const std::exception& e) {
      waited = e.what();
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_EQ(get(port, "/api/other").body, "other");
  {
    auto added = server->addRoute(HttpMethod::GET, "/api/wait/more",
                                  [](const rest::Request&, rest::Response& w) { w.setBody("more"); });
    EXPECT_EQ(get(port, "/api/wait/more").body, "more");
  }
  EXPECT_EQ(get(port, "/api/wait/more").status, 404);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  waiting.join();
  EXPECT_EQ(waited, "released");
}

class SiestaDirectoryTest : public SiestaServerTest {
 protected:
  void SetUp() override {
    SiestaServerTest::SetUp();
    web = root.path() / "web";
    std::filesystem::create_directories(web / "sub");
    std::filesystem::create_directories(web / "noindex");
    write(web / "index.html", "<html>home</html>");
    write(web / "app.js", "js");
    write(web / "data.json", "{}");
    write(web / "sub" / "a.txt", "inner");
    write(web / "sub" / "my file.txt", "spaced");
    write(root.path() / "secret.txt", "SECRET");
    tokens += server->addDirectory("/", web.string());
  }
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

  testsupport::TempDir root;
  std::filesystem::path web;
};

TEST_F(SiestaDirectoryTest, ServesFilesWithTheirTypesAndIndexes) {
  struct Case {
    std::string path;
    long status;
    std::string body, type;
  };
  const std::vector<Case> cases = {
      {"/", 200, "<html>home</html>", "text/html; charset=UTF-8"},
      {"/index.html?v=3", 200, "<html>home</html>", "text/html; charset=UTF-8"},
      {"/app.js", 200, "js", "application/javascript"},
      {"/data.json", 200, "{}", "application/json"},
      {"/sub/a.txt", 200, "inner", "text/plain; charset=UTF-8"},
      {"/sub/my%20file.txt", 200, "spaced", "text/plain; charset=UTF-8"},
      {"/sub/./a.txt", 200, "inner", "text/plain; charset=UTF-8"},
      {"/missing.html", 404, "", ""},
      {"/noindex/", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = get(port, c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.headers.at("content-type"), c.type);
    }
  }
}

TEST_F(SiestaDirectoryTest, PathsThatLeaveTheFolderAreNotFound) {
  for (const char* path : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
                           "/..%2fsecret.txt", "/sub/..%2F..%2Fsecret.txt", "/.%2e/secret.txt", "/sub/%2e./a.txt",
                           "/sub/../a.txt", "/..", "/%00secret.txt", "/sub%2fa.txt", "/%zz", "/sub/a.txt%"}) {
    SCOPED_TRACE(path);
    const auto reply = get(port, path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
  }
}

TEST_F(SiestaDirectoryTest, RoutesAndDirectoriesShareTheServer) {
  tokens +=
      server->addRoute(HttpMethod::GET, "/api/x", [](const rest::Request&, rest::Response& w) { w.setBody("api"); });
  EXPECT_EQ(get(port, "/api/x").body, "api");
  EXPECT_EQ(get(port, "/sub/a.txt").body, "inner");
  tokens.clear();
  EXPECT_EQ(get(port, "/sub/a.txt").status, 404);
}

}  // namespace

namespace {

// A connection from `source` (a loopback address) to the server; -1 when it cannot be made.
int connectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many of the connections the server ends (an end of stream or a reset) within `wait`; each
// is read at most once, so an open one is not mistaken for an ended one.
int endedByServer(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  int ended = 0;
  const auto end = std::chrono::steady_clock::now() + wait;
  do {
    if (::poll(open.data(), open.size(), 100) > 0) {
      for (auto& p : open) {
        char byte;
        if (p.revents != 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          ++ended;
          p.fd = -1;  // poll skips it from now on
        }
        p.revents = 0;
      }
    }
  } while (ended < static_cast<int>(fds.size()) && std::chrono::steady_clock::now() < end);
  return ended;
}

// A whole GET from `source`, answered before the server closes; the status line, empty when none.
std::string statusLineFrom(const char* source, int port, const std::string& path) {
  const int fd = connectFrom(source, port);
  if (fd < 0) return "";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Everything the server sends on `fd` until it ends the connection, and whether it did within
// `wait`.
std::pair<bool, std::string> readUntilEnded(int fd, std::chrono::milliseconds wait) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {true, text};
    text.append(buffer, static_cast<size_t>(n));
  }
  return {false, text};
}

}  // namespace

// One peer's partial request heads hold few places and not for long, while other clients are
// served: beyond 128 waiting heads the oldest are closed, and the rest at their deadline.
TEST_F(SiestaServerTest, PartialRequestHeadsAreCappedPerPeerAndEndAtTheirDeadline) {
  tokens +=
      server->addRoute(HttpMethod::GET, "/ping", [](const rest::Request&, rest::Response& w) { w.setBody("pong"); });
  constexpr int kHeads = 200, kCap = 128;
  server->setRequestHeadDeadline(std::chrono::seconds(60));
  std::vector<int> heads;
  for (int i = 0; i < kHeads; ++i) {
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0) << i;
    heads.push_back(fd);
    const std::string part = "GET /ping HTTP/1.1\r\nHost: device\r\n";
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  }
  const auto closeAll = [&] {
    for (int fd : heads) ::close(fd);
    heads.clear();
  };
  // The oldest beyond the cap end; the newest stay open.
  const std::vector<int> oldest(heads.begin(), heads.end() - kCap), newest(heads.end() - kCap, heads.end());
  EXPECT_EQ(endedByServer(oldest, std::chrono::seconds(10)), kHeads - kCap);
  EXPECT_EQ(endedByServer(newest, std::chrono::milliseconds(0)), 0);
  EXPECT_EQ(statusLineFrom("127.0.0.2", port, "/ping"), "HTTP/1.1 200 OK");
  // The same peer is still served: its whole head takes the place of its oldest partial one.
  EXPECT_EQ(statusLineFrom("127.0.0.1", port, "/ping"), "HTTP/1.1 200 OK");
  closeAll();

  // With a short deadline, every partial head ends by itself; a head that comes whole in time is
  // answered meanwhile.
  server->setRequestHeadDeadline(std::chrono::seconds(1));
  for (int i = 0; i < 20; ++i) {
    const int fd = connectFrom("127.0.0.3", port);
    ASSERT_GE(fd, 0) << i;
    heads.push_back(fd);
    ASSERT_EQ(::send(fd, "GET /pi", 7, MSG_NOSIGNAL), 7);
  }
  EXPECT_EQ(statusLineFrom("127.0.0.4", port, "/ping"), "HTTP/1.1 200 OK");
  EXPECT_EQ(endedByServer(heads, std::chrono::seconds(20)), 20);
  closeAll();
  EXPECT_EQ(get(port, "/ping").body, "pong");
}

// Nothing holds a connection between requests for longer than the idle deadline: a keep-alive
// connection that idles, a body that does not come, a second head that does not end (at the head
// deadline). A request whose handler takes longer than the idle deadline is answered all the same.
TEST_F(SiestaServerTest, IdleConnectionsAndBodiesThatDoNotComeEndAtTheirDeadlines) {
  tokens +=
      server->addRoute(HttpMethod::GET, "/ping", [](const rest::Request&, rest::Response& w) { w.setBody("pong"); });
  tokens += server->addRoute(HttpMethod::GET, "/slow", [](const rest::Request&, rest::Response& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    w.setBody("done");
  });
  tokens += server->addRoute(HttpMethod::PUT, "/put",
                             [](const rest::Request& r, rest::Response& w) { w.setBody(r.getBody()); });
  server->setIdleDeadline(std::chrono::seconds(1));
  server->setRequestHeadDeadline(std::chrono::seconds(1));
  struct Case {
    const char* what;
    std::string sent;
    const char* answer;  // what the server says before it ends the connection
  };
  const std::vector<Case> cases = {
      {"a keep-alive connection after one answered GET", "GET /ping HTTP/1.1\r\nHost: d\r\n\r\n", "pong"},
      {"a PUT whose body stops coming", "PUT /put HTTP/1.1\r\nHost: d\r\nContent-Length: 100\r\n\r\nabc",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"a whole request, then part of the next", "GET /ping HTTP/1.1\r\nHost: d\r\n\r\nGET /pi", "pong"},
      {"a handler slower than the idle deadline", "GET /slow HTTP/1.1\r\nHost: d\r\n\r\n", "done"},
      {"a whole PUT, answered, then idle", "PUT /put HTTP/1.1\r\nHost: d\r\nContent-Length: 5\r\n\r\nhello", "hello"},
  };
  std::vector<int> fds;
  for (const auto& c : cases) {
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size())) << c.what;
    fds.push_back(fd);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto [ended, text] = readUntilEnded(fds[i], std::chrono::seconds(20));
    EXPECT_TRUE(ended) << cases[i].what << " is still open";
    if (std::string(cases[i].answer).rfind("HTTP/", 0) == 0)
      EXPECT_EQ(text.rfind(cases[i].answer, 0), 0u) << cases[i].what << " got " << text;
    else if (*cases[i].answer)
      EXPECT_NE(text.find(std::string("\r\n\r\n") + cases[i].answer), std::string::npos)
          << cases[i].what << " got " << text;
    else
      EXPECT_EQ(text, "") << cases[i].what;
    ::close(fds[i]);
  }
  EXPECT_EQ(get(port, "/ping").body, "pong");
}

namespace {

// One answer read off a connection.
struct Answer {
  int status = 0;
  std::string head, body;
};

// Splits what a connection received into its answers; the answers whose index is in `bodiless`
// (to a HEAD) have no body whatever their length says, nor have 204 and 304. False when the bytes
// do not end with a whole answer.
bool splitAnswers(std::string text, const std::set<size_t>& bodiless, std::vector<Answer>& answers) {
  answers.clear();
  while (!text.empty()) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos || text.rfind("HTTP/1.1 ", 0) != 0) return false;
    Answer a;
    a.head = text.substr(0, end + 4);
    a.status = std::atoi(a.head.c_str() + 9);
    size_t length = 0;
    std::string lower = a.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    if (bodiless.count(answers.size()) || a.status == 204 || a.status == 304) length = 0;
    if (text.size() < end + 4 + length) return false;
    a.body = text.substr(end + 4, length);
    text.erase(0, end + 4 + length);
    answers.push_back(a);
  }
  return true;
}

// One row of request bytes sent on one connection (a part, then a pause) and what comes of them:
// the answers, in order, whether the connection is closed after them, and what the storing route
// took in.
struct Row {
  const char* what;
  std::vector<std::pair<std::string, int>> parts;  // bytes, then a pause in ms
  std::vector<int> statuses;
  bool closed;
  std::vector<std::string> stored;
  std::set<size_t> bodiless = {};
  std::string lastBody = "";
  bool cut = false;  // the connection ends before every part is sent
};

}  // namespace

// A server with a route that stores the bodies it takes in, and one that answers a GET.
class SiestaReadingTest : public SiestaServerTest {
 protected:
  void SetUp() override {
    SiestaServerTest::SetUp();
    tokens += server->addRoute(HttpMethod::PUT, "/store", [this](const rest::Request& r, rest::Response& w) {
      std::lock_guard<std::mutex> lock(mutex);
      stored.push_back(r.getBody());
      w.setBody("stored " + std::to_string(r.getBody().size()));
    });
    tokens +=
        server->addRoute(HttpMethod::GET, "/ping", [](const rest::Request&, rest::Response& w) { w.setBody("pong"); });
    server->setIdleDeadline(std::chrono::seconds(1));
    server->setRequestHeadDeadline(std::chrono::seconds(1));
  }
  void expectRows(const std::vector<Row>& rows);

  std::mutex mutex;
  std::vector<std::string> stored;
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: d\r\n\r\n";
};

void SiestaReadingTest::expectRows(const std::vector<Row>& rows) {
  for (const Row& c : rows) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(mutex);
      stored.clear();
    }
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    bool cut = false;
    for (const auto& [bytes, pause] : c.parts) {
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    EXPECT_EQ(cut, c.cut);
    // A connection that stays open is read until its answers are in; one that closes, to its end
    // (within the deadlines of 1 s, or it is still open).
    std::string text;
    bool ended = false;
    std::vector<Answer> answers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < end && !ended) {
      if (!c.closed && splitAnswers(text, c.bodiless, answers) && answers.size() >= c.statuses.size()) {
        // Nothing more comes, and the connection stays.
        std::tie(ended, text) = [&] {
          auto more = readUntilEnded(fd, std::chrono::milliseconds(300));
          return std::make_pair(more.first, text + more.second);
        }();
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    ASSERT_TRUE(splitAnswers(text, c.bodiless, answers)) << text;
    std::vector<int> statuses;
    for (const auto& a : answers) statuses.push_back(a.status);
    EXPECT_EQ(statuses, c.statuses) << text;
    EXPECT_EQ(ended, c.closed) << text;
    if (c.closed && !c.cut && !answers.empty()) {
      EXPECT_NE(answers.back().head.find("Connection: close"), std::string::npos);
    }
    if (!c.lastBody.empty() && !answers.empty()) {
      EXPECT_EQ(answers.back().body, c.lastBody);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(stored, c.stored);
  }
}

// The front and the HTTP layer read every request alike. Each row sends its bytes on one
// connection (a part, then a pause) and names the answers that come, in order, whether the
// connection is closed after them, and what the storing route took in. A body the HTTP layer
// cannot read is refused and never passed on; after an answer sent before its body was read, the
// connection closes; a head the HTTP layer would not read is answered; answers without a body
// (HEAD, 204, 304) keep the connection going; a body that keeps coming is not idle.
TEST_F(SiestaReadingTest, EveryRequestIsReadAsTheHttpLayerReadsIt) {
  tokens += server->addRoute(HttpMethod::GET, "/empty", [](const rest::Request&, rest::Response& w) { w.setBody(""); });
  tokens += server->addRoute(HttpMethod::GET, "/none", [](const rest::Request&, rest::Response&) {
    throw Exception(HttpStatus::NO_CONTENT, "");
  });
  tokens += server->addRoute(HttpMethod::GET, "/same", [](const rest::Request&, rest::Response& w) {
    w.addHeader("Content-Length", "4");  // of the content the client already holds
    throw Exception(static_cast<HttpStatus>(304), "");
  });
  const std::string hidden = "PUT /store HTTP/1.1\r\nHost: d\r\nContent-Length: 6\r\n\r\nhidden";
  const auto put = [](const std::string& headers, const std::string& body) {
    return "PUT /store HTTP/1.1\r\nHost: d\r\n" + headers + "\r\n" + body;
  };
  const auto steady = [](const std::string& head, const std::string& body, int pauseMs) {
    std::vector<std::pair<std::string, int>> parts = {{head, pauseMs}};
    for (char c : body) parts.push_back({std::string(1, c), pauseMs});
    return parts;
  };
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  const std::vector<Row> cases = {
      {"a chunked PUT", {{put("Transfer-Encoding: chunked\r\n", chunks), 0}}, {411}, true, {}},
      {"another body framing", {{put("Transfer-Encoding: identity\r\n", "hello"), 0}}, {501}, true, {}},
      {"both length headers",
       {{put("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunks), 0}},
       {400},
       true,
       {}},
      {"both length headers, the other way round",
       {{put("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunks), 0}},
       {400},
       true,
       {}},
      {"two lengths", {{put("Content-Length: 5\r\nContent-Length: 5\r\n", "hello") + ping, 0}}, {400}, true, {}},
      {"a negative length", {{put("Content-Length: -5\r\n", "hello") + ping, 0}}, {400}, true, {}},
      {"a hexadecimal length", {{put("Content-Length: 0x5\r\n", "hello") + ping, 0}}, {400}, true, {}},
      {"two lengths that differ",
       {{put("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!") + ping, 0}},
       {400},
       true,
       {}},
      {"a length of 19 digits", {{put("Content-Length: 1000000000000000005\r\n", "hello") + ping, 0}}, {400}, true, {}},
      {"white space before the colon of a length, a request as the body",
       {{put("Content-Length : " + std::to_string(hidden.size()) + "\r\n", hidden), 0}},
       {400},
       true,
       {}},
      {"white space before the colon of a framing",
       {{put("Transfer-Encoding : chunked\r\n", chunks), 0}},
       {400},
       true,
       {}},
      {"a body to a route of another method, then a GET",
       {{"DELETE /store HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping +
             ping,
         0}},
       {405},
       true,
       {}},
      {"a body to no route, then a GET",
       {{"PUT /nowhere HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping +
             ping,
         0}},
       {404},
       true,
       {}},
      {"a body past the route's bound, then a GET",
       {{put("Content-Length: 131073\r\n", "") + ping, 0}},
       {400},
       true,
       {}},
      {"a line break after a body",
       {{put("Content-Length: 5\r\n", "hello") + "\r\n" + ping, 0}},
       {200, 200},
       false,
       {"hello"},
       {},
       "pong"},
      {"twenty zeros as the length, then a second head that trickles",
       {{"GET /ping HTTP/1.1\r\nHost: d\r\nContent-Length: 00000000000000000000\r\n\r\n", 300},
        {"GET /p", 400},
        {"i", 400},
        {"n", 400},
        {"g", 400},
        {" ", 400},
        {"/", 400},
        {" ", 400},
        {"H", 400},
        {"T", 0}},
       {200},
       true,
       {},
       {},
       "pong",
       true},
      {"a head of 9 KiB",
       {{"GET /ping HTTP/1.1\r\nHost: d\r\nX-Fill: " + std::string(9 * 1024, 'a') + "\r\n\r\n", 0}},
       {431},
       true,
       {}},
      {"a head of 9 KiB over many lines",
       {{[] {
           std::string head = "GET /ping HTTP/1.1\r\nHost: d\r\n";
           for (int i = 0; i < 60; ++i) head += "X-Fill-" + std::to_string(i) + ": " + std::string(150, 'a') + "\r\n";
           return head + "\r\n";
         }(),
         0}},
       {431},
       true,
       {}},
      {"a folded header line",
       {{"GET /ping HTTP/1.1\r\nHost: d\r\nX-Long: a\r\n b\r\n\r\n" + ping, 0}},
       {400},
       true,
       {}},
      {"a control character in a header",
       {{"GET /ping HTTP/1.1\r\nHost: d\r\nX-A: \x01\r\n\r\n" + ping, 0}},
       {400},
       true,
       {}},
      {"an empty body", {{"GET /empty HTTP/1.1\r\nHost: d\r\n\r\n" + ping, 0}}, {200, 200}, false, {}, {}, "pong"},
      {"a body that keeps coming past the idle deadline",
       steady(put("Content-Length: 8\r\n", ""), "steadily", 250),
       {200},
       false,
       {"steadily"},
       {},
       "stored 8"},
      {"HEAD to a route, then a GET",
       {{"HEAD /ping HTTP/1.1\r\nHost: d\r\n\r\n" + ping, 0}},
       {404, 200},
       false,
       {},
       {0},
       "pong"},
      // The HTTP layer's own answer to a HEAD has a length and a body, a handler's only a length.
      {"HEAD answered with a length, then a GET",
       {{"HEAD /nowhere HTTP/1.1\r\nHost: d\r\n\r\n" + ping, 0}},
       {404},
       true,
       {},
       {0}},
      {"204, then a GET", {{"GET /none HTTP/1.1\r\nHost: d\r\n\r\n" + ping, 0}}, {204, 200}, false, {}, {}, "pong"},
      {"304 with a length, then a GET",
       {{"GET /same HTTP/1.1\r\nHost: d\r\n\r\n" + ping, 0}},
       {304, 200},
       false,
       {},
       {},
       "pong"},
  };
  expectRows(cases);
  EXPECT_EQ(get(port, "/ping").body, "pong");
}

// What the HTTP layer does not read of a body is never read as a request: not when it refuses the
// request before its body (a method the route does not take, no route, a body past the bound) nor
// when its handler takes no body. Each request is sent in one write and, where the HTTP layer
// answers before the body, also with its body in a second write straight after the head.
TEST_F(SiestaReadingTest, ARequestInsideABodyNeverRuns) {
  testsupport::TempDir folder;
  std::ofstream(folder.path() / "a.txt") << "file";
  tokens += server->addDirectory("/files", folder.path().string());
  const std::string hidden = "PUT /store HTTP/1.1\r\nHost: d\r\nContent-Length: 6\r\n\r\nhidden";
  const auto head = [](const std::string& line, size_t length) {
    return line + " HTTP/1.1\r\nHost: d\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  const std::string past = hidden + std::string(0x20001 - hidden.size(), ' ');
  struct Refused {
    const char* line;
    std::string body;
    int status;
  };
  const std::vector<Refused> refused = {
      {"POST /store", hidden, 405},    {"DELETE /store", hidden, 405},  {"PATCH /store", hidden, 405},
      {"OPTIONS /store", hidden, 405}, {"CONNECT /store", hidden, 405}, {"PUT /nowhere", hidden, 404},
      {"PUT /store", past, 400},
  };
  std::vector<Row> rows;
  for (const Refused& r : refused) {
    rows.push_back({r.line, {{head(r.line, r.body.size()) + r.body, 0}}, {r.status}, true, {}});
    rows.push_back({r.line, {{head(r.line, r.body.size()), 0}, {r.body, 0}}, {r.status}, true, {}});
  }
  rows.push_back({"a GET with a body to a folder, then a GET",
                  {{head("GET /files/a.txt", hidden.size()) + hidden + ping, 0}},
                  {200, 200},
                  false,
                  {},
                  {},
                  "pong"});
  rows.push_back({"a PUT, then a GET, then a PUT",
                  {{head("PUT /store", 5) + "hello" + ping + head("PUT /store", 5) + "again", 0}},
                  {200, 200, 200},
                  false,
                  {"hello", "again"},
                  {},
                  "stored 5"});
  expectRows(rows);
  EXPECT_EQ(get(port, "/ping").body, "pong");
}
