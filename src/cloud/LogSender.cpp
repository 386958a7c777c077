/*
 * Uploads a session's log entries and events on a background thread, so that logging calls need
 * not wait for the network. A C call checks its arguments, takes the session lock, makes the
 * uploader if there is none and queues a job that owns its data. One worker runs the jobs in order
 * and retries failed sends; m_sticky remembers a failure until flush() collects it. After
 * construction m_channel and m_sticky are touched by jobs on that worker alone, while the token,
 * which other threads may replace, has its own mutex.
 */
#include "cloud/LogSender.h"

#include <grpc/support/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "cloud/Crypto.h"
#include "cloud/Endpoints.h"
#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/Session.h"
#include "cloud/Uuid.h"
#include "connect/logging/logprotocol/logging.grpc.pb.h"

namespace zc {

// The thread may enter run() before this constructor ends, so the queue, mutex, condition variable
// and stop flag have to be constructed before m_thread.
active::active() : m_thread([this] { run(); }) {}

active::~active() {
  // Stopping is itself a queued job: work queued earlier still runs first, and m_stop is set and
  // tested on the worker thread only.
  send([this] { m_stop = true; });
  m_thread.join();
}

void active::send(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(job));
  }
  m_cv.notify_one();
}

void active::run() {
  while (!m_stop) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The predicate covers spurious wake-ups as well as a job that was queued, and notified,
      // before the worker began to wait.
      m_cv.wait(lock, [this] { return !m_queue.empty(); });
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // The mutex is released by now, so send() is not held up by a slow upload.
    job();
  }
}

// Takes at most 2048 bytes and cuts longer text without an error.
std::string copy_string(const char* s) {
  if (!s) throw datamodel::InvalidArgument("nullptr string");
  return std::string(s, strnlen(s, 2048));
}

// A repeated key keeps its last value. A null key, a null string value or an unknown type throws,
// so the caller never gets a partial map.
keyval_map copy_keyvals(const zc_key_variant_value* pairs, int count) {
  keyval_map map;
  for (int i = 0; i < count; ++i) {
    const zc_key_variant_value& p = pairs[i];
    const std::string key = copy_string(p.key);
    switch (p.type) {
      case ZC_VARIANT_INT:
        map[key] = p.value.i;
        break;
      case ZC_VARIANT_FLOAT:
        map[key] = p.value.f;
        break;
      case ZC_VARIANT_STRING:
        map[key] = copy_string(p.value.s);
        break;
      default:
        throw datamodel::InvalidArgument("unsupported ZC_VARIANT" + std::to_string(static_cast<int>(p.type)));
    }
  }
  return map;
}

log_sender::log_sender(const std::string& token_payload)
    : m_token(base64enc(token_payload)), m_channel(log_channel()) {}

// Members are destroyed after this body, so the flag is already up when the worker is joined: jobs
// still queued return at their next check instead of going through all their retries.
log_sender::~log_sender() { m_abort = true; }

void log_sender::abort() { m_abort = true; }

void log_sender::set_token(const std::string& token_payload) {
  const std::string text = base64enc(token_payload);
  std::lock_guard<std::mutex> lock(m_tokenMutex);
  m_token = text;
}

std::string log_sender::token_text() {
  std::lock_guard<std::mutex> lock(m_tokenMutex);
  return m_token;
}

// Tries `call(stub, context)` up to eight times with back-off in between; runs on the worker.
template <typename Call>
void log_sender::upload(const Call& call) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (m_abort) return;
    // Stub, token and context are made anew for each attempt: reconnect() may have swapped the
    // channel, set_token() may have replaced the token, and a gRPC ClientContext cannot serve a
    // second call.
    auto stub = logprotocol::Logging::NewStub(m_channel);
    const std::string token = token_text();
    const grpc::Status status = call(*stub, *context_with_token(20000, &token));
    if (status.ok()) return;
    // One failed attempt marks the sender even if a later one succeeds; the job queued by flush()
    // clears the mark.
    m_sticky = ZC_RESULT_NETWORK_ERROR;
    reconnect(attempt);
  }
}

