#include "server/UpnpSession.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "log/log.h"
#include "server/IOContext.h"
#include "server/TextUtilities.h"

namespace upnp {

const std::string multicast_ip = "239.255.255.250";

std::string to_string(NotificationType type) {
  switch (type) {
    case NotificationType::invalid:
    case NotificationType::alive:
      return "ssdp:alive";
    case NotificationType::byebye:
      return "ssdp:byebye";
    case NotificationType::update:
      return "ssdp:update";
  }
  throw std::logic_error("type not valid");
}

NotificationType from_string(const std::string& text) {
  if (text == "ssdp:alive") return NotificationType::alive;
  if (text == "ssdp:byebye") return NotificationType::byebye;
  if (text == "ssdp:update") return NotificationType::update;
  return NotificationType::invalid;
}

namespace service {
namespace {

// The longest datagram taken; a longer one is dropped whole (read cut short it could still hold
// a complete ST line and be answered as something it is not).
constexpr std::size_t kMaxDatagram = 4096;
constexpr int kRetryLimit = 3;  // a send is repeated while earlier failures number at most this
constexpr auto kRetryDelay = std::chrono::seconds(1);
// How long the receiver waits for a datagram before it looks at the stop flag again.
constexpr int kReceivePollMs = 250;

// The multicast side. It lives on the announcer's I/O thread: built, used and destroyed there, so
// a pending retry never races a new notification, and completions that arrive after it is gone
// find their weak reference empty.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  Sender(asio::io_context& context, const asio::ip::address_v4& interfaceAddress)
      : m_destination(asio::ip::make_address(multicast_ip), ssdp_port), m_socket(context), m_retryTimer(context) {
    m_socket.open(asio::ip::udp::v4());
    // Speak on the announcer's own network, not wherever the default route points.
    m_socket.set_option(asio::ip::multicast::outbound_interface(interfaceAddress));
  }

  void send(std::string message) {
    m_retryTimer.cancel();
    m_message = std::make_shared<const std::string>(std::move(message));
    m_retryCount = 0;
    startSend();
  }

  // Writes the message at once (the byebye must be out before the socket closes).
  void sendNow(std::string message) {
    m_retryTimer.cancel();
    asio::error_code ignored;
    m_message = std::make_shared<const std::string>(std::move(message));
    m_socket.send_to(asio::buffer(*m_message), m_destination, 0, ignored);
  }

 private:
  void startSend() {
    auto message = m_message;
    std::weak_ptr<Sender> weak = shared_from_this();
    m_socket.async_send_to(asio::buffer(*message), m_destination,
                           [weak, message](const asio::error_code& error, std::size_t) {
                             if (auto self = weak.lock()) self->handleSendTo(error);
                           });
  }

  void handleSendTo(const asio::error_code& error) {
    if (!error || error == asio::error::operation_aborted) return;
    if (m_retryCount++ > kRetryLimit) return;  // given up without a record
    m_retryTimer.expires_after(kRetryDelay);
    std::weak_ptr<Sender> weak = shared_from_this();
    m_retryTimer.async_wait([weak](const asio::error_code& timerError) {
      if (timerError == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->startSend();
    });
  }

  asio::ip::udp::endpoint m_destination;
  asio::ip::udp::socket m_socket;
  asio::steady_timer m_retryTimer;
  int m_retryCount = 0;
  std::shared_ptr<const std::string> m_message;
};

// The classful mask of the announcer's own address.
std::uint32_t classfulNetmask(const asio::ip::address_v4& address) {
  const unsigned first = address.to_uint() >> 24;
  if (first < 128) return 0xFF000000u;
  if (first < 192) return 0xFFFF0000u;
  if (first < 224) return 0xFFFFFF00u;
  return 0xFFFFFFFFu;
}

class ServiceHandler final : public Session {
 public:
  ServiceHandler(const std::string& interfaceAddress, std::function<Service()> recordSource)
      : m_interfaceAddress(asio::ip::make_address_v4(interfaceAddress)),
        m_recordSource(std::move(recordSource)),
        m_io(utility::createIOContext()),
        m_receiveSocket(m_io->context()),
        m_unicastSocket(m_io->context()),
        m_netmask(classfulNetmask(m_interfaceAddress)) {
    try {
      onIoThread([this] { m_sender = std::make_shared<Sender>(m_io->context(), m_interfaceAddress); });

      m_receiveSocket.open(asio::ip::udp::v4());
      m_receiveSocket.set_option(asio::ip::udp::socket::reuse_address(true));
      m_receiveSocket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), ssdp_port));
      // Every announcer of the machine binds this same wildcard address. Multicast searches reach
      // each of them, by default whatever interface they came in on; this one takes only those
      // that arrive where it joined the group, so a search is answered by the announcer of the
      // network it came from, with an address the searcher can reach.
      const int multicastAll = 0;
      if (::setsockopt(m_receiveSocket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &multicastAll,
                       sizeof multicastAll) != 0)
        throw std::system_error(errno, std::system_category(), "set_option");
      ZLOG_UNDER(zolva::log::DEBUG, "ServiceHandler", "upnp: Joining multicast group on %s",
                 m_interfaceAddress.to_string().c_str());
      m_receiveSocket.set_option(
          asio::ip::multicast::join_group(asio::ip::make_address_v4(multicast_ip), m_interfaceAddress));
      m_receiveSocket.non_blocking(true);
      // A unicast search goes to one socket only, which among wildcard sockets is the last one
      // bound, whichever address it was sent to. Bound to the announcer's own address, this socket
      // is the one the kernel picks for a search sent to that address.
      m_unicastSocket.open(asio::ip::udp::v4());
      m_unicastSocket.set_option(asio::ip::udp::socket::reuse_address(true));
      m_unicastSocket.bind(asio::ip::udp::endpoint(m_interfaceAddress, ssdp_port));
      m_unicastSocket.non_blocking(true);

