/*
 * Checks the device description first as plain text and then as served over HTTP on loopback. The
 * text tests fill a sample record and compare the printed document, its escaping and its icon
 * list. The server tests start a real server on a port chosen by the system, whose callback
 * supplies the record, and read the answers with a small client. Order matters there: icon paths
 * answer only after the document has been requested once. The last test covers a callback that
 * throws, a missing callback and a port already in use.
 */
#include "server/HttpServer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "support/TestSupport.h"

using services::HttpServer;
using namespace servertest;

namespace {

// The record shared by the tests; each one changes its own copy. Capabilities 6 is what prints as
// "Stimuli;Filtering" in the expected document.
HttpServer::DeviceInformation sampleDevice() {
  HttpServer::DeviceInformation info;
  info.name = "Living Room";
  info.manufacturer = "Maker";
  info.model_name = "Processor";
  info.unique_device_identifier = "0b5e2c1a-1111-2222-3333-444455556666";
  info.rest_port = 8081;
  info.capabilities = 6;
  return info;
}

// Names are joined in rising bit order, so 6 (2 | 4) gives the second and third. A value without a
// known bit, 0 or 64, falls back to the first three names instead of an empty text.
TEST(DescriptionDocument, NamesTheCapabilities) {
  const struct {
    int bits;
    const char* text;
  } cases[] = {
      {0, "Recording;Stimuli;Filtering"},
      {6, "Stimuli;Filtering"},
      {63, "Recording;Stimuli;Filtering;Playback;Tuning;Parameter"},
      {64, "Recording;Stimuli;Filtering"},
      {32 | 1, "Recording;Parameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::capabilityTypeText(c.bits), c.text) << c.bits;
}

// Compares the whole text byte for byte, so tabs, element order and the two closing newlines are
// all part of the contract. The sample has no icons, and no empty icon list is printed.
TEST(DescriptionDocument, PrintsTheFilledTemplate) {
  const std::string expected =
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:zolvans=\"urn:schemas-zolva-com:zolvaio:2\">\n"
      "\t<specVersion>\n"
      "\t\t<major>1</major>\n"
      "\t\t<minor>0</minor>\n"
      "\t</specVersion>\n"
      "\t<device>\n"
      "\t\t<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>\n"
      "\t\t<friendlyName>Living Room</friendlyName>\n"
      "\t\t<manufacturer>Maker</manufacturer>\n"
      "\t\t<modelName>Processor</modelName>\n"
      "\t\t<UDN>uuid:0b5e2c1a-1111-2222-3333-444455556666</UDN>\n"
      "\t\t<zolvans:X_port>50051</zolvans:X_port>\n"
      "\t\t<zolvans:X_rest_api>8081</zolvans:X_rest_api>\n"
      "\t\t<zolvans:X_type>Stimuli;Filtering</zolvans:X_type>\n"
      "\t</device>\n"
      "</root>\n\n";
  EXPECT_EQ(services::buildDescriptionDocument(sampleDevice(), 50051), expected);
}

TEST(DescriptionDocument, EscapesMarkupInValues) {
  auto info = sampleDevice();
  info.name = "R&D <lab> \"A\" 'B'";
  info.rest_port = 0;
  const auto doc = services::buildDescriptionDocument(info, 1);
  EXPECT_NE(doc.find("<friendlyName>R&amp;D &lt;lab&gt; &quot;A&quot; &apos;B&apos;</friendlyName>"), std::string::npos)
      << doc;
  // A REST port of zero is printed as 0; the element is not dropped.
  EXPECT_NE(doc.find("<zolvans:X_rest_api>0</zolvans:X_rest_api>"), std::string::npos);
}

// An icon served from memory takes its type from its request path, a file icon from its file.
TEST(DescriptionDocument, ListsQualifyingIconsOnly) {
  auto info = sampleDevice();
  EXPECT_EQ(services::buildDescriptionDocument(info, 1).find("iconList"), std::string::npos);
  // Each entry is request path, file path, data, width, height. The third has neither file nor
  // data, so it does not qualify and must be missing from the list.
  info.icons = {{"/icon/logo.png", "", "PNGDATA", 64, 32},
                {"/icon/file.jpg", "/nowhere/logo.jpg", "", 16, 16},
                {"/icon/none", "", "", 1, 1}};
  const auto doc = services::buildDescriptionDocument(info, 1);
  EXPECT_NE(doc.find("\t\t<iconList>\n"
                     "\t\t\t<icon>\n"
                     "\t\t\t\t<mimetype>image/png</mimetype>\n"
                     "\t\t\t\t<width>64</width>\n"
                     "\t\t\t\t<height>32</height>\n"
                     "\t\t\t\t<depth>24</depth>\n"
                     "\t\t\t\t<url>/icon/logo.png</url>\n"
                     "\t\t\t</icon>\n"
                     "\t\t\t<icon>\n"
                     "\t\t\t\t<mimetype>image/jpeg</mimetype>\n"),
            std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("/icon/none"), std::string::npos);
}

// Runs a server whose record offers one icon from memory, one from disk and one whose file does
// not exist.
class DescriptionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_icon.write();
    m_server = services::startHttpServer(
        [this] {
          // Atomic because the callback can run on a server thread while the test reads the count.
          ++m_calls;
          auto info = sampleDevice();
          // The length 9 is given because the data holds a zero byte, at which a plain C string
          // would end.
          info.icons = {{"/icon/logo.png", "", std::string("\x89PNG\0data", 9), 64, 64},
                        {"/icon/disk.svg", m_icon.path, "", 8, 8},
                        {"/icon/gone.gif", "/nonexistent/gone.gif", "fallback", 8, 8}};
          return info;
        },
        "127.0.0.1", 0, 50051);
    // The server was started with port 0, so the port actually bound has to be asked for.
    m_port = static_cast<std::uint16_t>(m_server->get_http_port());
  }

  struct IconFile {
    testsupport::TempDir dir;
    // Initialised after the directory declared above it, which it needs.
    std::string path = dir.file("disk.svg");
    void write() { std::ofstream(path) << "<svg/>"; }
  } m_icon;
  std::atomic<int> m_calls{0};
  // Declared after the icon file and the counter, so it is destroyed before them; its callback
  // uses both.
  std::unique_ptr<HttpServer> m_server;
  std::uint16_t m_port = 0;
};

TEST_F(DescriptionServer, ServesTheDocumentAndTheIcons) {
  ASSERT_NE(m_port, 0);
  // This request must come first: it is what makes the icon paths below answer.
  const auto first = get(m_port, "/Device.xml");
  EXPECT_EQ(statusLine(first), "HTTP/1.0 200 OK");
  EXPECT_EQ(headerValue(first, "Content-Type"), "text/xml");
  EXPECT_NE(body(first).find("<zolvans:X_port>50051</zolvans:X_port>"), std::string::npos);
  EXPECT_EQ(body(get(m_port, "/Device.xml")), body(first));

  const auto png = get(m_port, "/icon/logo.png");
  EXPECT_EQ(headerValue(png, "Content-Type"), "image/png");
  EXPECT_EQ(headerValue(png, "Content-Length"), "9");
  EXPECT_EQ(body(png), std::string("\x89PNG\0data", 9));
  EXPECT_EQ(body(get(m_port, "/icon/disk.svg")), "<svg/>");
  EXPECT_EQ(headerValue(get(m_port, "/icon/disk.svg"), "Content-Type"), "image/svg+xml");
  // A named file that cannot be opened is not replaced by the data.
  EXPECT_EQ(statusLine(get(m_port, "/icon/gone.gif")), "HTTP/1.0 404 Not Found");
  // The dot in an icon path is matched literally; it does not stand for any character.
  EXPECT_EQ(statusLine(get(m_port, "/icon/logoXpng")), "HTTP/1.0 404 Not Found");
}

TEST_F(DescriptionServer, MatchesTheDocumentPathExactly) {
  // A different case, a query, a trailing slash and the bare root all miss. The icon path is valid
  // but misses as well, since no document was requested in this test.
  for (const char* target : {"/device.xml", "/Device.xml?x=1", "/Device.xml/", "/", "/icon/logo.png"}) {
    EXPECT_EQ(statusLine(get(m_port, target)), "HTTP/1.0 404 Not Found") << target;
  }
  EXPECT_EQ(m_calls, 0);  // icons are routed only once the document has been asked for
}

TEST_F(DescriptionServer, AnswersConcurrentClientsTheSameDocument) {
  // Fetched before the threads start, both as the text to compare with and to have the icons
  // routed.
  const auto reference = body(get(m_port, "/Device.xml"));
  std::atomic<int> same{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (body(get(m_port, "/Device.xml")) == reference) ++same;
    });
  for (auto& t : clients) t.join();
  // Four clients with 25 requests each; a failed or differing answer would leave the count short.
  EXPECT_EQ(same, 100);
  EXPECT_EQ(statusLine(get(m_port, "/icon/logo.png")), "HTTP/1.0 200 OK");
}

TEST(DescriptionServerFailure, AnswersNotFoundWhenTheRecordFails) {
  // An exception from the callback must end as an answer to the client, not as a crash of the
  // server.
  auto server = services::startHttpServer([]() -> HttpServer::DeviceInformation { throw std::runtime_error("gone"); },
                                          "127.0.0.1", 0, 1);
  const auto port = static_cast<std::uint16_t>(server->get_http_port());
  EXPECT_EQ(statusLine(get(port, "/Device.xml")), "HTTP/1.0 404 Not Found");
  auto empty = services::startHttpServer({}, "127.0.0.1", 0, 1);
  EXPECT_EQ(statusLine(get(static_cast<std::uint16_t>(empty->get_http_port()), "/Device.xml")),
            "HTTP/1.0 404 Not Found");
  // The first server still holds this port, so starting another on it has to throw.
  EXPECT_THROW(services::startHttpServer({}, "127.0.0.1", port, 1), std::system_error);
}

}  // namespace
