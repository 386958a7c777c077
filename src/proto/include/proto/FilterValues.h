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

namespace zio::endpoint::rules {

// The largest magnitude of a tap, a coefficient or a gain: +120 dB, far beyond any designed filter
// and still far from what overflows a float on a bounded signal.
inline constexpr float kMaxFilterValue = 1e6f;
// The longest delay of a cell, in samples (over 20 s at 48 kHz): far beyond any delay line of the
// DSP, and small enough that no sum of delays overflows.
inline constexpr int kMaxFilterDelay = 1 << 20;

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
      const auto& biquads = cell.parametric_iir().biquads();
      for (int i = 0; i < biquads.size(); ++i) {
        const ParametricBiquad& b = biquads.Get(i);
        const std::string name = "biquad " + std::to_string(i);
        std::string bad = first({checkValue(name + " gain", b.gain()), checkValue(name + " Q", b.q()),
                                 checkValue(name + " center_frequency", b.center_frequency())});
        if (!bad.empty()) return bad;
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
        const std::string bad = unplayableValue(cell);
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
