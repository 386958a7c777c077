#pragma once
// The largest magnitude a sample keeps where the processor takes audio in and where it hands audio
// out: +24 dBFS, far above anything a player means, small enough that no gain or filter in the
// chain can overflow a float with it. One value for both ends, so that what leaves the processor
// is never louder than what may enter it.

namespace platform {

constexpr float kSampleLimit = 16.0f;

// A sample as it may leave the processor (or enter it): 0 for NaN and infinities, which no
// bound can place, the others bounded to the limit. Written without branches, so that a loop of
// it vectorises.
inline float boundedSample(float value) {
  unsigned int bits;
  static_assert(sizeof bits == sizeof value, "a float's bits");
  __builtin_memcpy(&bits, &value, sizeof bits);
  const bool finite = (bits & 0x7f800000u) != 0x7f800000u;  // exponent all ones: not finite
  const float bounded = value > kSampleLimit ? kSampleLimit : (value < -kSampleLimit ? -kSampleLimit : value);
  return finite ? bounded : 0.0f;
}

}  // namespace platform
