/*
 * Serves a device's slots, gains, input EQ, filter switch and settings over HTTP and tells
 * websocket clients what changed. The constructor hooks listeners to the device's properties,
 * registers the routes and starts the server last. A change becomes an event that sendNotification
 * offers to each registered subscriber; its Outbox queues the event and a NotificationSenders
 * thread sends it, so the thread that made the change does not wait on a client's socket. Events
 * go out with the id of a client to leave out, or with "all" to leave out nobody.
 */
#include "rest/RestApiHandler.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/ExecCommand.h"
#include "core/ScopeGuard.h"
#include "core/Utf8.h"
#include "log/log.h"
#include "rest/CommandRunner.h"
#include "rest/JsonValue.h"
#include "siesta/Exception.h"
#include "zio/endpoint/section_info.pb.h"

namespace rest {
namespace {

using json = nlohmann::json;
using siesta::HttpStatus;
using siesta::server::rest::Request;
using siesta::server::rest::Response;

// A client that does not take a message within this time is closed by the server and dropped.
constexpr std::chrono::milliseconds kSendTimeout{2000};
// Events queued for one client beyond this are dropped for that client.
constexpr size_t kMaxQueued = 1024;
// Events one client is sent in a row before the clients waiting behind it get their turn.
constexpr size_t kEventsPerTurn = 16;

// "mime-type" is what existing clients read; "Content-Type" is what HTTP clients expect.
void setResponse(Response& response, const json& value) {
  response.addHeader("mime-type", "application/json");
  response.addHeader("Content-Type", "application/json");
  // Command output may hold bytes that are not UTF-8; the replace handler turns them into U+FFFD,
  // where the default one would throw. Other non-ASCII characters are written as they are, not as
  // escapes.
  response.setBody(value.dump(2, ' ', false, json::error_handler_t::replace));
}

std::string trim(const std::string& text, const char* /*unused*/ = nullptr) {
  const char* blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A required query argument that the request lacks: the client's fault, named.
const std::string& query(const Request& request, const std::string& name) {
  const auto& queries = request.getQueries();
  const auto it = queries.find(name);
  if (it == queries.end()) throw siesta::Exception(HttpStatus::BAD_REQUEST, "Missing argument '" + name + "'");
  return it->second;
}

[[noreturn]] void invalidNumber(const std::string& name) {
  throw siesta::Exception(HttpStatus::BAD_REQUEST, "Invalid number for '" + name + "'");
}

// The whole text as a decimal integer that fits an int (a sign, then digits): no blanks, no other
// base, no fraction, nothing after it.
int parseInt(const std::string& name, const std::string& text) {
  int value = 0;
  // from_chars takes a minus but no plus, so one leading plus is stepped over. A lone "+" is left
  // in place and then fails to parse.
  const char* begin = text.data() + (text.size() > 1 && text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, value);
  // Refuses empty text, text that does not begin with a number such as " 5", a value beyond int
  // such as 99999999999, and an unread rest as in "12abc".
  if (begin == end || error != std::errc() || at != end) invalidNumber(name);
  return value;
}

// The whole text as a decimal number (a sign, digits, a fraction, an exponent) that a float holds
// finitely.
float parseFiniteFloat(const std::string& name, const std::string& text) {
  double value = 0;
  const char* begin = text.data() + (text.size() > 1 && text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(begin, end, value, std::chars_format::general);
  // from_chars also reads "inf" and "nan", hence the isfinite test. 1e39 fits a double but exceeds
  // the float maximum of about 3.4e38, and casting it would be undefined, so it is refused as
  // well.
  if (begin == end || error != std::errc() || at != end || !std::isfinite(value) ||
      std::fabs(value) > std::numeric_limits<float>::max())
    invalidNumber(name);
  return static_cast<float>(value);
}

// A switch: "true", "false" or an integer that fits an int, any but 0 meaning on.
bool parseSwitch(const std::string& name, const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return parseInt(name, text) != 0;
}

// Limits the value to low..high, both ends included. Reversed limits describe no range and leave
// the value as it is. The comparison is made in double, so the limits are not rounded first.
float clampTo(float value, double low, double high) {
  if (low > high) return value;
  return static_cast<float>(std::min(std::max(static_cast<double>(value), low), high));
}

struct EqLimits {
  double min;
  double max;
};
// Subscripted by the "index" argument: 0 is the gain kept in m_inputEqLowGain, 1 the one in
// m_inputEqHighGain. Handlers must check the index before they subscript.
constexpr EqLimits kEqLimits[2] = {{-2.0, 7.0}, {-3.0, 4.0}};

}  // namespace

// The threads that send every connection's events. A connection holds one only while it has
// events to send, so idle clients cost no thread; a client that takes nothing holds one for at
// most kSendTimeout, and the others go on meanwhile.
class NotificationSenders {
 public:
  class Outbox;

  explicit NotificationSenders(size_t threads) {
    for (size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
  }
  // Drops the outboxes still waiting and joins the threads. A thread inside sendSome() finishes
  // its turn first; schedule() then ignores the outbox it hands back, because m_stop is set.
  ~NotificationSenders() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      m_ready.clear();
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
  }
  NotificationSenders(const NotificationSenders&) = delete;
  NotificationSenders& operator=(const NotificationSenders&) = delete;

  void schedule(std::shared_ptr<Outbox> outbox) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
      m_ready.push_back(std::move(outbox));
    }
    m_wake.notify_one();
  }

