#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zio/endpoint/filter_slot.pb.h"
#include "zio/endpoint/section_info.pb.h"

namespace filter::zhdsp_rt {

// A room-correction blob with what the sub-sampling build needs to know about it.
struct RoomCorrectionData {
  std::vector<uint8_t> blob;
  int fs = 0;     // the rate the blob was built for
  int n_in = 0;   // 1 + the largest input index among the cells (0 without cells)
  int n_out = 0;  // 1 + the largest output index among the cells (0 without cells)
  // The output channels that carry a full-rate path, by the input, then the output, of their cells:
  // the sub-sampling build routes input i to entry i.
  std::vector<int> channels;
};

// The slot has no filter at exactly this rate.
class SampleRateNotFoundException : public std::runtime_error {
 public:
  explicit SampleRateNotFoundException(int sampleRate);
};

// Every function throws on a slot it cannot convert (std::runtime_error with a fixed text);
// nothing is returned half-built. Where the slot holds several sections of one role, the one
// with the lowest section index is used.

// The room-correction blob of the slot's HARTH section at `sampleRate`; `latency` goes into the
// blob header.
RoomCorrectionData getRoomCorrectionFilter(const zio::endpoint::FilterSlot& slot, int sampleRate, int latency);

// The Teltra blob of the slot's bass-management sections at `sampleRate`, in ascending section
// order.
std::vector<uint8_t> getTeltraFilter(const zio::endpoint::FilterSlot& slot, int sampleRate);

// How late a dual-rate cell's full-rate taps may start on a device: its runtime's full-rate delay
// line (milliseconds), longer than the runtime's default.
constexpr float kDeviceFullRateDelayMs = 100.0f;

// The full-rate filters that carry the band above the reduced rate's Nyquist frequency for a
// room-correction blob built at the device rate / `factor` (2 or 4), designed on a temporary
// runtime instance whose delay lines are as long as a device's, so that every slot the device plays
// at the reduced rate is designed here too (the runtime library must be initialised). A cell may
// start before the room correction's latency (a negative delay) as long as its full-rate path,
// which the runtime places behind that latency, does not start before the input. `meanDelay`, when
// given, receives the cells' mean delay in reduced-rate samples.
std::vector<uint8_t> getSubSamplingFilter(const RoomCorrectionData& data, int factor, int* meanDelay = nullptr);

// The rates of the slot's first section, ascending; rate 0 only with `includeZero`.
std::vector<int> getFilterSampleRates(const zio::endpoint::FilterSlot& slot, bool includeZero);
bool hasFilterDisposition(const zio::endpoint::FilterSlot& slot, zio::endpoint::SectionDisposition disposition);
// (gain in dB, delay in ms) per output channel, the channel being the entry's position.
std::vector<std::pair<float, float>> getSpeakerAlignment(const zio::endpoint::FilterSlot& slot);
// (input index, frequency in Hz) per crossover entry.
std::vector<std::pair<int, float>> getCrossoverInformation(const zio::endpoint::FilterSlot& slot);

}  // namespace filter::zhdsp_rt
