/*
 * Checks an HTTP/1.0 server layer by layer, first in memory and then over real sockets. The first
 * tests feed the request parser, the stock replies, the type lookup and the request handler
 * directly, so a failure there points at one layer. A request passes through them in that order:
 * bytes become a request, its target is decoded and matched to a content provider, and the result
 * becomes a reply with its length and type. The fixture tests then start a server on a free
 * loopback port and watch what clients see: replies, closings, and how places are freed when slow
 * clients hold them.
 */
#include "server/http/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "server/http/MimeTypes.h"
#include "server/http/RequestParser.h"
#include "support/TestSupport.h"

using namespace http::server;
using namespace servertest;
using namespace std::chrono_literals;

namespace {

// Each call uses a fresh parser, so no state carries over from one input to the next. Only the
// verdict of the result tuple is returned; the caller finds the parsed fields in req.
request_parser::result_type parseAll(const std::string& bytes, request& req) {
  request_parser parser;
  return std::get<0>(parser.parse(req, bytes.begin(), bytes.end()));
}

// A head is good once its blank line is reached: the POST announces three body bytes that never
// come and still passes. Indeterminate means that the bytes ran out before that line, with nothing
// wrong so far.
TEST(RequestParser, JudgesRequestHeads) {
  const struct {
    std::string bytes;
    request_parser::result_type expected;
  } cases[] = {
      {"GET /Device.xml HTTP/1.0\r\n\r\n", request_parser::good},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", request_parser::good},
      {"GET /Device.xml HTTP/1.0\r\n", request_parser::indeterminate},
      {"GET /a\x01 HTTP/1.0\r\n\r\n", request_parser::bad},         // control byte in the target
      {"GET / HTTP/1.0\r\nNoColon\r\n\r\n", request_parser::bad},   // header line without ':'
      {"GET / HTTP/1.0\r\nName : v\r\n\r\n", request_parser::bad},  // blank before ':'
      {"GET / HTTP/1.0\r\nName:v\r\n\r\n", request_parser::bad},    // no blank after ':'
      {"GET / http/1.0\r\n\r\n", request_parser::bad},
      {"GET / HTTP/1.0\n\n", request_parser::bad},
      {"G(T / HTTP/1.0\r\n\r\n", request_parser::bad},
      {"G\xc3T / HTTP/1.0\r\n\r\n", request_parser::bad},  // non-ASCII method byte
      {"GET /\xc3\xa9 HTTP/1.0\r\n\r\n", request_parser::good},
      {"GET / HTTP/99999999999999999999.0\r\n\r\n", request_parser::bad},  // refused, never overflowed
      {"GET / HTTP/1.99999999999\r\n\r\n", request_parser::bad},
      {"GET / HTTP/.0\r\n\r\n", request_parser::bad},
      {"GET / HTTP/1.0\r\n x\r\n\r\n", request_parser::bad},  // continuation before any header
  };
  for (const auto& c : cases) {
    request req;
    EXPECT_EQ(parseAll(c.bytes, req), c.expected) << c.bytes;
  }
}

// The target is stored as sent, with %20 and the query intact; decoding is the request handler's
// work. A continuation line loses its leading blanks and is appended with nothing between, so
// "one" and " \ttwo" give "onetwo" and count as one header.
TEST(RequestParser, FillsTheRequestAndJoinsContinuationLines) {
  request req;
  ASSERT_EQ(parseAll("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n \ttwo\r\n\r\n", req), request_parser::good);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.uri, "/a%20b?x=1");
  EXPECT_EQ(req.http_version_major, 1);
  EXPECT_EQ(req.http_version_minor, 1);
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[1].name, "X-Long");
  EXPECT_EQ(req.headers[1].value, "onetwo");
}

