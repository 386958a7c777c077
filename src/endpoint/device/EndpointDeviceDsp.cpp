// The endpoint device's runtime: building it for the audio format (after taking it from the audio
// thread), the operation mode's stage switches and the input gain.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "endpoint/device/EndpointDeviceImpl.h"
#include "endpoint/store/FilterManager.h"
#include "log/log.h"
#include "zdsp/zdsp_vector.h"

namespace ep = zio::endpoint;

namespace {

const std::map<int, std::string> harth_topo_2_str = {
    {ZHDSP_HARTH_TOPOLOGY_FIIR, "FIIR"}, {ZHDSP_HARTH_TOPOLOGY_DRFIR, "DRFIR"}, {ZHDSP_HARTH_TOPOLOGY_MRFIR, "MRFIR"}};
const std::map<int, std::string> tq_topo_2_str = {
    {ZHDSP_TELTRA_TOPOLOGY_NONE, "NONE"}, {ZHDSP_TELTRA_TOPOLOGY_IIR, "IIR"}, {ZHDSP_TELTRA_TOPOLOGY_FULL, "FULL"}};

constexpr auto kRestartWait = std::chrono::milliseconds(100);

// The runtime's own block: the smallest power of two not below rate / 500.
int runtimeBlockSize(int sampleRate) { return static_cast<int>(zdsp_next_power_of_2(uint32_t(sampleRate / 500))); }

void throwIfBad(zdsp_allocator* allocator, const char* what) {
  if (!zdsp_allocator_good(allocator)) throw std::runtime_error(what);
}

}  // namespace

void EndpointDeviceImpl::checkTopologyRuns(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra) const {
  zhdsp_config candidate = m_dspConfig;
  candidate.harth_topology = harth;
  candidate.teltra_topology = teltra;
  if (zhdsp_validate_config(&candidate) != 0) {
    throw std::runtime_error("The slot needs topology " + harth_topo_2_str.at(harth) + " with teltra " +
                             tq_topo_2_str.at(teltra) + ", which the runtime cannot run");
  }
}

void EndpointDeviceImpl::freeRuntime() {
  // A new runtime holds no filter until a slot is loaded into it.
  m_filterLoaded = false;
  m_subSamplingLoaded = false;
  m_hasRuntime.store(false, std::memory_order_release);
  m_outputChannels.store(0, std::memory_order_relaxed);
  if (!m_allocator) return;
  // An operation that no block has taken was meant for this runtime: it goes with it.
  int posted = kRequestPosted;
  m_requestState.compare_exchange_strong(posted, kRequestIdle);
  if (m_runtime) zhdsp_destroy(m_runtime);
  zdsp_malloc_allocator_free(&m_allocatorStorage);
  m_allocator = nullptr;
  m_ioConfig.input_groups = nullptr;
  m_ioConfig.speaker_types = nullptr;
  m_runtime = nullptr;
  m_inputGain = nullptr;
  m_inputBuffers = nullptr;
  m_inputPtrs = nullptr;
  m_outputPtrs = nullptr;
}

void EndpointDeviceImpl::prepareInternal(int sampleRate, int blockSize, int slot) {
  // The slot's topologies when the store holds it, otherwise the configured ones.
  auto harth = static_cast<zhdsp_harth_topology>(m_config.filterType);
  auto teltra = static_cast<zhdsp_teltra_topology>(m_config.teltraTopology);
  if (slot < 0) slot = m_activeSlot.load();
  try {
    const auto filter = slot >= 0 && m_filterManager && m_filterManager->slotExists(slot)
                            ? m_filterManager->getFilterInSlot(slot)
                            : nullptr;
    if (filter) {
      const zhdsp_harth_topology slotHarth = harthTopologyOf(*filter);
      const zhdsp_teltra_topology slotTeltra = teltraTopologyOf(*filter);
      checkTopologyRuns(slotHarth, slotTeltra);
      harth = slotHarth;
      teltra = slotTeltra;
    }
  } catch (const std::exception& e) {
    // Audio plays all the same, on the configured topologies, without the slot.
    ZLOG_ERROR("%s", e.what());
  }
  prepareRuntime(sampleRate, blockSize, harth, teltra);
}

