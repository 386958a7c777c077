// The runtime as the endpoint device runs it, for the device benchmark and the per-callback work
// count (callback_work.cpp): its default configuration and settings (DRFIR room correction with the
// full Teltra matrix, two lanes, 12 channels, 100 ms full-rate delay, delay and gain stages on),
// host blocks through the reframer (spread over the callbacks when smaller than the runtime block,
// as the endpoint sets it up), and real filters (144 decaying noise cells of low-rate taps, the 12
// diagonals with full-rate taps; at 192 kHz the sub-sampling filter too).
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "load_here.h"
#include "zdsp_test_util.h"
#include "zhdsp/zhdsp.h"
#include "zhdsp/zhdsp_blob.h"
#include "zhdsp_chain.h"
#include "zhdsp_subsamp_processor.h"
#include "zhdsp_test_util.h"

// The runtime's own accessor of its inner switch, whose lane 0 is the filter lane.
extern "C" zdsp_xfade_processor* zhdsp_get_inner_xfade(zhdsp* instance);

namespace device_fixture {

constexpr int kChannels = 12;

// A decaying noise response, different for every seed.
inline std::vector<float> response(int taps, unsigned seed, float gain) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(static_cast<std::size_t>(taps));
  for (int n = 0; n < taps; ++n) out[n] = gain * dist(rng) * std::exp(-4.0f * n / taps);
  out[0] += gain;
  return out;
}

template <typename Build>
std::vector<uint8_t> blobOf(Build build) {
  zdsp_test::TwoPass passes;
  if (!passes.build(build, 4)) return {};
  uint64_t size = zdsp_mem_measurer_size(&passes.measurer(), ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT);
  const auto* data = static_cast<const uint8_t*>(
      zdsp_auto_allocator_data(&passes.automatic(), ZDSP_MEM_PERSISTENT, ZDSP_BANK_DEFAULT));
  return std::vector<uint8_t>(data, data + size);
}

inline std::vector<uint8_t> roomCorrection(const zhdsp_config& config, unsigned seed) {
  std::vector<std::vector<float>> low, high;
  for (int c = 0; c < kChannels * kChannels; ++c) {
    low.push_back(response(config.drfir_num_lo_taps, seed * 1000 + c, c % (kChannels + 1) == 0 ? 0.5f : 0.05f));
  }
  for (int c = 0; c < kChannels; ++c) high.push_back(response(config.drfir_num_hi_taps, seed * 2000 + c, 0.3f));
  return blobOf([&](zdsp_allocator* a) {
    zhdsp_rc_add_filter_header(a, ZHDSP_RC_TYPE_DRFIR, 0, kChannels * kChannels);
    int number = 0;
    for (int i = 0; i < kChannels; ++i) {
      for (int o = 0; o < kChannels; ++o, ++number) {
        const bool diagonal = i == o;
        zhdsp_rc_add_drfir_channel(a, number, i, o, 0, low[number].data(), config.drfir_num_lo_taps,
                                   diagonal ? high[i].data() : nullptr, diagonal ? config.drfir_num_hi_taps : 0);
      }
    }
  });
}

inline std::vector<uint8_t> subSampling(int taps) {
  std::vector<std::vector<float>> cells;
  for (int c = 0; c < kChannels; ++c) cells.push_back(response(taps, 3000 + c, 0.2f));
  return blobOf([&](zdsp_allocator* a) {
    zhdsp_sub_sampling_add_filter_header(a, kChannels);
    for (int c = 0; c < kChannels; ++c) zhdsp_sub_sampling_add_cell(a, c, c, 0, cells[c].data(), taps);
  });
}

struct Device {
  std::unique_ptr<zhdsp_test::Instance> owner;
  zhdsp_config config{};
  zhdsp* instance = nullptr;
  zdsp_xfade_processor* rcSwitch = nullptr;
  int rate = 0, host = 0;
  std::vector<std::vector<float>> in, out;
  std::vector<float*> inPtrs, outPtrs;
  std::vector<uint8_t> filters[2], ss;
  std::size_t phase = 0;
  long processed = 0;  // callbacks run so far
  std::mt19937 rng{11};

