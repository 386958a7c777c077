// The run-time side of the processor: preparing the endpoint device's DSP, one audio block through
// it with the custom routing and the meters, release and reset.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "ProcessorLog.h"
#include "audio/Block.h"
#include "app/base/ChannelTables.h"
#include "description/ServerInfo.h"
#include "endpoint/EndpointDeviceImpl.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"

double PluginProcessor::getTailLengthSeconds() const { return std::numeric_limits<double>::max(); }

void PluginProcessor::prepareDsp() {
  auto& model = *m_model;
  auto& device = *model.endpointDevice;
  device.prepareInternal(int(float(getSampleRate())), getBlockSize(), -1);
  model.serverInfo->updateSweepInformation(float(device.onGetStimuliSampleRate()));
  model.parameterManager.syncAllBackends();
}

void PluginProcessor::prepareToPlay(double sampleRate, int blockSize) {
  auto& model = *m_model;
  processorLog(zolva::log::INFO, "prepareToPlay", model.serverInfo->getDeviceInfo().name());
  processorLog(zolva::log::INFO, "prepareToPlay",
               "Samplerate: " + std::to_string(sampleRate) + " BlockSize: " + std::to_string(blockSize));
  processorLog(zolva::log::INFO, "prepareToPlay",
               "ChannelSet: " + customchannelsets::getDescription(m_outputChannelSet).toStdString());
  processorLog(zolva::log::INFO, "prepareToPlay", std::string("m_processorInit: ") + (m_processorInit ? "1" : "0"));

  bool prepare = true;
  if (!model.startWithUserJSONChannels()) {
    const int busChannels = getBus(false, 0) ? getChannelCountOfBus(false, 0) : 0;
    if (m_maxOutputChannels != busChannels && !m_layoutsApplied && getBus(false, 0) != nullptr) {
      setChannelLayoutOfBus(false, 0, getValidChannelsSetWithNumChannels(m_maxOutputChannels));
    }
    if (m_processorInit.load()) prepare = resetProcessorWithChannelSet(currentChannelSetToDropDownID(), true);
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
}

void PluginProcessor::releaseResources() { m_model->endpointDevice->release(); }

void PluginProcessor::reset() {
  processorLog(zolva::log::INFO, "reset", "");
  setUpCustomChannelRouting();
  if (m_customLayout.load())
    resetProcessorWithChannelSet(int(m_state->getRawParameterValue(m_paramChannels)->load()), true);
}

void PluginProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
  juce::ScopedNoDenormals noDenormals;
  std::unique_lock<std::mutex> lock(m_processorMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    buffer.clear();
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
    return;
  }
  const int k = m_inputCount.load(std::memory_order_relaxed);
  m_processorInit.store(false, std::memory_order_relaxed);

  const bool wasClear = buffer.hasBeenCleared();
  if (!wasClear) {
    for (int c = std::max(k, 0); c < n; ++c) buffer.clear(c, 0, samples);
    for (int c = n; c < channels; ++c) buffer.clear(c, 0, samples);
  }

  // Reading the write pointers marks the buffer as not clear: hand the mark over first, and give
  // it back when the device left the block silent.
  audio::Block block{buffer.getArrayOfWritePointers(), channels, samples, wasClear};
  device.processBlock(block);
  if (block.isClear) buffer.clear();

  if (m_customLayout.load(std::memory_order_relaxed) && !buffer.hasBeenCleared()) {
    const int m = std::min(m_routingChannels.load(std::memory_order_relaxed), channels);
    const int capacity = m_routingFrames.load(std::memory_order_relaxed);
    // A block longer than the routing buffer is routed in pieces the buffer holds.
    for (int offset = 0; m > 0 && capacity > 0 && offset < samples; offset += capacity) {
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
