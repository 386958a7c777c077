#pragma once
// Loading a filter slot into a running runtime: one filter-sender task per blob, each writing its
// blob through a loader of the runtime into the idle lane and committing it; the runtime
// cross-fades to it inside block processing. A stage is busy while an earlier switch still
// fades; the loader then waits for the audio thread's next block, at whose boundary the stage's
// state changes.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "endpoint/device/AudioThreadSignal.h"
#include "endpoint/device/RuntimeHost.h"
#include "zhdsp/zhdsp.h"
#include "zio/endpoint/filter_slot.pb.h"

// A slot that the device will not play, found before anything of it reached the runtime: what
// plays goes on playing.
class SlotRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SlotLoader {
 public:
  // Everything a load sends, made and judged before the runtime is touched.
  struct Plan {
    // The runtime the slot plays on: its configuration (the slot's topologies) and device rate.
    zhdsp_config config{};
    int rate = 0;
    bool hasTeltra = false;
    std::vector<uint8_t> teltra;
    std::vector<uint8_t> roomCorrection;
    // Above 48 kHz only.
    std::vector<uint8_t> subSampling;
    // (gain dB, delay ms) of every output channel.
    std::vector<std::pair<float, float>> alignment;
  };
  // What a runtime of the device is for a slot of given topologies, and its rate.
  struct Target {
    const RuntimeHost& host;
    int rate;
  };

  // The signal is the runtime host's, raised as each block ends; it outlives the loader.
  explicit SlotLoader(const AudioThreadSignal& blocks) : m_blocks(blocks) {}

  // Throws std::runtime_error naming the first value of the filter that cannot play on a runtime
  // of this configuration (a tap, coefficient or gain that is no number or out of bounds, a delay
  // out of bounds, a cell of a kind its section does not play, an input gain or delay that the
  // output stage refuses).
  static void checkValues(const zio::endpoint::FilterSlot& filter, const zhdsp_config& config);
  // The longest input delay the output stage of a runtime of this configuration applies, in ms.
  static float maxAlignmentDelayMs(const zhdsp_config& config);
  // The topologies a slot's filter needs; throw std::runtime_error for a filter without a HARTH
  // section or of a type the runtime cannot run.
  static zhdsp_harth_topology harthTopologyOf(const zio::endpoint::FilterSlot& filter);
  static zhdsp_teltra_topology teltraTopologyOf(const zio::endpoint::FilterSlot& filter);
  // Whether the host can build a runtime of these topologies at a device rate, as it builds its own.
  static bool runtimeBuilds(const RuntimeHost& host, zhdsp_harth_topology harth, zhdsp_teltra_topology teltra,
                            int rate);

  // The one rule by which the device plays a slot, for a transfer as for a selection: the
  // filter's values (checkValues), its topologies on a runtime the host can build, its blobs for
  // the target's rate, an output that its cells would leave silent, the speaker alignment of
  // every output channel (the overrides, speaker index -> dB / ms, replace the slot's own; a
  // channel named by neither plays at 0 dB and 0 ms), and then the whole of it loaded into a
  // runtime of its own of the same configuration, which refuses what the device's runtime would.
  // Throws SlotRefused naming the first thing that cannot play.
  static Plan plan(const zio::endpoint::FilterSlot& filter, const Target& target,
                   const std::map<int, double>& gainOverrides, const std::map<int, double>& delayOverrides);

  // Loads a plan into the runtime, which has the plan's configuration and rate: its blobs, then
  // its speaker alignment. Throws std::runtime_error naming what failed.
  void load(zhdsp* runtime, const Plan& plan) const;

 private:
  const AudioThreadSignal& m_blocks;
};
