#include "server/UpnpSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "UdpSocket.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using servertest::ipTool;
using servertest::shell;
using servertest::UdpSocket;

namespace {

upnp::service::Service record() {
  return {"upnp:rootdevice", "uuid:0b5e2c1a-1111", "http://{{ip}}:4321/Device.xml", "OS/1.0, UPnP/1.0, Product/1.0"};
}

std::string search(const std::string& st) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + st +
         "\r\n\r\n";
}

// `head`, then "x" up to `size` bytes, then the end of the line and of the head.
std::string sized(const std::string& head, size_t size) {
  return head + std::string(size - head.size() - 4, 'x') + "\r\n\r\n";
}

// A private network: the announcer on va's 10.77.0.1, the searcher on vb's 10.77.0.2. Searches go
// out through va so that the kernel loops them back to the announcer's group membership.
class Announcer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZHP_ENTER_PRIVATE_NETWORK();
    servertest::addVethPair();
    // Sockets belong to the namespace they are made in: make them only now.
    m_listenerSocket = std::make_unique<UdpSocket>();
    m_searcherSocket = std::make_unique<UdpSocket>();
    listener().bind("0.0.0.0", upnp::ssdp_port);
    listener().join(upnp::multicast_ip, "10.77.0.1");
    searcher().bind("10.77.0.2", 0);
    searcher().multicastInterface("10.77.0.1");
  }

  std::string searchAndReceive(const std::string& datagram, std::chrono::milliseconds limit = 1000ms) {
    searcher().sendTo(datagram, upnp::multicast_ip, upnp::ssdp_port);
    return searcher().receive(limit).text;
  }

  UdpSocket& listener() { return *m_listenerSocket; }
  UdpSocket& searcher() { return *m_searcherSocket; }
  std::unique_ptr<UdpSocket> m_listenerSocket;
  std::unique_ptr<UdpSocket> m_searcherSocket;
};

TEST_F(Announcer, SaysAliveOnceAtStartAndByebyeAtTheEnd) {
  testsupport::LogCapture log(zolva::log::DEBUG);
  auto session = upnp::service::create("10.77.0.1", record);
  const auto atStart = listener().notifications(1500ms);
  ASSERT_EQ(atStart.size(), 1u);
  EXPECT_EQ(atStart[0],
            "NOTIFY * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "CACHE-CONTROL: max-age = 1800\r\n"
            "LOCATION: http://10.77.0.1:4321/Device.xml\r\n"
            "NT: upnp:rootdevice\r\n"
            "NTS: ssdp:alive\r\n"
            "SERVER: OS/1.0, UPnP/1.0, Product/1.0\r\n"
            "USN: uuid:0b5e2c1a-1111\r\n"
            "BOOTID.UPNP.ORG: 1\r\n"
            "\r\n");
  EXPECT_TRUE(log.has(zolva::log::DEBUG, "upnp: Joining multicast group on 10.77.0.1", "ServiceHandler"));
  EXPECT_TRUE(
      log.has(zolva::log::DEBUG, "upnp: Sent 'ssdp:alive' notification to 239.255.255.250", "send_notification"));

  const auto stopped = std::chrono::steady_clock::now();
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  const auto atEnd = listener().notifications(500ms);
  ASSERT_EQ(atEnd.size(), 1u);
  EXPECT_EQ(atEnd[0],
            "NOTIFY * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "NT: upnp:rootdevice\r\n"
            "NTS: ssdp:byebye\r\n"
            "USN: uuid:0b5e2c1a-1111\r\n"
            "\r\n");
}

