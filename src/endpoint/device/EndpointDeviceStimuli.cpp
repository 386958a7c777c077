// The endpoint device's measurement stimuli on its runtime: starting, polling and stopping a
// stimulus, the stimuli gains, and the measurement mode. The runtime has no lock of its own, so
// the flush that goes with a start or a stop is handed to the audio thread, which runs it between
// two blocks; the hooks wait for it.

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "endpoint/device/EndpointDeviceImpl.h"
#include "log/log.h"

namespace ep = zio::endpoint;

namespace {

// How long a control thread waits for a block to run its operation: blocks come every few
// milliseconds while audio runs, so only a stopped audio callback lets this pass.
constexpr auto kAudioThreadWait = std::chrono::seconds(2);
constexpr int kNotRun = -1;

[[noreturn]] void runtimeMissing() { throw std::runtime_error("Runtime not initialized"); }

std::string listText(const std::vector<int>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

}  // namespace

void EndpointDeviceImpl::checkAudioRunning() const {
  const int64_t last = m_lastProcessTime.load(std::memory_order_relaxed);
  const int64_t rate = m_sampleRate.load();
  const int64_t block = m_blockSize.load();
  bool running = false;
  if (last != 0 && rate > 0 && block > 0) {
    const int64_t blockMs = (block * 1000 + rate - 1) / rate;  // up to the next whole millisecond
    const auto since = std::chrono::steady_clock::now() -
                       std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last));
    running = since < std::chrono::milliseconds(50 * blockMs);
  }
  if (!running) throw grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "");
}

void EndpointDeviceImpl::withdrawRequest() {
  for (;;) {
    int state = m_requestState.load();
    if (state == kRequestTaken) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (state == kRequestPosted && !m_requestState.compare_exchange_strong(state, kRequestIdle)) continue;
    m_requestState.store(kRequestIdle);
    return;
  }
}

