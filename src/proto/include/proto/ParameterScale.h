#pragma once

// Rules of the remote-parameter protocol that client and device must apply alike: the
// normalised scale, the rounding and limiting of set values, and the change identifiers
// that notifications carry.
//
// Every function answers std::nullopt for input that cannot be turned into a value
// (a NaN or infinite number, a range whose minimum lies above its maximum), so that such
// input is refused instead of reaching a gain.

#include <grpcpp/support/string_ref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "zio/parameter/parameter_messages.pb.h"

namespace zio::parameter::rules {

// Request metadata with which a client names itself in its set requests.
inline constexpr const char* kUserAgentMetadataKey = "zio-user-agent";
// Change identifiers of changes whose request carried no, or an empty, identifier.
inline constexpr const char* kChangeIdNone = "none";
inline constexpr const char* kChangeIdEmpty = "empty";
// Change identifier of changes made on the device itself (window, host, REST API).
inline constexpr const char* kChangeIdDevice = "marwen";

// The bounds of one parameter as its ParamInfo gives them.
struct Range {
  double min = 0.0;
  double def = 0.0;  // centre (0) of the normalised scale
  double max = 0.0;
  double step = 0.0;  // > 0: set values are rounded to a whole multiple of it

  static Range of(const ParamInfo& info) { return {info.min(), info.default_(), info.max(), info.step_size()}; }

  bool valid() const {
    return std::isfinite(min) && std::isfinite(def) && std::isfinite(max) && std::isfinite(step) && min <= max;
  }
};

// Plain value -> normalised value: min maps to -1, the default to 0, max to +1, linear in
// between on either side. Where a side has no width (default equal to max, or to min) the
// division has no answer; the value then sits at the end of the scale that side reaches:
// 0 above a default equal to max, -1 below a default equal to min.
inline std::optional<double> toNormalized(double value, const Range& r) {
  if (!r.valid() || !std::isfinite(value)) return std::nullopt;
  if (value < r.def) {
    if (r.def == r.min) return -1.0;
    return (value - r.min) / (r.def - r.min) - 1.0;
  }
  if (r.max == r.def) return 0.0;
  return (value - r.def) / (r.max - r.def);
}

// Normalised value -> plain value (the inverse mapping, before rounding and limiting).
inline std::optional<double> fromNormalized(double normalized, const Range& r) {
  if (!r.valid() || !std::isfinite(normalized)) return std::nullopt;
  if (normalized < 0.0) return r.min + (normalized + 1.0) * (r.def - r.min);
  return r.def + normalized * (r.max - r.def);
}

// Rounds to the nearest whole multiple of `step`, halves away from zero; a step of 0 or
// less leaves the value as it is. A value that is a half in decimal (1.25 with step 0.1)
// rarely is one in binary, so a quotient within a hair of .5 counts as a half.
inline std::optional<double> roundToStep(double value, double step) {
  if (!std::isfinite(value) || !std::isfinite(step)) return std::nullopt;
  if (step <= 0.0) return value;
  const double q = value / step;
  if (!std::isfinite(q)) return std::nullopt;
  const double whole = std::trunc(q);
  double n = std::round(q);
  if (std::fabs(std::fabs(q - whole) - 0.5) < 1e-9) n = whole + std::copysign(1.0, q);
  return n * step;
}

// What a set request stores: rounded to the step, then limited to the range, then held
// in single precision as the device keeps it. A range reaching beyond single precision
// (possible in a ParamInfo from another device) gives no value where the limited value
// does not fit: converting it would be undefined, and infinity is no gain either.
inline std::optional<float> valueToStore(double value, const Range& r) {
  if (!r.valid()) return std::nullopt;
  const auto rounded = roundToStep(value, r.step);
  if (!rounded) return std::nullopt;
  const double limited = std::clamp(*rounded, r.min, r.max);
  if (std::fabs(limited) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(limited);
}

// The same for a normalised request value.
inline std::optional<float> normalizedValueToStore(double normalized, const Range& r) {
  const auto plain = fromNormalized(normalized, r);
  if (!plain) return std::nullopt;
  return valueToStore(*plain, r);
}

// The change identifier of a set request, from the request's metadata.
inline std::string changeIdFromMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  const auto it = metadata.find(kUserAgentMetadataKey);
  if (it == metadata.end()) return kChangeIdNone;
  if (it->second.empty()) return kChangeIdEmpty;
  return std::string(it->second.data(), it->second.size());
}

}  // namespace zio::parameter::rules
