#pragma once
// The endpoint device's playback queue: the playback server's stream of blocks, queued for the
// audio thread, which plays them in place of the corrected signal.
//
// Threads: the playback server runs start/stop/drain/push (one at a time: a start or stop never
// replaces the queue under a data request that is still pushing); the audio thread only tries the
// queue's lock and never waits for it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "endpoint/audio/Fifo.h"
#include "endpoint/backend/backend_messages.h"
#include "endpoint/device/AudioThreadSignal.h"

class PlaybackQueue {
 public:
  // The longest stream block accepted (it also bounds what a data request may carry).
  static constexpr int kMaxFrames = 16384;

  // Opens a stream of the message's format in place of the open one, for a device of `outputs`
  // speakers and host blocks of `hostBlock` frames; throws zrpc::ServerException for a format the
  // audio thread cannot play.
  void start(const playback_info_msg& info, int outputs, int hostBlock);
  // Ends the stream at once: what is still queued is dropped (a cancelled stream).
  void stop();
  // Ends the stream once the audio thread has played what is queued (a stream that ended
  // cleanly), waiting no longer than the queue takes to play and a few blocks more.
  void drain(int sampleRate, int blockSize);
  // Queues one block of the open stream, waiting up to ten host blocks for room; throws
  // zrpc::ServerException without a stream, unprepared or when the queue stays full.
  void push(const playback_data_msg& data, int sampleRate, int blockSize);
  // The open stream's bytes per data request, read by the server beside the handlers; 0 when closed.
  size_t dataBytes() const { return m_dataBytes.load(); }

  // ---- Audio thread ----
  // The queue's lock if it is free at once (a handler replacing the queue holds it briefly).
  std::unique_lock<std::mutex> tryLock() { return std::unique_lock<std::mutex>(m_mutex, std::try_to_lock); }
  // The open stream, or null; only under tryLock's lock.
  audio::Fifo* lockedFifo() const { return m_fifo.get(); }
  // A block was taken from the stream: wakes a drain or push that waits for it.
  void notifyTaken() noexcept { m_taken.notify(); }

 private:
  // Takes the queue from the audio thread; call with m_controlMutex held.
  void close();

  std::mutex m_controlMutex;
  std::mutex m_mutex;
  std::unique_ptr<audio::Fifo> m_fifo;
  std::atomic<size_t> m_dataBytes{0};
  AudioThreadSignal m_taken;
};
