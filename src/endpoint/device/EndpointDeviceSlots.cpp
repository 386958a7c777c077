// Loading a filter slot into the running runtime: one filter-sender task per blob, each writing
// its blob through a loader of the runtime into the idle lane and committing it; the runtime
// cross-fades to it inside block processing.

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/device/EndpointDeviceImpl.h"
#include "endpoint/store/FilterManager.h"
#include "log/log.h"
#include "slotblobs/ZhdspRt.h"

namespace ep = zio::endpoint;
namespace rt = filter::zhdsp_rt;

namespace {

// Names the content for the runtime's filter caches; one fixed key for every load.
constexpr int64_t kFilterCacheKey = 0x5a4850534c4f5431;  // "ZHPSLOT1"
constexpr int kLoaderAttempts = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// A stage is busy while an earlier switch still fades, which takes some tens of milliseconds: the
// loader is asked again at short intervals, within the same budgets of 1 s to open it and 500 ms
// of busy answers per blob, so that a second slot switch follows the first closely. The audio
// thread changes the stage's state at its block boundaries (10 ms and more apart at 48 kHz): a
// pause of 2 ms starts the load within 2 ms of the stage becoming free, and the polling lasts
// only while a switch is under way.
constexpr auto kPollPause = std::chrono::milliseconds(2);
constexpr int kOpenPolls = 500;
constexpr int kBusyPolls = 250;

enum filter_sender_type { sender_teltra = 0, sender_room_correction = 1, sender_sub_sampling = 2 };

struct load_result {
  filter_sender_type kind;
  std::string message;
  int status;
};

// The HARTH section with the lowest index (the slot's sections are a hash map).
const ep::FilterSection* harthSection(const ep::FilterSlot& filter) {
  const ep::FilterSection* found = nullptr;
  int foundKey = 0;
  for (const auto& [key, section] : filter.sections()) {
    if (section.disposition() != ep::SECTION_DISPOSITION_HARTH) continue;
    if (!found || key < foundKey) {
      found = &section;
      foundKey = key;
    }
  }
  return found;
}

// A loader's write, commit and cancel for one blob; see the table of statuses in zhdsp_filter_loader.h.
load_result sendFilter(filter_sender_type kind, const std::vector<uint8_t>& blob, zhdsp_filter_loader* loader,
                       zhdsp* runtime) {
  load_result result{kind, "", 3};
  try {
    if (kind == sender_sub_sampling) zhdsp_sub_sampling_enable(runtime, 0);
    int busyBudget = kBusyPolls;
    size_t offset = 0;
    for (;;) {
      ZLOG_TRACE("Sending chunk, offset = %zu", offset);
      size_t written = 0;
      const int status = zhdsp_filter_loader_write(loader, blob.data() + offset, blob.size() - offset, &written);
      if (status == ZHDSP_LOAD_SUCCESS) break;
      if (status == ZHDSP_LOAD_MORE) {
        if (written == 0) return {kind, "no bytes written", 1};
        offset += written;
        continue;
      }
      if (status == ZHDSP_LOAD_READY) {
        const int commit = zhdsp_filter_loader_commit(loader);
        if (commit != 0) return {kind, "zhdsp_filter_loader_commit", commit};
        break;
      }
      if (status == ZHDSP_LOAD_NOT_READY) {
        std::this_thread::sleep_for(kPollPause);
        if (busyBudget > 1) {
          --busyBudget;
          continue;
        }
        zhdsp_filter_loader_cancel(loader);
        return {kind, "send_filter_chunk: Wait timeout", 3};
      }
      if (status == ZHDSP_LOAD_INVALID_VERSION) {
        zhdsp_filter_loader_cancel(loader);
        return {kind, "Filter is of invalid version", 7};
      }
      if (status == ZHDSP_LOAD_INVALID_TYPE) {
        zhdsp_filter_loader_cancel(loader);
        return {kind, "Filter is of invalid type", 8};
      }
      zhdsp_filter_loader_cancel(loader);
      return {kind, "Load failed", status};
    }
    if (kind == sender_sub_sampling) {
      int code = 0;
      for (int attempt = 0; attempt < kLoaderAttempts; ++attempt) {
        code = zhdsp_sub_sampling_enable(runtime, 1);
        if (code == 0) break;
        std::this_thread::sleep_for(kRetryPause);
      }
      if (code != 0) return {kind, "zhdsp_sub_sampling_enable returned " + std::to_string(code), 3};
    }
    result.status = 0;
  } catch (const std::exception& e) {
    result.message = e.what();
    result.status = 3;
  }
  return result;
}

std::future<load_result> makeFilterSender(filter_sender_type kind, std::vector<uint8_t>&& blob,
                                          zhdsp_filter_loader* loader, zhdsp* runtime, bool /*highRate*/) {
  return std::async(std::launch::async, [kind, blob = std::move(blob), loader, runtime] {
    return sendFilter(kind, blob, loader, runtime);
  });
}

template <typename Open>
zhdsp_filter_loader* openLoader(Open open, const char* failure) {
  for (int attempt = 0; attempt < kOpenPolls; ++attempt) {
    zhdsp_filter_loader* loader = nullptr;
    if (open(&loader) == 0) return loader;
    std::this_thread::sleep_for(kPollPause);
  }
  throw std::runtime_error(failure);
}

}  // namespace