 private:
  void run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::shared_ptr<Outbox>> m_ready;  // each outbox at most once: it is scheduled or not
  bool m_stop = false;
  // Declared last: the constructor's threads use the members above at once, so those must be
  // constructed first.
  std::vector<std::thread> m_threads;
};

// One connection's queue: notify() only queues, and a sender thread sends the queue in order.
class NotificationSenders::Outbox : public Subscriber, public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(NotificationSenders& senders, siesta::server::websocket::Writer& writer)
      : m_senders(senders), m_writer(writer) {}

  // Only queues, without touching the socket. The first event in an unscheduled outbox schedules
  // it; later ones just join the queue, since the outbox is already waiting or being served.
  void notify(const std::string& id, const std::string& event) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed || m_failed) return;
      // The id names the client to leave out. With the id "a", the connection that called itself
      // "a" skips the event, "b" takes it, and one that has not named itself yet skips it too;
      // "all" reaches all three.
      if (id != "all" && (m_ownId.empty() || m_ownId == id)) return;
      if (m_queue.size() >= kMaxQueued) return;
      m_queue.push_back(event);
      if (m_scheduled) return;
      m_scheduled = true;
    }
    // Called after the outbox lock is released, so this mutex and the one in NotificationSenders
    // are not held together. shared_from_this() needs the outbox to be owned by a shared_ptr, as
    // it is in SubscriberImpl.
    m_senders.schedule(shared_from_this());
  }

  void setOwnId(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ownId = id;
  }

  // On a sender thread: sends up to kEventsPerTurn events; true when more wait.
  bool sendSome() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (size_t sent = 0; sent < kEventsPerTurn && !m_closed && !m_queue.empty(); ++sent) {
      const std::string event = std::move(m_queue.front());
      m_queue.pop_front();
      m_sending = true;
      // The lock is released around the send so that notify() can go on queuing. m_sending was set
      // under it, so a close() that comes in now waits for this send to end.
      lock.unlock();
      ZLOGS_DEBUG("sending: " << event);
      bool failed = false;
      try {
        m_writer.send(event, kSendTimeout);
      } catch (const std::exception& e) {
        ZLOGS_DEBUG("send failed: " << e.what());
        failed = true;
      }
      lock.lock();
      m_sending = false;
      if (failed) {
        // The server closes the connection; until its reader goes nothing more is queued.
        m_failed = true;
        m_queue.clear();
      }
      m_idle.notify_all();
    }
    // Tested and cleared under one lock: an event queued later finds m_scheduled false and
    // schedules the outbox itself. Were the lock dropped in between, that event could stay in the
    // queue with no thread to send it.
    if (m_closed || m_queue.empty()) {
      m_scheduled = false;
      return false;
    }
    return true;
  }

  // The connection goes: nothing is sent from here on, and a send in progress has returned.
  void close() {
    // Setting m_closed keeps sendSome() from starting another send, so at most the current one is
    // waited for. The outbox may still sit in the ready queue afterwards; sendSome() then finds it
    // closed and returns at once.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_queue.clear();
    m_idle.wait(lock, [this] { return !m_sending; });
  }

 private:
  NotificationSenders& m_senders;
  // Used only while m_sending is set, so no sender thread touches it once close() has returned.
  siesta::server::websocket::Writer& m_writer;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::deque<std::string> m_queue;
  std::string m_ownId;
  bool m_scheduled = false;  // in the ready queue or being served
  bool m_sending = false;
  bool m_closed = false;
  bool m_failed = false;
};

