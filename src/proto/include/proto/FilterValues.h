#pragma once

// Rules for the values of filter messages that the filter transfer and the loading of a stored slot
// apply alike: a value no filter can play is refused before it is stored, and one that was stored
// before (an older file, a signed envelope) before it reaches the DSP. A NaN or an infinity in a tap,
// a coefficient or a gain turns everything after it into NaN, for as long as a recursive filter
// keeps it; a value beyond the bounds below plays nothing a loudspeaker should get.
//
// Each function answers an empty text when every value can play, or names the first one that cannot
// ("fir_lo tap 3 is nan").

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zio/endpoint/filter.pb.h"
#include "zio/endpoint/filter_slot.pb.h"
#include "zio/endpoint/resample.pb.h"
#include "zio/endpoint/section_info.pb.h"

namespace zio::endpoint::rules {

// The largest magnitude of a tap, a coefficient or a gain: +120 dB, far beyond any designed filter
// and still far from what overflows a float on a bounded signal.
inline constexpr float kMaxFilterValue = 1e6f;
// The longest delay of a cell, in samples (over 20 s at 48 kHz): far beyond any delay line of the
// DSP, and small enough that no sum of delays overflows.
inline constexpr int kMaxFilterDelay = 1 << 20;
// The filters of a slot run at 48 kHz or below (a higher device rate runs them sub-sampled): a
// parametric band lies below half the cell's own rate and below this.
inline constexpr float kMaxBandFrequency = 24000.0f;

namespace detail {

inline std::string describe(float value) {
  char text[48];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// Empty, or "<name> is <value>" for a value that is not finite or lies beyond the bound.
inline std::string checkValue(const std::string& name, float value, bool bounded = true) {
  if (!std::isfinite(value)) return name + " is " + describe(value);
  if (bounded && std::fabs(value) > kMaxFilterValue)
    return name + " is " + describe(value) + ", beyond " + describe(kMaxFilterValue);
  return {};
}

inline std::string checkDelay(const std::string& name, int value, int lowest) {
  if (value < lowest || value > kMaxFilterDelay)
    return name + " is " + std::to_string(value) + ", outside " + std::to_string(lowest) + " to " +
           std::to_string(kMaxFilterDelay);
  return {};
}

inline std::string prefixed(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + " " + name;
}

inline std::string checkFir(const std::string& prefix, const FIR& fir) {
  for (int i = 0; i < fir.fir_taps_size(); ++i) {
    std::string bad = checkValue(prefixed(prefix, "tap " + std::to_string(i)), fir.fir_taps(i));
    if (!bad.empty()) return bad;
  }
  return {};
}

inline std::string checkBiquads(const std::string& prefix, const google::protobuf::RepeatedPtrField<Biquad>& biquads) {
  for (int i = 0; i < biquads.size(); ++i) {
    const Biquad& b = biquads.Get(i);
    const std::string name = prefixed(prefix, "biquad " + std::to_string(i));
    for (const auto& [field, value] : {std::pair<const char*, float>{"a1", b.a1()},
                                       {"a2", b.a2()},
                                       {"b0", b.b0()},
                                       {"b1", b.b1()},
                                       {"b2", b.b2()}}) {
      std::string bad = checkValue(name + " " + field, value);
      if (!bad.empty()) return bad;
    }
  }
  return {};
}

// The first text that is not empty.
inline std::string first(std::initializer_list<std::string> texts) {
  for (const std::string& text : texts) {
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace detail

// The filter a cell holds (whichever kind it is); the cell's position is not examined.
inline std::string unplayableValue(const FilterCell& cell) {
  using namespace detail;
  switch (cell.filter_case()) {
    case FilterCell::kIir:
      return checkBiquads("", cell.iir().biquads());
    case FilterCell::kParametricIir: {
      const ParametricIIR& parametric = cell.parametric_iir();
      const float rate = parametric.info().samplerate();
      const float top = rate > 0.0f ? std::min(rate / 2.0f, kMaxBandFrequency) : kMaxBandFrequency;
      const auto& biquads = parametric.biquads();
      for (int i = 0; i < biquads.size(); ++i) {
        const ParametricBiquad& b = biquads.Get(i);
        const std::string name = "biquad " + std::to_string(i);
        std::string bad = first({checkValue(name + " gain", b.gain()), checkValue(name + " Q", b.q()),
                                 checkValue(name + " center_frequency", b.center_frequency())});
        if (!bad.empty()) return bad;
        // A band is designed from its type, a positive Q and a frequency between 0 and half the
        // rate; anything else has no filter.
        if (!BiquadType_IsValid(b.type())) return name + " type is " + std::to_string(b.type()) + ", no band type";
        if (!(b.q() > 0.0f)) return name + " Q is " + describe(b.q()) + ", not above 0";
        if (!(b.center_frequency() > 0.0f && b.center_frequency() < top))
          return name + " center_frequency is " + describe(b.center_frequency()) + ", outside 0 to " + describe(top) +
                 " Hz";
      }
      return {};
    }
    case FilterCell::kFiir:
      return first({checkFir("fir", cell.fiir().fir()), checkBiquads("iir", cell.fiir().iir().biquads())});
    case FilterCell::kDrfir: {
      const DRFIR& drfir = cell.drfir();
      // The full-rate path may start before the low-rate one: the DSP takes a negative delay as none.
      return first({checkFir("fir_hi", drfir.fir_hi()), checkFir("fir_lo", drfir.fir_lo()),
                    checkDelay("delay_hi", drfir.delay_hi(), -kMaxFilterDelay),
                    checkValue("max_gain", drfir.max_gain())});
    }
    case FilterCell::kFir:
      return checkFir("fir", cell.fir());
    case FilterCell::kDelayGain:
      return first({checkDelay("delay", cell.delay_gain().delay(), 0), checkValue("gain", cell.delay_gain().gain())});
    case FilterCell::kMrfir: {
      const auto& layers = cell.mrfir().layers();
      for (int l = 0; l < layers.size(); ++l) {
        const std::string name = "layer " + std::to_string(l);
        std::string bad = first(
            {checkFir(name, layers.Get(l).fir()), checkDelay(name + " bulk_delay", layers.Get(l).bulk_delay(), 0)});
        if (!bad.empty()) return bad;
      }
      return {};
    }
    default:
      return {};
  }
}

// One input's gain and delay as an output stage takes them: a gain in dB up to maxGainDb (any
// attenuation), a delay from 0 to maxDelayMs; "gain_db is 200, beyond 20" or empty. A bound that is
// no number leaves its value unbounded beyond being a number.
inline std::string unplayableGainDelay(const GainDelay& gainDelay, float maxGainDb, float maxDelayMs) {
  using namespace detail;
  const float gain = gainDelay.gain_db();
  const float delay = gainDelay.delay_ms();
  std::string bad = first({checkValue("gain_db", gain, false), checkValue("delay_ms", delay, false)});
  if (!bad.empty()) return bad;
  if (gain > maxGainDb) return "gain_db is " + describe(gain) + ", beyond " + describe(maxGainDb);
  if (delay < 0.0f || delay > maxDelayMs)
    return "delay_ms is " + describe(delay) + ", outside 0 to " + describe(maxDelayMs);
  return {};
}

// The one cell kind that a section of this disposition and filter type plays, for the sections the
// DSP plays (room correction, bass management); FILTER_NOT_SET where any kind may stand.
inline FilterCell::FilterCase playedCellKind(SectionDisposition disposition, FilterType type) {
  if (disposition == SECTION_DISPOSITION_HARTH) {
    switch (type) {
      case FIIR_FILTER:
        return FilterCell::kFiir;
      case DUAL_RATE_FILTER:
        return FilterCell::kDrfir;
      case MULTI_RATE_FILTER:
        return FilterCell::kMrfir;
      default:
        return FilterCell::FILTER_NOT_SET;
    }
  }
  if (disposition == SECTION_DISPOSITION_BASS_MANAGEMENT) {
    switch (type) {
      case IIR_FILTER:
        return FilterCell::kIir;
      case DELAYGAIN_FILTER:
        return FilterCell::kDelayGain;
      default:
        return FilterCell::FILTER_NOT_SET;
    }
  }
  return FilterCell::FILTER_NOT_SET;
}

// Empty, or why a section of this disposition and type cannot play the cell: its blob is built
// from cells of the section's own kind, and a cell of another kind would play silence.
inline std::string unplayableKind(SectionDisposition disposition, FilterType type, const FilterCell& cell) {
  const FilterCell::FilterCase played = playedCellKind(disposition, type);
  if (played == FilterCell::FILTER_NOT_SET || cell.filter_case() == FilterCell::FILTER_NOT_SET ||
      cell.filter_case() == played)
    return {};
  const auto* descriptor = FilterCell::descriptor();
  return descriptor->FindFieldByNumber(cell.filter_case())->name() + " cell in a " + FilterType_Name(type) +
         " section, which plays " + descriptor->FindFieldByNumber(played)->name() + " cells only";
}

// The data a common entry holds.
inline std::string unplayableValue(const FilterCommon& common) {
  using namespace detail;
  switch (common.common_case()) {
    case FilterCommon::kDrfir:
      return checkFir("low_pass", common.drfir().low_pass());
    case FilterCommon::kResample: {
      const auto& stages = common.resample().stages();
      for (int s = 0; s < stages.size(); ++s) {
        const ResampleStage& stage = stages.Get(s);
        const std::string name = "stage " + std::to_string(s);
        std::string bad = stage.has_iir() ? checkBiquads(name, stage.iir().biquads()) : checkFir(name, stage.fir());
        if (!bad.empty()) return bad;
      }
      return {};
    }
    default:
      return {};
  }
}

// Every cell, common entry and input gain and delay of a slot, each named by where it is
// ("section 0 at 48000 Hz, cell (input 0, output 1): fir_lo tap 3 is nan").
inline std::string unplayableValue(const FilterSlot& slot) {
  using namespace detail;
  std::vector<int> sections;
  for (const auto& entry : slot.sections()) sections.push_back(entry.first);
  std::sort(sections.begin(), sections.end());
  for (const int s : sections) {
    const FilterSection& section = slot.sections().at(s);
    std::vector<int> rates;
    for (const auto& entry : section.rates()) rates.push_back(entry.first);
    std::sort(rates.begin(), rates.end());
    for (const int rate : rates) {
      for (const FilterCell& cell : section.rates().at(rate).cells()) {
        std::string bad = unplayableValue(cell);
        if (bad.empty()) bad = unplayableKind(section.disposition(), section.filter_type(), cell);
        if (!bad.empty()) {
          return "section " + std::to_string(s) + " at " + std::to_string(rate) + " Hz, cell (input " +
                 std::to_string(cell.input_idx()) + ", output " + std::to_string(cell.output_idx()) + "): " + bad;
        }
      }
    }
  }
  for (int c = 0; c < slot.common_size(); ++c) {
    const std::string bad = unplayableValue(slot.common(c));
    if (!bad.empty()) return "common entry " + std::to_string(c) + ": " + bad;
  }
  // The device bounds what it applies of these itself; only a value that is no number is refused.
  for (int g = 0; g < slot.gain_delay_size(); ++g) {
    const GainDelay& gainDelay = slot.gain_delay(g);
    const std::string bad =
        first({checkValue("gain_db", gainDelay.gain_db(), false), checkValue("delay_ms", gainDelay.delay_ms(), false)});
    if (!bad.empty()) return "gain and delay of input " + std::to_string(gainDelay.input_idx()) + ": " + bad;
  }
  return {};
}

}  // namespace zio::endpoint::rules
