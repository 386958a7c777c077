// The runtime host's control side: building the runtime for the audio format (after taking it
// from the audio thread) and the runtime operations handed to the audio thread.

#include "endpoint/device/RuntimeHost.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include <grpcpp/support/status.h>

#include "description/ServerInfo.h"
#include "log/log.h"
#include "zdsp/zdsp_vector.h"

namespace ep = zio::endpoint;

namespace {

const std::map<int, std::string> harth_topo_2_str = {
    {ZHDSP_HARTH_TOPOLOGY_FIIR, "FIIR"}, {ZHDSP_HARTH_TOPOLOGY_DRFIR, "DRFIR"}, {ZHDSP_HARTH_TOPOLOGY_MRFIR, "MRFIR"}};
const std::map<int, std::string> tq_topo_2_str = {
    {ZHDSP_TELTRA_TOPOLOGY_NONE, "NONE"}, {ZHDSP_TELTRA_TOPOLOGY_IIR, "IIR"}, {ZHDSP_TELTRA_TOPOLOGY_FULL, "FULL"}};

constexpr auto kRestartWait = std::chrono::milliseconds(100);
// How long a control thread waits for a block to run its operation: blocks come every few
// milliseconds while audio runs, so only a stopped audio callback lets this pass.
constexpr auto kAudioThreadWait = std::chrono::seconds(2);
// The longest sleep on the audio thread's signal before a waiter looks again on its own: a bound
// for a wait whose condition changes without a block (none is known), not a polling period.
constexpr auto kSignalWaitSlice = std::chrono::milliseconds(50);

// The longest a runtime of this configuration can still sound after its input fell silent
// (bar its IIR sections, whose decay the audio thread watches in the output): the longest filter
// any topology holds, every delay at its maximum, the latency, and a tenth of a second to spare.
// A DRFIR's low-rate taps run at a sixteenth of the chain rate, an MRFIR's deepest layer at a
// sixty-fourth; the chain runs at the rate over the sub-sampling factor.
int64_t restAfterFrames(const zhdsp_config& config, int sampleRate, int runtimeBlock, int latency) {
  zhdsp_rc_info info{};
  zhdsp_rc_get_info(&info, &config, sampleRate, runtimeBlock);
  const int64_t factor = std::max(1, int(info.sub_sampling_factor));
  const int64_t chainTaps =
      std::max({int64_t(config.fiir_num_taps), int64_t(config.drfir_num_lo_taps) * 16 + config.drfir_num_hi_taps,
                int64_t(config.mrfir_num_taps) * 64});
  double delayMs = config.drfir_hi_delay_ms;
  if (config.has_output_delay_gain) delayMs += config.maximum_delay_ms;
  if (config.has_input_delay_gain) delayMs += config.maximum_input_delay_ms;
  const auto delays = int64_t(std::ceil(delayMs * sampleRate / 1000.0));
  return chainTaps * factor + delays + std::max(latency, 0) + sampleRate / 10 + runtimeBlock;
}

void throwIfBad(zdsp_allocator* allocator, const char* what) {
  if (!zdsp_allocator_good(allocator)) throw std::runtime_error(what);
}

AudioThreadSignal::Clock::time_point nextLook() { return AudioThreadSignal::Clock::now() + kSignalWaitSlice; }

}  // namespace

int RuntimeHost::runtimeBlockSize(int sampleRate) {
  return static_cast<int>(zdsp_next_power_of_2(uint32_t(sampleRate / 500)));
}

int RuntimeHost::stimuliRateFor(int sampleRate) { return std::min(sampleRate, 48000); }

RuntimeHost::RuntimeHost(const zhdsp_config& dspConfig, const Options& options, ServerInfo& serverInfo,
                         PlaybackQueue& playback)
    : m_options(options), m_serverInfo(serverInfo), m_playback(playback), m_dspConfig(dspConfig) {}

RuntimeHost::~RuntimeHost() { freeRuntime(); }

std::chrono::steady_clock::time_point RuntimeHost::lastProcessTime() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastProcessTime.load()));
}

void RuntimeHost::checkTopologyRuns(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra) const {
  zhdsp_config candidate = m_dspConfig;
  candidate.harth_topology = harth;
  candidate.teltra_topology = teltra;
  if (zhdsp_validate_config(&candidate) != 0) {
    throw std::runtime_error("The slot needs topology " + harth_topo_2_str.at(harth) + " with teltra " +
                             tq_topo_2_str.at(teltra) + ", which the runtime cannot run");
  }
}

