// The endpoint device's DSP side: preparing its runtime host for the audio format, loading a slot
// into the runtime, the operation mode's stage switches and the input gain.

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/ScopeGuard.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "endpoint/store/FilterManager.h"
#include "log/log.h"

namespace ep = zio::endpoint;

void EndpointDeviceImpl::prepareInternal(int sampleRate, int blockSize, int slot) {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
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
      m_host.checkTopologyRuns(slotHarth, slotTeltra);
      harth = slotHarth;
      teltra = slotTeltra;
    }
  } catch (const std::exception& e) {
    // Audio plays all the same, on the configured topologies, without the slot.
    ZLOG_ERROR("%s", e.what());
  }
  prepareRuntime(sampleRate, blockSize, harth, teltra);
}

void EndpointDeviceImpl::prepareRuntime(int sampleRate, int blockSize, zhdsp_harth_topology harth,
                                        zhdsp_teltra_topology teltra, bool holdInput) {
  m_host.prepare(sampleRate, blockSize, harth, teltra, holdInput, [&] {
    describeStreamingFormat(sampleRate, blockSize);
    updateServerInfoFromBackends();
  });
}

void EndpointDeviceImpl::setActiveSlotToDSP(int slot, bool force) {
  if (!m_filterManager) throw std::runtime_error("No slot store");
  const std::shared_ptr<const ep::FilterSlot> filter = m_filterManager->getFilterInSlot(slot);
  if (!filter) throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
  loadFilterToDSP(slot, *filter, force);
}

SlotLoader::Plan EndpointDeviceImpl::planSlot(const ep::FilterSlot& filter, int rate) const {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  return SlotLoader::plan(filter, SlotLoader::Target{m_host, rate}, m_channelGainOverrides, m_channelDelayOverrides);
}

void EndpointDeviceImpl::judgeSlot(const ep::FilterSlot& filter) const {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  const int rate = m_host.sampleRate();
  // Prepared at a rate no runtime runs at, the slot is refused as at any rate it cannot play at.
  if (rate >= kLowestRate || m_host.uncorrected()) {
    planSlot(filter, rate);
    return;
  }
  // Nothing prepared yet: what does not depend on the rate.
  try {
    const zhdsp_harth_topology harth = harthTopologyOf(filter);
    const zhdsp_teltra_topology teltra = teltraTopologyOf(filter);
    SlotLoader::checkValues(filter, m_host.configFor(harth, teltra));
    m_host.checkTopologyRuns(harth, teltra);
  } catch (const std::exception& e) {
    throw SlotRefused(e.what());
  }
}

void EndpointDeviceImpl::loadFilterToDSP(int slot, const ep::FilterSlot& filter, bool force) {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  ZLOG_DEBUG("index = %d", slot);
  const int rate = m_host.sampleRate();
  if (rate < kLowestRate) {
    judgeSlot(filter);
    ZLOG_ERROR("No zhdsp runtime active");
    return;
  }
  // Everything the load sends is made and judged before anything of it, or a rebuild for the
  // slot's topology, takes the place of what plays.
  const SlotLoader::Plan plan = planSlot(filter, rate);
  const zhdsp_config& running = m_host.dspConfig();
  const bool rebuild = force || !m_host.runtime() || plan.config.harth_topology != running.harth_topology ||
                       plan.config.teltra_topology != running.teltra_topology;
  // A rebuilt runtime hears nothing until the slot is in place (or has failed to load): then its
  // input ramps in through the slot's filter.
  const auto releaseInput = util::onScopeExit([this, rebuild] {
    if (rebuild) m_host.releaseInput();
  });
  if (rebuild) {
    prepareRuntime(rate, m_host.blockSize(), plan.config.harth_topology, plan.config.teltra_topology, true);
    if (!m_host.runtime()) {
      ZLOG_ERROR("No zhdsp runtime active");
      return;
    }
  }
  m_loader.load(m_host.runtime(), plan);
  m_activeSlot.store(slot);
  m_host.setFilterLoaded(true, !plan.subSampling.empty());
  setStateToDSP(m_operationModeParam->get());
}

void EndpointDeviceImpl::describeStreamingFormat(int sampleRate, int blockSize) {
  serverInfo().modify([&](ServerInfo::State& state) {
    state.streamingInfo.set_samplerate(static_cast<float>(sampleRate));
    state.streamingInfo.set_buffer_size(blockSize);
    state.streamingInfo.set_supports_playback(hasPlaybackBackend());
  });
}

void EndpointDeviceImpl::release() {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  ZLOG_DEBUG("release");
  serverInfo().modify([](ServerInfo::State& state) {
    state.streamingInfo.set_samplerate(44100.0f);
    state.streamingInfo.set_buffer_size(512);
    state.streamingInfo.set_supports_playback(false);
  });
  m_host.freeRuntime();
}

int EndpointDeviceImpl::getLatency() {
  zhdsp* const runtime = m_host.runtime();
  const int latency = runtime ? zhdsp_get_latency(runtime) : 0;
  ZLOG_DEBUG("latency: %d", latency);
  return latency;
}

void EndpointDeviceImpl::setStateToDSP(const ep::OperationMode& mode) {
  const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
  ZLOG_DEBUG("%s", mode.ShortDebugString().c_str());
  zhdsp* const runtime = m_host.runtime();
  if (!runtime) return;
  const zhdsp_config& dspConfig = m_host.dspConfig();
  const bool filtering = mode.filtering_enabled() && m_host.filterLoaded();
  m_filteringActive.store(filtering);
  try {
    const auto check = [](int code, const char* prefix) {
      if (code != 0) throw std::runtime_error(prefix + std::to_string(code));
    };
    if (dspConfig.input_eq_num_sos > 0) check(zhdsp_eq_enable(runtime, filtering), "zhdsp_eq_enable returned ");
    if (dspConfig.teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR) {
      check(zhdsp_tq_enable(runtime, filtering), "zhdsp_tq_enable returned ");
    }
    check(zhdsp_drc_enable(runtime, filtering), "zhdsp_drc_enable returned ");
    check(zhdsp_delay_enable(runtime, mode.delay_enabled() && filtering), "zhdsp_delay_enable returned ");
    check(zhdsp_gain_enable(runtime, mode.gain_enabled() && filtering), "zhdsp_gain_enable returned ");
    if (m_host.subSamplingLoaded()) {
      int code = 0;
      for (int attempt = 0; attempt < 10; ++attempt) {
        code = zhdsp_sub_sampling_enable(runtime, 1);
        if (code == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      check(code, "zhdsp_sub_sampling_enable returned ");
    } else {
      zhdsp_sub_sampling_enable(runtime, 0);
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
  m_host.setInputGain(gain);
}