// Each thread waits for a ready outbox, serves it for one turn and puts it back if more events
// wait. The stop flag is tested before the queue, so threads end even with outboxes waiting. The
// shared_ptr keeps the outbox alive meanwhile, even if its connection goes.
void NotificationSenders::run() {
  for (;;) {
    std::shared_ptr<Outbox> outbox;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || !m_ready.empty(); });
      if (m_stop) return;
      outbox = std::move(m_ready.front());
      m_ready.pop_front();
    }
    if (outbox->sendSome()) schedule(std::move(outbox));  // to the back: the others come first
  }
}

namespace {

// The reading side of one websocket, which owns the registration token. Each text message is taken
// as the client's id; until the first one the connection is unregistered and gets no events.
class SubscriberImpl : public siesta::server::websocket::Reader {
 public:
  SubscriberImpl(RestApiHandler* handler, NotificationSenders& senders, siesta::server::websocket::Writer& writer)
      : m_outbox(std::make_shared<NotificationSenders::Outbox>(senders, writer)), m_handler(handler) {}

  ~SubscriberImpl() override {
    ZLOGS_DEBUG("Websocket disconnected, id = " << m_id);
    m_token.reset();  // unregistered before anything of this connection goes
    // A sendNotification() already under way may still hold the outbox in its snapshot; its
    // notify() does nothing once m_closed is set.
    m_outbox->close();
  }

  // Runs on the server's worker threads: registration only, never a send.
  void onMessage(const std::string& text) override {
    try {
      ZLOGS_DEBUG("id: " << text);
      auto token = m_handler->registerSubscriber(text, m_outbox);
      m_id = text;
      m_outbox->setOwnId(text);
      std::swap(m_token, token);  // the previous registration is released after the new one
    } catch (const std::exception& e) {
      ZLOGS_ERROR(e.what());
    }
  }

 private:
  std::string m_id;
  std::shared_ptr<void> m_token;
  std::shared_ptr<NotificationSenders::Outbox> m_outbox;
  RestApiHandler* m_handler;
};

}  // namespace