TEST(Reply, StockRepliesAndWireForm) {
  const reply notFound = reply::stock_reply(reply::not_found);
  EXPECT_EQ(notFound.content, "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>");
  std::string wire;
  // The buffers joined in order are the reply as it goes over the wire: status line, headers,
  // blank line, content. The 85 in the expected text is the byte count of the HTML above.
  for (const auto& b : notFound.to_buffers()) wire.append(static_cast<const char*>(b.data()), b.size());
  EXPECT_EQ(wire, "HTTP/1.0 404 Not Found\r\nContent-Length: 85\r\nContent-Type: text/html\r\n\r\n" + notFound.content);

  // A status without a stock text falls back to 500 in both the status line and the HTML, so the
  // two cannot disagree.
  const reply odd = reply::stock_reply(static_cast<reply::status_type>(418));
  std::string oddWire;
  for (const auto& b : odd.to_buffers()) oddWire.append(static_cast<const char*>(b.data()), b.size());
  EXPECT_EQ(statusLine(oddWire), "HTTP/1.0 500 Internal Server Error");
  EXPECT_NE(odd.content.find("500 Internal Server Error"), std::string::npos);
  EXPECT_TRUE(reply::stock_reply(reply::ok).content.empty());
}

// The lookup is case-sensitive, and an unknown or empty extension gives text/plain rather than an
// error.
TEST(MimeTypes, ExactExtensionsOnly) {
  EXPECT_EQ(mime_types::extension_to_type("xml"), "text/xml");
  EXPECT_EQ(mime_types::extension_to_type("png"), "image/png");
  EXPECT_EQ(mime_types::extension_to_type("svg"), "image/svg+xml");
  EXPECT_EQ(mime_types::extension_to_type("PNG"), "text/plain");
  EXPECT_EQ(mime_types::extension_to_type(""), "text/plain");
}

