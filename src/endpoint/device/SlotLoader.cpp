// Loading a filter slot into the running runtime: one filter-sender task per blob, each writing
// its blob through a loader of the runtime into the idle lane and committing it; the runtime
// cross-fades to it inside block processing.

#include "endpoint/device/SlotLoader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "proto/FilterValues.h"
#include "slotblobs/ZhdspRt.h"
#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_context.h"
#include "zdsp/zdsp_vector.h"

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

namespace {

// Whether a cell of the room correction holds a filter: one without taps plays nothing.
bool holdsFilter(const ep::FilterCell& cell) {
  switch (cell.filter_case()) {
    case ep::FilterCell::kFiir:
      return cell.fiir().fir().fir_taps_size() > 0 || cell.fiir().iir().biquads_size() > 0;
    case ep::FilterCell::kDrfir:
      return cell.drfir().fir_lo().fir_taps_size() > 0 || cell.drfir().fir_hi().fir_taps_size() > 0;
    case ep::FilterCell::kMrfir:
      for (const ep::MRFIRLayer& layer : cell.mrfir().layers()) {
        if (layer.fir().fir_taps_size() > 0) return true;
      }
      return false;
    default:
      return true;
  }
}

// Empty, or the first output whose room-correction cells at this rate all hold no filter: its
// loudspeaker would play silence.
std::string silentOutput(const ep::FilterSlot& filter, int rate) {
  const ep::FilterSection* section = harthSection(filter);
  if (!section) return {};
  const auto matrix = section->rates().find(rate);
  if (matrix == section->rates().end()) return {};
  std::map<int, bool> heard;
  for (const ep::FilterCell& cell : matrix->second.cells()) heard[cell.output_idx()] |= holdsFilter(cell);
  for (const auto& [output, any] : heard) {
    if (!any)
      return "the cells of output " + std::to_string(output) + " at " + std::to_string(rate) +
             " Hz hold no filter: its loudspeaker would play silence";
  }
  return {};
}

// Writes a blob through a loader of the trial runtime and commits it; what failed, or empty.
std::string trialLoad(const std::vector<uint8_t>& blob, zhdsp_filter_loader* loader, const char* stage) {
  size_t offset = 0;
  for (;;) {
    size_t written = 0;
    const int status = zhdsp_filter_loader_write(loader, blob.data() + offset, blob.size() - offset, &written);
    if (status == ZHDSP_LOAD_SUCCESS) return {};
    if (status == ZHDSP_LOAD_MORE && written > 0) {
      offset += std::min(written, blob.size() - offset);
      continue;
    }
    if (status == ZHDSP_LOAD_READY) {
      const int commit = zhdsp_filter_loader_commit(loader);
      if (commit == ZHDSP_LOAD_SUCCESS || commit == 0) return {};
      return std::string("the runtime refuses its ") + stage + " filter (commit " + std::to_string(commit) + ")";
    }
    zhdsp_filter_loader_cancel(loader);
    return std::string("the runtime refuses its ") + stage + " filter (" + std::to_string(status) + ")";
  }
}

// Frees the trial runtime's memory on every way out.
struct TrialMemory {
  zdsp_malloc_allocator storage{};
  zhdsp* runtime = nullptr;
  ~TrialMemory() {
    if (runtime) zhdsp_destroy(runtime);
    zdsp_malloc_allocator_free(&storage);
  }
};

// Builds a runtime of this configuration and channels at rate into memory, as the device builds
// its own at that rate; false when none can be built.
bool buildTrial(TrialMemory& memory, const zhdsp_config& base, const RuntimeHost::IoLayout& layout, int rate) {
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &memory.storage);
  zhdsp_config config = base;
  config.use_reframer = 1;
  const zhdsp_io_config io = layout.config();
  const int stimuliRate = RuntimeHost::stimuliRateFor(rate);
  const int block = RuntimeHost::runtimeBlockSize(rate);
  return zhdsp_alloc(allocator, &memory.runtime, &config, &io, rate, stimuliRate, block) == 0 &&
         zhdsp_init(memory.runtime, &config, &io, rate, stimuliRate, block) == 0;
}