void RuntimeHost::freeRuntime() {
  // A new runtime holds no filter until a slot is loaded into it.
  m_filterLoaded = false;
  m_subSamplingLoaded = false;
  m_hasRuntime.store(false, std::memory_order_release);
  m_outputChannels.store(0, std::memory_order_relaxed);
  m_uncorrectedChannels.store(0, std::memory_order_release);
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

RuntimeHost::ProcessingSuspension::~ProcessingSuspension() {
  // The audio thread may touch the runtime again: a rebuilt one, or none.
  if (m_counted) {
    m_host.m_rebuilding.store(false);
    m_host.m_suspensions.fetch_sub(1);
  }
  m_host.m_starting.store(false);
}

RuntimeHost::ProcessingSuspension RuntimeHost::suspendForRebuild() {
  if (!m_runtime) {
    // Nothing plays that could fade out, but an audio callback may be running (the host started
    // audio before preparing, or a preparation failed): hand over at once and wait for a block
    // that is still inside. Blocks from here on stay silent until the runtime exists.
    m_starting.store(true);
    waitForBlockToLeave();
    return ProcessingSuspension(*this, false);
  }
  m_suspensions.fetch_add(1);
  m_rebuilding.store(true);
  const auto deadline = AudioThreadSignal::Clock::now() + kRestartWait;
  for (;;) {
    const uint32_t seen = m_blockSignal.generation();
    if (m_fadedOut.load()) {
      // A block that began before the suspension may still be inside, and one that found the
      // output coming back from an earlier suspension takes the mark away again: the hand-over
      // holds once no block is inside and the mark is still there.
      waitForBlockToLeave();
      if (m_fadedOut.load()) break;
      continue;
    }
    if (!m_blockSignal.waitPast(seen, deadline)) {
      // No block faded out in time (no audio callback, or one running late on a loaded machine):
      // mark it on the audio thread's behalf, so a block that starts from here on stays silent.
      m_fadedOut.store(true);
    }
  }
  return ProcessingSuspension(*this, true);
}

bool RuntimeHost::suspendProcessing(bool suspend) {
  if (!suspend) {
    if (m_callerSuspended.exchange(false)) {
      m_fadeInRequest.store(true);
      m_suspensions.fetch_sub(1);
    }
    return false;
  }
  m_suspendedAt.store(m_blocksDone.load());
  if (m_callerSuspended.exchange(true)) return !m_fadedOut.load();
  m_suspensions.fetch_add(1);
  return true;
}

bool RuntimeHost::waitForFadeOut(AudioThreadSignal::Clock::time_point deadline) const {
  for (;;) {
    const uint32_t seen = m_blockSignal.generation();
    const uint32_t done = m_blocksDone.load();
    // Two blocks have ended after the faded one, and at least one began after the suspension.
    if (m_fadedOut.load() && std::int32_t(done - m_fadedAt.load()) > 1 && done != m_suspendedAt.load()) return true;
    if (AudioThreadSignal::Clock::now() >= deadline) return false;
    m_blockSignal.waitPast(seen, deadline);
  }
}

void RuntimeHost::waitForBlockToLeave() const {
  for (;;) {
    // Read before the flag: a block that leaves after the look below has signalled past it.
    const uint32_t seen = m_blockSignal.generation();
    if (!m_inProcessBlock.load()) return;
    m_blockSignal.waitPast(seen, nextLook());
  }
}

zhdsp_config RuntimeHost::configFor(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra) const {
  zhdsp_config config = m_dspConfig;
  if (harth == config.harth_topology && teltra == config.teltra_topology) return config;
  config.harth_topology = harth;
  config.teltra_topology = teltra;
  if ((harth == ZHDSP_HARTH_TOPOLOGY_DRFIR || harth == ZHDSP_HARTH_TOPOLOGY_MRFIR) &&
      m_options.maxNumCellsLowRate > 0) {
    config.drfir_max_cells = m_options.maxNumCellsLowRate;
    config.mrfir_max_cells = m_options.maxNumCellsLowRate;
  }
  return config;
}

void RuntimeHost::selectTopology(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra) {
  m_dspConfig = configFor(harth, teltra);
}

void RuntimeHost::prepare(int sampleRate, int blockSize, zhdsp_harth_topology harth, zhdsp_teltra_topology teltra,
                          bool holdInput, const std::function<void()>& built) {
  ZLOG_DEBUG("fs=%d, in/out=%d/%d, frames=%d", sampleRate, int(m_serverInfo.getInputInfos().size()),
             int(m_serverInfo.getSpeakerInfos().size()), blockSize);
  const bool restarting = m_runtime != nullptr;
  selectTopology(harth, teltra);
  const ProcessingSuspension suspended = suspendForRebuild();
  try {
    ZLOG_DEBUG("%s runtime with topology %s, teltra %s", restarting ? "Restarting" : "Starting",
               harth_topo_2_str.at(m_dspConfig.harth_topology).c_str(),
               tq_topo_2_str.at(m_dspConfig.teltra_topology).c_str());
    freeRuntime();
    if (!runsAt(sampleRate)) {
      // The graph runs where no runtime can (a headset's call profile at 16 kHz, a rate between
      // the sub-sampling steps): its sound plays on uncorrected, at the set volume, rather than not
      // at all.
      playUncorrected(sampleRate, blockSize);
      return;
    }
    m_stimuliSampleRate.store(stimuliRateFor(sampleRate));
    m_sampleRate.store(sampleRate);
    m_blockSize.store(blockSize);
    if (blockSize < 1) throw std::runtime_error("Block size " + std::to_string(blockSize) + " not supported");
    try {
      buildRuntime(sampleRate, blockSize, holdInput);
    } catch (const std::exception& e) {
      // A rate inside the runtime's bands whose build this configuration cannot meet (its filters'
      // partitions at that block): the same as a rate outside them, which the user is told in
      // terms of the rate (uncorrected()); the runtime's own reason is for the developer.
      freeRuntime();
      ZLOG_DEBUG("No runtime at %d Hz: %s", sampleRate, e.what());
      playUncorrected(sampleRate, blockSize);
      return;
    }
    if (built) built();
  } catch (const std::exception& e) {
    freeRuntime();
    ZLOG_ERROR("%s", e.what());
  }
}

void RuntimeHost::playUncorrected(int sampleRate, int blockSize) {
  if (sampleRate < 1 || blockSize < 1) return;
  const IoLayout layout = ioLayout(m_dspConfig.teltra_topology);
  const int speakers = int(layout.speakers.size());
  m_sampleRate.store(sampleRate);
  m_blockSize.store(blockSize);
  m_processingChannels.store(std::max(int(layout.groups.size()), speakers), std::memory_order_relaxed);
  m_uncorrectedGain = m_inputGainTarget.load();
  m_uncorrectedChannels.store(speakers, std::memory_order_release);
}

bool RuntimeHost::runsAt(int sampleRate) const {
  zhdsp_rc_info info{};
  return zhdsp_rc_get_info(&info, &m_dspConfig, sampleRate, runtimeBlockSize(std::max(sampleRate, 0)));
}

RuntimeHost::IoLayout RuntimeHost::ioLayout(zhdsp_teltra_topology teltra) const {
  const auto inputInfos = m_serverInfo.getInputInfos();
  const auto speakerInfos = m_serverInfo.getSpeakerInfos();
  const int numSpeakers = static_cast<int>(speakerInfos.size());
  const int numInputs = teltra != 0 ? static_cast<int>(inputInfos.size()) : numSpeakers;
  IoLayout layout;
  layout.groups.assign(size_t(numInputs), 0);
  layout.speakers.assign(size_t(numSpeakers), 0);
  auto& groups = layout.groups;
  auto& types = layout.speakers;
  if (teltra != 0 && !inputInfos.empty()) {
    for (int i = 0; i < numInputs; ++i) {
      groups[size_t(i)] = inputInfos[size_t(i)].type() == ep::CHANNEL_TYPE_LFE ? ZHDSP_INPUT_GROUP_LFE : 1;
    }
  } else {
    const int grouped = std::min<int>(static_cast<int>(m_serverInfo.getDeviceInfo().num_speakers()), numInputs);
    for (int i = 0; i < grouped; ++i) groups[size_t(i)] = i + 1;
  }
  for (int j = 0; j < numSpeakers; ++j) {
    const auto& speaker = speakerInfos[size_t(j)];
    types[size_t(j)] = speaker.type() == ep::SUBWOOFER_SPEAKER     ? ZHDSP_SPEAKER_SUBWOOFER
                       : speaker.type() == ep::DOLBY_ATMOS_SPEAKER ? ZHDSP_SPEAKER_WEIGHTED
                                                                   : ZHDSP_SPEAKER_FULL_RANGE;
    if (speaker.has_associated_input() && speaker.type() != ep::SUBWOOFER_SPEAKER) {
      const int input = speaker.associated_input().i();
      // A description naming an input the runtime does not have must not write past the list.
      if (input < 0 || input >= numInputs) {
        throw std::runtime_error("Speaker " + std::to_string(j) + " is associated with input " + std::to_string(input) +
                                 ", but the runtime has " + std::to_string(numInputs) + " inputs");
      }
      groups[size_t(input)] = static_cast<zhdsp_input_group>(speaker.group_id() + 1);
    }
  }
  return layout;
}

void RuntimeHost::configureIo(zdsp_allocator* allocator) {
  const IoLayout layout = ioLayout(m_dspConfig.teltra_topology);
  const int numInputs = static_cast<int>(layout.groups.size());
  const int numSpeakers = static_cast<int>(layout.speakers.size());
  m_ioConfig.num_inputs = numInputs;
  m_ioConfig.num_outputs = numSpeakers;
  auto* groups = static_cast<zhdsp_input_group*>(
      zdsp_alloc_persistent(allocator, size_t(std::max(numInputs, 1)), sizeof(zhdsp_input_group), 1));
  auto* types = static_cast<zhdsp_speaker_type*>(
      zdsp_alloc_persistent(allocator, size_t(std::max(numSpeakers, 1)), sizeof(zhdsp_speaker_type), 1));
  throwIfBad(allocator, "io config allocation failed");
  std::copy(layout.groups.begin(), layout.groups.end(), groups);
  std::copy(layout.speakers.begin(), layout.speakers.end(), types);
  m_ioConfig.input_groups = groups;
  m_ioConfig.speaker_types = types;
}

void RuntimeHost::buildRuntime(int sampleRate, int blockSize, bool holdInput) {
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
  if (code != 0) {
    char reason[256] = "";
    zdsp_allocator_get_last_error(allocator, reason, sizeof reason);
    throw std::runtime_error("zhdsp_alloc failed with " + std::to_string(code) + ": " + reason);
  }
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
  m_runtimeBlock = runtimeBlock;
  m_runtimePhase = 0;
  m_resting = false;
  m_quietFrames = 0;
  m_stimuliStarted = false;
  m_restAfter =
      m_options.restOnSilence ? restAfterFrames(m_dspConfig, sampleRate, runtimeBlock, zhdsp_get_latency(instance)) : 0;
  m_runtime = instance;
  m_processingChannels.store(std::max(numInputs, numSpeakers), std::memory_order_relaxed);
  m_outputChannels.store(numSpeakers, std::memory_order_relaxed);
  m_hasRuntime.store(true, std::memory_order_release);
}

// ---- Runtime operations handed to the audio thread ----

void RuntimeHost::checkAudioRunning() const {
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

void RuntimeHost::withdrawRequest() {
  for (;;) {
    const uint32_t seen = m_blockSignal.generation();
    int state = m_requestState.load();
    if (state == kRequestTaken) {
      // The block running it signals as it ends.
      m_blockSignal.waitPast(seen, nextLook());
      continue;
    }
    if (state == kRequestPosted && !m_requestState.compare_exchange_strong(state, kRequestIdle)) continue;
    m_requestState.store(kRequestIdle);
    return;
  }
}

int RuntimeHost::runOnAudioThread(const RuntimeRequest& request) {
  withdrawRequest();
  m_request = request;
  m_requestState.store(kRequestPosted);
  const auto deadline = std::chrono::steady_clock::now() + kAudioThreadWait;
  for (;;) {
    const uint32_t seen = m_blockSignal.generation();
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
      continue;
    }
    // The block that runs it signals as it ends; a posted request is looked at again by its deadline.
    m_blockSignal.waitPast(seen, state == kRequestPosted ? std::min(nextLook(), deadline) : nextLook());
  }
}

void RuntimeHost::serviceRuntimeRequest() {
  if (m_requestState.load(std::memory_order_relaxed) != kRequestPosted) return;
  int expected = kRequestPosted;
  if (!m_requestState.compare_exchange_strong(expected, kRequestTaken)) return;
  RuntimeRequest& r = m_request;
  switch (r.task) {
    case RuntimeTask::StartSequence:
      zhdsp_flush(m_runtime);
      r.result = zhdsp_stimuli_start(m_runtime, nullptr, nullptr, r.count > 0 ? r.sequence : nullptr, r.count);
      m_stimuliStarted = m_stimuliStarted || r.result == 0;
      break;
    case RuntimeTask::StartLevelCalibration:
      zhdsp_flush(m_runtime);
      r.result = zhdsp_stimuli_level_cal_start(m_runtime, r.channel);
      m_stimuliStarted = m_stimuliStarted || r.result == 0;
      break;
    case RuntimeTask::Stop:
      // A switch refused because the start's fade is still under way would leave the stimulus
      // playing: the flush ends that fade, after which the switch back is taken.
      if (zhdsp_stimuli_stop(m_runtime) != 0) {
        zhdsp_flush(m_runtime);
        zhdsp_stimuli_stop(m_runtime);
      }
      zhdsp_flush(m_runtime);
      m_stimuliStarted = false;
      r.result = 0;
      break;
  }
  // Each task flushed the runtime: it starts from its first frame, awake.
  m_runtimePhase = 0;
  m_resting = false;
  m_quietFrames = 0;
  m_requestState.store(kRequestDone);
}
