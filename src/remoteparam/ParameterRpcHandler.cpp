/*
 * Answers remote calls that list, read and set numeric parameters, and streams the ids of changed
 * parameters to clients that listen. Parameters are registered with a getter and a setter, and the
 * value calls work on that table through those functions. A set request is checked and converted
 * as a whole, applied, and then announced through an in-process publisher. An open notification
 * stream holds its own subscription to that publisher: the subscription's callback writes to the
 * client, while the call's own thread waits for cancellation or a failed write. Probes sent over
 * the same channel tell a new stream when its subscription works, and only then does it pass
 * changes on.
 */
#include "remoteparam/ParameterRpcHandler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "log/RateLimit.h"
#include "log/log.h"
#include "proto/ParameterScale.h"
#include "zrpc/PubSub.h"

using zio::parameter::Id;
using zio::parameter::Ids;
using zio::parameter::ParamInfo;
using zio::parameter::ParamNotify;
using zio::parameter::ParamValue;
using zio::parameter::ParamValues;
using zio::parameter::ParamVoid;
namespace rules = zio::parameter::rules;

namespace {

// A longer list is split by notifyChangedParameters: 40 ids travel as messages of 16, 16 and 8.
constexpr size_t kMaxIdsPerMessage = 16;
// A longer change identifier is cut to this many bytes.
constexpr size_t kOriginBytes = 128;
// Cancellation does not signal the stream's condition variable, so this is roughly the longest a
// cancelled stream waits before it notices.
constexpr auto kCancellationPoll = std::chrono::milliseconds(50);
// The pause between two probes; the probe's arrival ends the wait early.
constexpr auto kConnectProbeInterval = std::chrono::milliseconds(2);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr const char* kUnexpectedError = "Unexpected error in RPC handling";
constexpr const char* kWriteFailed = "Failed to write ids to writer";

// One change on the channel. It never leaves the process, so host byte order and a fixed size
// (no allocation per id) serve. A count of 0 marks a probe that a new stream sends to learn that
// its subscription is connected; the origin then holds that stream's probe name.
struct param_change_msg {
  uint32_t count;
  int32_t ids[kMaxIdsPerMessage];
  char origin[kOriginBytes];
};
// 4 bytes of count, 16 * 4 of ids and 128 of origin make 196 without padding. The receiver accepts
// a message by this size alone.
static_assert(sizeof(param_change_msg) == 196, "the change message has a fixed layout");

// Writes no terminator: the message must be zeroed beforehand, so that originOf finds the end of a
// short origin. One that fills the whole field has no terminator at all.
void copyOrigin(param_change_msg& msg, const std::string& origin) {
  std::memcpy(msg.origin, origin.data(), std::min(origin.size(), kOriginBytes));
}

// The search stops at the end of the field, so an origin of the full 128 bytes is read whole. An
// origin that itself contains a zero byte ends there.
std::string originOf(const param_change_msg& msg) {
  const void* nul = std::memchr(msg.origin, '\0', kOriginBytes);
  const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - msg.origin) : kOriginBytes;
  return std::string(msg.origin, length);
}

// A getter or setter of the application failed: the call answers UNKNOWN, as an exception leaving
// the method would, but the reason reaches the log.
template <typename Body>
grpc::Status guarded(const char* method, Body&& body) {
  // A status that the body returns passes through unchanged, refusals included; only an exception
  // reaches the UNKNOWN answer at the end.
  try {
    return body();
  } catch (const std::exception& e) {
    ZLOGS_ERROR(method << ": " << e.what());
  } catch (...) {
    ZLOGS_ERROR(method << ": unknown exception");
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, kUnexpectedError);
}