EndpointDeviceImpl::ProcessingSuspension::~ProcessingSuspension() {
  // The audio thread may touch the runtime again: a rebuilt one, or none.
  m_device.m_restartPending.store(false);
  m_device.m_starting.store(false);
}

EndpointDeviceImpl::ProcessingSuspension EndpointDeviceImpl::suspendProcessing() {
  if (!m_runtime) {
    // Nothing plays that could fade out, but an audio callback may be running (the host started
    // audio before preparing, or a preparation failed): hand over at once and wait for a block
    // that is still inside. Blocks from here on stay silent until the runtime exists.
    m_starting.store(true);
    waitForBlockToLeave();
    return ProcessingSuspension(*this);
  }
  // An acknowledgement left from a restart that no block followed is stale.
  m_restartAck.store(false);
  m_restartPending.store(true);
  std::unique_lock<std::mutex> lock(m_restartMutex);
  const auto deadline = std::chrono::steady_clock::now() + kRestartWait;
  while (!m_restartAck.load()) {
    if (m_restartCv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  lock.unlock();
  if (!m_restartAck.load()) {
    // No block acknowledged in time (no audio callback, or one running late on a loaded
    // machine): acknowledge on the audio thread's behalf, so a block that starts from here on
    // stays silent, and let a block already inside finish before its arrays are freed.
    m_restartAck.store(true);
    waitForBlockToLeave();
  }
  return ProcessingSuspension(*this);
}

void EndpointDeviceImpl::waitForBlockToLeave() const {
  while (m_inProcessBlock.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void EndpointDeviceImpl::selectTopology(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra) {
  if (harth == m_dspConfig.harth_topology && teltra == m_dspConfig.teltra_topology) return;
  m_dspConfig.harth_topology = harth;
  m_dspConfig.teltra_topology = teltra;
  if ((harth == ZHDSP_HARTH_TOPOLOGY_DRFIR || harth == ZHDSP_HARTH_TOPOLOGY_MRFIR) && m_config.maxNumCellsLowRate > 0) {
    m_dspConfig.drfir_max_cells = m_config.maxNumCellsLowRate;
    m_dspConfig.mrfir_max_cells = m_config.maxNumCellsLowRate;
  }
}

void EndpointDeviceImpl::prepareRuntime(int sampleRate, int blockSize, zhdsp_harth_topology harth,
                                        zhdsp_teltra_topology teltra, bool holdInput) {
  ZLOG_DEBUG("fs=%d, in/out=%d/%d, frames=%d", sampleRate, int(serverInfo().getInputInfos().size()),
             int(serverInfo().getSpeakerInfos().size()), blockSize);
  const bool restarting = m_runtime != nullptr;
  selectTopology(harth, teltra);
  const ProcessingSuspension suspended = suspendProcessing();
  try {
    ZLOG_DEBUG("%s runtime with topology %s, teltra %s", restarting ? "Restarting" : "Starting",
               harth_topo_2_str.at(m_dspConfig.harth_topology).c_str(),
               tq_topo_2_str.at(m_dspConfig.teltra_topology).c_str());
    freeRuntime();
    if (sampleRate < 32000) return;
    m_stimuliSampleRate.store(std::min(sampleRate, 48000));
    m_sampleRate.store(sampleRate);
    m_blockSize.store(blockSize);
    if (blockSize < 1) throw std::runtime_error("Block size " + std::to_string(blockSize) + " not supported");
    buildRuntime(sampleRate, blockSize, holdInput);
    describeStreamingFormat(sampleRate, blockSize);
    updateServerInfoFromBackends();
  } catch (const std::exception& e) {
    freeRuntime();
    ZLOG_ERROR("%s", e.what());
  }
}

void EndpointDeviceImpl::configureIo(zdsp_allocator* allocator) {
  const auto inputInfos = serverInfo().getInputInfos();
  const auto speakerInfos = serverInfo().getSpeakerInfos();
  const int numSpeakers = static_cast<int>(speakerInfos.size());
  const int numInputs = m_dspConfig.teltra_topology != 0 ? static_cast<int>(inputInfos.size()) : numSpeakers;
  m_ioConfig.num_inputs = numInputs;
  m_ioConfig.num_outputs = numSpeakers;
  auto* groups = static_cast<zhdsp_input_group*>(
      zdsp_alloc_persistent(allocator, size_t(std::max(numInputs, 1)), sizeof(zhdsp_input_group), 1));
  auto* types = static_cast<zhdsp_speaker_type*>(
      zdsp_alloc_persistent(allocator, size_t(std::max(numSpeakers, 1)), sizeof(zhdsp_speaker_type), 1));
  throwIfBad(allocator, "io config allocation failed");
  if (m_dspConfig.teltra_topology != 0 && !inputInfos.empty()) {
    for (int i = 0; i < numInputs; ++i) {
      groups[i] = inputInfos[size_t(i)].type() == ep::CHANNEL_TYPE_LFE ? ZHDSP_INPUT_GROUP_LFE : 1;
    }
  } else {
    const int grouped = std::min<int>(static_cast<int>(serverInfo().getDeviceInfo().num_speakers()), numInputs);
    for (int i = 0; i < grouped; ++i) groups[i] = i + 1;
  }
  for (int j = 0; j < numSpeakers; ++j) {
    const auto& speaker = speakerInfos[size_t(j)];
    types[j] = speaker.type() == ep::SUBWOOFER_SPEAKER     ? ZHDSP_SPEAKER_SUBWOOFER
               : speaker.type() == ep::DOLBY_ATMOS_SPEAKER ? ZHDSP_SPEAKER_WEIGHTED
                                                           : ZHDSP_SPEAKER_FULL_RANGE;
    if (speaker.has_associated_input() && speaker.type() != ep::SUBWOOFER_SPEAKER) {
      const int input = speaker.associated_input().i();
      // A description naming an input the runtime does not have must not write past the list.
      if (input < 0 || input >= numInputs) {
        throw std::runtime_error("Speaker " + std::to_string(j) + " is associated with input " + std::to_string(input) +
                                 ", but the runtime has " + std::to_string(numInputs) + " inputs");
      }
      groups[input] = static_cast<zhdsp_input_group>(speaker.group_id() + 1);
    }
  }
  m_ioConfig.input_groups = groups;
  m_ioConfig.speaker_types = types;
}

void EndpointDeviceImpl::buildRuntime(int sampleRate, int blockSize, bool holdInput) {
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &m_allocatorStorage);
  m_allocator = allocator;
  configureIo(allocator);
  const int numInputs = m_ioConfig.num_inputs;
  const int numSpeakers = m_ioConfig.num_outputs;

  const int runtimeBlock = runtimeBlockSize(sampleRate);
  m_dspConfig.use_reframer = 1;
  zhdsp* instance = nullptr;
  int code = zhdsp_alloc(allocator, &instance, &m_dspConfig, &m_ioConfig, sampleRate, m_stimuliSampleRate.load(),
                         runtimeBlock);
  if (code != 0) throw std::runtime_error("zhdsp_alloc failed with " + std::to_string(code));
  code = zhdsp_init(instance, &m_dspConfig, &m_ioConfig, sampleRate, m_stimuliSampleRate.load(), runtimeBlock);
  if (code != 0) throw std::runtime_error("zhdsp_init failed with " + std::to_string(code));
  // Host blocks smaller than the runtime block would put a whole runtime block's work on every
  // few callbacks: it is spread over them instead, at one runtime block of latency.
  zhdsp_set_host_block(instance, blockSize);

  // The input stage ahead of the runtime: the gain offset and the buffers its ramp in writes.
  zdsp_gain_processor* inputGain = nullptr;
  zdsp_gain_processor_alloc(allocator, &inputGain, numInputs);
  throwIfBad(allocator, "zdsp_gain_processor_alloc failed");
  code = zdsp_gain_processor_init(inputGain, numInputs, blockSize);
  if (code != 0) throw std::runtime_error("zdsp_gain_processor_init failed with " + std::to_string(code));
  auto** buffers = static_cast<float**>(zdsp_alloc_persistent(allocator, size_t(numInputs), sizeof(float*), 1));
  auto** inputPtrs = static_cast<float**>(zdsp_alloc_persistent(allocator, size_t(numInputs), sizeof(float*), 1));
  auto** outputPtrs =
      static_cast<float**>(zdsp_alloc_persistent(allocator, size_t(std::max(numSpeakers, 1)), sizeof(float*), 1));
  throwIfBad(allocator, "buffer allocation failed");
  for (int i = 0; i < numInputs; ++i) {
    buffers[i] = static_cast<float*>(zdsp_alloc_persistent(allocator, size_t(blockSize), sizeof(float), 1));
  }
  throwIfBad(allocator, "buffer allocation failed");

  // Complete: hand it to the audio thread, whose next block after the suspension ramps it in.
  m_inputGain = inputGain;
  m_inputGainApplied = std::nanf("");  // the new processor takes the offset at its first block
  m_inputBuffers = buffers;
  m_inputPtrs = inputPtrs;
  m_outputPtrs = outputPtrs;
  m_inputFadeDone = 0;
  m_inputFadeLength = blockSize;
  m_inputHeld.store(holdInput);
  m_runtime = instance;
  m_processingChannels.store(std::max(numInputs, numSpeakers), std::memory_order_relaxed);
  m_outputChannels.store(numSpeakers, std::memory_order_relaxed);
  m_hasRuntime.store(true, std::memory_order_release);
}

void EndpointDeviceImpl::describeStreamingFormat(int sampleRate, int blockSize) {
  serverInfo().modify([&](ServerInfo::State& state) {
    state.streamingInfo.set_samplerate(static_cast<float>(sampleRate));
    state.streamingInfo.set_buffer_size(blockSize);
    state.streamingInfo.set_supports_playback(hasPlaybackBackend());
  });
}

void EndpointDeviceImpl::release() {
  ZLOG_DEBUG("release");
  serverInfo().modify([](ServerInfo::State& state) {
    state.streamingInfo.set_samplerate(44100.0f);
    state.streamingInfo.set_buffer_size(512);
    state.streamingInfo.set_supports_playback(false);
  });
  freeRuntime();
}

int EndpointDeviceImpl::getLatency() {
  const int latency = m_runtime ? zhdsp_get_latency(m_runtime) : 0;
  ZLOG_DEBUG("latency: %d", latency);
  return latency;
}

void EndpointDeviceImpl::setStateToDSP(const ep::OperationMode& mode) {
  ZLOG_DEBUG("%s", mode.ShortDebugString().c_str());
  if (!m_runtime) return;
  const bool filtering = mode.filtering_enabled() && m_filterLoaded;
  m_filteringActive.store(filtering);
  try {
    const auto check = [](int code, const char* prefix) {
      if (code != 0) throw std::runtime_error(prefix + std::to_string(code));
    };
    if (m_dspConfig.input_eq_num_sos > 0) check(zhdsp_eq_enable(m_runtime, filtering), "zhdsp_eq_enable returned ");
    if (m_dspConfig.teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR) {
      check(zhdsp_tq_enable(m_runtime, filtering), "zhdsp_tq_enable returned ");
    }
    check(zhdsp_drc_enable(m_runtime, filtering), "zhdsp_drc_enable returned ");
    check(zhdsp_delay_enable(m_runtime, mode.delay_enabled() && filtering), "zhdsp_delay_enable returned ");
    check(zhdsp_gain_enable(m_runtime, mode.gain_enabled() && filtering), "zhdsp_gain_enable returned ");
    if (m_subSamplingLoaded) {
      int code = 0;
      for (int attempt = 0; attempt < 10; ++attempt) {
        code = zhdsp_sub_sampling_enable(m_runtime, 1);
        if (code == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      check(code, "zhdsp_sub_sampling_enable returned ");
    } else {
      zhdsp_sub_sampling_enable(m_runtime, 0);
    }
    setGainOffsetToDSP();
  } catch (const std::exception& e) {
    ZLOG_ERROR("%s", e.what());
  }
}

void EndpointDeviceImpl::setGainOffsetToDSP() {
  float gain = 1.0f;
  if (m_measurementModeParam->get()) {
    gain = 0.0f;
  } else if (m_filteringActive.load()) {
    gain = std::pow(10.0f, m_gainOffsetParam->get() / 20.0f);
  }
  ZLOG_DEBUG("gain = %g", gain);
  // The audio thread hands it to the gain processor it runs, at the start of its next block.
  m_inputGainTarget.store(gain);
}