// Property listeners come first, then the server, the sender threads, the routes and start(). A
// missing store, description or settings object throws before anything is hooked up.
RestApiHandler::RestApiHandler(ParameterHolder& parameters, std::shared_ptr<filter::FilterManager> store,
                               std::shared_ptr<ServerInfo> serverInfo, std::shared_ptr<properties::Props> props)
    : m_store(std::move(store)), m_serverInfo(std::move(serverInfo)), m_selectSlot(parameters.selectSlot) {
  if (!m_store || !m_serverInfo || !props)
    throw std::invalid_argument("RestApiHandler: missing store, description or settings");
  auto all = [this](const char* event) { return [this, event](const auto&) { sendNotification("all", event); }; };
  // Clients hear of a change of the slot, not of every set: a refused selection, which goes back at
  // once, and a device set up again on the same slot are none. The device's own listener has
  // answered a selection before this one runs, so the value read here is the outcome.
  m_announcedSlot = parameters.activeSlot ? parameters.activeSlot->get().index : -1;
  m_activeSlot = {parameters.activeSlot, [this](const ActiveSlot&) {
                    std::lock_guard<std::mutex> lock(m_activeSlotMutex);
                    // A running PUT of the slot announces the outcome itself, so this listener
                    // keeps quiet until none is left.
                    if (m_slotRequests == 0) announceActiveSlot("all");
                  }};
  m_operationMode = {parameters.operationMode, all("operation-mode-changed")};
  m_speakerGain = {parameters.speakerGain, all("speaker-gain-changed")};
  m_inputEqLowGain = {parameters.inputEqLowGain, all("eq-changed")};
  m_inputEqHighGain = {parameters.inputEqHighGain, all("eq-changed")};
  m_measurementMode = {parameters.measurementMode, [this](const bool& on) {
                         sendNotification("all", on ? "measurement-mode-enter" : "measurement-mode-exit");
                       }};
  m_slotsUpdated = {parameters.slotsUpdated, all("slots-updated")};

  const bool secure = props->get<bool>("secure", false);
  std::string url = secure ? "https" : "http";
  url += "://*";
  // The port defaults to 443 when secure and to 80 otherwise, and is appended unless it is 80:
  // secure alone ends in ":443", a port of 8080 in ":8080".
  const int configuredPort = props->get<int32_t>("port", secure ? 443 : 80);
  if (configuredPort != 80) url += ":" + std::to_string(configuredPort);
  m_server = siesta::server::createServer(url);

  const std::string folder = props->get<std::string>("serveFolder", "");
  if (!folder.empty()) m_tokens += m_server->addDirectory("/", folder);

  m_configToken = m_serverInfo->getProps()->registerChangeCallback([this] { onConfigChanged(); });

  // Created before the websocket is added, since its factory dereferences m_senders for every
  // connection.
  m_senders = std::make_unique<NotificationSenders>(kNotificationSenderThreads);
  m_tokens += m_server->addTextWebsocket(
      "/api/notification",
      [this](siesta::server::websocket::Writer& writer) -> std::unique_ptr<siesta::server::websocket::Reader> {
        ZLOGS_DEBUG("Websocket connected");
        return std::make_unique<SubscriberImpl>(this, *m_senders, writer);
      },
      kMaxNotificationClients);

  using siesta::HttpMethod;
  auto route = [this](HttpMethod method, const char* path, void (RestApiHandler::*fn)(const Request&, Response&)) {
    m_tokens += m_server->addRoute(method, path, [this, fn](const Request& q, Response& r) { (this->*fn)(q, r); });
  };
  route(HttpMethod::GET, "/api/active-slot", &RestApiHandler::getActiveSlot);
  route(HttpMethod::PUT, "/api/active-slot", &RestApiHandler::putActiveSlot);
  route(HttpMethod::GET, "/api/list-slots", &RestApiHandler::getSlotList);
  route(HttpMethod::GET, "/api/filtering", &RestApiHandler::getFiltering);
  route(HttpMethod::PUT, "/api/filtering", &RestApiHandler::putFiltering);
  route(HttpMethod::GET, "/api/limits/speaker", &RestApiHandler::getSpeakerLimits);
  route(HttpMethod::GET, "/api/speaker", &RestApiHandler::getSpeakerGain);
  route(HttpMethod::PUT, "/api/speaker", &RestApiHandler::putSpeakerGain);
  route(HttpMethod::PUT, "/api/notify", &RestApiHandler::putNotify);
  route(HttpMethod::GET, "/api/config", &RestApiHandler::getConfig);
  route(HttpMethod::PUT, "/api/config", &RestApiHandler::putConfig);

  bool inputEq = false;
  for (const auto& section : m_serverInfo->getSections()) {
    if (section.disposition() == zio::endpoint::SECTION_DISPOSITION_INPUT_EQ) inputEq = true;
  }
  if (inputEq) {
    route(HttpMethod::GET, "/api/limits/inputeq", &RestApiHandler::getInputEQLimits);
    route(HttpMethod::GET, "/api/inputeq", &RestApiHandler::getInputEQ);
    route(HttpMethod::PUT, "/api/inputeq", &RestApiHandler::putInputEQ);
  }

  // Both settings are optional. Without "configWhitelist" the whitelist stays empty and
  // putConfig() refuses every name.
  const json urls = props->get<json>("urls", json());
  if (!urls.is_null()) addCommandRoutes(urls);
  const json whitelist = props->get<json>("configWhitelist", json());
  if (!whitelist.is_null()) compileWhitelist(whitelist);

  // Last, so that the routes, the whitelist and the effects of the init commands are in place
  // before requests are served.
  m_server->start();
  ZLOGS_INFO("Started HTTP/REST server at " << url << ", port = " << port());
}

