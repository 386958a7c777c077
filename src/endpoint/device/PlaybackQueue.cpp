// The playback server's stream, queued for the audio thread.

#include "endpoint/device/PlaybackQueue.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "log/log.h"
#include "zrpc/Server.h"
#include "zrpc/common.h"

namespace {

[[noreturn]] void refuse(const std::string& text) { throw zrpc::ServerException(zrpc::kStatusBadArgument, text); }

}  // namespace

void PlaybackQueue::start(const playback_info_msg& info, int outputs, int hostBlock) {
  // The audio thread pops straight into the speaker channels of one host block.
  hostBlock = std::min(hostBlock, kMaxFrames);
  if (info.channels < 1 || info.channels > outputs) {
    refuse("Playback channel count " + std::to_string(info.channels) + " outside 1.." + std::to_string(outputs));
  }
  if (info.frames < 1 || info.frames > hostBlock) {
    refuse("Playback block of " + std::to_string(info.frames) + " frames outside 1.." + std::to_string(hostBlock));
  }
  const float buffers = float(info.sample_rate) * 0.1f / float(info.frames);
  if (!(buffers >= 1.0f)) {
    refuse("Playback at " + std::to_string(info.sample_rate) + " Hz in blocks of " + std::to_string(info.frames) +
           " frames leaves no room to queue");
  }
  std::lock_guard<std::mutex> control(m_controlMutex);
  auto fifo = std::make_unique<audio::Fifo>(unsigned(info.channels), unsigned(info.frames), unsigned(buffers));
  std::unique_ptr<audio::Fifo> previous;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    previous = std::exchange(m_fifo, std::move(fifo));
    m_dataBytes.store(size_t(info.channels) * size_t(info.frames) * sizeof(float));
  }
}

void PlaybackQueue::close() {
  std::unique_ptr<audio::Fifo> previous;
  std::lock_guard<std::mutex> guard(m_mutex);
  previous = std::move(m_fifo);
  m_dataBytes.store(0);
}

void PlaybackQueue::stop() {
  std::lock_guard<std::mutex> control(m_controlMutex);
  close();
}

void PlaybackQueue::drain(int sampleRate, int blockSize) {
  std::lock_guard<std::mutex> control(m_controlMutex);
  if (const audio::Fifo* fifo = m_fifo.get()) {
    // The audio thread plays one queued buffer per host block. An audio thread that is held up
    // (or a host block too short to take a buffer) must not hold the client for longer than the
    // queue takes to play, and a few blocks more.
    const auto period = std::chrono::milliseconds(sampleRate > 0 ? std::max(1, blockSize * 1000 / sampleRate) : 1);
    const auto deadline = AudioThreadSignal::Clock::now() + int(fifo->getNumElements() + 10) * period;
    for (;;) {
      // Read before the look: a block taken after it has signalled past it.
      const uint32_t seen = m_taken.generation();
      if (fifo->empty() || !m_taken.waitPast(seen, deadline)) break;
    }
    if (!fifo->empty()) ZLOG_WARNING("%s", "Playback ended before the queue drained");
  }
  close();
}

void PlaybackQueue::push(const playback_data_msg& data, int sampleRate, int blockSize) {
  // The server has checked the length against the open stream. A start or stop from a second
  // client waits until this block is queued, so the queue does not change under it.
  std::lock_guard<std::mutex> control(m_controlMutex);
  audio::Fifo* fifo = m_fifo.get();
  if (!fifo) refuse("No playback stream open");
  if (sampleRate <= 0) refuse("Device not prepared for playback");
  if (m_dataBytes.load() != size_t(fifo->getNumChannels()) * fifo->getFramesPerBuffer() * sizeof(float)) {
    refuse("Playback data does not match the open stream");
  }
  std::vector<const float*> channels(fifo->getNumChannels());
  for (unsigned c = 0; c < fifo->getNumChannels(); ++c)
    channels[c] = data.samples + size_t(c) * fifo->getFramesPerBuffer();
  // Blocks shorter than a millisecond still get a period of one: rounded down to nothing, the
  // deadline would pass at once and a queue the audio thread is draining would be reported as stuck.
  const auto period = std::chrono::milliseconds(std::max(1, blockSize * 1000 / sampleRate));
  const auto deadline = AudioThreadSignal::Clock::now() + 10 * period;
  for (;;) {
    const uint32_t seen = m_taken.generation();
    if (fifo->push(channels.data())) return;
    // A wait that ends at the deadline leaves one more try: a block may have been taken just then.
    if (!m_taken.waitPast(seen, deadline)) {
      if (fifo->push(channels.data())) return;
      break;
    }
  }
  throw zrpc::ServerException(-99, "timeout waiting for fifo draining");
}
