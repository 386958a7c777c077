/*
 * Joins the RPC service to one shared device description and to the backend's notification
 * messages. The constructor builds the session helpers and then, if the description gives a
 * notification URL, starts a server whose handlers call back into this object. A backend change
 * becomes a ChangeType that goes through addNotification to the notification session, which also
 * serves the client stream; a sample rate update goes into the description and queues nothing. The
 * server is started last and stopped first, because its handlers use the other members.
 */
#include "endpoint/service/BaseRpcHandler.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "CallPlaces.h"
#include "NotificationSession.h"
#include "StimuliSession.h"
#include "log/log.h"
#include "zrpc/ClientContext.h"
#include "zrpc/Server.h"
#include "endpoint/backend/backend_messages.h"

namespace ep = zio::endpoint;

namespace {

// Called from the initializer list, so a null description throws std::invalid_argument there
// instead of being dereferenced for the TransferSession.
const ServerInfo& checked(const std::shared_ptr<ServerInfo>& serverInfo) {
  if (!serverInfo) throw std::invalid_argument("BaseRpcHandler needs a device description");
  return *serverInfo;
}

}  // namespace

// The initializers read m_serverInfo, as the parameter has been moved from; m_serverInfo must
// therefore be declared before m_transfer.
BaseRpcHandler::BaseRpcHandler(std::shared_ptr<ServerInfo> serverInfo)
    : m_serverInfo(std::move(serverInfo)),
      m_transfer(std::make_unique<TransferSession>(checked(m_serverInfo))),
      m_notifications(std::make_unique<NotificationSession>(*this)),
      m_stimuli(std::make_unique<StimuliSession>(kMaxStimuliStarts)),
      m_transferEnds(std::make_unique<endpoint_detail::CallPlaces>(kMaxTransferEnds)) {
  const std::string url = m_serverInfo->getUrlFromBackend("notification");
  // Without a URL m_backendServer stays null and the service runs without backend messages.
  if (url.empty()) return;
  m_backendServer = std::make_unique<zrpc::Server>(url);
  m_backendServer->setHandlerWithArg<notification_change_msg>(
      backend_notification_change_set, [this](const notification_change_msg& msg) { onBackendChange(msg.change); });
  m_backendServer->setHandlerWithArg<notification_sample_rate_updated>(
      backend_notification_sample_rate_updated,
      [this](const notification_sample_rate_updated& msg) { onBackendSampleRate(msg); });
  // Started after both handlers are registered, so no message can arrive before its handler
  // exists.
  m_backendServer->startServer();
}

BaseRpcHandler::~BaseRpcHandler() {
  // No backend notification may reach a service that is going away.
  m_backendServer.reset();
  m_notifications->close(true);
}

void BaseRpcHandler::closeNotifications() { m_notifications->close(false); }

void BaseRpcHandler::onBackendChange(uint32_t change) {
  switch (change) {
    case backend_change_master_volume:
      ZLOG_DEBUG("Received master volume change notification");
      addNotification(ep::SPEAKER_GAIN_CHANGED);
      break;
    case backend_change_mic_gain:
      ZLOG_DEBUG("Received mic gain change notification");
      addNotification(ep::MIC_GAIN_CHANGED);
      break;
    case backend_change_active_slot:
      ZLOG_DEBUG("Received active slot change notification");
      addNotification(ep::ACTIVE_SLOT_CHANGED);
      break;
    case backend_change_filtering_state:
      ZLOG_DEBUG("Received filtering state change notification");
      addNotification(ep::FILTERING_STATE_CHANGED);
      break;
    case backend_change_capture_device:
      ZLOG_DEBUG("Received capture device change notification");
      // A failure here reaches the backend as the reply's status; nothing is queued.
      updateStreamingInfoFromBackends();
      // Queued after the refresh, so that a client reacting to it does not read the description
      // from before the refresh.
      addNotification(ep::DEVICE_INFO_CHANGED);
      break;
    default:
      break;
  }
}

void BaseRpcHandler::onBackendSampleRate(const notification_sample_rate_updated& update) {
  ZLOGS_DEBUG("Sample rate updated: rate = " << update.rate << ", stimuli = " << update.stimuli_rate);
  // The stimuli rate alone is stored; update.rate is just logged.
  m_serverInfo->updateSweepInformation(static_cast<float>(update.stimuli_rate));
}

// The first non-empty list decides, in the order FIIR, dual rate, multi rate: a description with
// both dual-rate and multi-rate entries answers DUAL_RATE_FILTER.
ep::FilterType BaseRpcHandler::onGetHarthFilterType() const {
  const auto state = m_serverInfo->state();
  if (!state->fiirInfos.empty()) return ep::FIIR_FILTER;
  if (!state->drfirInfos.empty()) return ep::DUAL_RATE_FILTER;
  if (!state->mrfirInfos.empty()) return ep::MULTI_RATE_FILTER;
  throw std::runtime_error("No filters defined for harth section");
}

// ---- Change notifications ----

void BaseRpcHandler::addNotification(ep::ChangeType type) { m_notifications->add(type); }

void BaseRpcHandler::addDeviceConnectionListener(std::function<void(bool)> listener) {
  m_notifications->addConnectionListener(std::move(listener));
}

grpc::Status BaseRpcHandler::Notifications(
    grpc::ServerContext* context, grpc::ServerReaderWriter<ep::NotificationInfo, ep::ClientNotificationInfo>* stream) {
  ZLOG_DEBUG("%s", "");
  return m_notifications->serve(context, stream);
}