zhdsp_harth_topology EndpointDeviceImpl::harthTopologyOf(const ep::FilterSlot& filter) {
  const ep::FilterSection* section = harthSection(filter);
  if (!section) throw std::runtime_error("Harth section not found in filter");
  switch (section->filter_type()) {
    case ep::FIIR_FILTER:
      return ZHDSP_HARTH_TOPOLOGY_FIIR;
    case ep::DUAL_RATE_FILTER:
      return ZHDSP_HARTH_TOPOLOGY_DRFIR;
    case ep::MULTI_RATE_FILTER:
      return ZHDSP_HARTH_TOPOLOGY_MRFIR;
    default:
      throw std::runtime_error("type " + std::to_string(int(section->filter_type())) + " not supported");
  }
}

zhdsp_teltra_topology EndpointDeviceImpl::teltraTopologyOf(const ep::FilterSlot& filter) {
  if (rt::hasFilterDisposition(filter, ep::SECTION_DISPOSITION_BASS_MANAGEMENT)) return ZHDSP_TELTRA_TOPOLOGY_IIR;
  const ep::FilterSection* section = harthSection(filter);
  if (!section || section->rates().empty()) throw std::runtime_error("Harth section not found in filter");
  // Every rate of a section carries the same cells; the lowest rate is read.
  const ep::FilterMatrix* matrix = nullptr;
  int lowest = 0;
  for (const auto& [rate, m] : section->rates()) {
    if (!matrix || rate < lowest) {
      matrix = &m;
      lowest = rate;
    }
  }
  std::set<int> inputs, outputs;
  bool offDiagonal = false;
  for (const auto& cell : matrix->cells()) {
    inputs.insert(cell.input_idx());
    outputs.insert(cell.output_idx());
    offDiagonal = offDiagonal || cell.input_idx() != cell.output_idx();
  }
  if (inputs.size() != outputs.size() || offDiagonal) return ZHDSP_TELTRA_TOPOLOGY_FULL;
  return ZHDSP_TELTRA_TOPOLOGY_NONE;
}

void EndpointDeviceImpl::setActiveSlotToDSP(int slot, bool force) {
  if (!m_filterManager) throw std::runtime_error("No slot store");
  const std::shared_ptr<const ep::FilterSlot> filter = m_filterManager->getFilterInSlot(slot);
  if (!filter) throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
  loadFilterToDSP(slot, *filter, force);
}

