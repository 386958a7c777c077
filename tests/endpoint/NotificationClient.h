#pragma once
// A calibration client's side of the Notifications stream: a reader thread collects what the
// device sends; the test waits for messages with a time limit.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "zio/endpoint/endpoint_device.grpc.pb.h"

namespace endpointtest {

class NotificationClient {
 public:
  explicit NotificationClient(zio::endpoint::EndpointDevice::Stub& stub) {
    m_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    m_stream = stub.Notifications(&m_context);
    m_reader = std::thread([this] {
      zio::endpoint::NotificationInfo info;
      while (m_stream->Read(&info)) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_messages.push_back(info);
        m_changed.notify_all();
      }
      std::lock_guard<std::mutex> guard(m_mutex);
      m_ended = true;
      m_changed.notify_all();
    });
  }
  ~NotificationClient() { close(); }
  NotificationClient(const NotificationClient&) = delete;
  NotificationClient& operator=(const NotificationClient&) = delete;

  // The next message from the device, or nothing when none came in time or the stream ended.
  std::optional<zio::endpoint::NotificationInfo> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [this] { return !m_messages.empty() || m_ended; });
    if (m_messages.empty()) return std::nullopt;
    auto info = m_messages.front();
    m_messages.pop_front();
    return info;
  }

  // The changes of the next message, as numbers; empty when none came.
  std::vector<int> nextChanges(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<int> changes;
    if (auto info = next(timeout)) {
      for (int c : info->changes()) changes.push_back(c);
    }
    return changes;
  }

  bool send(const std::vector<int>& changes) {
    zio::endpoint::ClientNotificationInfo message;
    for (int c : changes) message.add_changes(static_cast<zio::endpoint::ClientChangeType>(c));
    return m_stream->Write(message);
  }

  // Waits until the device has ended the stream.
  bool waitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_ended; });
  }

  // Ends the call from this side (when the device has not) and gives its final status.
  grpc::Status close() {
    if (m_finished) return m_status;
    if (!waitEnded(std::chrono::milliseconds(0))) m_context.TryCancel();
    m_reader.join();
    m_status = m_stream->Finish();
    m_finished = true;
    return m_status;
  }

 private:
  grpc::ClientContext m_context;
  std::unique_ptr<grpc::ClientReaderWriter<zio::endpoint::ClientNotificationInfo, zio::endpoint::NotificationInfo>>
      m_stream;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<zio::endpoint::NotificationInfo> m_messages;
  bool m_ended = false;
  bool m_finished = false;
  grpc::Status m_status;
};

}  // namespace endpointtest