// Loads the plan into a runtime of its own configuration, rate and channels, as the device's
// runtime will take it; what that runtime refused, or empty.
std::string trialRefusal(const SlotLoader::Plan& plan, const RuntimeHost::IoLayout& layout) {
  TrialMemory memory;
  if (!buildTrial(memory, plan.config, layout, plan.rate))
    return "no runtime for it can be built at " + std::to_string(plan.rate) + " Hz";
  const zhdsp_config& config = plan.config;
  zhdsp* const runtime = memory.runtime;
  zhdsp_filter_loader* loader = nullptr;
  if (plan.hasTeltra) {
    if (zhdsp_tq_load_filter(runtime, &loader, -1) != 0) return "the runtime has no bass management stage";
    std::string refused = trialLoad(plan.teltra, loader, "bass management");
    if (!refused.empty()) return refused;
  }
  if (zhdsp_drc_load_filter(runtime, &loader, nullptr, -1) != 0) return "the runtime has no room correction stage";
  std::string refused = trialLoad(plan.roomCorrection, loader, "room correction");
  if (!refused.empty()) return refused;
  if (!plan.subSampling.empty()) {
    if (zhdsp_sub_sampling_load_filter(runtime, &loader) != 0) return "the runtime has no sub-sampling stage";
    refused = trialLoad(plan.subSampling, loader, "sub-sampling");
    if (!refused.empty()) return refused;
  }
  if (config.has_output_delay_gain) {
    for (size_t channel = 0; channel < plan.alignment.size(); ++channel) {
      const auto [gain, delay] = plan.alignment[channel];
      if (zhdsp_gain_set(runtime, int(channel), gain) != 0)
        return "gain " + std::to_string(gain) + " dB of output " + std::to_string(channel) + " is refused";
      if (zhdsp_delay_set(runtime, int(channel), delay) != 0)
        return "delay " + std::to_string(delay) + " ms of output " + std::to_string(channel) + " is refused";
    }
  }
  return {};
}

}  // namespace

bool SlotLoader::runtimeBuilds(const RuntimeHost& host, zhdsp_harth_topology harth, zhdsp_teltra_topology teltra,
                               int rate) {
  zhdsp_rc_info info{};
  if (rate <= 0 || !zhdsp_rc_get_info(&info, &host.dspConfig(), rate, RuntimeHost::runtimeBlockSize(rate)))
    return false;
  try {
    TrialMemory memory;
    return buildTrial(memory, host.configFor(harth, teltra), host.ioLayout(teltra), rate);
  } catch (const std::exception&) {
    return false;
  }
}