TEST(RequestHandler, DecodesMatchesAndTypesPaths) {
  request_handler handler;
  std::vector<std::string> seen;
  // The throwing provider is registered ahead of the catch-all ".*", which matches /fail too. The
  // expected 404 shows that the handler stops at the first match and does not try the next one
  // after a failure.
  handler.add_content_provider("^/fail", [](const std::string&) -> std::string { throw std::runtime_error("x"); });
  handler.add_content_provider("/first.*", [&](const std::string& p) { return "first:" + p; });
  handler.add_content_provider("/first/shadowed", [&](const std::string& p) { return "second:" + p; });
  handler.add_content_provider(".*", [&](const std::string& p) { return p; });

  // Decoding comes first, then the checks, then index.html is added to a path ending in a slash:
  // "/a%41%2f" becomes "/aA/" and reaches the provider as "/aA/index.html". Two dots in a row are
  // refused even inside a name. The type comes from what follows the last dot, if that dot is
  // after the last slash, so "xml?x=1" is an unknown extension and gives text/plain.
  const struct {
    std::string target;
    int status;
    std::string content;  // checked when status is 200
    std::string type;
  } cases[] = {
      {"/a+b", 200, "/a b", "text/plain"},
      {"/a%41%2f", 200, "/aA/index.html", "text/html"},
      {"/dir/", 200, "/dir/index.html", "text/html"},
      {"/file", 200, "/file", "text/plain"},
      {"/a.b/c", 200, "/a.b/c", "text/plain"},
      {"/logo.png", 200, "/logo.png", "image/png"},
      {"/Device.xml?x=1", 200, "/Device.xml?x=1", "text/plain"},  // the query stays part of the path
      {"/first/shadowed", 200, "first:/first/shadowed", "text/plain"},
      {"/a%2", 400, "", ""},
      {"/a%zz", 400, "", ""},
      {"/a%", 400, "", ""},
      {"/../x", 400, "", ""},
      {"/a..b", 400, "", ""},
      {"/%2e%2e/x", 400, "", ""},  // decoded before the check
      {"x", 400, "", ""},
      {"", 400, "", ""},
      {"/fail", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    request req;
    req.method = "GET";
    req.uri = c.target;
    reply rep;
    handler.handle_request(req, rep);
    EXPECT_EQ(static_cast<int>(rep.status), c.status);
    if (c.status == 200) {
      EXPECT_EQ(rep.content, c.content);
      ASSERT_EQ(rep.headers.size(), 2u);
      EXPECT_EQ(rep.headers[0].name, "Content-Length");
      EXPECT_EQ(rep.headers[0].value, std::to_string(c.content.size()));
      EXPECT_EQ(rep.headers[1].value, c.type);
    }
  }
}

// A pattern has to match the whole path, even without a closing "$", which is why "/Device.xmlx"
// is not found. A malformed pattern is refused when it is registered, not when a request arrives.
TEST(RequestHandler, AnswersNotFoundWhenNothingMatchesAndRefusesBadPatterns) {
  request_handler handler;
  handler.add_content_provider("^/Device\\.xml", [](const std::string&) { return "doc"; });
  for (const char* target : {"/device.xml", "/Device.xml/", "/Device.xmlx"}) {
    request req;
    req.uri = target;
    reply rep;
    handler.handle_request(req, rep);
    EXPECT_EQ(rep.status, reply::not_found) << target;
  }
  EXPECT_THROW(handler.add_content_provider("(", [](const std::string&) { return ""; }), std::regex_error);
}

// Both patterns match /a.txt, but only the first transformer registered runs. The length is taken
// after it has run: "body" is 4 bytes, "+t1" adds 3, so the header says 7.
TEST(RequestHandler, AppliesTheFirstMatchingTransformer) {
  request_handler handler;
  handler.add_content_provider(".*", [](const std::string&) { return "body"; });
  handler.add_transformer(".*\\.txt", [](std::string& c) { c += "+t1"; });
  handler.add_transformer(".*", [](std::string& c) { c += "+t2"; });
  // No method is set, and the path is served all the same.
  request req;
  req.uri = "/a.txt";
  reply rep;
  handler.handle_request(req, rep);
  EXPECT_EQ(rep.content, "body+t1");
  EXPECT_EQ(rep.headers[0].value, "7");
}

// Each test calls start itself, so that it can choose the limits first. Port 0 lets the system
// pick a free port, which is read back into m_port for the clients.
class LiveServer : public ::testing::Test {
 protected:
  void start(const limits& l = {}) {
    m_server = create("127.0.0.1", 0, l);
    add_content_provider(*m_server, "^/Device\\.xml", [](const std::string&) { return std::string("<root/>"); });
    add_content_provider(*m_server, "/big", [](const std::string&) { return std::string(300000, 'x'); });
    // 4 MiB, meant to be more than the socket buffers of a slow reader take, so that its reply
    // stays under way.
    add_content_provider(*m_server, "/icon/logo\\.png", [](const std::string&) { return std::string(4u << 20, 'p'); });
    m_port = get_port(*m_server);
  }
  // Opens a connection of its own, so it also shows that the server still accepts after whatever
  // the test did to it.
  void expectStillServing() {
    const auto response = get(m_port, "/Device.xml");
    EXPECT_EQ(statusLine(response), "HTTP/1.0 200 OK");
    EXPECT_EQ(body(response), "<root/>");
  }
  std::unique_ptr<server> m_server;
  std::uint16_t m_port = 0;
};

TEST_F(LiveServer, ServesOneRequestPerConnectionAndCloses) {
  start();
  LoopbackClient client(m_port);
  client.send("GET /Device.xml HTTP/1.0\r\n\r\n");
  const auto response = client.readAll();
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(response, "HTTP/1.0 200 OK\r\nContent-Length: 7\r\nContent-Type: text/xml\r\n\r\n<root/>");
  EXPECT_EQ(body(get(m_port, "/big")).size(), 300000u);
}

// The request is 5,048 bytes, sent in five pieces of 1,000 and one of 48. The blank line comes
// only in the last piece, along with the ten body bytes, so the parser must keep its state between
// reads and the body must not disturb the reply.
TEST_F(LiveServer, ParsesARequestArrivingInPiecesAndIgnoresBodies) {
  start();
  LoopbackClient client(m_port);
  const std::string head = "POST /Device.xml HTTP/1.0\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\nbody bytes";
  // The pause makes it likely that the server reads each piece separately instead of finding them
  // joined.
  for (std::size_t i = 0; i < head.size(); i += 1000) {
    ASSERT_TRUE(client.send(head.substr(i, 1000)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(body(client.readAll()), "<root/>");
}

TEST_F(LiveServer, AnswersOversizeAndMalformedHeadsWithBadRequest) {
  start();
  const std::string oversize = "GET /Device.xml HTTP/1.0\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n";
  const std::string longTarget = "GET /" + std::string(20000, 'a') + " HTTP/1.0\r\n\r\n";
  // The last input holds a zero byte, so its length of 16 is given; without it the string would
  // end after four bytes. The 9,000-byte padding is over the head's bound, while the 5,000 of the
  // test above is within it.
  for (const std::string& request : {oversize, longTarget, std::string("GET / HTTP/1.0\r\nBad Header\r\n\r\n"),
                                     std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16)}) {
    SCOPED_TRACE(request.substr(0, 40));
    LoopbackClient client(m_port);
    client.send(request);
    const auto response = client.readAll();
    // The whole head was sent, so the answer arrives even where the server stopped reading early.
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(statusLine(response), "HTTP/1.0 400 Bad Request");
  }
  expectStillServing();
}

// The trickling client sends a byte every 50 ms, well inside the 300 ms limit. A time-out
// restarted by each read would never end it, so its cut-off shows that the deadline covers the
// whole request.
TEST_F(LiveServer, ClosesIdleAndTricklingClientsAtTheDeadline) {
  limits l;
  l.io_timeout = 300ms;
  start(l);
  LoopbackClient idle(m_port);
  LoopbackClient trickling(m_port);
  std::atomic<bool> cutOff{false};
  std::thread dripper([&] {
    trickling.send("GET /Dev");
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    // A send just after the server has closed may still succeed, so the loop goes on until one
    // fails, or gives up after 5 s.
    while (std::chrono::steady_clock::now() < giveUp) {
      if (!trickling.send("x")) {
        cutOff = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.readAll(5s), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // The join comes before cutOff is judged, since the thread may still be sending when the idle
  // client has ended.
  dripper.join();
  EXPECT_TRUE(cutOff);
  expectStillServing();
}

TEST_F(LiveServer, AFullTableClosesItsOldestSlowClientsToServeNewOnes) {
  limits l;
  l.max_connections = 3;
  start(l);
  // Connections are accepted one at a time, in the order they were made: the three slow clients
  // hold every place before the first newcomer is looked at. One has had its reply and lingers.
  LoopbackClient oldest(m_port);
  oldest.send("GET /Dev");
  LoopbackClient served(m_port);
  served.send("GET /Device.xml HTTP/1.0\r\n\r\n");
  LoopbackClient slow(m_port);
  slow.send("GET /Dev");
  // Waits until the middle client has its reply, which also proves that the oldest, accepted
  // before it, has its place.
  ASSERT_TRUE(testsupport::eventually([&] { return served.readAll(std::chrono::milliseconds(50)).size() > 0; }));

  // Several newcomers in turn show that room is made each time, not just once.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto began = std::chrono::steady_clock::now();
    expectStillServing();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  }
  // The first newcomer found the table full: the oldest place went, without a reply.
  EXPECT_EQ(oldest.readAll(5s), "");
  EXPECT_TRUE(oldest.closed());
}

// A client that asks for a large picture and then reads it slowly, or not at all, keeps its
// connection in the middle of the reply. When such clients fill the table, one whose reply has not
// moved for the write stall makes room for a new client, as one that is slow to ask does.
TEST_F(LiveServer, ClientsThatStopTakingALargeReplyMakeRoomForNewOnes) {
  limits l;
  l.max_connections = 8;
  l.io_timeout = 60s;  // the deadline would free the places too, but far too late
  l.write_stall = 300ms;
  start(l);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < l.max_connections; ++i) {
    // The index is copied, because the loop changes it while the thread may still be starting.
    readers.emplace_back([&, i] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Set before connecting, as TCP settles the window it can offer when the connection is made.
      const int small = 4096;  // a small window, so that the kernel cannot take the whole reply
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(m_port);
      ::inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        const std::string ask = "GET /icon/logo.png HTTP/1.0\r\n\r\n";
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        char piece[1024];
        // Counted only once a first piece of the reply is in, so when all eight have counted, each
        // place is held by a reply under way.
        if (::recv(fd, piece, sizeof piece, 0) > 0) ++started;
        // Half read on, a kilobyte at a time, the others take nothing more.
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (!stop && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(100ms);
          // At 1 KiB every 100 ms the 4 MiB would take about 410 s, so even the reading clients
          // never finish within their 20 s. Zero means that the server closed this connection to
          // make room.
          if (i % 2 == 0 && ::recv(fd, piece, sizeof piece, MSG_DONTWAIT) == 0) break;
        }
      }
      ::close(fd);
    });
  }
  ASSERT_TRUE(testsupport::eventually([&] { return started.load() == int(l.max_connections); }));
  // The replies go on until the buffers between the two ends are full, then stall; from then on
  // (well before the 60 s deadline) every fresh client is served.
  ASSERT_TRUE(
      testsupport::eventually([&] { return statusLine(get(m_port, "/Device.xml")) == "HTTP/1.0 200 OK"; }, 10s, 50ms));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto began = std::chrono::steady_clock::now();
    expectStillServing();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
}

// The head lacks its blank line, so the server is still waiting for more when it is destroyed. The
// client must see a plain end of the connection, with no error reply.
TEST_F(LiveServer, DestructionClosesOpenConnectionsWithoutAReply) {
  start();
  LoopbackClient client(m_port);
  client.send("GET /Device.xml HTTP/1.0\r\n");
  std::this_thread::sleep_for(50ms);
  m_server.reset();
  EXPECT_EQ(client.readAll(5s), "");
  EXPECT_TRUE(client.closed());
}

// Routes are added from this thread while requests are matched on the server's side, so the route
// table has to bear both at once. Six clients with 30 requests each give the 180 expected, and the
// last route must be visible as soon as adding it has returned.
TEST_F(LiveServer, ServesConcurrentClientsWhileRoutesAreAdded) {
  start();
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 30; ++i)
        if (body(get(m_port, "/Device.xml")) == "<root/>") ++ok;
    });
  }
  for (int i = 0; i < 50; ++i)
    add_content_provider(*m_server, "/r" + std::to_string(i), [](const std::string& p) { return p; });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 180);
  EXPECT_EQ(body(get(m_port, "/r49")), "/r49");
}

