#include "endpoint/service/BaseRpcHandler.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "log/log.h"
#include "zrpc/ClientContext.h"
#include "zrpc/Server.h"
#include "endpoint/backend/backend_messages.h"

namespace ep = zio::endpoint;

namespace {

// How often the Notifications call hands queued changes to its client.
constexpr auto kDrainPeriod = std::chrono::milliseconds(50);
// How often the reader looks for cancellation once the client has closed its sending side.
constexpr auto kReaderPollPeriod = std::chrono::milliseconds(10);

}  // namespace

BaseRpcHandler::BaseRpcHandler(std::shared_ptr<ServerInfo> serverInfo) : m_serverInfo(std::move(serverInfo)) {
  if (!m_serverInfo) throw std::invalid_argument("BaseRpcHandler needs a device description");
  const std::string url = m_serverInfo->getUrlFromBackend("notification");
  if (url.empty()) return;
  m_backendServer = std::make_unique<zrpc::Server>(url);
  m_backendServer->setHandlerWithArg<notification_change_msg>(
      backend_notification_change_set, [this](const notification_change_msg& msg) { onBackendChange(msg.change); });
  m_backendServer->setHandlerWithArg<notification_sample_rate_updated>(
      backend_notification_sample_rate_updated,
      [this](const notification_sample_rate_updated& msg) { onBackendSampleRate(msg); });
  m_backendServer->startServer();
}

BaseRpcHandler::~BaseRpcHandler() {
  // No backend notification may reach a service that is going away.
  m_backendServer.reset();
  cancelNotificationsClient(true);
}

void BaseRpcHandler::closeNotifications() { cancelNotificationsClient(false); }

void BaseRpcHandler::cancelNotificationsClient(bool hooksGone) {
  {
    std::lock_guard<std::mutex> guard(m_clientContextMutex);
    m_closing = true;
    if (hooksGone) m_hooksGone = true;
    if (auto client = m_client.lock()) client->TryCancel();
  }
  // The running call holds this until it has ended.
  std::lock_guard<std::mutex> wait(m_clientMutex);
}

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
      addNotification(ep::DEVICE_INFO_CHANGED);
      break;
    default:
      break;
  }
}

void BaseRpcHandler::onBackendSampleRate(const notification_sample_rate_updated& update) {
  ZLOGS_DEBUG("Sample rate updated: rate = " << update.rate << ", stimuli = " << update.stimuli_rate);
  m_serverInfo->updateSweepInformation(static_cast<float>(update.stimuli_rate));
}

ep::FilterType BaseRpcHandler::onGetHarthFilterType() const {
  const auto state = m_serverInfo->state();
  if (!state->fiirInfos.empty()) return ep::FIIR_FILTER;
  if (!state->drfirInfos.empty()) return ep::DUAL_RATE_FILTER;
  if (!state->mrfirInfos.empty()) return ep::MULTI_RATE_FILTER;
  throw std::runtime_error("No filters defined for harth section");
}

// ---- Change notifications ----

void BaseRpcHandler::addNotification(ep::ChangeType type) {
  {
    std::unique_lock<std::mutex> probe(m_clientMutex, std::try_to_lock);
    if (probe.owns_lock()) {
      ZLOG_DEBUG("No client connected");
      return;
    }
  }
  std::lock_guard<std::mutex> guard(m_changeMutex);
  m_changes.insert(type);
}

void BaseRpcHandler::addDeviceConnectionListener(std::function<void(bool)> listener) {
  std::lock_guard<std::mutex> guard(m_changeMutex);
  m_connectionListeners.push_back(std::move(listener));
}

void BaseRpcHandler::setDeviceConnectionStatus(bool connected) {
  std::lock_guard<std::mutex> guard(m_changeMutex);
  for (const auto& listener : m_connectionListeners) {
    // One failing listener must neither keep the others uninformed nor end the stream's call.
    try {
      listener(connected);
    } catch (const std::exception& e) {
      ZLOGS_WARNING("Device connection listener failed: " << e.what());
    }
  }
}

grpc::Status BaseRpcHandler::Notifications(
    grpc::ServerContext* context, grpc::ServerReaderWriter<ep::NotificationInfo, ep::ClientNotificationInfo>* stream) {
  ZLOG_DEBUG("%s", "");
  std::unique_lock<std::mutex> clientLock(m_clientMutex, std::try_to_lock);
  if (!clientLock.owns_lock()) {
    ZLOG_ERROR("Client already connected!");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "client already connected");
  }
  // The context belongs to gRPC; the shared owner only lets closeNotifications find it while
  // this call runs.
  std::shared_ptr<grpc::ServerContext> owner(context, [](grpc::ServerContext*) {});
  {
    std::lock_guard<std::mutex> guard(m_clientContextMutex);
    if (m_closing) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    m_client = owner;
  }
  auto forgetClient = [this] {
    std::lock_guard<std::mutex> guard(m_clientContextMutex);
    m_client.reset();
  };

  if (!stream->Write(ep::NotificationInfo())) {
    forgetClient();
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Notification write failed");
  }
  std::thread reader(&BaseRpcHandler::readClientNotifications, this, context, stream);
  setDeviceConnectionStatus(true);

  while (!context->IsCancelled()) {
    ep::NotificationInfo info;
    {
      std::lock_guard<std::mutex> guard(m_changeMutex);
      for (ep::ChangeType change : m_changes) info.add_changes(change);
      m_changes.clear();
    }
    if (info.changes_size() > 0) {
      ZLOG_DEBUG("Sending notification information to client");
      // A broken stream shows itself as cancellation.
      stream->Write(info);
    }
    std::this_thread::sleep_for(kDrainPeriod);
  }

  context->TryCancel();
  reader.join();
  forgetClient();
  bool hooksGone;
  {
    std::lock_guard<std::mutex> guard(m_clientContextMutex);
    hooksGone = m_hooksGone;
  }
  if (m_measurementMode.exchange(false) && !hooksGone) {
    try {
      onMeasurementModeExited();
    } catch (const std::exception& e) {
      ZLOGS_WARNING(e.what());
    }
  }
  setDeviceConnectionStatus(false);
  return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
}

void BaseRpcHandler::readClientNotifications(
    grpc::ServerContext* context, grpc::ServerReaderWriter<ep::NotificationInfo, ep::ClientNotificationInfo>* stream) {
  while (!context->IsCancelled()) {
    ep::ClientNotificationInfo message;
    if (!stream->Read(&message)) {
      // The client has closed its sending side; only cancellation ends the call.
      std::this_thread::sleep_for(kReaderPollPeriod);
      continue;
    }
    for (int change : message.changes()) {
      try {
        if (change == ep::MEASUREMENT_MODE_ENTERED) {
          onMeasurementModeEntered();
          m_measurementMode.exchange(true);
        } else if (change == ep::MEASUREMENT_MODE_EXITED) {
          onMeasurementModeExited();
          m_measurementMode.exchange(false);
        }
      } catch (const std::exception& e) {
        ZLOGS_WARNING(e.what());
      }
    }
  }
}