TEST_F(Announcer, AnswersMatchingSearchesFromPort1900WithTheRecord) {
  auto session = upnp::service::create("10.77.0.1", record);
  searcher().sendTo(search("upnp:rootdevice"), upnp::multicast_ip, upnp::ssdp_port);
  const auto reply = searcher().receive(2000ms);
  // (The source address of a reply inside one namespace is the kernel's choice; the peer test
  // across two namespaces checks it.)
  EXPECT_EQ(reply.port, upnp::ssdp_port);
  EXPECT_EQ(reply.text,
            "HTTP/1.1 200 OK\r\n"
            "CACHE-CONTROL: max-age = 1800\r\n"
            "EXT:\r\n"
            "LOCATION: http://10.77.0.1:4321/Device.xml\r\n"
            "SERVER: OS/1.0, UPnP/1.0, Product/1.0\r\n"
            "ST: upnp:rootdevice\r\n"
            "USN: uuid:0b5e2c1a-1111\r\n"
            "BOOTID.UPNP.ORG: 1\r\n"
            "\r\n");
}

TEST_F(Announcer, JudgesSearchRequests) {
  auto session = upnp::service::create("10.77.0.1", record);
  const struct {
    std::string datagram;
    bool answered;
  } cases[] = {
      {"M-SEARCH * HTTP/1.1\r\nst: upnp:rootdevice\r\n\r\n", true},
      {"M-SEARCH * HTTP/1.1\r\nST: UPNP:ROOTDEVICE\r\n\r\n", false},
      {search("ssdp:all"), false},
      {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice", false},  // the unterminated last line is not read
      {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n", true},
      {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nST: other\r\n\r\n", true},
      {"M-SEARCH * HTTP/1.1\r\nST: other\r\nST: upnp:rootdevice\r\n\r\n", false},
      {"m-search * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n", false},
      {"M-SEARC", false},
      {"M-SEARCH * HTTP/1.1\r\nMAN: x\r\n\r\n", false},
      {std::string("M-SEARCH\0\0\0\r\n\xff\xfe: \x01\r\n", 18), false},
      // Longer than 4096 bytes: dropped whole, even with a complete ST line at the front.
      {"M-SEARCH * HTTP/1.1\r\nX: " + std::string(6000, 'x') + "\r\nST: upnp:rootdevice\r\n\r\n", false},
      {"M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nX: " + std::string(6000, 'x') + "\r\n\r\n", false},
      {sized("M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nX: ", 4097), false},
      {sized("M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nX: ", 4096), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram.substr(0, 60));
    const auto reply = searchAndReceive(c.datagram, c.answered ? 2000ms : 400ms);
    EXPECT_EQ(!reply.empty(), c.answered) << reply;
  }
  EXPECT_NE(searchAndReceive(search("upnp:rootdevice")), "");  // still answering
}

TEST_F(Announcer, IgnoresSendersOutsideTheClassfulSubnet) {
  shell(ipTool() + " addr add 192.168.1.20/24 dev va");
  shell(ipTool() + " addr add 192.168.2.5/24 dev vb");
  shell(ipTool() + " addr add 192.168.1.77/24 dev vb");
  testsupport::LogCapture log(zolva::log::TRACE);
  auto session = upnp::service::create("192.168.1.20", record);

  UdpSocket outside;
  outside.bind("192.168.2.5", 0);
  outside.multicastInterface("192.168.1.20");
  outside.sendTo(search("upnp:rootdevice"), upnp::multicast_ip, upnp::ssdp_port);
  EXPECT_EQ(outside.receive(600ms).text, "");
  EXPECT_TRUE(log.has(zolva::log::TRACE, "Sender not on same subnet", "handle_receive_from"));

  UdpSocket inside;
  inside.bind("192.168.1.77", 0);
  inside.multicastInterface("192.168.1.20");
  inside.sendTo(search("upnp:rootdevice"), upnp::multicast_ip, upnp::ssdp_port);
  const auto reply = inside.receive(2000ms).text;
  EXPECT_NE(reply.find("LOCATION: http://192.168.1.20:4321/Device.xml\r\n"), std::string::npos) << reply;
}

TEST_F(Announcer, UpdateRaisesTheBootIdForLaterMessages) {
  auto session = upnp::service::create("10.77.0.1", record);
  ASSERT_EQ(listener().notifications(300ms).size(), 1u);
  upnp::service::notify_updated(*session);
  const auto update = listener().notifications(500ms);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_NE(update[0].find("NTS: ssdp:update\r\n"), std::string::npos);
  EXPECT_NE(update[0].find("BOOTID.UPNP.ORG: 2\r\n"), std::string::npos);
  EXPECT_NE(searchAndReceive(search("upnp:rootdevice")).find("BOOTID.UPNP.ORG: 2\r\n"), std::string::npos);

  struct Foreign : upnp::Session {};
  Foreign foreign;
  EXPECT_THROW(upnp::service::notify_updated(foreign), std::bad_cast);
}

TEST_F(Announcer, LeavesALocationWithoutPlaceholderUnchanged) {
  auto session = upnp::service::create("10.77.0.1", [] {
    auto r = record();
    r.LOCATION = "http://fixed:1/Device.xml";
    return r;
  });
  EXPECT_NE(searchAndReceive(search("upnp:rootdevice")).find("LOCATION: http://fixed:1/Device.xml\r\n"),
            std::string::npos);
}

TEST_F(Announcer, RefusesAnAddressThatDoesNotParse) {
  EXPECT_ANY_THROW(upnp::service::create("10.77.0.256", record));
  EXPECT_ANY_THROW(upnp::service::create("not an address", record));
  EXPECT_TRUE(listener().notifications(300ms).empty());
}

TEST(AnnouncerStart, NamesTheSocketStepThatFailed) {
  ZHP_ENTER_PRIVATE_NETWORK();
  servertest::addVethPair();
  UdpSocket holder;  // the SSDP port held without address reuse
  holder.bind("0.0.0.0", upnp::ssdp_port, false);
  const auto text = testsupport::errorText([] { upnp::service::create("10.77.0.1", record); });
  EXPECT_EQ(text.rfind("bind: ", 0), 0u) << text;
}

TEST_F(Announcer, StartsAndStopsWhileSearchesPourIn) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    UdpSocket s;
    s.bind("10.77.0.2", 0);
    s.multicastInterface("10.77.0.1");
    for (int i = 0; !stop && i < 20000; ++i) {
      s.sendTo(search("upnp:rootdevice"), upnp::multicast_ip, upnp::ssdp_port);
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto session = upnp::service::create("10.77.0.1", record);
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  flood.join();
  // Nothing of the churn stays in the way: a session started now answers a fresh search (asked
  // again until one comes back, as a client would).
  auto session = upnp::service::create("10.77.0.1", record);
  std::string reply;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        reply = searchAndReceive(search("upnp:rootdevice"), 500ms);
        return !reply.empty();
      },
      10s, 0ms));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nLOCATION: http://10.77.0.1:4321/Device.xml\r\n"), std::string::npos) << reply;
}

TEST(NotificationType, ConvertsToAndFromText) {
  EXPECT_EQ(upnp::to_string(upnp::NotificationType::invalid), "ssdp:alive");
  EXPECT_EQ(upnp::to_string(upnp::NotificationType::alive), "ssdp:alive");
  EXPECT_EQ(upnp::to_string(upnp::NotificationType::byebye), "ssdp:byebye");
  EXPECT_EQ(upnp::to_string(upnp::NotificationType::update), "ssdp:update");
  EXPECT_EQ(testsupport::errorText([] { upnp::to_string(static_cast<upnp::NotificationType>(4)); }), "type not valid");
  EXPECT_EQ(upnp::from_string("ssdp:byebye"), upnp::NotificationType::byebye);
  EXPECT_EQ(upnp::from_string("SSDP:ALIVE"), upnp::NotificationType::invalid);
  EXPECT_EQ(upnp::from_string(""), upnp::NotificationType::invalid);
}

}  // namespace
