// The RPCs of the gains and the operation mode: thin forwarders to the device hooks, with the range
// checks on channels and values, the measurement-mode guard and the per-input gain and delay of
// an open filter transfer.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "CallHook.h"
#include "Caller.h"
#include "NotificationSession.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "log/log.h"

namespace ep = zio::endpoint;
using endpoint_detail::callHook;
using endpoint_detail::answerAll;
using endpoint_detail::FailureAnswer;
using endpoint_detail::kTranslated;

namespace {

// A gain arrives as a double and is handed on in single precision: it must be a number that
// single precision holds, or the device would be set to infinity or NaN.
bool fitsFloat(double value) { return std::isfinite(value) && std::fabs(value) <= static_cast<double>(FLT_MAX); }

grpc::Status notFinite() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Gain is not a finite number"); }

// A gain the device states a range for (its maximum above its minimum) must lie in it: the hooks
// would otherwise set whatever a client on the network sends. A device without a stated range
// (no microphone, say) is left to answer for itself.
void checkStatedRange(double gain, const ep::GainInfo& range) {
  if (!(range.max_value() > range.min_value())) return;
  if (gain >= range.min_value() && gain <= range.max_value()) return;
  char text[96];
  std::snprintf(text, sizeof text, "Gain %g dB is outside %g to %g dB", gain, range.min_value(), range.max_value());
  throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
}

grpc::Status outOfBounds() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Index is out of bounds."); }

}  // namespace

grpc::Status BaseRpcHandler::GetSpeakerGainInfo(grpc::ServerContext*, const ep::Void*, ep::GainInfo* response) {
  ZLOG_DEBUG("%s", "");
  return callHook(__func__, kTranslated, [&] { response->CopyFrom(onGetSpeakerGainInfo()); });
}

grpc::Status BaseRpcHandler::GetMicGainInfo(grpc::ServerContext*, const ep::Void*, ep::GainInfo* response) {
  ZLOG_DEBUG("%s", "");
  // A device without a microphone throws here: UNIMPLEMENTED tells the client there is none.
  return callHook(__func__, FailureAnswer{true, grpc::StatusCode::UNIMPLEMENTED},
                  [&] { response->CopyFrom(onGetMicGainInfo()); });
}

grpc::Status BaseRpcHandler::GetStimuliGainInfo(grpc::ServerContext*, const ep::Void*, ep::GainInfo* response) {
  ZLOG_DEBUG("%s", "");
  return callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN), [&] { response->CopyFrom(onGetStimuliGainInfo()); });
}

grpc::Status BaseRpcHandler::GetSpeakerGain(grpc::ServerContext*, const ep::Void*, ep::Gain* response) {
  ZLOG_DEBUG("%s", "");
  return callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN),
                  [&] { response->set_gain(static_cast<double>(onGetSpeakerGain())); });
}

grpc::Status BaseRpcHandler::GetMicGain(grpc::ServerContext*, const ep::Void*, ep::Gain* response) {
  ZLOG_DEBUG("%s", "");
  return callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN),
                  [&] { response->set_gain(static_cast<double>(onGetMicGain())); });
}

grpc::Status BaseRpcHandler::GetStimuliGain(grpc::ServerContext*, const ep::Index* request, ep::StimuliGain* response) {
  ZLOG_DEBUG("%s", "");
  const int channel = request->i();
  if (channel < 0 || static_cast<size_t>(channel) >= serverInfo().state()->speakerInfos.size()) return outOfBounds();
  return callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN), [&] {
    response->set_index(channel);
    response->set_gain(static_cast<double>(onGetStimuliGain(channel)));
  });
}

grpc::Status BaseRpcHandler::SetSpeakerGain(grpc::ServerContext*, const ep::Gain* request, ep::Void*) {
  ZLOG_DEBUG("Gain = %.1lf dB", request->gain());
  if (!fitsFloat(request->gain())) return notFinite();
  return callHook(__func__, kTranslated, [&] {
    checkStatedRange(request->gain(), onGetSpeakerGainInfo());
    onSetSpeakerGain(static_cast<float>(request->gain()));
  });
}

grpc::Status BaseRpcHandler::SetMicGain(grpc::ServerContext*, const ep::Gain* request, ep::Void*) {
  ZLOG_DEBUG("Gain = %.1lf dB", request->gain());
  if (!fitsFloat(request->gain())) return notFinite();
  return callHook(__func__, kTranslated, [&] {
    checkStatedRange(request->gain(), onGetMicGainInfo());
    onSetMicGain(static_cast<float>(request->gain()));
  });
}

grpc::Status BaseRpcHandler::SetStimuliGain(grpc::ServerContext*, const ep::StimuliGain* request, ep::Void*) {
  ZLOG_DEBUG("Channel = %d, Gain = %.1lf dB", request->index(), request->gain());
  const int channel = request->index();
  if (channel < 0 || static_cast<size_t>(channel) >= serverInfo().state()->speakerInfos.size()) return outOfBounds();
  if (!fitsFloat(request->gain())) return notFinite();
  return callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN), [&] {
    checkStatedRange(request->gain(), onGetStimuliGainInfo());
    onSetStimuliGain(channel, static_cast<float>(request->gain()));
  });
}

grpc::Status BaseRpcHandler::GetOperationMode(grpc::ServerContext*, const ep::Void*, ep::OperationMode* response) {
  ZLOG_DEBUG("%s", "");
  return callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN), [&] { response->CopyFrom(onGetOperationMode()); });
}

grpc::Status BaseRpcHandler::SetOperationMode(grpc::ServerContext*, const ep::OperationMode* request, ep::Void*) {
  ZLOG_DEBUG("Gain %d, Delay %d, Filtering %d", request->gain_enabled(), request->delay_enabled(),
             request->filtering_enabled());
  if (m_notifications->inMeasurementMode())
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "in measurement mode");
  return callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN), [&] { onSetOperationMode(*request); });
}

grpc::Status BaseRpcHandler::SetInputGainDelay(grpc::ServerContext* context, const ep::GainDelay* request, ep::Void*) {
  ZLOG_DEBUG("Idx: %d, (%.1f dB, %.1f ms)", request->input_idx(), static_cast<double>(request->gain_db()),
             static_cast<double>(request->delay_ms()));
  // The entry's position in the list is the channel it applies to, so the list may grow only as
  // far as the device has channels.
  const auto state = serverInfo().state();
  size_t channels = std::max(state->speakerInfos.size(), state->inputInfos.size());
  if (state->deviceInfo.num_speakers() > 0)
    channels = std::max(channels, static_cast<size_t>(state->deviceInfo.num_speakers()));

  const std::string caller = endpoint_detail::callerOf(context);
  return m_transfer->refused(m_transfer->setInputGainDelay(*request, channels, caller), caller);
}