// Uses the stream's default precision of six significant digits, so 1234567 reads 1.23457e+06.
// Good for a message, not for carrying a value.
std::string formatNumber(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// gRPC would parse a request whole before the method could count its values: the method takes the
// request's bytes instead (a unary call served as a stream of one message each way, which the
// client cannot tell apart), and only a request within the bound is parsed.
template <typename Request, typename Response>
void ParameterRpcHandler::serveBounded(int index, const char* name, std::size_t maxBytes,
                                       grpc::Status (ParameterRpcHandler::*method)(grpc::ServerContext*, const Request*,
                                                                                   Response*)) {
  using Streamer = grpc::ServerUnaryStreamer<grpc::ByteBuffer, Response>;
  // The service takes ownership of the new handler. The index must be the method's place in the
  // service, since nothing here ties it to the name or the method pointer.
  MarkMethodStreamed(index,
                     new grpc::internal::StreamedUnaryHandler<grpc::ByteBuffer, Response>(
                         [this, name, maxBytes, method](grpc::ServerContext* context, Streamer* streamer) {
                           // Reading into a ByteBuffer leaves the message unparsed, so its length
                           // can be judged before any object is built from it.
                           grpc::ByteBuffer bytes;
                           if (!streamer->Read(&bytes))
                             return grpc::Status(grpc::StatusCode::INTERNAL, "No request arrived");
                           if (bytes.Length() > maxBytes) {
                             const std::string text = "Request of " + std::to_string(bytes.Length()) +
                                                      " bytes; at most " + std::to_string(maxBytes) + " are taken";
                             zolva::log::logRemoteRefusal(name, std::string(name) + " size", text);
                             return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, text);
                           }
                           Request request;
                           grpc::Status status = grpc::SerializationTraits<Request>::Deserialize(&bytes, &request);
                           if (!status.ok()) return status;
                           Response response;
                           status = (this->*method)(context, &request, &response);
                           // An answer is written only for an OK status; after a refusal the
                           // client gets the status alone, whatever the method had already put
                           // into the response.
                           if (status.ok() && !streamer->Write(response))
                             return grpc::Status(grpc::StatusCode::UNKNOWN, "The answer could not be sent");
                           return status;
                         }));
}

// Gives "none" when the client sent no such metadata and "empty" when it sent an empty one, so the
// result is never an empty text. It serves as the origin of changes and as the client's name in
// the log.
std::string getZioUserAgent(const grpc::ServerContext* context) {
  return rules::changeIdFromMetadata(context->client_metadata());
}

ParameterRpcHandler::ParameterRpcHandler()
    : m_pubSubUrl("inproc://param_pub_sub_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) {
  // Two handlers made within one clock tick would get the same address; a counter keeps them apart.
  static std::atomic<unsigned> s_instances{0};
  // fetch_add answers the count before the increment: the first handler gets 0 and keeps the plain
  // address, the second gets the suffix "_1". The address must be final before the publisher is
  // created from it, because streams subscribe under the same text.
  const unsigned instance = s_instances.fetch_add(1);
  if (instance > 0) m_pubSubUrl += "_" + std::to_string(instance);
  m_publisher = zrpc::createPublisher(m_pubSubUrl);
  // The places of the methods in the service, as the schema lists them.
  serveBounded(0, "GetParameterIds", kMaxSmallRequestBytes, &ParameterRpcHandler::GetParameterIds);
  // Place 2 is not wrapped, so the method there keeps its ordinary handling.
  serveBounded(1, "GetParameterInfo", kMaxSmallRequestBytes, &ParameterRpcHandler::GetParameterInfo);
  serveBounded(3, "GetParameterValues", kMaxValueRequestBytes, &ParameterRpcHandler::GetParameterValues);
  serveBounded(4, "SetParameterValues", kMaxValueRequestBytes, &ParameterRpcHandler::SetParameterValues);
  serveBounded(5, "GetParameterValuesNormalized", kMaxValueRequestBytes,
               &ParameterRpcHandler::GetParameterValuesNormalized);
  serveBounded(6, "SetParameterValuesNormalized", kMaxValueRequestBytes,
               &ParameterRpcHandler::SetParameterValuesNormalized);
}

ParameterRpcHandler::~ParameterRpcHandler() { m_publisher.reset(); }

// An id can be registered once; a second attempt throws and leaves the first entry in place. The
// calls read this table without a lock, so registration has to be finished before requests are
// served.
void ParameterRpcHandler::addParameter(int id, const ParamInfo& info, std::function<double()> get,
                                       std::function<bool(double)> set) {
  if (m_params.count(id) != 0) throw std::runtime_error("Parameter id " + std::to_string(id) + " already added");
  m_params.emplace(id, ParamEntry{info, std::move(get), std::move(set)});
}

// An empty list sends nothing, which matters because a message with a count of 0 would be taken
// for a probe. Ids keep their order, and each part of a split list carries the same origin.
void ParameterRpcHandler::notifyChangedParameters(const std::vector<int>& ids, const std::string& origin) {
  ZLOG_DEBUG("%s", "");
  for (size_t first = 0; first < ids.size(); first += kMaxIdsPerMessage) {
    // Zeroing clears the unused id places and supplies the terminator that copyOrigin does not
    // write.
    param_change_msg msg{};
    copyOrigin(msg, origin);
    const size_t count = std::min(kMaxIdsPerMessage, ids.size() - first);
    for (size_t i = 0; i < count; ++i) msg.ids[i] = ids[first + i];
    msg.count = static_cast<uint32_t>(count);
    m_publisher->sendMessage(&msg, sizeof msg);
  }
}