int EndpointDeviceImpl::runOnAudioThread(const RuntimeRequest& request) {
  withdrawRequest();
  m_request = request;
  m_requestState.store(kRequestPosted);
  const auto deadline = std::chrono::steady_clock::now() + kAudioThreadWait;
  for (;;) {
    int state = m_requestState.load();
    if (state == kRequestDone) {
      const int result = m_request.result;
      m_requestState.store(kRequestIdle);
      return result;
    }
    // Dropped together with the runtime.
    if (state == kRequestIdle) return kNotRun;
    if (state == kRequestPosted && std::chrono::steady_clock::now() >= deadline) {
      // A stop stays posted: the next block, whenever it comes, plays the filter path again.
      if (request.task == RuntimeTask::Stop) return kNotRun;
      if (m_requestState.compare_exchange_strong(state, kRequestIdle)) {
        // A stop that this start replaced must still happen.
        RuntimeRequest stop;
        stop.task = RuntimeTask::Stop;
        m_request = stop;
        m_requestState.store(kRequestPosted);
        return kNotRun;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void EndpointDeviceImpl::serviceRuntimeRequest() {
  if (m_requestState.load(std::memory_order_relaxed) != kRequestPosted) return;
  int expected = kRequestPosted;
  if (!m_requestState.compare_exchange_strong(expected, kRequestTaken)) return;
  RuntimeRequest& r = m_request;
  switch (r.task) {
    case RuntimeTask::StartSequence:
      zhdsp_flush(m_runtime);
      r.result = zhdsp_stimuli_start(m_runtime, nullptr, nullptr, r.count > 0 ? r.sequence : nullptr, r.count);
      break;
    case RuntimeTask::StartLevelCalibration:
      zhdsp_flush(m_runtime);
      r.result = zhdsp_stimuli_level_cal_start(m_runtime, r.channel);
      break;
    case RuntimeTask::Stop:
      // A switch refused because the start's fade is still under way would leave the stimulus
      // playing: the flush ends that fade, after which the switch back is taken.
      if (zhdsp_stimuli_stop(m_runtime) != 0) {
        zhdsp_flush(m_runtime);
        zhdsp_stimuli_stop(m_runtime);
      }
      zhdsp_flush(m_runtime);
      r.result = 0;
      break;
  }
  m_requestState.store(kRequestDone);
}

// ---- Hooks: measurement stimuli ----

void EndpointDeviceImpl::onStartStimuli(ep::StimuliType type, int variant, const std::vector<int>& speakers) {
  std::lock_guard<std::mutex> guard(m_stimuliMutex);
  if (!m_runtime) runtimeMissing();
  checkAudioRunning();
  RuntimeRequest request;
  if (type == ep::LOG_SWEEP_STIMULUS && variant != 1) {
    ZLOGS_DEBUG("stimuli, channels = " << listText(speakers));
    if (speakers.size() > static_cast<size_t>(m_ioConfig.num_outputs) + 1) {
      throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Too many speakers for one stimuli sequence.");
    }
    request.task = RuntimeTask::StartSequence;
    request.count = static_cast<int>(speakers.size());
    for (size_t i = 0; i < speakers.size(); ++i) request.sequence[i] = speakers[i];
  } else {
    // Reached without a PrepareStimuli too: the empty stimulus is a level calibration of nobody.
    if (speakers.empty()) throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Level calibration needs a speaker.");
    ZLOGS_DEBUG("level calibration, channel = " << speakers[0]);
    request.task = RuntimeTask::StartLevelCalibration;
    request.channel = speakers[0];
  }
  const int code = runOnAudioThread(request);
  if (code == kNotRun) {
    if (!m_runtime) runtimeMissing();
    throw grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "");
  }
  if (code != 0) throw std::runtime_error("zhdsp stimuli start failed, code = " + std::to_string(code));
}

float EndpointDeviceImpl::onStimuliProgress() {
  std::lock_guard<std::mutex> guard(m_stimuliMutex);
  if (!m_runtime) runtimeMissing();
  checkAudioRunning();
  zhdsp_stimuli_state state{};
  zhdsp_stimuli_watchdog(m_runtime, &state);
  ZLOGS_TRACE(" progress = " << state.progress);
  return state.progress;
}

void EndpointDeviceImpl::onStopStimuli() {
  std::lock_guard<std::mutex> guard(m_stimuliMutex);
  ZLOG_DEBUG("%s", "onStopStimuli");
  if (!m_runtime) runtimeMissing();
  RuntimeRequest request;
  request.task = RuntimeTask::Stop;
  runOnAudioThread(request);
}

void EndpointDeviceImpl::onMeasurementModeEntered() {
  ZLOG_DEBUG("%s", "onMeasurementModeEntered");
  if (!m_runtime) runtimeMissing();
  m_measurementModeParam->set(-1, true);
  setGainOffsetToDSP();
}

void EndpointDeviceImpl::onMeasurementModeExited() {
  ZLOG_DEBUG("%s", "onMeasurementModeExited");
  if (!m_runtime) runtimeMissing();
  m_measurementModeParam->set(-1, false);
  setGainOffsetToDSP();
}

// ---- Hooks: stimuli gains (stored in the runtime as attenuations) ----

void EndpointDeviceImpl::onSetStimuliGain(int channel, float dB) {
  ZLOGS_DEBUG("index = " << channel << ", gain = " << dB);
  if (!m_runtime) runtimeMissing();
  const int code = zhdsp_stimuli_set_channel_atten(m_runtime, channel, -dB);
  // The runtime takes 0..100 dB of attenuation: a gain above 0 dB is the client's mistake.
  if (code == 3) {
    throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                       "zhdsp_stimuli_set_channel_atten returned " + std::to_string(code));
  }
  if (code != 0) throw std::runtime_error("zhdsp_stimuli_set_channel_atten returned " + std::to_string(code));
}

float EndpointDeviceImpl::onGetStimuliGain(int channel) const {
  ZLOGS_DEBUG("index = " << channel);
  if (!m_runtime) runtimeMissing();
  float attenuation = 0.0f;
  const int code = zhdsp_stimuli_get_channel_atten(m_runtime, channel, &attenuation);
  if (code != 0) throw std::runtime_error("zhdsp_stimuli_get_channel_atten returned " + std::to_string(code));
  return -attenuation;
}
