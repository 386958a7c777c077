// Loading a filter slot into the running runtime: one filter-sender task per blob, each writing
// its blob through a loader of the runtime into the idle lane and committing it; the runtime
// cross-fades to it inside block processing.

#include "endpoint/device/SlotLoader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/FilterValues.h"
#include "slotblobs/ZhdspRt.h"
#include "zdsp/zdsp_context.h"

namespace ep = zio::endpoint;
namespace rt = filter::zhdsp_rt;

namespace {

// Names the content for the runtime's filter caches; one fixed key for every load.
constexpr int64_t kFilterCacheKey = 0x5a4850534c4f5431;  // "ZHPSLOT1"
constexpr int kLoaderAttempts = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// A stage is busy while an earlier switch still fades, which takes some tens of milliseconds. The
// audio thread changes the stage's state at its block boundaries, so the loader is asked again as
// each block ends, within budgets of 1 s to open it and 500 ms of busy answers per blob: a second
// slot switch follows the first as soon as the stage is free.
constexpr auto kOpenWait = std::chrono::seconds(1);
constexpr auto kBusyWait = std::chrono::milliseconds(500);
// The longest sleep between two looks when no block ends (audio stopped): a bound, not a period.
constexpr auto kLookAgain = std::chrono::milliseconds(20);

using Clock = AudioThreadSignal::Clock;

// Sleeps until the audio thread's next block after `seen`, or the deadline.
void waitForBlock(const AudioThreadSignal& blocks, uint32_t seen, Clock::time_point deadline) {
  blocks.waitPast(seen, std::min(deadline, Clock::now() + kLookAgain));
}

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
                       zhdsp* runtime, const AudioThreadSignal& blocks) {
  load_result result{kind, "", 3};
  try {
    if (kind == sender_sub_sampling) zhdsp_sub_sampling_enable(runtime, 0);
    // Set at the first busy answer.
    Clock::time_point busyDeadline{};
    size_t offset = 0;
    for (;;) {
      ZLOG_TRACE("Sending chunk, offset = %zu", offset);
      const uint32_t seen = blocks.generation();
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
        if (busyDeadline == Clock::time_point{}) busyDeadline = Clock::now() + kBusyWait;
        if (Clock::now() < busyDeadline) {
          waitForBlock(blocks, seen, busyDeadline);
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
                                          zhdsp_filter_loader* loader, zhdsp* runtime,
                                          const AudioThreadSignal& blocks) {
  return std::async(std::launch::async, [kind, blob = std::move(blob), loader, runtime, &blocks] {
    return sendFilter(kind, blob, loader, runtime, blocks);
  });
}

template <typename Open>
zhdsp_filter_loader* openLoader(const AudioThreadSignal& blocks, Open open, const char* failure) {
  const auto deadline = Clock::now() + kOpenWait;
  for (;;) {
    const uint32_t seen = blocks.generation();
    zhdsp_filter_loader* loader = nullptr;
    if (open(&loader) == 0) return loader;
    if (Clock::now() >= deadline) break;
    waitForBlock(blocks, seen, deadline);
  }
  throw std::runtime_error(failure);
}

}  // namespace

void SlotLoader::checkValues(const ep::FilterSlot& filter, const zhdsp_config& config) {
  // A slot stored before its values were checked (or by another program) may hold one that no
  // filter can play: refused before anything of it reaches the runtime.
  const std::string unplayable = ep::rules::unplayableValue(filter);
  if (!unplayable.empty()) throw std::runtime_error("Filter holds a value that cannot play: " + unplayable);
  if (!config.has_output_delay_gain) return;
  const float maxDelayMs = maxAlignmentDelayMs(config);
  for (const ep::GainDelay& gainDelay : filter.gain_delay()) {
    const std::string bad = ep::rules::unplayableGainDelay(gainDelay, ZHDSP_MAX_GAIN_DB, maxDelayMs);
    if (!bad.empty()) {
      throw std::runtime_error("Filter holds a value that cannot play: gain and delay of input " +
                               std::to_string(gainDelay.input_idx()) + ": " + bad);
    }
  }
}

float SlotLoader::maxAlignmentDelayMs(const zhdsp_config& config) {
  // The output stage's delay line holds the whole milliseconds of the configured bound.
  return config.maximum_delay_ms > 0.0f ? std::floor(config.maximum_delay_ms) : 0.0f;
}

zhdsp_harth_topology SlotLoader::harthTopologyOf(const ep::FilterSlot& filter) {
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

zhdsp_teltra_topology SlotLoader::teltraTopologyOf(const ep::FilterSlot& filter) {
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

void SlotLoader::load(zhdsp* runtime, const zhdsp_config& config, int rate, const ep::FilterSlot& filter,
                      const std::map<int, double>& gainOverrides, const std::map<int, double>& delayOverrides) const {
  checkValues(filter, config);
  // Every output channel gets its gain and delay from this slot: one the slot does not name plays
  // at 0 dB and 0 ms, not at what an earlier slot gave it.
  int channels = 0;
  if (config.has_output_delay_gain) {
    zhdsp_runtime_params params{};
    if (zhdsp_runtime_parameters(runtime, &params) != 0) throw std::runtime_error("zhdsp_runtime_parameters failed");
    channels = params.num_outputs;
  }
  const int factor = rate <= 48000 ? 1 : rate <= 96000 ? 2 : 4;
  std::vector<std::future<load_result>> senders;
  // Each blob is built before its loader opens, so a slot that cannot be converted leaves no
  // load open in the runtime.
  const bool loadTeltra = config.teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR &&
                          rt::hasFilterDisposition(filter, ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
  std::vector<uint8_t> teltraBlob;
  if (loadTeltra) teltraBlob = rt::getTeltraFilter(filter, rate / factor);
  rt::RoomCorrectionData roomCorrection = rt::getRoomCorrectionFilter(filter, rate / factor, 0);
  std::vector<uint8_t> subSampling;
  if (rate > 48000) subSampling = rt::getSubSamplingFilter(roomCorrection, factor);
  if (loadTeltra) {
    zhdsp_filter_loader* teltraLoader = nullptr;
    if (zhdsp_tq_load_filter(runtime, &teltraLoader, kFilterCacheKey) != 0) {
      throw std::runtime_error("Failed to get TQ loader");
    }
    senders.push_back(makeFilterSender(sender_teltra, std::move(teltraBlob), teltraLoader, runtime, m_blocks));
  }
  zhdsp_filter_loader* loader = openLoader(
      m_blocks,
      [&](zhdsp_filter_loader** out) { return zhdsp_drc_load_filter(runtime, out, nullptr, kFilterCacheKey); },
      "Failed to get DRC loader");
  senders.push_back(
      makeFilterSender(sender_room_correction, std::vector<uint8_t>(roomCorrection.blob), loader, runtime, m_blocks));
  if (rate > 48000) {
    zhdsp_filter_loader* subLoader = openLoader(
        m_blocks, [&](zhdsp_filter_loader** out) { return zhdsp_sub_sampling_load_filter(runtime, out); },
        "Failed to get SubSampling loader");
    senders.push_back(makeFilterSender(sender_sub_sampling, std::move(subSampling), subLoader, runtime, m_blocks));
  }

  // Entries past the runtime's channels name no loudspeaker of this device.
  const auto alignment = rt::getSpeakerAlignment(filter);
  std::string errors;
  const auto fail = [&errors](const std::string& text) { errors += (errors.empty() ? "" : "\n") + text; };
  for (int channel = 0; channel < channels; ++channel) {
    const size_t i = static_cast<size_t>(channel);
    const auto gainOverride = gainOverrides.find(channel);
    const auto delayOverride = delayOverrides.find(channel);
    const float gain = gainOverride != gainOverrides.end() ? float(gainOverride->second)
                       : i < alignment.size()              ? alignment[i].first
                                                           : 0.0f;
    const float delay = delayOverride != delayOverrides.end() ? float(delayOverride->second)
                        : i < alignment.size()                ? alignment[i].second
                                                              : 0.0f;
    // A refused value would leave the channel at what it had.
    if (zhdsp_gain_set(runtime, channel, gain) != 0)
      fail("Gain " + std::to_string(gain) + " dB of channel " + std::to_string(channel) + " refused");
    if (zhdsp_delay_set(runtime, channel, delay) != 0)
      fail("Delay " + std::to_string(delay) + " ms of channel " + std::to_string(channel) + " refused");
  }
  // Their ramps are changes in the runtime that no switch announces.
  zdsp_control_stamp();

  for (auto& sender : senders) {
    const load_result result = sender.get();
    if (result.status != 0) fail(result.message);
  }
  if (!errors.empty()) throw std::runtime_error(errors);
}