// Answers null for an unknown id, otherwise a pointer into the table itself, not a copy.
const ParameterRpcHandler::ParamEntry* ParameterRpcHandler::find(int id) const {
  const auto it = m_params.find(id);
  return it == m_params.end() ? nullptr : &it->second;
}

namespace {

grpc::Status tooManyValues(int count) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      "Request holds " + std::to_string(count) + " values; at most " +
                          std::to_string(ParameterRpcHandler::kMaxValuesPerRequest) + " are taken");
}

}  // namespace

grpc::Status ParameterRpcHandler::paramIdNotFound(int id) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Parameter with id " + std::to_string(id) + " not found");
}

grpc::Status ParameterRpcHandler::GetParameterIds(grpc::ServerContext*, const ParamVoid*, Ids* response) {
  ZLOG_DEBUG("%s", "");
  for (const auto& entry : m_params) response->add_ids()->set_id(entry.first);
  return grpc::Status::OK;
}

grpc::Status ParameterRpcHandler::GetParameterInfo(grpc::ServerContext*, const Id* request, ParamInfo* response) {
  ZLOG_DEBUG("%s", "");
  const ParamEntry* entry = find(request->id());
  if (!entry) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Param ID not found");
  *response = entry->info;
  return grpc::Status::OK;
}

// Answers in the order of the request, and an id asked for twice is answered twice. An unknown id
// ends the loop with the earlier values already in the response. A getter may throw; the public
// methods run this inside guarded for that reason.
grpc::Status ParameterRpcHandler::InternalGetParameterValues(const Ids& request, ParamValues* response) {
  ZLOG_TRACE("%s", "");
  if (request.ids_size() > kMaxValuesPerRequest) return tooManyValues(request.ids_size());
  for (const Id& id : request.ids()) {
    const ParamEntry* entry = find(id.id());
    if (!entry) return paramIdNotFound(id.id());
    ParamValue* value = response->add_values();
    *value->mutable_id() = id;
    value->set_value(entry->get());
  }
  return grpc::Status::OK;
}

grpc::Status ParameterRpcHandler::GetParameterValues(grpc::ServerContext*, const Ids* request, ParamValues* response) {
  ZLOG_DEBUG("%s", "");
  // __func__ is evaluated here, outside the lambda, so the log names this method; inside the
  // lambda it would name the call operator.
  return guarded(__func__, [&] { return InternalGetParameterValues(*request, response); });
}

// Reads the plain values first, then converts them in place. The response is cleared on a refusal,
// so that it never holds a mix of plain and normalized values.
grpc::Status ParameterRpcHandler::GetParameterValuesNormalized(grpc::ServerContext*, const Ids* request,
                                                               ParamValues* response) {
  ZLOG_DEBUG("%s", "");
  return guarded(__func__, [&] {
    grpc::Status status = InternalGetParameterValues(*request, response);
    if (!status.ok()) {
      response->Clear();
      return status;
    }
    for (ParamValue& value : *response->mutable_values()) {
      // Not null: the pass above has already found each of these ids.
      const ParamEntry* entry = find(value.id().id());
      // With a minimum of -60, a default of 0 and a maximum of 20, a value of 10 becomes 0.5 and
      // -15 becomes (-15 + 60) / 60 - 1 = -0.25.
      const std::optional<double> normalized = rules::toNormalized(value.value(), rules::Range::of(entry->info));
      if (!normalized) {
        // A current value that is not a number, or a description without a valid range.
        response->Clear();
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            "Parameter with id " + std::to_string(value.id().id()) + " has no normalized value");
      }
      value.set_value(*normalized);
    }
    return grpc::Status::OK;
  });
}

