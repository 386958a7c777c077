/*
 * Writes zeros to a block's non-null channels, then marks the block as clear.
 */
#include "endpoint/audio/Block.h"

#include <cstddef>
#include <cstring>

namespace audio {

void Block::clear() {
  for (int c = 0; c < numChannels; ++c) {
    if (numSamples > 0 && channels[c]) std::memset(channels[c], 0, size_t(numSamples) * sizeof(float));
  }
  isClear = true;
}

}  // namespace audio
