#pragma once
// The per-session uploader of log entries and statistics events: callers queue, one worker thread
// sends with retries and back-off.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <grpcpp/channel.h>

#include "cloud/zc.h"
#include "connect/commondata/log.pb.h"

namespace zc {

// A worker thread that runs queued jobs one at a time, in order.
class active {
 public:
  active();
  ~active();  // runs the jobs queued so far, then stops; later jobs are dropped
  void send(std::function<void()> job);

 private:
  void run();

  bool m_stop = false;  // written by the stop job only, on the worker
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  std::thread m_thread;
};

using keyval_map = std::map<std::string, std::variant<int32_t, float, std::string>>;

// At most the first 2048 bytes; datamodel::InvalidArgument "nullptr string" for null.
std::string copy_string(const char* s);
keyval_map copy_keyvals(const zc_key_variant_value* pairs, int count);

class log_sender {
 public:
  static constexpr size_t kLargestUnaryEntry = 3145728;
  static constexpr size_t kChunk = 32768;
  static constexpr int kAttempts = 8;

  explicit log_sender(const std::string& token_payload);
  virtual ~log_sender();

  void log_bin(commondata::LogEntry entry);
  void log_event(const char* name, const zc_key_variant_value* pairs, int count);
  int flush();
  void abort();
  // The session's current token; every later attempt presents it.
  void set_token(const std::string& token_payload);

 private:
  template <typename Call>
  void upload(const Call& call);
  void stream_log(const commondata::LogEntry& entry);
  void reconnect(int attempt);
  std::string token_text();

  int m_sticky = 0;  // worker only
  std::atomic<bool> m_abort{false};
  std::mutex m_tokenMutex;
  std::string m_token;
  std::shared_ptr<grpc::Channel> m_channel;  // worker only after construction
  active m_worker;                           // last: stops before the fields above go
};

}  // namespace zc