RestApiHandler::~RestApiHandler() = default;

int RestApiHandler::port() const {
  try {
    return m_server->port();
  } catch (const std::exception&) {
    return -1;
  }
}

// Enters the subscriber under its id and returns a token that undoes this. The token is a null
// shared_ptr whose deleter does the removal when the last copy goes. It captures this, so it must
// not outlive the handler.
std::shared_ptr<void> RestApiHandler::registerSubscriber(const std::string& id,
                                                         std::shared_ptr<Subscriber> subscriber) {
  Subscriber* const own = subscriber.get();
  {
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    m_subscribers.emplace(id, std::move(subscriber));
  }
  // Removes the entry only while it is still this subscriber's: a release never takes away a
  // newer registration under the same id.
  return std::shared_ptr<void>(nullptr, [this, id, own](void*) {
    std::shared_ptr<Subscriber> removed;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    const auto it = m_subscribers.find(id);
    if (it != m_subscribers.end() && it->second.get() == own) {
      removed = std::move(it->second);
      m_subscribers.erase(it);
    }
  });
}

// Offers the event to each subscriber, which decides by the id whether to take it. The list is
// copied under the lock and notified after it, so registration is not held up and a subscriber
// unregistered meanwhile stays alive until it has been called.
void RestApiHandler::sendNotification(const std::string& id, const std::string& event) {
  ZLOGS_DEBUG("id = " << id << ", event = " << event);
  std::vector<std::shared_ptr<Subscriber>> snapshot;
  {
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    snapshot.reserve(m_subscribers.size());
    for (const auto& entry : m_subscribers) snapshot.push_back(entry.second);
  }
  for (const auto& subscriber : snapshot) subscriber->notify(id, event);
}

void RestApiHandler::sendNotification(const Request& request, const std::string& event) {
  const auto& queries = request.getQueries();
  const auto it = queries.find("id");
  sendNotification(it == queries.end() ? std::string("all") : it->second, event);
}

void RestApiHandler::getActiveSlot(const Request&, Response& response) {
  ZLOGS_DEBUG("");
  setResponse(response, json{{"index", m_activeSlot->get().index}});
}

// Selects a slot through m_selectSlot, or by setting the property when there is no such function
// or it answers false. A bad or out of range index is a 400, an empty slot or an exception from
// m_selectSlot a 409, a failure to set the property a 403.
void RestApiHandler::putActiveSlot(const Request& request, Response&) {
  const int index = parseInt("index", query(request, "index"));
  ZLOGS_DEBUG("index = " << index);
  if (index < 0 || index >= m_store->getNumberOfAvailableSlots()) {
    throw siesta::Exception(HttpStatus::BAD_REQUEST, "Slot index out of range");
  }
  // The client hears that a slot plays only when it does: an empty slot, or one the device
  // cannot play, is an error with the device's reason, and the playing slot stays.
  if (!m_store->slotExists(index))
    throw siesta::Exception(HttpStatus::CONFLICT, "Slot index " + std::to_string(index) + " not populated");
  // The requester knows of its own selection, so the others alone hear of it, once the device has
  // answered; a refusal leaves the slot as it was, which nobody hears of.
  const auto& queries = request.getQueries();
  const auto requester = queries.find("id");
  bool selected = false;
  {
    // The count, not the lock, spans the selection: the listener on the active slot takes this
    // same mutex and would block if it ran inside the call.
    std::lock_guard<std::mutex> lock(m_activeSlotMutex);
    ++m_slotRequests;
  }
  // Runs on return and on throw. Say slot 2 was announced and client "a" selects 3: the listener
  // stays silent, then this sends the event to the clients other than "a". If the selection throws
  // and the slot is still 2, nothing is sent. If another request has moved the slot on meanwhile,
  // the index differs and "a" is told too.
  const auto announce = util::onScopeExit([&] {
    std::lock_guard<std::mutex> lock(m_activeSlotMutex);
    --m_slotRequests;
    const bool own = selected && requester != queries.end() && m_activeSlot->get().index == index;
    announceActiveSlot(own ? requester->second : std::string("all"));
  });
  bool played = false;
  if (m_selectSlot) {
    try {
      played = m_selectSlot(index);
    } catch (const std::exception& e) {
      throw siesta::Exception(HttpStatus::CONFLICT, e.what());
    }
  }
  if (!played) {
    try {
      ActiveSlot value = m_activeSlot->get();
      value.index = index;
      m_activeSlot->set(m_activeSlot.id(), value);
    } catch (const std::exception& e) {
      throw siesta::Exception(HttpStatus::FORBIDDEN, e.what());
    }
  }
  selected = true;
}

