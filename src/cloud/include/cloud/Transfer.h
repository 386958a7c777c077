#pragma once
// One blob transfer: a single HTTPS request (PUT of the whole object, or GET) to a pre-authorised URL,
// run on a task of its own. The base class counts bytes against the declared size, reports progress,
// honours cancellation and keeps one result code; the four kinds decide where the bytes come from or
// go to (memory or a caller's function).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/ProgressTracker.h"
#include "cloud/Uuid.h"
#include "cloud/ObjectMetadata.h"
#include "cloud/zc_sync.h"

namespace zc {

// The scheme, host, port and path of a URL: a signed URL's query and user part are credentials and
// never reach a log line or an error text.
std::string url_for_logs(const std::string& url);

// Called by start() with each new libcurl easy handle, before any other option is set. A failing
// option goes to `fail`, which releases the handle and throws. Trusts the authority of
// "ZOLVA_CA_OVERRIDE" (PEM text) instead of the system's when that variable is set.
using CurlOptionFailure = std::function<void(int curl_code, const std::string& message)>;
void set_curl_platform_options(void* handle, const CurlOptionFailure& fail);

class Transfer {
 public:
  // Limits of one request; a transfer that stays below 1 byte per second for `stall` ends with
  // ZC_RESULT_TIMEOUT, as does one that cannot connect within `connect`.
  struct Timeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::seconds stall{60};
  };

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The finished object for the caller, or null (always null for uploads).
  virtual const zc_sync_object* checkout() const;
  // Cancels a running request and waits until it has stopped.
  virtual ~Transfer();
  // Consume received bytes; the base accepts and discards them (an upload's response body).
  virtual int32_t download_callback_impl(const char* bytes, size_t count);
  // Fill the buffer with exactly `count` bytes; the base has none to give.
  virtual int32_t upload_callback_impl(char* buffer, size_t count);

  // Begins the request on a task of its own. Throws InvalidArgument when already started and
  // ThirdPartyError when libcurl refuses the set-up; the transfer then stays not started.
  void start();
  // Ends the request at once (result ZC_RESULT_CANCELLATION); never waits for the transfer's lock.
  void cancel();
  // Blocks until the request has ended; returns at once for a transfer that was never started.
  void wait();
  zc_sync_state state() const;

  // Only before start().
  void set_timeouts(const Timeouts& timeouts);

  const ObjectMetadata& metadata() const { return m_metadata; }
  const std::string& url() const { return m_url; }

  // libcurl's write and read functions; `user` is the transfer.
  static size_t curl_download_callback(char* bytes, size_t size, size_t items, void* user);
  static size_t curl_upload_callback(char* buffer, size_t size, size_t items, void* user);

 protected:
  Transfer(std::string url, ZC_SYNC_DIRECTION direction, const ObjectMetadata& metadata);
  // Cancels and joins the task. Every kind calls it first in its destructor, so the task never calls
  // into a kind that is half destroyed.
  void stop();

 private:
  void run(void* easy);
  size_t on_download(const char* bytes, size_t count);
  size_t on_upload(char* buffer, size_t count);
  // Records a failure unless an earlier one is already recorded, and stops the request.
  void fail_locked(int32_t code);

  const ObjectMetadata m_metadata;
  const std::string m_url;
  const ZC_SYNC_DIRECTION m_direction;

  mutable std::mutex m_lock;
  std::future<void> m_task;
  bool m_started = false;
  bool m_finished = false;
  std::condition_variable m_finished_signal;
  uint64_t m_bytes_sent = 0;
  uint64_t m_bytes_received = 0;
  int32_t m_result = 0;
  Timeouts m_timeouts;

  datamodel::ProgressTracker m_tracker{0.0f};

  // The running request's multi handle, so that cancel() can wake its wait at once.
  std::mutex m_wake_lock;
  void* m_multi = nullptr;
};

// Sends bytes held in memory.
class DirectUploader final : public Transfer {
 public:
  DirectUploader(std::string url, const ObjectMetadata& metadata, std::vector<char> bytes);
  ~DirectUploader() override;
  int32_t upload_callback_impl(char* buffer, size_t count) override;

 private:
  std::mutex m_mutex;
  uint64_t m_position = 0;
  const std::vector<char> m_bytes;
};

// Receives into memory; checkout() hands out the object with its bytes once the transfer succeeded.
class DirectDownloader final : public Transfer {
 public:
  DirectDownloader(std::string url, const ObjectMetadata& metadata);
  ~DirectDownloader() override;
  int32_t download_callback_impl(const char* bytes, size_t count) override;
  const zc_sync_object* checkout() const override;

 private:
  // Faults the mapping in ahead of the bytes, on a thread of its own, while the request waits for
  // the network.
  void prefault(char* region, size_t size);

  mutable std::mutex m_mutex;
  // One mapping of the declared size, made at the first bytes: it never moves or grows.
  char* m_bytes = nullptr;
  size_t m_mapped = 0;
  size_t m_received = 0;
  mutable zc_sync_object m_object;
  std::thread m_prefaulter;
  std::condition_variable m_prefault_signal;  // bytes landed, or stop
  bool m_stop_prefault = false;
};

// Asks a caller's function for the bytes: it writes exactly `count` bytes and returns `count` (0 once
// everything was sent), or returns -N to end the transfer with result N.
class CallbackUploader final : public Transfer {
 public:
  using Function = int (*)(void* buffer, int count, void* user);
  CallbackUploader(std::string url, const ObjectMetadata& metadata, Function function, void* user);
  ~CallbackUploader() override;
  int32_t upload_callback_impl(char* buffer, size_t count) override;

 private:
  const Function m_function;
  void* const m_user;
};

// Hands received bytes to a caller's function, which consumes them and returns `count`, or returns
// -N to end the transfer with result N. Never hands out more than the declared size.
class CallbackDownloader final : public Transfer {
 public:
  using Function = int (*)(const void* bytes, int count, void* user);
  CallbackDownloader(std::string url, const ObjectMetadata& metadata, Function function, void* user);
  ~CallbackDownloader() override;
  int32_t download_callback_impl(const char* bytes, size_t count) override;
  const zc_sync_object* checkout() const override;

 private:
  const Function m_function;
  void* const m_user;
  zc_sync_object m_object;
};

}  // namespace zc
