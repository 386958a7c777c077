#pragma once
// The largest magnitude a sample keeps where the processor takes audio in and where it hands audio
// out: +24 dBFS, far above anything a player means, small enough that no gain or filter in the
// chain can overflow a float with it. One value for both ends, so that what leaves the processor
// is never louder than what may enter it.

namespace platform {

constexpr float kSampleLimit = 16.0f;

}  // namespace platform
