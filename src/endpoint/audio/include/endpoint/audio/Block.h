#pragma once
// One block of the audio callback as the endpoint device sees it: the host's channel pointers, its
// sample count and a mark that the block holds only zeros (which lets stages skip work). The
// application wraps its own audio buffer in it and reads the mark back afterwards.

namespace audio {

struct Block {
  float* const* channels = nullptr;
  int numChannels = 0;
  int numSamples = 0;
  bool isClear = false;

  // Zeroes every channel and sets the mark.
  void clear();
};

}  // namespace audio
