// The endpoint device's measurement stimuli on its runtime: starting, polling and stopping a
// stimulus, the stimuli gains, and the measurement mode. The runtime has no lock of its own, so
// the flush that goes with a start or a stop is handed to the audio thread (the runtime host's
// runOnAudioThread), which runs it between two blocks; the hooks wait for it.

#include <cmath>
#include <stdexcept>
#include <string>

#include "endpoint/device/EndpointDeviceImpl.h"
#include "log/log.h"

namespace ep = zio::endpoint;

namespace {

[[noreturn]] void runtimeMissing() { throw std::runtime_error("Runtime not initialized"); }

std::string listText(const std::vector<int>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

}  // namespace

// ---- Hooks: measurement stimuli ----

void EndpointDeviceImpl::onStartStimuli(ep::StimuliType type, int variant, const std::vector<int>& speakers) {
  std::lock_guard<std::mutex> guard(m_stimuliMutex);
  if (!m_host.runtime()) runtimeMissing();
  m_host.checkAudioRunning();
  RuntimeHost::RuntimeRequest request;
  if (type == ep::LOG_SWEEP_STIMULUS && variant != 1) {
    ZLOGS_DEBUG("stimuli, channels = " << listText(speakers));
    if (speakers.size() > static_cast<size_t>(m_host.ioConfig().num_outputs) + 1) {
      throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Too many speakers for one stimuli sequence.");
    }
    request.task = RuntimeHost::RuntimeTask::StartSequence;
    request.count = static_cast<int>(speakers.size());
    for (size_t i = 0; i < speakers.size(); ++i) request.sequence[i] = speakers[i];
  } else {
    // Reached without a PrepareStimuli too: the empty stimulus is a level calibration of nobody.
    if (speakers.empty()) throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Level calibration needs a speaker.");
    ZLOGS_DEBUG("level calibration, channel = " << speakers[0]);
    request.task = RuntimeHost::RuntimeTask::StartLevelCalibration;
    request.channel = speakers[0];
  }
  const int code = m_host.runOnAudioThread(request);
  if (code == RuntimeHost::kNotRun) {
    if (!m_host.runtime()) runtimeMissing();
    throw grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "");
  }
  if (code != 0) throw std::runtime_error("zhdsp stimuli start failed, code = " + std::to_string(code));
}

float EndpointDeviceImpl::onStimuliProgress() {
  std::lock_guard<std::mutex> guard(m_stimuliMutex);
  if (!m_host.runtime()) runtimeMissing();
  m_host.checkAudioRunning();
  zhdsp_stimuli_state state{};
  zhdsp_stimuli_watchdog(m_host.runtime(), &state);
  ZLOGS_TRACE(" progress = " << state.progress);
  return state.progress;
}

void EndpointDeviceImpl::onStopStimuli() {
  std::lock_guard<std::mutex> guard(m_stimuliMutex);
  ZLOG_DEBUG("%s", "onStopStimuli");
  if (!m_host.runtime()) runtimeMissing();
  RuntimeHost::RuntimeRequest request;
  request.task = RuntimeHost::RuntimeTask::Stop;
  m_host.runOnAudioThread(request);
}

void EndpointDeviceImpl::onMeasurementModeEntered() {
  ZLOG_DEBUG("%s", "onMeasurementModeEntered");
  if (!m_host.runtime()) runtimeMissing();
  m_measurementModeParam->set(-1, true);
  setGainOffsetToDSP();
}

void EndpointDeviceImpl::onMeasurementModeExited() {
  ZLOG_DEBUG("%s", "onMeasurementModeExited");
  if (!m_host.runtime()) runtimeMissing();
  m_measurementModeParam->set(-1, false);
  setGainOffsetToDSP();
}

// ---- Hooks: stimuli gains (stored in the runtime as attenuations) ----

void EndpointDeviceImpl::onSetStimuliGain(int channel, float dB) {
  ZLOGS_DEBUG("index = " << channel << ", gain = " << dB);
  if (!m_host.runtime()) runtimeMissing();
  const int code = zhdsp_stimuli_set_channel_atten(m_host.runtime(), channel, -dB);
  // The runtime takes 0..100 dB of attenuation: a gain above 0 dB is the client's mistake.
  if (code == 3) {
    throw grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                       "zhdsp_stimuli_set_channel_atten returned " + std::to_string(code));
  }
  if (code != 0) throw std::runtime_error("zhdsp_stimuli_set_channel_atten returned " + std::to_string(code));
}

float EndpointDeviceImpl::onGetStimuliGain(int channel) const {
  ZLOGS_DEBUG("index = " << channel);
  if (!m_host.runtime()) runtimeMissing();
  float attenuation = 0.0f;
  const int code = zhdsp_stimuli_get_channel_atten(m_host.runtime(), channel, &attenuation);
  if (code != 0) throw std::runtime_error("zhdsp_stimuli_get_channel_atten returned " + std::to_string(code));
  return -attenuation;
}