TEST_F(LiveServer, SurvivesRandomBytes) {
  start();
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(1234);
  for (int i = 0; i < 40; ++i) {
    std::string bytes(1 + random() % 3000, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    // Odd rounds end with a blank line, so that the parser meets an end of head after the noise;
    // even rounds leave the input as it falls.
    if (i % 2) bytes += "\r\n\r\n";
    LoopbackClient client(m_port);
    client.send(bytes);
    client.readAll(5s);
    EXPECT_TRUE(client.closed());
  }
  expectStillServing();
}

TEST(HttpServerStart, ReportsTheFailingStep) {
  // This server stays alive through the test, so its port remains taken for the attempts below.
  auto first = create("127.0.0.1", 0);
  EXPECT_THROW(create("127.0.0.1", get_port(*first)), std::system_error);
  // Address reuse lets a listening port be taken again only after it is free.
  const auto text = testsupport::errorText([&] { create("127.0.0.1", get_port(*first)); });
  // Only the start of the text is compared: it names the step that failed, while the rest comes
  // from the system.
  EXPECT_EQ(text.rfind("bind: ", 0), 0u) << text;
  EXPECT_THROW(create("no.such.host.invalid", 0), std::system_error);
  // A server of a class that create does not make: get_port must refuse it with std::bad_cast
  // instead of reading a port from an object of the wrong type.
  struct Foreign : server {};
  Foreign foreign;
  EXPECT_THROW(get_port(foreign), std::bad_cast);
}

}  // namespace