// Sends the event once per real change by comparing with the last announced slot. Callers hold
// m_activeSlotMutex, so that the comparison and the update of m_announcedSlot stay together.
void RestApiHandler::announceActiveSlot(const std::string& except) {
  const int index = m_activeSlot->get().index;
  if (index == m_announcedSlot) return;
  m_announcedSlot = index;
  sendNotification(except, "active-slot-changed");
}

void RestApiHandler::getSlotList(const Request&, Response& response) {
  ZLOGS_DEBUG("");
  json list;  // null when no slot holds a filter
  const std::filesystem::path root = m_store->filterStorePath(-1);
  for (int i = 0; i < m_store->getNumberOfAvailableSlots(); ++i) {
    if (!m_store->slotExists(i)) continue;
    zio::endpoint::SlotInfo info;
    try {
      info = m_store->getInfoForSlot(i);
    } catch (const std::exception&) {
      continue;  // deleted meanwhile
    }
    // The first push_back turns the null value into an array, so without entries the body reads
    // null, not [].
    list.push_back(json{{"description", info.description()},
                        {"filter_type", info.filter_type_name()},
                        {"index", i},
                        {"name", info.name()},
                        {"path", (root / std::to_string(i)).string()}});
  }
  setResponse(response, list);
}

void RestApiHandler::getFiltering(const Request&, Response& response) {
  ZLOGS_DEBUG("");
  setResponse(response, json{{"enabled", m_operationMode->get().filtering_enabled() ? 1 : 0}});
}

void RestApiHandler::putFiltering(const Request& request, Response&) {
  // Parsed outside the try, so bad text stays a 400, while a failure to set the mode becomes a
  // 403.
  const bool on = parseSwitch("enabled", query(request, "enabled"));
  ZLOGS_DEBUG("enable = " << on);
  try {
    zio::endpoint::OperationMode mode = m_operationMode->get();
    mode.set_gain_enabled(on);
    mode.set_delay_enabled(on);
    mode.set_filtering_enabled(on);
    m_operationMode->set(m_operationMode.id(), mode);
    sendNotification(request, "operation-mode-changed");
  } catch (const std::exception& e) {
    throw siesta::Exception(HttpStatus::FORBIDDEN, e.what());
  }
}

void RestApiHandler::getSpeakerLimits(const Request&, Response& response) {
  ZLOGS_DEBUG("");
  const zio::endpoint::GainInfo limits = m_serverInfo->getSpeakerGainInfo().value_or(zio::endpoint::GainInfo());
  setResponse(response, json{{"max", limits.max_value()},
                             {"min", limits.min_value()},
                             {"step", limits.step_size()},
                             {"units", limits.units()}});
}

void RestApiHandler::getSpeakerGain(const Request&, Response& response) {
  ZLOGS_DEBUG("");
  setResponse(response, json{{"gain", static_cast<double>(m_speakerGain->get())}});
}

void RestApiHandler::putSpeakerGain(const Request& request, Response&) {
  const std::string& text = query(request, "gain");
  ZLOGS_DEBUG("gain = " << text);
  float gain = parseFiniteFloat("gain", text);
  // A gain out of range is limited, not refused: with limits of -20 to 10, a request for 15 sets
  // 10. Without limits the parsed value is set as it is.
  if (const auto limits = m_serverInfo->getSpeakerGainInfo())
    gain = clampTo(gain, limits->min_value(), limits->max_value());
  m_speakerGain->set(m_speakerGain.id(), gain);
  sendNotification(request, "speaker-gain-changed");
}