  bool setUp(int sampleRate, int hostBlock, int lowTaps) {
    rate = sampleRate;
    host = hostBlock;
    config = zhdsp_test::defaultConfig();
    config.num_lanes = 2;
    config.has_rc_bypass = 1;
    config.input_eq_num_sos = 0;
    config.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
    config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
    config.drfir_hi_delay_ms = 100.0f;
    config.maximum_delay_ms = 100.0f;
    config.drfir_num_lo_taps = lowTaps;
    config.use_reframer = 1;
    zhdsp_test::Io io(std::vector<zhdsp_input_group>(kChannels, 1),
                      std::vector<zhdsp_speaker_type>(kChannels, ZHDSP_SPEAKER_FULL_RANGE));
    owner = std::make_unique<zhdsp_test::Instance>(config, std::move(io), rate, zhdsp_test::runtimeBlock(rate));
    if (!owner->ok()) return false;
    instance = owner->get();
    auto* filterLane = reinterpret_cast<zhdsp_subsamp_processor*>(zhdsp_get_inner_xfade(instance)->lanes[0]);
    rcSwitch = zhdsp_subsamp_processor_get_xfader(filterLane, ZHDSP_STAGE_ROOM_CORRECTION);
    filters[0] = roomCorrection(config, 1);
    filters[1] = roomCorrection(config, 2);
    if (rate > 48000) ss = subSampling(rate > 96000 ? 128 : 64);
    in.assign(kChannels, std::vector<float>(static_cast<std::size_t>(host)));
    out.assign(kChannels, std::vector<float>(static_cast<std::size_t>(host)));
    for (int c = 0; c < kChannels; ++c) {
      inPtrs.push_back(in[c].data());
      outPtrs.push_back(out[c].data());
    }
    zhdsp_set_host_block(instance, host);  // as the endpoint sets the runtime up
    // As the endpoint applies a slot in filtering mode.
    zhdsp_drc_enable(instance, 1);
    zhdsp_delay_enable(instance, 1);
    zhdsp_gain_enable(instance, 1);
    for (int c = 0; c < kChannels; ++c) {
      zhdsp_delay_set(instance, c, 0.25f * c);
      zhdsp_gain_set(instance, c, -0.5f * c);
    }
    if (!loadHere(filters[0], false)) return false;
    if (!ss.empty() && !loadHere(ss, true)) return false;
    if (!ss.empty()) zhdsp_sub_sampling_enable(instance, 1);
    for (int i = 0; i < rate / host; ++i) process();  // a second: past every fade
    return true;
  }

  void process() {
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& channel : in) {
      for (float& x : channel) x = dist(rng);
    }
    zhdsp_test::processBlock(instance, inPtrs.data(), outPtrs.data(), host);
    ++processed;
  }

  // Whether the room correction plays `lane` alone, with no switch under way.
  bool settledOn(int lane) const {
    int active = -1, ready = 0;
    zdsp_xfade_processor_get_active_lane(rcSwitch, &active);
    zdsp_xfade_processor_ready_for_xfade(rcSwitch, &ready);
    return active == lane && ready == 1;
  }
  // Whether the filter of `lane` is heard: fading in from `from`, or playing alone.
  bool heard(int lane, int from) const {
    const int state = __atomic_load_n(&rcSwitch->state, __ATOMIC_ACQUIRE);
    return (state == ZDSP_XFADE_LANE_XFADE && activeLane() == from) || settledOn(lane);
  }
  int activeLane() const {
    int active = -1;
    zdsp_xfade_processor_get_active_lane(rcSwitch, &active);
    return active;
  }

  // Loads on the audio thread between callbacks (no other thread): while the stage is busy the
  // audio goes on.
  bool loadHere(const std::vector<uint8_t>& blob, bool subSamplingFilter) {
    return ::loadHere(instance, blob, subSamplingFilter, 1000, [this] { process(); });
  }

  // Loads as the endpoint's sender does, on the calling thread while the audio runs elsewhere:
  // asks again every 2 ms, for at most 1 s to open and 500 ms of busy answers.
  // 1 loaded, 0 failed, -1 "Wait timeout".
  int loadAsEndpoint(const std::vector<uint8_t>& blob) {
    constexpr auto pause = std::chrono::milliseconds(2);
    zhdsp_filter_loader* loader = nullptr;
    int opened = 1;
    for (int attempt = 0; attempt < 500 && opened != 0; ++attempt) {
      opened = zhdsp_drc_load_filter(instance, &loader, nullptr, -1);
      if (opened != 0) std::this_thread::sleep_for(pause);
    }
    if (opened != 0) return 0;
    int budget = 250;
    std::size_t at = 0;
    for (;;) {
      std::size_t consumed = 0;
      int status = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
      if (status == 1) {
        at += consumed;
        continue;
      }
      if (status == 2) return zhdsp_filter_loader_commit(loader) == 0 ? 1 : 0;
      if (status != 4) {
        zhdsp_filter_loader_cancel(loader);
        return 0;
      }
      std::this_thread::sleep_for(pause);
      if (budget-- <= 1) return -1;
    }
  }
};

}  // namespace device_fixture