      send_notification(NotificationType::alive);
      m_receiver = std::thread([this] { receiverThreadHandler(); });
    } catch (...) {
      releaseSender();
      throw;
    }
  }

  ~ServiceHandler() override {
    m_stop = true;
    try {
      send_notification(NotificationType::byebye);
    } catch (const std::exception& e) {
      ZLOG_UNDER(zolva::log::TRACE, "~ServiceHandler", "upnp: byebye not sent: %s", e.what());
    }
    asio::error_code ignored;
    // Wakes the receiver's wait at once; its next look at the stop flag ends the loop.
    m_receiveSocket.shutdown(asio::ip::udp::socket::shutdown_both, ignored);
    m_unicastSocket.shutdown(asio::ip::udp::socket::shutdown_both, ignored);
    if (m_receiver.joinable()) m_receiver.join();
    releaseSender();
    m_receiveSocket.close(ignored);
    m_unicastSocket.close(ignored);
  }

  void send_notification(NotificationType type) {
    if (type == NotificationType::update) ++m_bootId;
    const Service record = m_recordSource();
    const std::string nts = to_string(type);
    const bool byebye = type == NotificationType::byebye;
    std::string message = "NOTIFY * HTTP/1.1\r\n";
    message += "HOST: " + multicast_ip + ":" + std::to_string(ssdp_port) + "\r\n";
    if (!byebye) {
      message += "CACHE-CONTROL: max-age = " + std::to_string(max_age_seconds) + "\r\n";
      message += "LOCATION: " + location(record) + "\r\n";
    }
    message += "NT: " + record.NT + "\r\n";
    message += "NTS: " + nts + "\r\n";
    if (!byebye) message += "SERVER: " + record.SERVER + "\r\n";
    message += "USN: " + record.USN + "\r\n";
    if (!byebye) message += "BOOTID.UPNP.ORG: " + std::to_string(m_bootId.load()) + "\r\n";
    message += "\r\n";

    onIoThread([this, byebye, &message] {
      if (!m_sender) return;
      if (byebye)
        m_sender->sendNow(std::move(message));
      else
        m_sender->send(std::move(message));
    });
    ZLOG_UNDER(zolva::log::DEBUG, "send_notification", "upnp: Sent '%s' notification to %s", nts.c_str(),
               multicast_ip.c_str());
  }

 private:
  std::string location(const Service& record) const {
    return utility::replace_in_string(record.LOCATION, {{"ip", m_interfaceAddress.to_string()}});
  }

