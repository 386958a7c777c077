#pragma once
// The device's everyday controls over HTTP ("/api/..."), change events over the text websocket
// "/api/notification", the device configuration under "/api/config" and command-backed routes.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/Properties.h"
#include "description/ServerInfo.h"
#include "endpoint/store/FilterManager.h"
#include "parameter/Parameter.h"
#include "siesta/Server.h"
#include "zio/endpoint/operation_mode.pb.h"

namespace rest {

// A receiver of change events; decides itself whether an event addressed by `id` reaches it.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void notify(const std::string& id, const std::string& event) = 0;
};

class NotificationSenders;

class RestApiHandler {
 public:
  // Websocket clients of "/api/notification" served at once; one more is answered 503 "Too many
  // connections" until one of them closes.
  static constexpr unsigned long kMaxNotificationClients = 64;
  // Threads that send the events of every client.
  static constexpr size_t kNotificationSenderThreads = 4;

  struct ParameterHolder {
    parameter::Parameter<ActiveSlot>* activeSlot = nullptr;
    parameter::Parameter<zio::endpoint::OperationMode>* operationMode = nullptr;
    parameter::Parameter<float>* speakerGain = nullptr;
    parameter::Parameter<float>* inputEqLowGain = nullptr;
    parameter::Parameter<float>* inputEqHighGain = nullptr;
    parameter::Parameter<bool>* measurementMode = nullptr;
    parameter::Parameter<int>* slotsUpdated = nullptr;
    // Plays a stored slot and returns true once it plays; throws with the reason when the device
    // refuses it. False when no device is there to ask: the choice is then only recorded in
    // activeSlot, for the device that comes. Empty: always so.
    std::function<bool(int slot)> selectSlot;
  };

  RestApiHandler(ParameterHolder& parameters, std::shared_ptr<filter::FilterManager> store,
                 std::shared_ptr<ServerInfo> serverInfo, std::shared_ptr<properties::Props> props);
  ~RestApiHandler();
  RestApiHandler(const RestApiHandler&) = delete;
  RestApiHandler& operator=(const RestApiHandler&) = delete;

  int port() const;
  void notifyConfigUpdate();

  // Registers `subscriber` under `id` unless the id is taken; releasing the returned handle
  // removes that registration only (never a later one under the same id).
  std::shared_ptr<void> registerSubscriber(const std::string& id, std::shared_ptr<Subscriber> subscriber);
  // Hands the event to every registered subscriber. Subscribers queue it for the sender threads,
  // so this never waits for a client.
  void sendNotification(const std::string& id, const std::string& event);
  void sendNotification(const siesta::server::rest::Request& request, const std::string& event);

 private:
  using Request = siesta::server::rest::Request;
  using Response = siesta::server::rest::Response;

  void getActiveSlot(const Request&, Response&);
  void putActiveSlot(const Request&, Response&);
  void getSlotList(const Request&, Response&);
  void getFiltering(const Request&, Response&);
  void putFiltering(const Request&, Response&);
  void getSpeakerLimits(const Request&, Response&);
  void getSpeakerGain(const Request&, Response&);
  void putSpeakerGain(const Request&, Response&);
  void putNotify(const Request&, Response&);
  void getConfig(const Request&, Response&);
  void putConfig(const Request&, Response&);
  void getInputEQLimits(const Request&, Response&);
  void getInputEQ(const Request&, Response&);
  void putInputEQ(const Request&, Response&);
  void onConfigChanged();
  // Tells the clients of the active slot when it is not the one they heard of last: every client
  // but those registered under `except` ("all": every client). Needs m_activeSlotMutex.
  void announceActiveSlot(const std::string& except);
  void addCommandRoutes(const nlohmann::json& urls);
  void compileWhitelist(const nlohmann::json& list);

  std::shared_ptr<filter::FilterManager> m_store;
  std::shared_ptr<ServerInfo> m_serverInfo;
  const std::function<bool(int)> m_selectSlot;
  // The slot the clients heard of last, and the selections of this API still waiting for the
  // device's answer: while one waits, its request tells the clients, not the listener.
  std::mutex m_activeSlotMutex;
  int m_announcedSlot = -1;
  int m_slotRequests = 0;
  parameter::Parameter<ActiveSlot>::View m_activeSlot;
  parameter::Parameter<zio::endpoint::OperationMode>::View m_operationMode;
  parameter::Parameter<float>::View m_speakerGain;
  parameter::Parameter<float>::View m_inputEqLowGain;
  parameter::Parameter<float>::View m_inputEqHighGain;
  parameter::Parameter<bool>::View m_measurementMode;
  parameter::Parameter<int>::View m_slotsUpdated;
  std::mutex m_subscriberMutex;
  std::map<std::string, std::shared_ptr<Subscriber>> m_subscribers;
  // Outlives the server and its connections (declared before them), which close their queues.
  std::unique_ptr<NotificationSenders> m_senders;
  std::unique_ptr<properties::CallbackToken> m_configToken;
  std::vector<std::regex> m_whitelist;
  std::shared_ptr<siesta::server::Server> m_server;
  siesta::server::TokenHolder m_tokens;
};

}  // namespace rest