void EndpointDeviceImpl::loadFilterToDSP(int slot, const ep::FilterSlot& filter, bool force) {
  ZLOG_DEBUG("index = %d", slot);
  const zhdsp_harth_topology harth = harthTopologyOf(filter);
  const zhdsp_teltra_topology teltra = teltraTopologyOf(filter);
  // A slot the runtime cannot run must not take down the one that plays.
  if (harth != m_dspConfig.harth_topology || teltra != m_dspConfig.teltra_topology) checkTopologyRuns(harth, teltra);
  // A rebuilt runtime hears nothing until the slot is in place (or has failed to load): then its
  // input ramps in through the slot's filter.
  struct ReleaseInput {
    std::atomic<bool>& held;
    const bool armed;
    ~ReleaseInput() {
      if (armed) held.store(false, std::memory_order_release);
    }
  } releaseInput{m_inputHeld, force};
  if (force) {
    prepareRuntime(m_sampleRate.load(), m_blockSize.load(), harth, teltra, true);
    if (!m_runtime) {
      ZLOG_ERROR("No zhdsp runtime active");
      return;
    }
  } else if (harth != m_dspConfig.harth_topology || teltra != m_dspConfig.teltra_topology || !m_runtime) {
    loadFilterToDSP(slot, filter, true);
    return;
  }

  const int rate = m_sampleRate.load();
  const int factor = rate <= 48000 ? 1 : rate <= 96000 ? 2 : 4;
  std::vector<std::future<load_result>> senders;
  // Each blob is built before its loader opens, so a slot that cannot be converted leaves no
  // load open in the runtime.
  const bool loadTeltra = m_dspConfig.teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR &&
                          rt::hasFilterDisposition(filter, ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
  std::vector<uint8_t> teltraBlob;
  if (loadTeltra) teltraBlob = rt::getTeltraFilter(filter, rate / factor);
  rt::RoomCorrectionData roomCorrection = rt::getRoomCorrectionFilter(filter, rate / factor, 0);
  std::vector<uint8_t> subSampling;
  if (rate > 48000) subSampling = rt::getSubSamplingFilter(roomCorrection, factor);
  if (loadTeltra) {
    zhdsp_filter_loader* teltraLoader = nullptr;
    if (zhdsp_tq_load_filter(m_runtime, &teltraLoader, kFilterCacheKey) != 0) {
      throw std::runtime_error("Failed to get TQ loader");
    }
    senders.push_back(makeFilterSender(sender_teltra, std::move(teltraBlob), teltraLoader, m_runtime, rate > 48000));
  }
  zhdsp_filter_loader* loader = openLoader(
      [&](zhdsp_filter_loader** out) { return zhdsp_drc_load_filter(m_runtime, out, nullptr, kFilterCacheKey); },
      "Failed to get DRC loader");
  senders.push_back(makeFilterSender(sender_room_correction, std::vector<uint8_t>(roomCorrection.blob), loader,
                                     m_runtime, rate > 48000));
  if (rate > 48000) {
    zhdsp_filter_loader* subLoader =
        openLoader([&](zhdsp_filter_loader** out) { return zhdsp_sub_sampling_load_filter(m_runtime, out); },
                   "Failed to get SubSampling loader");
    senders.push_back(makeFilterSender(sender_sub_sampling, std::move(subSampling), subLoader, m_runtime, true));
  }

  const auto alignment = rt::getSpeakerAlignment(filter);
  for (size_t i = 0; i < alignment.size(); ++i) {
    const int channel = static_cast<int>(i);
    const auto gain = m_channelGainOverrides.find(channel);
    const auto delay = m_channelDelayOverrides.find(channel);
    zhdsp_gain_set(m_runtime, channel, gain != m_channelGainOverrides.end() ? float(gain->second) : alignment[i].first);
    zhdsp_delay_set(m_runtime, channel,
                    delay != m_channelDelayOverrides.end() ? float(delay->second) : alignment[i].second);
  }

  std::string errors;
  for (auto& sender : senders) {
    const load_result result = sender.get();
    if (result.status != 0) errors += (errors.empty() ? "" : "\n") + result.message;
  }
  if (!errors.empty()) throw std::runtime_error(errors);
  m_activeSlot.store(slot);
  m_filterLoaded = true;
  m_subSamplingLoaded = rate > 48000;
  setStateToDSP(m_operationModeParam->get());
}