void RestApiHandler::putNotify(const Request& request, Response&) {
  const std::string& change = query(request, "change");
  // The change goes to every client in a text frame, which holds UTF-8 only: a client would drop
  // its connection at any other bytes.
  if (utils::utf8InvalidAt(change) != std::string::npos)
    throw siesta::Exception(HttpStatus::BAD_REQUEST, "The change is not UTF-8 text");
  ZLOGS_DEBUG("change: " << change);
  sendNotification(request, change);
}

void RestApiHandler::getInputEQLimits(const Request& request, Response& response) {
  const int index = parseInt("index", query(request, "index"));
  ZLOGS_DEBUG("");
  if (index != 0 && index != 1) throw siesta::Exception(HttpStatus::NOT_FOUND, "");
  setResponse(response, json{{"max", kEqLimits[index].max},
                             {"min", kEqLimits[index].min},
                             {"step", static_cast<double>(0.1f)},
                             {"units", "dB"}});
}

void RestApiHandler::getInputEQ(const Request& request, Response& response) {
  const int index = parseInt("index", query(request, "index"));
  ZLOGS_DEBUG("");
  if (index != 0 && index != 1) throw siesta::Exception(HttpStatus::NOT_FOUND, "");
  const float gain = index == 0 ? m_inputEqLowGain->get() : m_inputEqHighGain->get();
  setResponse(response, json{{"gain", static_cast<double>(gain)}, {"index", index}});
}

void RestApiHandler::putInputEQ(const Request& request, Response&) {
  const int index = parseInt("index", query(request, "index"));
  float gain = parseFiniteFloat("gain", query(request, "gain"));
  ZLOGS_DEBUG("index = " << index << " gain = " << gain);
  if (index != 0 && index != 1) throw siesta::Exception(HttpStatus::NOT_FOUND, "");
  // A gain of 9 becomes 7 for index 0 and 4 for index 1.
  gain = clampTo(gain, kEqLimits[index].min, kEqLimits[index].max);
  if (index == 1) {
    m_inputEqHighGain->set(m_inputEqHighGain.id(), gain);
  } else {
    m_inputEqLowGain->set(m_inputEqLowGain.id(), gain);
  }
  sendNotification(request, "eq-changed");
}

void RestApiHandler::getConfig(const Request& request, Response& response) {
  ZLOGS_DEBUG("");
  const std::string& name = query(request, "name");
  try {
    setResponse(response, json{{"value", m_serverInfo->getProps()->get<json>(name)}});
  } catch (const std::exception& e) {
    throw siesta::Exception(HttpStatus::NOT_FOUND, e.what());
  }
}

