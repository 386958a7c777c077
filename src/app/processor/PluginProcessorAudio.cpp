// The run-time side of the processor: preparing the endpoint device's DSP, one audio block through
// it with the custom routing and the meters, release and reset.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <chrono>

#include "log/log.h"
#include "endpoint/audio/Block.h"
#include "app/base/ChannelTables.h"
#include "description/ServerInfo.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"

double PluginProcessor::getTailLengthSeconds() const { return std::numeric_limits<double>::max(); }

void PluginProcessor::prepareDsp() {
  auto& model = *m_model;
  auto& device = *model.endpointDevice;
  ++m_dspPrepares;
  // Whether a slot played before: one that this format cannot play (another layout's store, a rate
  // it has no filters for) is dropped by the sync below, and the chosen slot comes back with the
  // next prepare that can play it.
  const bool nonePlayed = model.activeSlot.get().index < 0;
  const int rate = int(float(getSampleRate()));
  device.prepareInternal(rate, getBlockSize(), -1);
  tellUncorrectedRate(rate, device.playsUncorrected());
  model.serverInfo->updateSweepInformation(float(device.onGetStimuliSampleRate()));
  model.parameterManager.syncAllBackends();
  if (nonePlayed) selectChosenSlot();
}

void PluginProcessor::tellUncorrectedRate(int rate, bool uncorrected) {
  if (!uncorrected) {
    m_uncorrectedRateTold = 0;
    return;
  }
  if (rate == m_uncorrectedRateTold) return;
  m_uncorrectedRateTold = rate;
  // A headset in its call profile runs the graph at 16 kHz: the user hears the sound unfiltered
  // and reads why, in the log and on the terminal that started the program.
  // Inside the runtime's bands the filters of this device's configuration could not be built at
  // that rate's block. The rates named are those it runs at with this configuration.
  const bool inBands =
      (rate >= 32000 && rate <= 48000) || (rate >= 64000 && rate <= 96000) || (rate >= 128000 && rate <= 192000);
  std::string runs;
  const auto rates = m_model->endpointDevice->correctedRates();
  for (size_t i = 0; i < rates.size(); ++i) {
    runs += i == 0 ? "" : i + 1 == rates.size() ? " and " : ", ";
    runs += std::to_string(rates[i].first) + " to " + std::to_string(rates[i].second);
  }
  runs = runs.empty() ? "it runs at no rate with these filters" : "it runs at " + runs + " Hz";
  const std::string why = "The audio device runs at " + std::to_string(rate) +
                          (inBands ? " Hz, a rate the room correction's filters cannot be built at"
                                   : " Hz, a rate the room correction cannot run at") +
                          " (" + runs + "): the sound plays uncorrected, at the set volume";
  ZLOG_WARNING("%s", why.c_str());
  std::fprintf(stderr, "Zolva Harth Processor: %s\n", why.c_str());
}

