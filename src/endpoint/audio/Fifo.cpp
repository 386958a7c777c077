/*
 * Keeps the blocks in one flat ring of floats, addressed by two free-running 32-bit counters whose
 * masked low bits pick the element. push fills an element before it releases the write count,
 * which pop acquires before reading; pop releases the read count in turn, and push acquires it
 * before reusing an element. Equal counters mean empty, a difference of the element count means
 * full.
 */
#include "endpoint/audio/Fifo.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace audio {

namespace {

// 5 becomes 8. Above 2^31 the shift would drop to 0 and loop forever.
uint32_t roundUpToPowerOfTwo(unsigned capacity) {
  if (capacity > (1u << 31)) throw std::invalid_argument("Fifo capacity too large");
  uint32_t elements = 1;
  while (elements < capacity) elements <<= 1;
  return elements;
}

}  // namespace

Fifo::Fifo(unsigned channels, unsigned framesPerBuffer, unsigned capacity)
    : m_frames(framesPerBuffer), m_channels(channels) {
  if (channels == 0 || framesPerBuffer == 0) throw std::invalid_argument("Fifo needs at least one channel and frame");
  if (capacity == 0) throw std::invalid_argument("Fifo capacity must be at least 1");
  const uint32_t elements = roundUpToPowerOfTwo(capacity);
  const size_t limit = std::numeric_limits<size_t>::max() / sizeof(float);
  // Dividing the limit keeps the check itself from overflowing.
  if (size_t(channels) > limit / framesPerBuffer) throw std::invalid_argument("Fifo block too large");
  m_elementSize = size_t(channels) * framesPerBuffer;
  if (m_elementSize > limit / elements) throw std::invalid_argument("Fifo too large");
  m_samples.assign(m_elementSize * elements, 0.0f);
  m_mask = elements - 1;
}

bool Fifo::push(const float* const* channels) {
  const uint32_t write = m_writeCount.load(std::memory_order_relaxed);
  const uint32_t read = m_readCount.load(std::memory_order_acquire);
  // The unsigned difference survives counter wrap: write 1 and read 4294967295 mean 2 blocks held.
  if (uint32_t(write - read) > m_mask) return false;
  float* destination = element(write);
  for (uint32_t c = 0; c < m_channels; ++c) {
    std::memcpy(destination + size_t(c) * m_frames, channels[c], m_frames * sizeof(float));
  }
  m_writeCount.store(write + 1, std::memory_order_release);
  return true;
}

bool Fifo::pop(float* const* channels) {
  const uint32_t read = m_readCount.load(std::memory_order_relaxed);
  const uint32_t write = m_writeCount.load(std::memory_order_acquire);
  if (read == write) return false;
  const float* source = element(read);
  for (uint32_t c = 0; c < m_channels; ++c) {
    if (channels[c]) std::memcpy(channels[c], source + size_t(c) * m_frames, m_frames * sizeof(float));
  }
  m_readCount.store(read + 1, std::memory_order_release);
  return true;
}

bool Fifo::full() const {
  return uint32_t(m_writeCount.load(std::memory_order_acquire) - m_readCount.load(std::memory_order_acquire)) > m_mask;
}

bool Fifo::empty() const {
  return m_writeCount.load(std::memory_order_acquire) == m_readCount.load(std::memory_order_acquire);
}

}  // namespace audio