// Changes one setting if it exists and the whitelist allows it. The checks run in that order,
// giving 404 and then 403, and the value is parsed last, so a name that may not be set is refused
// whatever its value.
void RestApiHandler::putConfig(const Request& request, Response&) {
  ZLOGS_DEBUG("");
  try {
    const std::string& name = query(request, "name");
    const auto props = m_serverInfo->getProps();
    if (!props->has(name)) throw siesta::Exception(HttpStatus::NOT_FOUND, name);
    bool allowed = false;
    for (const auto& entry : m_whitelist) {
      // The whole name must match: an entry "audio" does not allow "audio.gain".
      if (std::regex_match(name, entry)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) throw siesta::Exception(HttpStatus::FORBIDDEN, name);
    // The value must be JSON, so a string needs its quotes: 5 and "on" with its quotes are
    // accepted, a bare on is a 400, as is nesting beyond kMaxJsonDepth.
    props->set<json>(name, readJsonValue(query(request, "value")));
    sendNotification(request, "config-changed");
  } catch (const siesta::Exception&) {
    throw;
  } catch (const std::exception& e) {
    throw siesta::Exception(HttpStatus::BAD_REQUEST, e.what());
  }
}

void RestApiHandler::onConfigChanged() { sendNotification("all", "config-changed"); }

void RestApiHandler::notifyConfigUpdate() { onConfigChanged(); }

// An entry that is no string or no valid expression is logged and left out; the others still
// count. A dropped entry can therefore only narrow what putConfig() accepts.
void RestApiHandler::compileWhitelist(const json& list) {
  for (const auto& element : list) {
    try {
      m_whitelist.emplace_back(element.get<std::string>(), std::regex::extended | std::regex::optimize);
    } catch (const std::exception& e) {
      ZLOGS_ERROR(e.what());
    }
  }
}

// Adds routes that run configured commands. Each entry needs a "url" and may have "get", "put" and
// "init", where null counts as absent. A missing "url" throws out of the constructor, while a
// failing init command is just logged.
void RestApiHandler::addCommandRoutes(const json& urls) {
  for (const auto& entry : urls) {
    const std::string url = entry.at("url").get<std::string>();
    std::string paramName;
    if (entry.contains("param_name") && !entry["param_name"].is_null())
      paramName = entry["param_name"].get<std::string>();
    if (entry.contains("get") && !entry["get"].is_null()) {
      const std::string command = entry["get"].get<std::string>();
      // The lambda copies the strings, since the settings they come from are gone once the
      // constructor returns. Nothing of the request reaches the command.
      m_tokens += m_server->addRoute(siesta::HttpMethod::GET, url,
                                     [command, paramName, url](const Request&, Response& response) {
                                       std::string output;
                                       const int status = utils::execCommand(command, &output);
                                       if (status != 0) {
                                         const std::string text = "Error code: " + std::to_string(status);
                                         ZLOGS_ERROR("REST GET error for URL '" << url << "':" << text);
                                         throw siesta::Exception(HttpStatus::INTERNAL_SERVER_ERROR, text);
                                       }
                                       if (!paramName.empty()) {
                                         setResponse(response, json{{paramName, trim(output)}});
                                       } else {
                                         response.addHeader("mime-type", "text/plain");
                                         response.setBody(trim(output));
                                       }
                                     });
    }
    if (entry.contains("put") && !entry["put"].is_null()) {
      const std::string command = entry["put"].get<std::string>();
      m_tokens += m_server->addRoute(
          siesta::HttpMethod::PUT, url, [command, paramName, url](const Request& request, Response&) {
            std::string value;
            if (!paramName.empty()) {
              const auto& queries = request.getQueries();
              const auto it = queries.find(paramName);
              if (it == queries.end()) {
                throw siesta::Exception(HttpStatus::BAD_REQUEST, "Could not find param '" + paramName + "'");
              }
              value = it->second;
            } else {
              value = request.getBody();
            }
            std::string output;
            int status = -1;
            try {
              // The value goes in as a single argument, not as part of the command text. A NUL
              // byte in it throws invalid_argument, which is answered as a 400.
              status = runCommandWithArgument(command, value, output);
            } catch (const std::invalid_argument& e) {
              throw siesta::Exception(HttpStatus::BAD_REQUEST, e.what());
            }
            // The number is a wait status: a command that exits with 1 is reported as "Error
            // (256)" on Linux, followed by its trimmed output if there is any.
            if (status != 0) {
              const std::string trimmed = trim(output);
              std::string text = "Error (" + std::to_string(status) + ")";
              if (!trimmed.empty()) text += ": " + trimmed;
              ZLOGS_ERROR("REST PUT error for URL '" << url << "':" << text);
              throw siesta::Exception(HttpStatus::INTERNAL_SERVER_ERROR, text);
            }
          });
    }
    // Runs once, in the constructor and before the server starts, so a slow command delays the
    // start.
    if (entry.contains("init") && !entry["init"].is_null()) {
      try {
        const std::string command = entry["init"].get<std::string>();
        ZLOGS_DEBUG("Running init (" << command << ") for URL " << url);
        std::string output;
        const int status = utils::execCommand(command, &output);
        if (status != 0)
          ZLOGS_ERROR("Init error for URL '" << url << "': "
                                             << "Error code: " << status);
        if (!output.empty()) ZLOGS_INFO("init URL " << url << " result: " << output);
      } catch (const std::exception& e) {
        ZLOGS_ERROR("Exception during init for URL " << url << ": " << e.what());
      }
    }
  }
}

}  // namespace rest