// Works in passes: look up the ids, convert the values, apply them, announce the changes. An id
// given twice is set twice in request order, so the last value stands. Must run inside guarded, as
// a setter may throw.
grpc::Status ParameterRpcHandler::InternalSetParameterValues(const grpc::ServerContext* context,
                                                             const ParamValues& request, bool normalized) {
  ZLOG_TRACE("%s", "");
  if (request.values_size() > kMaxValuesPerRequest) return tooManyValues(request.values_size());
  const std::string userAgent = getZioUserAgent(context);

  // Every id and every value is checked before the first is applied, so a refused request
  // changes nothing.
  struct Pending {
    const ParamEntry* entry;
    int id;
    double value;
  };
  std::vector<Pending> pending;
  pending.reserve(static_cast<size_t>(request.values_size()));
  for (const ParamValue& value : request.values()) {
    const ParamEntry* entry = find(value.id().id());
    if (!entry) return paramIdNotFound(value.id().id());
    pending.push_back({entry, value.id().id(), value.value()});
  }
  for (Pending& p : pending) {
    const rules::Range range = rules::Range::of(p.entry->info);
    // With a range of -60 to 20, default 0 and step 0.5, a normalized 0.26 becomes 5.2, then 10.4
    // steps, rounded to 10, and 5.0 is stored. A plain 25 is limited to 20, not refused.
    const std::optional<float> stored =
        normalized ? rules::normalizedValueToStore(p.value, range) : rules::valueToStore(p.value, range);
    // Reached for a NaN or infinite value and for a range that is not valid, among others; merely
    // lying outside the range is no reason for refusal. p.value still holds the number as the
    // client sent it, which the message quotes.
    if (!stored) {
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          "Value " + formatNumber(p.value) + " for parameter with id " + std::to_string(p.id) + " is not accepted");
    }
    // From here on the value is what single precision can hold, widened back to double, so the
    // setter gets the rounded number and not the one requested.
    p.value = *stored;
  }

  std::vector<int> changed;
  // The setter's answer decides whether the id is announced; one that reports false is left out.
  for (const Pending& p : pending)
    if (p.entry->set(p.value)) changed.push_back(p.id);
  notifyChangedParameters(changed, userAgent);
  return grpc::Status::OK;
}

grpc::Status ParameterRpcHandler::SetParameterValues(grpc::ServerContext* context, const ParamValues* request,
                                                     ParamVoid*) {
  ZLOG_DEBUG("%s", "");
  return guarded(__func__, [&] { return InternalSetParameterValues(context, *request, false); });
}

grpc::Status ParameterRpcHandler::SetParameterValuesNormalized(grpc::ServerContext* context, const ParamValues* request,
                                                               ParamVoid*) {
  ZLOG_DEBUG("%s", "");
  return guarded(__func__, [&] { return InternalSetParameterValues(context, *request, true); });
}

