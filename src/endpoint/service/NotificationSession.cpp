#include "NotificationSession.h"

#include <chrono>
#include <exception>
#include <thread>

#include "log/RateLimit.h"
#include "log/log.h"

namespace ep = zio::endpoint;

namespace {

// How often the call hands queued changes to its client.
constexpr auto kDrainPeriod = std::chrono::milliseconds(50);
// How often the reader looks for cancellation once the client has closed its sending side.
constexpr auto kReaderPollPeriod = std::chrono::milliseconds(10);

}  // namespace

void NotificationSession::close(bool hooksGone) {
  {
    std::lock_guard<std::mutex> guard(m_clientContextMutex);
    m_closing = true;
    if (hooksGone) m_hooksGone = true;
    if (auto client = m_client.lock()) client->TryCancel();
  }
  // The running call holds this until it has ended.
  std::lock_guard<std::mutex> wait(m_clientMutex);
}

void NotificationSession::add(ep::ChangeType type) {
  {
    std::unique_lock<std::mutex> probe(m_clientMutex, std::try_to_lock);
    if (probe.owns_lock()) {
      ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "addNotification", "%s", "No client connected");
      return;
    }
  }
  std::lock_guard<std::mutex> guard(m_changeMutex);
  m_changes.insert(type);
}

void NotificationSession::addConnectionListener(std::function<void(bool)> listener) {
  std::lock_guard<std::mutex> guard(m_changeMutex);
  m_connectionListeners.push_back(std::move(listener));
}

void NotificationSession::setConnected(bool connected) {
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

grpc::Status NotificationSession::serve(grpc::ServerContext* context, Stream* stream) {
  std::unique_lock<std::mutex> clientLock(m_clientMutex, std::try_to_lock);
  if (!clientLock.owns_lock()) {
    // Any client can ask again and again: the line goes through the one limit for what clients cause.
    zolva::log::logLimited(zolva::log::remoteRequestLimit(), zolva::log::ERROR, "Notifications", "Notifications taken",
                           "Client already connected!");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "client already connected");
  }
  // The context belongs to gRPC; the shared owner only lets close() find it while this call runs.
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
  std::thread reader(&NotificationSession::readClient, this, context, stream);
  setConnected(true);

  while (!context->IsCancelled()) {
    ep::NotificationInfo info;
    {
      std::lock_guard<std::mutex> guard(m_changeMutex);
      for (ep::ChangeType change : m_changes) info.add_changes(change);
      m_changes.clear();
    }
    if (info.changes_size() > 0) {
      ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "Notifications", "%s", "Sending notification information to client");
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
      m_device.onMeasurementModeExited();
    } catch (const std::exception& e) {
      ZLOG_UNDER(zolva::log::WARNING, "Notifications", "%s", e.what());
    }
  }
  setConnected(false);
  return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
}

void NotificationSession::readClient(grpc::ServerContext* context, Stream* stream) {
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
          m_device.onMeasurementModeEntered();
          m_measurementMode.exchange(true);
        } else if (change == ep::MEASUREMENT_MODE_EXITED) {
          m_device.onMeasurementModeExited();
          m_measurementMode.exchange(false);
        }
      } catch (const std::exception& e) {
        ZLOG_UNDER(zolva::log::WARNING, "readClientNotifications", "%s", e.what());
      }
    }
  }
}
