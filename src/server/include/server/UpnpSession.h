#pragma once
// SSDP announcement of one UPnP root device on one IPv4 interface: "ssdp:alive" at start, unicast
// replies to matching searches from the interface's classful subnet, "ssdp:update" on request and
// "ssdp:byebye" when the handle is destroyed.

#include <functional>
#include <memory>
#include <string>

namespace upnp {

extern const std::string multicast_ip;  // "239.255.255.250"
constexpr unsigned short ssdp_port = 1900;
constexpr int max_age_seconds = 1800;

enum class NotificationType { invalid = 0, alive = 1, byebye = 2, update = 3 };

// The NTS text; invalid reads as "ssdp:alive". Throws std::logic_error "type not valid" outside 0..3.
std::string to_string(NotificationType type);
// Exact, case-sensitive; any other text gives invalid.
NotificationType from_string(const std::string& text);

// A running announcer; destroying it multicasts "ssdp:byebye" and stops it.
class Session {
 public:
  virtual ~Session() = default;
};

namespace service {

// The four texts an announcer advertises. Every "{{ip}}" in LOCATION becomes the announcer's
// own address before it is sent.
struct Service {
  std::string NT;
  std::string USN;
  std::string LOCATION;
  std::string SERVER;
};

// Starts announcing on the interface that has this dotted-decimal address. The record source is
// asked for a fresh record at every message, from several threads, and must be safe for that.
// Throws the address parse error, or std::system_error naming the failing socket step.
std::unique_ptr<Session> create(const std::string& interfaceAddress, std::function<Service()> recordSource);

// Increments the boot id and multicasts "ssdp:update". std::bad_cast for a foreign Session.
void notify_updated(Session& session);

}  // namespace service
}  // namespace upnp