// Stays in the call until the client cancels, a write fails or the subscription does not connect
// in time. The counter, the stream state and the callback live on this stack frame, so the
// subscription must end before the frame does; it is local to serve for that reason.
grpc::Status ParameterRpcHandler::ParameterNotification(grpc::ServerContext* context, const ParamVoid*,
                                                        grpc::ServerWriter<ParamNotify>* writer) {
  const std::string client = getZioUserAgent(context);
  ZLOGS_DEBUG("enter, client=" << client);

  // Every open stream holds a server thread and a subscription: past the limit a client is refused
  // at once rather than let any one client take the server's threads.
  struct StreamCount {
    std::atomic<int>& open;
    const bool admitted;
    // A refused stream is counted too, and the destructor takes it off again on every way out. At
    // the limit, fetch_add answers the limit itself, which is not below it, so the stream is
    // refused.
    explicit StreamCount(std::atomic<int>& o) : open(o), admitted(o.fetch_add(1) < kMaxNotificationStreams) {}
    ~StreamCount() { open.fetch_sub(1); }
  } count(m_openStreams);
  if (!count.admitted) {
    ZLOGS_WARNING("Parameter notification stream refused, " << kMaxNotificationStreams
                                                            << " are open already; client=" << client);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many parameter notification streams (at most " +
                                                                  std::to_string(kMaxNotificationStreams) +
                                                                  "); try again later");
  }

  // Shared between this call's thread, which only watches, and the subscription's receive thread,
  // which builds and writes every message.
  struct Stream {
    // Guards connected and failed, while writeMutex guards the writer and metadataSent. The two
    // are never held together, so a write that blocks does not keep the watching thread from
    // seeing a cancellation.
    std::mutex mutex;
    std::condition_variable wake;
    bool connected = false;  // the receive thread has seen this stream's probe
    bool failed = false;     // a write failed: the client is gone
    std::mutex writeMutex;   // the writer takes one operation at a time
    bool metadataSent = false;
  } stream;
  // The address of a live local differs between streams open at the same time, so each one
  // recognises its own probe among those on the shared channel.
  const std::string probeName = "probe:" + std::to_string(reinterpret_cast<uintptr_t>(&stream));

  const auto receive = [&stream, &probeName, writer](const void* data, size_t size) {
    param_change_msg msg;
    // The size must match before the copy, which always reads a full message.
    if (size != sizeof msg) {
      ZLOG_ERROR("Ignoring a change message of %zu bytes", size);
      return;
    }
    std::memcpy(&msg, data, sizeof msg);
    {
      std::lock_guard<std::mutex> lock(stream.mutex);
      if (msg.count == 0) {
        // Probes of other streams arrive here as well; they fail the comparison and are dropped
        // without reaching a client.
        if (!stream.connected && originOf(msg) == probeName) {
          stream.connected = true;
          stream.wake.notify_all();
        }
        return;
      }
      // Changes that overtook the probe were published before the stream was open.
      if (!stream.connected || stream.failed) return;
    }
    ParamNotify notify;
    notify.set_change_id(originOf(msg));
    // Keeps the index inside msg.ids whatever count the message states.
    const uint32_t count = std::min<uint32_t>(msg.count, kMaxIdsPerMessage);
    for (uint32_t i = 0; i < count; ++i) notify.mutable_ids()->add_ids()->set_id(msg.ids[i]);
    bool written;
    {
      std::lock_guard<std::mutex> lock(stream.writeMutex);
      written = writer->Write(notify);
      // The first Write sends the initial metadata by itself if it has not gone out yet, so the
      // flag is set here too.
      stream.metadataSent = true;
    }
    if (!written) {
      std::lock_guard<std::mutex> lock(stream.mutex);
      stream.failed = true;
      stream.wake.notify_all();
    }
  };

  const auto serve = [&]() -> grpc::Status {
    std::unique_ptr<zrpc::SubscriberToken> subscription;
    try {
      // Messages may arrive from here on, on another thread, so all that the callback refers to is
      // set up before.
      subscription = zrpc::createSubscriber(m_pubSubUrl, receive);
    } catch (const std::exception& e) {
      ZLOG_ERROR("%s", e.what());
      return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }

    // A subscription reaches the publisher a moment after it is made. Probe until it does, then
    // open the stream towards the client (its initial metadata), so that every change published
    // after the client sees the stream open reaches it.
    param_change_msg probe{};
    copyOrigin(probe, probeName);
    // Bounds the probing only; once connected, a stream has no time limit.
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    std::unique_lock<std::mutex> lock(stream.mutex);
    while (!stream.connected && !context->IsCancelled()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ZLOG_ERROR("Change subscription did not connect");
        // The lock is declared after the subscription and so is released first on return; the
        // subscription is not torn down with the mutex held.
        return grpc::Status(grpc::StatusCode::INTERNAL, "Change subscription did not connect");
      }
      // The mutex is free while the probe is sent, because the callback needs it to mark the
      // stream as connected.
      lock.unlock();
      m_publisher->sendMessage(&probe, sizeof probe);
      lock.lock();
      stream.wake.wait_for(lock, kConnectProbeInterval, [&] { return stream.connected; });
    }
    // Not connected here means the client cancelled during probing: the loop below is then skipped
    // and the call ends as CANCELLED.
    if (stream.connected) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> writeLock(stream.writeMutex);
        // A change may have been written between the probe's arrival and this point, and its Write
        // has then sent the metadata. gRPC allows it to be sent only once, hence the check under
        // writeMutex.
        if (!stream.metadataSent) writer->SendInitialMetadata();
        stream.metadataSent = true;
      }
      lock.lock();
    }

    while (!context->IsCancelled()) {
      if (stream.failed) {
        // Unlocked before the subscription is released, so that a callback waiting for the mutex
        // can finish meanwhile.
        lock.unlock();
        subscription.reset();
        ZLOG_ERROR("%s", kWriteFailed);
        return grpc::Status(grpc::StatusCode::INTERNAL, kWriteFailed);
      }
      // A failed write wakes this at once; a cancellation is seen when the time runs out and the
      // loop condition is checked again.
      stream.wake.wait_for(lock, kCancellationPoll, [&] { return stream.failed; });
    }
    lock.unlock();
    subscription.reset();
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  };

  grpc::Status status;
  try {
    // Unlike the value calls, this is not wrapped in guarded: an exception is only noted as the
    // stream's exit and then passed on to gRPC.
    status = serve();
  } catch (...) {
    ZLOGS_DEBUG("exit, client=" << client);
    throw;
  }
  ZLOGS_DEBUG("exit, client=" << client);
  return status;
}