void PluginProcessor::prepareToPlay(double sampleRate, int blockSize) {
  auto& model = *m_model;
  // No block runs while the host prepares: nothing to fade here. Prepared only once this ends: a
  // prepare that throws leaves the processor unprepared, for the holder's watch to prepare again.
  m_playing.store(false);
  m_preparing = true;
  struct EndPreparing {
    bool& preparing;
    ~EndPreparing() { preparing = false; }
  } endPreparing{m_preparing};
  ZLOG_UNDER(zolva::log::INFO, "prepareToPlay", "%s", std::string(model.serverInfo->getDeviceInfo().name()).c_str());
  ZLOG_UNDER(
      zolva::log::INFO, "prepareToPlay", "%s",
      std::string("Samplerate: " + std::to_string(sampleRate) + " BlockSize: " + std::to_string(blockSize)).c_str());
  ZLOG_UNDER(zolva::log::INFO, "prepareToPlay", "%s",
             std::string("ChannelSet: " + customchannelsets::getDescription(m_outputChannelSet).toStdString()).c_str());
  ZLOG_UNDER(zolva::log::INFO, "prepareToPlay", "%s",
             std::string(std::string("m_processorInit: ") + (m_processorInit ? "1" : "0")).c_str());

  bool prepare = true;
  if (!model.startWithUserJSONChannels()) {
    const int busChannels = getBus(false, 0) ? getChannelCountOfBus(false, 0) : 0;
    if (m_maxOutputChannels != busChannels && !m_layoutsApplied && getBus(false, 0) != nullptr) {
      setChannelLayoutOfBus(false, 0, getValidChannelsSetWithNumChannels(m_maxOutputChannels));
    }
    if (m_processorInit.load()) {
      // The reset prepares the DSP when it changes the layout; otherwise it is prepared here, for
      // this device's rate and block.
      const std::uint32_t before = m_dspPrepares;
      resetProcessorWithChannelSet(currentChannelSetToDropDownID(), true);
      prepare = m_dspPrepares == before;
    }
  }
  if (prepare) prepareDsp();
  refreshAudioThreadLayout();

  const int latency = model.endpointDevice->getLatency();
  if (latency != getLatencySamples()) setLatencySamples(latency);

  if (isNonRealtime() && model.settings && model.settings->getBoolValue("bypassWhenRender", true)) {
    model.endpointDevice->setStateToDSP(zio::endpoint::OperationMode{});
  }

  const int outputs = getBus(false, 0) ? getChannelCountOfBus(false, 0) : 0;
  m_routingBuffer.setSize(outputs, blockSize, false, false, true);
  m_routingChannels.store(m_routingBuffer.getNumChannels());
  m_routingFrames.store(m_routingBuffer.getNumSamples());
  setUpCustomChannelRouting();
  m_preparing = false;
  model.endpointDevice->silenceFor(int(sampleRate * kSettleSeconds));
  endRestartHolds();
  m_playing.store(true);
}

void PluginProcessor::fadeOutAudio() {
  auto& device = *m_model->endpointDevice;
  // Fading again would ramp the signal down from full level once more: a click out of silence.
  if (!device.suspendProcessing(true) || m_preparing) return;
  // Every late cycle of a loaded graph is waited out: giving up early let the caller detach the
  // processor with the signal at full level. The faded block is the graph's once the next block is
  // asked for; stopping the device before then would drop it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFadeWaitMs);
  while (m_playing.load()) {
    // In slices, so that a device that stops meanwhile ends the wait.
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (device.waitForFadeOut(slice)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      ZLOG_WARNING("The audio device played no block for %d ms: the output stops without its fade", kFadeWaitMs);
      return;
    }
  }
}

void PluginProcessor::runWithOutputFaded(const std::function<void()>& work) {
  const bool device = m_model && m_model->endpointDevice;
  if (device) holdOutput();
  // The hold ends after the mutex is released, also when the work throws.
  struct Release {
    PluginProcessor* processor;
    ~Release() {
      if (processor != nullptr) processor->releaseOutput();
    }
  } release{device ? this : nullptr};
  std::lock_guard<std::mutex> lock(m_processorMutex);
  work();
}

void PluginProcessor::holdOutput() {
  {
    std::lock_guard<std::mutex> lock(m_holdMutex);
    ++m_outputHolds;
  }
  fadeOutAudio();
}

void PluginProcessor::releaseOutput() {
  std::lock_guard<std::mutex> lock(m_holdMutex);
  if (m_outputHolds > 0 && --m_outputHolds == 0) resumeAudio();
}

void PluginProcessor::keepHoldForRestart() {
  std::lock_guard<std::mutex> lock(m_holdMutex);
  ++m_restartHolds;
}

void PluginProcessor::endRestartHolds() {
  std::lock_guard<std::mutex> lock(m_holdMutex);
  m_outputHolds -= std::min(m_restartHolds, m_outputHolds);
  m_restartHolds = 0;
  if (m_outputHolds == 0) resumeAudio();
}

void PluginProcessor::resumeAudio() { m_model->endpointDevice->suspendProcessing(false); }

void PluginProcessor::armFadeIn() { m_model->endpointDevice->fadeInNextSignal(); }

