// The runtime host's audio thread: one block through the runtime (or from the playback stream),
// the suspension's fades and silence, and the master gain. Nothing here allocates, blocks or
// throws.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/ScopeGuard.h"
#include "endpoint/device/PlaybackQueue.h"
#include "endpoint/device/RuntimeHost.h"
#include "log/log.h"
#include "platform/SampleLimit.h"
#include "zdsp/zdsp_context.h"
#include "zdsp/zdsp_vector.h"

namespace {

bool hasSignal(const audio::Block& buffer) {
  return buffer.numChannels > 0 && buffer.numSamples > 0 && !buffer.isClear;
}

// Output at or below this (-200 dBFS) has died away.
constexpr float kQuietLevel = 1e-10f;

// The steady clock's count at the kernel's last tick: the readers only ask whether a block ran in
// the last 50 block periods, and this read costs the audio thread no clock-source access (a
// fraction of a full monotonic read, more so in a virtual machine). Same clock, at most a tick
// behind.
int64_t coarseSteadyNow() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0)
    return std::chrono::steady_clock::now().time_since_epoch().count();
  const auto since = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(since).count();
}

bool allZero(float* const* channels, int count, int frames) {
  for (int c = 0; c < count; ++c) {
    const float* x = channels[c];
    for (int i = 0; x && i < frames; ++i) {
      if (x[i] != 0.0f) return false;
    }
  }
  return true;
}

bool allQuiet(float* const* channels, int count, int frames) {
  for (int c = 0; c < count; ++c) {
    const float* x = channels[c];
    for (int i = 0; x && i < frames; ++i) {
      if (std::fabs(x[i]) > kQuietLevel) return false;
    }
  }
  return true;
}

}  // namespace

int RuntimeHost::runRuntime(int frames) {
  // Nothing with a destructor lives in this frame: an escape jumps straight back to the setjmp.
  zdsp_context context;
  const int status = ZDSP_CONTEXT_SETJMP(&context);
  if (status != 0) return status;
  if (m_resting) {
    // It rested from the start of one of its blocks, holding only silence (and what its
    // recursive sections keep below -200 dBFS). The frames it did not see are handed to it as
    // silence, so that its blocks fall where they would have fallen: fewer than a block, they
    // are only gathered.
    m_resting = false;
    if (m_runtimePhase > 0) zhdsp_process(m_runtime, &context, nullptr, nullptr, m_runtimePhase);
  }
  const float gain = m_inputGainTarget.load(std::memory_order_relaxed);
  if (!(gain == m_inputGainApplied)) {
    for (int i = 0; i < m_ioConfig.num_inputs; ++i) zdsp_gain_processor_set_gain(m_inputGain, i, gain);
    m_inputGainApplied = gain;
  }
  // A unity input stage would only copy: the runtime reads the host's channels (it takes in each
  // stretch of a block before it writes that stretch's output into them).
  if (!inputStageIsUnity()) {
    zdsp_gain_processor_process(reinterpret_cast<zdsp_processor*>(m_inputGain), &context, m_inputPtrs,
                                m_ioConfig.num_inputs, m_inputBuffers, m_ioConfig.num_inputs, frames, 0);
    if (m_inputFadeDone >= 0) fadeInInputs(frames);
    for (int j = 0; j < m_ioConfig.num_inputs; ++j) m_inputPtrs[j] = m_inputBuffers[j];
  }
  zhdsp_process(m_runtime, &context, m_inputPtrs, m_outputPtrs, frames);
  if (m_runtimeBlock > 0) m_runtimePhase = (m_runtimePhase + frames) % m_runtimeBlock;
  return 0;
}

bool RuntimeHost::inputStageIsUnity() const {
  if (m_inputFadeDone >= 0) return false;
  for (int i = 0; i < m_inputGain->num_channels; ++i) {
    const zdsp_gain_filter* filter = m_inputGain->filters[i];
    if (filter->remaining_ramp != 0 || filter->current != 1.0f ||
        filter->seen != __atomic_load_n(&filter->changes, __ATOMIC_ACQUIRE))
      return false;
  }
  return true;
}