void log_sender::stream_log(const commondata::LogEntry& entry) {
  const std::string bytes = entry.SerializeAsString();
  const size_t n = bytes.size();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (m_abort) return;
    auto stub = logprotocol::Logging::NewStub(m_channel);
    const std::string token = token_text();
    auto context = context_with_token(30000, &token);
    logprotocol::Void reply;
    auto writer = stub->StreamLog(context.get(), &reply);
    logprotocol::LogBlock block;
    block.set_total_size(static_cast<int32_t>(n));
    bool ok = true;
    // Full chunks go first and the remainder follows the loop. If kChunk were 1000, 2500 bytes
    // would leave as blocks of 1000, 1000 and 500, each carrying the total size 2500.
    for (size_t k = 0; k < n / kChunk && ok; ++k) {
      block.set_chunk(bytes.substr(k * kChunk, kChunk));
      ok = writer->Write(block);
    }
    if (ok && n % kChunk != 0) {
      block.set_chunk(bytes.substr(n - n % kChunk));
      writer->Write(block);
    }
    // A failed Write only ends the sending early. The verdict comes from Finish(), which has to be
    // called in either case to obtain the status.
    writer->WritesDone();
    if (writer->Finish().ok()) return;
    m_sticky = ZC_RESULT_NETWORK_ERROR;
    reconnect(attempt);
  }
}

void log_sender::reconnect(int attempt) {
  // Waits 2^attempt seconds in slices of at most four, so that an abort is noticed in between:
  // attempt 0 sleeps 1 second, attempt 3 sleeps 4 and 4.
  for (int remaining = 1 << attempt; remaining > 0; remaining -= 4) {
    if (m_abort) return;
    std::this_thread::sleep_for(std::chrono::seconds(std::min(remaining, 4)));
  }
  // If making a channel throws, the assignment does not happen and the next attempt uses the old
  // channel.
  try {
    m_channel = log_channel();
    const gpr_timespec deadline = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(2000, GPR_TIMESPAN));
    for (;;) {
      // Passing true asks an idle channel to start connecting. The loop then follows its state
      // changes until it is ready or the two seconds are over; a channel that is not ready by then
      // is still used.
      const grpc_connectivity_state state = m_channel->GetState(true);
      if (state == GRPC_CHANNEL_READY || !m_channel->WaitForStateChange(state, deadline)) break;
    }
  } catch (...) {
  }
}

void log_sender::log_bin(commondata::LogEntry entry) {
  m_worker.send([this, entry = std::move(entry)] {
    // An entry of exactly the limit still goes out as a single message; only a larger one is
    // streamed in chunks.
    if (entry.ByteSizeLong() > kLargestUnaryEntry) {
      stream_log(entry);
      return;
    }
    upload([&](logprotocol::Logging::Stub& stub, grpc::ClientContext& context) {
      logprotocol::Void reply;
      return stub.Log(&context, entry, &reply);
    });
  });
}

void log_sender::log_event(const char* name, const zc_key_variant_value* pairs, int count) {
  // Time and data are taken on the calling thread: the pairs belong to the caller and may be gone
  // when the worker gets to the job. It also lets bad input throw to the caller.
  const auto [seconds, nanos] = time_now_ns();
  const std::string event = copy_string(name);
  const keyval_map values = copy_keyvals(pairs, count);
  commondata::StatEntry entry;
  entry.set_epoch_sec(seconds);
  entry.set_epoch_nano(nanos);
  entry.set_name(event);
  entry.set_uuid(datamodel::Uuid().toRawString());
  for (const auto& [key, value] : values) {
    auto* pair = entry.add_kv_pairs();
    pair->set_key(key);
    // The final branch relies on int32_t, float and std::string being the only value types;
    // std::get would throw for another.
    if (const auto* i = std::get_if<int32_t>(&value))
      pair->set_int_val(*i);
    else if (const auto* f = std::get_if<float>(&value))
      pair->set_float_val(*f);
    else
      pair->set_string_val(std::get<std::string>(value));
  }
  m_worker.send([this, entry = std::move(entry)] {
    upload([&](logprotocol::Logging::Stub& stub, grpc::ClientContext& context) {
      logprotocol::Void reply;
      return stub.LogStat(&context, entry, &reply);
    });
  });
}

