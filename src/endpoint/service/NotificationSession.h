#pragma once
// The change notifications of the endpoint service: the one connected Notifications client, the
// changes queued for it, who listens for it to come and go, and the measurement mode that client
// sets. Every method may be called from several threads at once.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include "endpoint/hooks/DeviceHooks.h"
#include "zio/endpoint/notification_info.pb.h"

class NotificationSession {
 public:
  using Stream = grpc::ServerReaderWriter<zio::endpoint::NotificationInfo, zio::endpoint::ClientNotificationInfo>;

  // The measurement-mode hooks run on the device (borrowed).
  explicit NotificationSession(DeviceHooks& device) : m_device(device) {}

  // Serves one client until its call is cancelled: RESOURCE_EXHAUSTED while another is connected,
  // CANCELLED once closed.
  grpc::Status serve(grpc::ServerContext* context, Stream* stream);
  // Queues a change for the connected client; without a client it is dropped.
  void add(zio::endpoint::ChangeType type);
  // listener(true) when a client connects, listener(false) when its call ends.
  void addConnectionListener(std::function<void(bool)> listener);
  // Ends a connected stream and waits until its call has returned, running the measurement-mode
  // exit hook when the client was in measurement mode, unless the device's hooks are gone. Later
  // calls are refused. Safe to call more than once.
  void close(bool hooksGone);
  bool inMeasurementMode() const { return m_measurementMode.load(); }

 private:
  void readClient(grpc::ServerContext* context, Stream* stream);
  void setConnected(bool connected);

  DeviceHooks& m_device;
  // Held by the one running call for its whole length; only ever try-locked, except by close,
  // which waits on it for the call to end.
  std::mutex m_clientMutex;
  // Guards m_client and the closing flags.
  std::mutex m_clientContextMutex;
  std::weak_ptr<grpc::ServerContext> m_client;
  bool m_closing = false;
  bool m_hooksGone = false;
  // Guards m_changes and m_connectionListeners.
  std::mutex m_changeMutex;
  std::set<zio::endpoint::ChangeType> m_changes;
  std::vector<std::function<void(bool)>> m_connectionListeners;
  std::atomic<bool> m_measurementMode{false};
};
