#pragma once
// Loading a filter slot into a running runtime: one filter-sender task per blob, each writing its
// blob through a loader of the runtime into the idle lane and committing it; the runtime
// cross-fades to it inside block processing. A stage is busy while an earlier switch still
// fades; the loader then waits for the audio thread's next block, at whose boundary the stage's
// state changes.

#include <map>

#include "endpoint/device/AudioThreadSignal.h"
#include "zhdsp/zhdsp.h"
#include "zio/endpoint/filter_slot.pb.h"

class SlotLoader {
 public:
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

  // Loads the filter into the runtime (built with `config` for the device rate `rate`): its
  // blobs, then the speaker alignment of every output channel, where the overrides (speaker
  // index -> dB / ms) replace the slot's own and a channel named by neither plays at 0 dB and
  // 0 ms. Throws std::runtime_error naming what failed (checkValues first); the runtime then keeps
  // what it played.
  void load(zhdsp* runtime, const zhdsp_config& config, int rate, const zio::endpoint::FilterSlot& filter,
            const std::map<int, double>& gainOverrides, const std::map<int, double>& delayOverrides) const;

 private:
  const AudioThreadSignal& m_blocks;
};
