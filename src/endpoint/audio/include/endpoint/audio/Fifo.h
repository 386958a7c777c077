#pragma once
// A single-producer, single-consumer queue of whole multichannel blocks between a control thread
// and the audio thread. All memory is taken at construction; push and pop copy whole channels and
// never allocate, lock or block.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio {

class Fifo {
 public:
  // The capacity is rounded up to the next power of two. Throws std::invalid_argument for a
  // channel count, block length or capacity of 0, or sizes whose memory cannot be addressed.
  Fifo(unsigned channels, unsigned framesPerBuffer, unsigned capacity);
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // Producer side. Copies framesPerBuffer samples from each of the channel sources; false when full.
  bool push(const float* const* channels);
  // Consumer side. Copies the oldest block into the destinations, skipping null ones; false when
  // empty. The block is consumed either way.
  bool pop(float* const* channels);

  bool full() const;
  bool empty() const;
  unsigned getNumChannels() const { return m_channels; }
  unsigned getFramesPerBuffer() const { return m_frames; }
  // Blocks the ring holds (the capacity rounded up).
  unsigned getNumElements() const { return m_mask + 1; }

 private:
  friend struct FifoTestAccess;
  float* element(uint32_t count) { return m_samples.data() + size_t(count & m_mask) * m_elementSize; }

  const uint32_t m_frames;
  const uint32_t m_channels;
  size_t m_elementSize = 0;
  std::vector<float> m_samples;
  // Each written by one side only; the copies happen before the release that publishes them.
  std::atomic<uint32_t> m_writeCount{0};
  std::atomic<uint32_t> m_readCount{0};
  uint32_t m_mask = 0;
};

}  // namespace audio