SlotLoader::Plan SlotLoader::plan(const ep::FilterSlot& filter, const Target& target,
                                  const std::map<int, double>& gainOverrides,
                                  const std::map<int, double>& delayOverrides) {
  Plan plan;
  plan.rate = target.rate;
  RuntimeHost::IoLayout layout;
  try {
    const zhdsp_harth_topology harth = harthTopologyOf(filter);
    const zhdsp_teltra_topology teltra = teltraTopologyOf(filter);
    checkValues(filter, target.host.configFor(harth, teltra));
    target.host.checkTopologyRuns(harth, teltra);
    plan.config = target.host.configFor(harth, teltra);
    layout = target.host.ioLayout(teltra);
  } catch (const std::exception& e) {
    throw SlotRefused(e.what());
  }
  const zhdsp_config& config = plan.config;
  const int rate = target.rate;
  zhdsp_rc_info info{};
  if (rate <= 0 || !zhdsp_rc_get_info(&info, &config, rate, 128))
    throw SlotRefused("The device cannot play at " + std::to_string(rate) + " Hz");
  const int factor = std::max(1, int(info.sub_sampling_factor));
  const int chainRate = rate / factor;
  try {
    plan.hasTeltra = config.teltra_topology == ZHDSP_TELTRA_TOPOLOGY_IIR &&
                     rt::hasFilterDisposition(filter, ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
    if (plan.hasTeltra) plan.teltra = rt::getTeltraFilter(filter, chainRate);
    rt::RoomCorrectionData roomCorrection = rt::getRoomCorrectionFilter(filter, chainRate, 0);
    if (factor > 1) plan.subSampling = rt::getSubSamplingFilter(roomCorrection, factor);
    plan.roomCorrection = std::move(roomCorrection.blob);
  } catch (const rt::SampleRateNotFoundException& e) {
    if (chainRate == rate) throw SlotRefused("The slot cannot play at " + std::to_string(rate) + " Hz: " + e.what());
    // The rate the filter chain runs at inside the runtime (the device's rate sub-sampled) is the
    // runtime's own business: said in terms of the device's rate.
    ZLOG_DEBUG("The slot cannot play at %d Hz: %s", rate, e.what());
    throw SlotRefused("The slot cannot play at " + std::to_string(rate) +
                      " Hz: it has no filters the room correction can run at that rate");
  } catch (const std::exception& e) {
    throw SlotRefused(std::string("The slot cannot play at ") + std::to_string(rate) + " Hz: " + e.what());
  }
  const std::string silent = silentOutput(filter, chainRate);
  if (!silent.empty()) throw SlotRefused("The slot cannot play: " + silent);

  // Every output channel gets its gain and delay from this slot: one the slot does not name plays
  // at 0 dB and 0 ms, not at what an earlier slot gave it. Entries past the runtime's channels
  // name no loudspeaker of this device.
  if (config.has_output_delay_gain) {
    const auto alignment = rt::getSpeakerAlignment(filter);
    const float maxDelayMs = maxAlignmentDelayMs(config);
    for (size_t i = 0; i < layout.speakers.size(); ++i) {
      const int channel = static_cast<int>(i);
      const auto gainOverride = gainOverrides.find(channel);
      const auto delayOverride = delayOverrides.find(channel);
      ep::GainDelay value;
      value.set_gain_db(gainOverride != gainOverrides.end() ? float(gainOverride->second)
                        : i < alignment.size()              ? alignment[i].first
                                                            : 0.0f);
      value.set_delay_ms(delayOverride != delayOverrides.end() ? float(delayOverride->second)
                         : i < alignment.size()                ? alignment[i].second
                                                               : 0.0f);
      // The settings' own values are bounded as the slot's are: a refused one would leave the
      // channel at what it had.
      const std::string bad = ep::rules::unplayableGainDelay(value, ZHDSP_MAX_GAIN_DB, maxDelayMs);
      if (!bad.empty()) {
        const bool overridden = gainOverride != gainOverrides.end() || delayOverride != delayOverrides.end();
        throw SlotRefused("Gain and delay of output " + std::to_string(channel) +
                          (overridden ? " (from the settings)" : "") + " cannot play: " + bad);
      }
      plan.alignment.emplace_back(value.gain_db(), value.delay_ms());
    }
  }
  const std::string refused = trialRefusal(plan, layout);
  if (!refused.empty()) throw SlotRefused("The slot cannot play at " + std::to_string(rate) + " Hz: " + refused);
  return plan;
}

void SlotLoader::load(zhdsp* runtime, const Plan& plan) const {
  std::vector<std::future<load_result>> senders;
  if (plan.hasTeltra) {
    zhdsp_filter_loader* teltraLoader = nullptr;
    if (zhdsp_tq_load_filter(runtime, &teltraLoader, kFilterCacheKey) != 0) {
      throw std::runtime_error("Failed to get TQ loader");
    }
    senders.push_back(
        makeFilterSender(sender_teltra, std::vector<uint8_t>(plan.teltra), teltraLoader, runtime, m_blocks));
  }
  zhdsp_filter_loader* loader = openLoader(
      m_blocks,
      [&](zhdsp_filter_loader** out) { return zhdsp_drc_load_filter(runtime, out, nullptr, kFilterCacheKey); },
      "Failed to get DRC loader");
  senders.push_back(
      makeFilterSender(sender_room_correction, std::vector<uint8_t>(plan.roomCorrection), loader, runtime, m_blocks));
  if (!plan.subSampling.empty()) {
    zhdsp_filter_loader* subLoader = openLoader(
        m_blocks, [&](zhdsp_filter_loader** out) { return zhdsp_sub_sampling_load_filter(runtime, out); },
        "Failed to get SubSampling loader");
    senders.push_back(
        makeFilterSender(sender_sub_sampling, std::vector<uint8_t>(plan.subSampling), subLoader, runtime, m_blocks));
  }

  std::string errors;
  const auto fail = [&errors](const std::string& text) { errors += (errors.empty() ? "" : "\n") + text; };
  for (size_t i = 0; i < plan.alignment.size(); ++i) {
    const int channel = static_cast<int>(i);
    const auto [gain, delay] = plan.alignment[i];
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