int log_sender::flush() {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int result = 0;
  // This job uses the locals of flush() by reference, so flush() must not return before done is
  // set. Jobs run in order, so earlier uploads have succeeded or given up by then. Calling flush()
  // from a job would wait forever.
  m_worker.send([&] {
    std::lock_guard<std::mutex> lock(mutex);
    result = m_sticky;
    m_sticky = 0;
    done = true;
    // Notified with the mutex still held: the waiter cannot leave flush() and destroy cv until the
    // guard is released.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return done; });
  return result;
}

}  // namespace zc

namespace {

// Makes the session's uploader on first use; the session's lock is held.
zc_result_enum make_uploader(zc::session_data& session) {
  if (session.uploader) return ZC_RESULT_SUCCESS;
  return zc::to_result_code([&] { session.uploader = std::make_unique<zc::log_sender>(session.token->payload); });
}

}  // namespace

extern "C" {

zc_result_enum zc_log_set_level(zc_session_handle handle, int level) {
  const auto session = zc::find_session(handle);
  if (!session) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle");
  if (level < -1 || level > 2) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid log level");
  std::lock_guard<std::mutex> lock(session->mutex);
  session->upload_log_level = level;
  return ZC_RESULT_SUCCESS;
}

int zc_log_get_level(zc_session_handle handle) {
  const auto session = zc::find_session(handle);
  if (!session) return 0;
  std::lock_guard<std::mutex> lock(session->mutex);
  return session->upload_log_level;
}

zc_result_enum zc_log_bin(zc_session_handle handle, int level, const void* data, int32_t size) {
  const auto session = zc::find_session(handle);
  if (!session) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle");
  if (!data || size < 0) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "nullptr argument");
  const auto [seconds, nanos] = zc::time_now_ns();
  std::lock_guard<std::mutex> lock(session->mutex);
  if (!session->token) return ZC_RESULT_NOT_READY;
  // An entry above the session's level is dropped and still counts as success: with the level at
  // 0, an entry of level 1 is not sent.
  if (level > session->upload_log_level) return ZC_RESULT_SUCCESS;
  if (const zc_result_enum made = make_uploader(*session); made != ZC_RESULT_SUCCESS) return made;
  commondata::LogEntry entry;
  if (!entry.ParseFromArray(data, size)) return ZC_RESULT_INVALID_ARGUMENT;
  // The entry keeps its own time if it lies within a second of the local clock. At second 1000,
  // stamps from 999 to 1001 stay and 998 is replaced.
  if (entry.epoch_sec() < seconds - 1 || entry.epoch_sec() > seconds + 1) {
    entry.set_epoch_sec(seconds);
    entry.set_epoch_nano(nanos);
  }
  session->uploader->log_bin(std::move(entry));
  return ZC_RESULT_SUCCESS;
}

zc_result_enum zc_log_text(zc_session_handle handle, int level, int error_code, const char* text) {
  const auto session = zc::find_session(handle);
  if (!session) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle");
  if (!text) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "nullptr argument");
  const auto [seconds, nanos] = zc::time_now_ns();
  std::lock_guard<std::mutex> lock(session->mutex);
  if (level > session->upload_log_level) return ZC_RESULT_SUCCESS;
  if (!session->token) return ZC_RESULT_NOT_READY;
  if (const zc_result_enum made = make_uploader(*session); made != ZC_RESULT_SUCCESS) return made;
  commondata::LogEntry entry;
  entry.set_description(text);
  entry.set_error_code(error_code);
  entry.set_epoch_sec(seconds);
  entry.set_epoch_nano(nanos);
  entry.set_origin(commondata::LIB_ZC);
  session->uploader->log_bin(std::move(entry));
  return ZC_RESULT_SUCCESS;
}

zc_result_enum zc_log_event(zc_session_handle handle, const char* event_name, int count,
                            const zc_key_variant_value* key_values) {
  const auto session = zc::find_session(handle);
  if (!session) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle");
  if (!event_name) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "nullptr event_name");
  if (count < 0) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "number of key value pairs can not be negative");
  if (count > 0 && !key_values) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "nullptr key_values");
  std::lock_guard<std::mutex> lock(session->mutex);
  if (!session->token) return ZC_RESULT_NOT_READY;
  if (const zc_result_enum made = make_uploader(*session); made != ZC_RESULT_SUCCESS) return made;
  return zc::to_result_code([&] { session->uploader->log_event(event_name, key_values, count); });
}

zc_result_enum zc_log_flush(zc_session_handle handle) {
  const auto session = zc::find_session(handle);
  if (!session) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle");
  std::lock_guard<std::mutex> lock(session->mutex);
  // Without an uploader nothing was ever queued, so there is nothing to wait for.
  if (!session->uploader) return ZC_RESULT_SUCCESS;
  return static_cast<zc_result_enum>(session->uploader->flush());
}

}  // extern "C"