  // Runs f on the I/O thread and waits for it; exceptions come back to the caller.
  template <typename F>
  void onIoThread(F f) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    asio::post(m_io->context(), [&task] { task(); });
    done.get();
  }

  void releaseSender() {
    onIoThread([this] { m_sender.reset(); });
  }

  void receiverThreadHandler() {
    std::array<char, kMaxDatagram + 1> buffer;  // one byte more tells an oversized datagram
    while (!m_stop) {
      try {
        pollfd pfds[2] = {{m_receiveSocket.native_handle(), POLLIN, 0}, {m_unicastSocket.native_handle(), POLLIN, 0}};
        const int ready = ::poll(pfds, 2, kReceivePollMs);
        if (ready <= 0 || m_stop) continue;
        for (int i = 0; i < 2 && !m_stop; ++i) {
          if (pfds[i].revents == 0) continue;
          // A reply leaves from the socket that took the search: from the address it was sent to.
          asio::ip::udp::socket& socket = i == 0 ? m_receiveSocket : m_unicastSocket;
          asio::ip::udp::endpoint sender;
          asio::error_code error;
          const std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, error);
          if (error == asio::error::would_block || error == asio::error::try_again) continue;
          if (error) throw asio::system_error(error, "receive_from");
          if (n > kMaxDatagram) {
            ZLOG_UNDER(zolva::log::TRACE, "handle_receive_from", "Datagram longer than %zu bytes dropped",
                       kMaxDatagram);
            continue;
          }
          handleDatagram(socket, std::string(buffer.data(), n), sender);
        }
      } catch (const std::exception& e) {
        if (m_stop)
          ZLOG_UNDER(zolva::log::TRACE, "receiverThreadHandler", "receiverThreadHandler: %s", e.what());
        else
          ZLOG_UNDER(zolva::log::ERROR, "receiverThreadHandler", "receiverThreadHandler: %s", e.what());
      }
    }
  }

  void handleDatagram(asio::ip::udp::socket& socket, const std::string& text, const asio::ip::udp::endpoint& sender) {
    const std::string senderText = sender.address().to_string();
    ZLOG_UNDER(zolva::log::TRACE, "handle_receive_from", "Receiving data from: %s", senderText.c_str());
    if (!sender.address().is_v4() ||
        ((m_interfaceAddress.to_uint() ^ sender.address().to_v4().to_uint()) & m_netmask) != 0) {
      ZLOG_UNDER(zolva::log::TRACE, "handle_receive_from", "Sender not on same subnet");
      return;
    }
    if (text.size() < 8 || text.compare(0, 8, "M-SEARCH") != 0) return;
    auto lines = utility::split_lines(text, '\n');
    if (lines.empty()) return;
    const auto headers = utility::extract_headers(std::move(lines));
    const auto st = headers.find("ST");
    if (st == headers.end()) return;
    const Service record = m_recordSource();
    if (st->second != record.NT) return;

    std::string reply = "HTTP/1.1 200 OK\r\n";
    reply += "CACHE-CONTROL: max-age = " + std::to_string(max_age_seconds) + "\r\n";
    reply += "EXT:\r\n";
    reply += "LOCATION: " + location(record) + "\r\n";
    reply += "SERVER: " + record.SERVER + "\r\n";
    reply += "ST: " + record.NT + "\r\n";
    reply += "USN: " + record.USN + "\r\n";
    reply += "BOOTID.UPNP.ORG: " + std::to_string(m_bootId.load()) + "\r\n";
    reply += "\r\n";
    // Non-blocking socket: a full send buffer drops this reply rather than stalling the receiver.
    socket.send_to(asio::buffer(reply), sender);
    ZLOG_UNDER(zolva::log::TRACE, "handle_receive_from", "Sent reply to: %s", senderText.c_str());
  }

  const asio::ip::address_v4 m_interfaceAddress;
  const std::function<Service()> m_recordSource;
  // Declared before the sockets so that it outlives them.
  std::shared_ptr<utility::IOContext> m_io;
  asio::ip::udp::socket m_receiveSocket;  // 0.0.0.0:1900, in the group on the interface
  asio::ip::udp::socket m_unicastSocket;  // the interface address, port 1900
  std::shared_ptr<Sender> m_sender;       // touched on the I/O thread only
  const std::uint32_t m_netmask;
  std::atomic<bool> m_stop{false};
  std::thread m_receiver;
  std::atomic<int> m_bootId{1};
};

}  // namespace

std::unique_ptr<Session> create(const std::string& interfaceAddress, std::function<Service()> recordSource) {
  return std::make_unique<ServiceHandler>(interfaceAddress, std::move(recordSource));
}

void notify_updated(Session& session) {
  dynamic_cast<ServiceHandler&>(session).send_notification(NotificationType::update);
}

}  // namespace service
}  // namespace upnp