void PluginProcessor::applyChannelOrder(juce::AudioBuffer<float>& buffer) {
  const int ordered = m_channelOrder.load(std::memory_order_acquire);
  const auto& order = m_channelOrders[size_t(ordered & 1)];
  const int m = std::min(ordered >> 1, buffer.getNumChannels());
  // The order names channels the routing buffer holds (it has the device's channels).
  if (m < 2 || m > m_routingChannels.load(std::memory_order_relaxed)) return;
  const int samples = buffer.getNumSamples();
  const int capacity = m_routingFrames.load(std::memory_order_relaxed);
  for (int offset = 0; capacity > 0 && offset < samples; offset += capacity) {
    const int length = std::min(capacity, samples - offset);
    for (int c = 0; c < m; ++c) m_routingBuffer.copyFrom(c, 0, buffer, c, offset, length);
    for (int c = 0; c < m; ++c) buffer.copyFrom(c, offset, m_routingBuffer, order[size_t(c)], 0, length);
  }
}

void PluginProcessor::releaseResources() {
  m_playing.store(false);
  m_model->endpointDevice->release();
}

void PluginProcessor::reset() {
  ZLOG_UNDER(zolva::log::INFO, "reset", "%s", "");
  setUpCustomChannelRouting();
  if (m_customLayout.load())
    resetProcessorWithChannelSet(int(m_state->getRawParameterValue(m_paramChannels)->load()), true);
}

void PluginProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
  juce::ScopedNoDenormals noDenormals;
  std::unique_lock<std::mutex> lock(m_processorMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    buffer.clear();
    m_model->endpointDevice->passSilentBlock();
    return;
  }
  auto& model = *m_model;
  auto& device = *model.endpointDevice;
  const int channels = buffer.getNumChannels();
  const int samples = buffer.getNumSamples();
  const int n = device.processingChannelCount();
  if (channels == 0 || n > channels) {
    lock.unlock();
    buffer.clear();
    m_model->endpointDevice->passSilentBlock();
    return;
  }
  const int k = m_inputCount.load(std::memory_order_relaxed);
  m_processorInit.store(false, std::memory_order_relaxed);

  const bool wasClear = buffer.hasBeenCleared();
  if (!wasClear) {
    for (int c = std::max(k, 0); c < n; ++c) buffer.clear(c, 0, samples);
    for (int c = n; c < channels; ++c) buffer.clear(c, 0, samples);
  }

  if (!wasClear) applyChannelOrder(buffer);

  // Reading the write pointers marks the buffer as not clear: hand the mark over first, and give
  // it back when the device left the block silent.
  audio::Block block{buffer.getArrayOfWritePointers(), channels, samples, wasClear};
  device.processBlock(block);
  if (block.isClear) buffer.clear();

  if (m_customLayout.load(std::memory_order_relaxed) && !buffer.hasBeenCleared()) {
    const int m = std::min(m_routingChannels.load(std::memory_order_relaxed), channels);
    const int capacity = m_routingFrames.load(std::memory_order_relaxed);
    // Every channel routed to itself (the default routing) leaves the block as it is: no copies.
    bool identity = true;
    for (int i = 0; i < m && identity; ++i) identity = m_routing[size_t(i)].load(std::memory_order_relaxed) == i;
    // A block longer than the routing buffer is routed in pieces the buffer holds.
    for (int offset = 0; !identity && m > 0 && capacity > 0 && offset < samples; offset += capacity) {
      const int length = std::min(capacity, samples - offset);
      m_routingBuffer.clear(0, length);
      for (int i = 0; i < m; ++i) {
        const int target = m_routing[size_t(i)].load(std::memory_order_relaxed);
        if (target >= 0 && target < m) m_routingBuffer.copyFrom(target, 0, buffer, i, offset, length);
      }
      for (int c = 0; c < m; ++c) buffer.copyFrom(c, offset, m_routingBuffer, c, 0, length);
    }
  }

  const bool clear = buffer.hasBeenCleared();
  const int metered = std::min(n, kMaxChannels);
  for (int c = 0; c < metered; ++c) {
    model.outputPeaks[size_t(c)].store(clear ? 0.0f : buffer.getMagnitude(c, 0, samples), std::memory_order_relaxed);
  }
}