bool RuntimeHost::restBlock(int frames) {
  if (m_restAfter <= 0 || m_runtimeBlock <= 0) return false;
  // Any switch, fade or glide asked of the runtime runs its course in processed blocks.
  const uint64_t clock = zdsp_control_horizon();
  const bool changed = clock != m_controlSeen;
  m_controlSeen = clock;
  const bool steady = !changed && !m_stimuliStarted && m_inputFadeDone < 0 &&
                      !m_inputHeld.load(std::memory_order_relaxed) &&
                      m_inputGainTarget.load(std::memory_order_relaxed) == m_inputGainApplied;
  m_silentInput = steady && allZero(m_inputPtrs, m_ioConfig.num_inputs, frames);
  // A resting runtime that may not rest on wakes in runRuntime.
  if (!m_silentInput || !m_resting) return false;
  m_runtimePhase = int((int64_t(m_runtimePhase) + frames) % m_runtimeBlock);
  m_restedBlocks.store(m_restedBlocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

void RuntimeHost::noteQuietBlock(int frames) {
  if (!m_silentInput || !allQuiet(m_outputPtrs, m_ioConfig.num_outputs, frames)) {
    m_quietFrames = 0;
    return;
  }
  m_quietFrames += frames;
  // It rests from the start of one of its blocks: waking then gathers no more than a block.
  if (m_quietFrames >= m_restAfter && m_runtimePhase == 0) m_resting = true;
}

void RuntimeHost::fadeInInputs(int frames) {
  const int inputs = m_ioConfig.num_inputs;
  if (m_inputHeld.load(std::memory_order_acquire)) {
    for (int j = 0; j < inputs; ++j) std::memset(m_inputBuffers[j], 0, size_t(frames) * sizeof(float));
    return;
  }
  const int count = std::min(frames, m_inputFadeLength - m_inputFadeDone);
  if (count > 0) {
    const float step = 1.0f / float(m_inputFadeLength);
    const float start = float(m_inputFadeDone) * step;
    for (int j = 0; j < inputs; ++j)
      zdsp_vector_apply_ramp(m_inputBuffers[j], m_inputBuffers[j], uint32_t(count), start, step);
  }
  m_inputFadeDone += std::max(count, 0);
  if (m_inputFadeDone >= m_inputFadeLength) m_inputFadeDone = -1;
}

void RuntimeHost::processBlock(audio::Block& buffer) {
  // Raised before the flags are read: a rebuild that gave up waiting for us sees it and waits.
  m_inProcessBlock.store(true);
  const auto leave = util::onScopeExit([this] {
    m_inProcessBlock.store(false);
    m_blocksDone.fetch_add(1);
    m_blockSignal.notify();
  });
  m_lastProcessTime.store(coarseSteadyNow(), std::memory_order_relaxed);
  const int n = buffer.numSamples;
  // Read once: suspensions begin and end between blocks.
  const bool suspended = m_suspensions.load() > 0;
  const bool rebuilding = m_rebuilding.load();
  const bool fadedOut = m_fadedOut.load();

  const int uncorrected = m_uncorrectedChannels.load(std::memory_order_acquire);
  if (uncorrected > 0 && !(rebuilding && fadedOut) && !m_starting.load() &&
      n <= m_blockSize.load(std::memory_order_relaxed)) {
    playUncorrected(buffer, uncorrected);
    applyTransitions(buffer, suspended, fadedOut, false);
    applyMasterGain(buffer);
    return;
  }

  // While prepare rebuilds the runtime (or builds the first), nothing of it may be touched.
  if ((rebuilding && fadedOut) || m_starting.load() || !m_runtime || n > m_blockSize.load(std::memory_order_relaxed) ||
      buffer.numChannels < m_ioConfig.num_inputs) {
    if (!buffer.isClear) buffer.clear();
    applyTransitions(buffer, suspended, fadedOut, true);
    applyMasterGain(buffer);
    return;
  }

  // A flush with a stimuli start or stop falls between two blocks here.
  serviceRuntimeRequest();
  buffer.isClear = false;
  for (int k = 0; k < m_ioConfig.num_outputs; ++k)
    m_outputPtrs[k] = k < buffer.numChannels ? buffer.channels[k] : nullptr;

  std::unique_lock<std::mutex> playbackLock = m_playback.tryLock();
  audio::Fifo* const stream = playbackLock.owns_lock() ? m_playback.lockedFifo() : nullptr;
  const bool streamed = stream != nullptr;
  if (streamed) {
    playStream(buffer, *stream);
  } else {
    if (playbackLock.owns_lock()) playbackLock.unlock();
    // The gain processor reads the host's channels: the first num_inputs of the buffer.
    for (int j = 0; j < m_ioConfig.num_inputs; ++j) m_inputPtrs[j] = buffer.channels[j];
    if (restBlock(n)) {
      // What the runtime would write: silence on its outputs. With no other channel, the whole
      // block is known silent (its inputs were).
      for (int k = 0; k < m_ioConfig.num_outputs; ++k) {
        if (m_outputPtrs[k]) std::memset(m_outputPtrs[k], 0, size_t(n) * sizeof(float));
      }
      buffer.isClear = buffer.numChannels <= std::max(m_ioConfig.num_inputs, m_ioConfig.num_outputs);
    } else {
      const int status = runRuntime(n);
      const int folded = std::min(buffer.numChannels, int(m_ioConfig.num_outputs));
      if (status != 0) {
        m_quietFrames = 0;
        ZLOG_ERROR("Process error: %d", status);
      } else {
        if (m_restAfter > 0) noteQuietBlock(n);
        if (m_options.routeAllToStereo && folded >= 3 && n > 0) {
          for (int c = 2; c < folded; ++c)
            zdsp_vector_add_inplace(buffer.channels[c % 2], buffer.channels[c], uint32_t(n));
        }
      }
    }
  }
  // The playback path takes part too: a rebuild must not free what it writes.
  applyTransitions(buffer, suspended, fadedOut, !streamed);
  if (playbackLock.owns_lock()) playbackLock.unlock();
  applyMasterGain(buffer);
}

void RuntimeHost::playUncorrected(audio::Block& buffer, int channels) {
  const int n = buffer.numSamples;
  if (buffer.isClear || n <= 0) return;
  for (int c = channels; c < buffer.numChannels; ++c) std::memset(buffer.channels[c], 0, size_t(n) * sizeof(float));
  const int played = std::min(channels, buffer.numChannels);
  if (m_options.routeAllToStereo && played >= 3) {
    for (int c = 2; c < played; ++c) zdsp_vector_add_inplace(buffer.channels[c % 2], buffer.channels[c], uint32_t(n));
  }
  // The input gain (0 in measurement mode) ramps over a block, as the runtime's input stage does.
  const float target = m_inputGainTarget.load(std::memory_order_relaxed);
  if (m_uncorrectedGain != target) {
    const float step = (target - m_uncorrectedGain) / float(n);
    for (int c = 0; c < played; ++c)
      zdsp_vector_apply_ramp(buffer.channels[c], buffer.channels[c], uint32_t(n), m_uncorrectedGain, step);
    m_uncorrectedGain = target;
  } else if (target != 1.0f) {
    for (int c = 0; c < played; ++c) zdsp_vector_mul_scalar_inplace(buffer.channels[c], uint32_t(n), target);
  }
}

void RuntimeHost::passSilentBlock() {
  if (m_suspensions.load() > 0 && !m_fadedOut.load()) markFadedOut();
  m_blocksDone.fetch_add(1);
  m_blockSignal.notify();
}

void RuntimeHost::markFadedOut() {
  m_fadedAt.store(m_blocksDone.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  m_fadedOut.store(true);
  m_blockSignal.notify();
}

void RuntimeHost::playStream(audio::Block& buffer, audio::Fifo& fifo) {
  const int n = buffer.numSamples;
  // The stream's blocks never exceed the host's (checked at start), but a host may call with a
  // shorter block: then the block stays queued and the output is silence rather than an overrun.
  const bool fits = int(fifo.getFramesPerBuffer()) <= n && int(fifo.getNumChannels()) <= m_ioConfig.num_outputs;
  if (fits && fifo.pop(m_outputPtrs)) {
    m_playback.notifyTaken();
    const int tail = n - int(fifo.getFramesPerBuffer());
    for (int k = 0; k < m_ioConfig.num_outputs; ++k) {
      float* channel = m_outputPtrs[k];
      if (!channel) continue;
      if (k >= int(fifo.getNumChannels())) {
        std::memset(channel, 0, size_t(n) * sizeof(float));
      } else if (tail > 0) {
        std::memset(channel + fifo.getFramesPerBuffer(), 0, size_t(tail) * sizeof(float));
      }
    }
    // Host channels beyond the speakers carry nothing during playback.
    for (int c = m_ioConfig.num_outputs; c < buffer.numChannels; ++c) {
      std::memset(buffer.channels[c], 0, size_t(n) * sizeof(float));
    }
  } else if (buffer.numChannels > 0 && n > 0) {
    for (int c = 0; c < buffer.numChannels; ++c) std::memset(buffer.channels[c], 0, size_t(n) * sizeof(float));
  }
}

void RuntimeHost::applyTransitions(audio::Block& buffer, bool suspended, bool fadedOut, bool fromRuntime) {
  const int n = buffer.numSamples;
  const bool act = hasSignal(buffer);
  if (suspended) {
    if (!fadedOut) {
      if (act) {
        const float step = -1.0f / float(n);
        for (int c = 0; c < buffer.numChannels; ++c)
          zdsp_vector_apply_ramp(buffer.channels[c], buffer.channels[c], uint32_t(n), 1.0f, step);
      }
      markFadedOut();
    } else if (act) {
      buffer.clear();
    }
    m_fadeInDone = -1;
    return;
  }
  if (fadedOut) {
    // The first block after the suspensions. The runtime's own blocks come in through its ramped
    // input (runRuntime); a stream's blocks have no runtime and fade in here.
    if (!fromRuntime) startFadeIn(std::max(n, 1), false);
    m_fadedOut.store(false);
  }
  // Looked at before they are taken: most blocks have no request, and need no read-modify-write.
  if (m_fadeInRequest.load(std::memory_order_relaxed) && m_fadeInRequest.exchange(false, std::memory_order_relaxed))
    startFadeIn(kResumeFadeFrames, true);
  if (m_silenceRequest.load(std::memory_order_relaxed) != 0)
    m_silenceLeft = m_silenceRequest.exchange(0, std::memory_order_relaxed);
  // Counted down only where nobody changed it meanwhile: an end or a new hold stands.
  int hold = m_slotHold.load(std::memory_order_acquire);
  if (hold > 0) m_slotHold.compare_exchange_strong(hold, std::max(hold - n, 0), std::memory_order_acq_rel);
  if (m_silenceLeft > 0 || hold > 0) {
    m_silenceLeft = std::max(m_silenceLeft - n, 0);
    if (act) buffer.clear();
    startFadeIn(kResumeFadeFrames, true);
    return;
  }
  if (m_fadeInDone >= 0) continueFadeIn(buffer);
}

void RuntimeHost::startFadeIn(int length, bool fromSignal) {
  m_fadeInDone = 0;
  m_fadeInLength = length;
  m_fadeInFromSignal = fromSignal;
}

void RuntimeHost::continueFadeIn(audio::Block& buffer) {
  const int n = buffer.numSamples;
  const bool act = hasSignal(buffer);
  // A fade in from the signal waits for it: each block's ramp starts at its first sample that
  // carries one (after a ring's warm-up, say), and a silent block leaves the ramp where it is.
  int start = 0;
  if (m_fadeInFromSignal) {
    start = n;
    for (int c = 0; act && c < buffer.numChannels; ++c) {
      const float* data = buffer.channels[c];
      for (int i = 0; i < start; ++i) {
        if (data[i] != 0.0f) {
          start = i;
          break;
        }
      }
    }
    if (start >= n) return;
  }
  const int count = std::max(0, std::min(n - start, m_fadeInLength - m_fadeInDone));
  if (act && count > 0) {
    const float step = 1.0f / float(m_fadeInLength);
    const float from = float(m_fadeInDone) * step;
    for (int c = 0; c < buffer.numChannels; ++c)
      zdsp_vector_apply_ramp(buffer.channels[c] + start, buffer.channels[c] + start, uint32_t(count), from, step);
  }
  m_fadeInDone += count;
  if (m_fadeInDone >= m_fadeInLength) m_fadeInDone = -1;
}

void RuntimeHost::applyMasterGain(audio::Block& buffer) {
  scaleByMasterGain(buffer);
  if (!hasSignal(buffer)) return;
  // The input is bounded where it enters, but a shelf or a filter can still lift it past the
  // bound, and a filter that overflows or a streamed block can hold NaN, which a clamp passes:
  // what goes to the speakers is held to the same limit, and what is no number is silence.
  const int n = buffer.numSamples;
  for (int c = 0; c < buffer.numChannels; ++c) {
    float* samples = buffer.channels[c];
    for (int i = 0; i < n; ++i) samples[i] = platform::boundedSample(samples[i]);
  }
}

void RuntimeHost::scaleByMasterGain(audio::Block& buffer) {
  const float target = m_masterGainTarget.load(std::memory_order_relaxed);
  const int n = buffer.numSamples;
  if (m_masterGainCurrent != target) {
    if (hasSignal(buffer)) {
      const float step = (target - m_masterGainCurrent) / float(n);
      for (int c = 0; c < buffer.numChannels; ++c) {
        zdsp_vector_apply_ramp(buffer.channels[c], buffer.channels[c], uint32_t(n), m_masterGainCurrent, step);
      }
    }
    m_masterGainCurrent = target;
    return;
  }
  if (target >= 1.0f || !hasSignal(buffer) || std::fabs(target - 1.0f) <= FLT_EPSILON) return;
  if (target == 0.0f || std::fabs(target) < FLT_MIN) {
    buffer.clear();
    return;
  }
  for (int c = 0; c < buffer.numChannels; ++c) zdsp_vector_mul_scalar_inplace(buffer.channels[c], uint32_t(n), target);
}
