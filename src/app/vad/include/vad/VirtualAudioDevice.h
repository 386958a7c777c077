#pragma once
// The bridge between the processor and the virtual audio device. The processor sees only
// VirtualAudioDevice (what it pulls the system's audio from) and implements ICallback (what the
// bridge tells it); createVAD connects a bridge and destroying it releases it.
//
// While connected, the virtual device is the system's default output, so every application plays
// into it; at release the previous default output is given back. The bridge keeps the rates of the
// virtual device and of the real output device (the one whose name the application wrote into the
// ring) in step through rate listeners.

#include <cstdint>
#include <memory>

#include "vad/RingReader.h"

namespace vad {

namespace audiosystem {
class AudioSystem;
}

class VirtualAudioDevice {
 public:
  virtual ~VirtualAudioDevice() = default;
  // The next block of the virtual device's audio into numChannels buffers of numFrames frames:
  // true when they were written, false when they were left untouched (play silence). Real-time
  // safe: no allocation, lock, system call or log record.
  virtual bool pullAudio(float* const* channels, int numChannels, int numFrames) = 0;
  // The audio device starts again at another rate or block size (the graph changed them): the
  // reader starts over behind the writer for them, and the virtual device stays the default output
  // all the while (giving it back for a moment would move every player onto the loudspeakers,
  // uncorrected). Only while no pullAudio runs.
  virtual void restartAt(int sampleRate, int blockSize) = 0;
  // Resynchronisations of the ring reader since the connection (blocks lost or played twice); any
  // thread.
  virtual std::uint32_t resyncCount() const = 0;
  // Pulls that came late (at least a cycle went without one) and the reader's moves back to its
  // distance to the writer since the connection; any thread.
  virtual std::uint32_t latePullCount() const { return 0; }
  virtual std::uint32_t realignCount() const { return 0; }
};

class ICallback {
 public:
  virtual ~ICallback() = default;
  // The bridge is connected (the result is not used).
  virtual bool ICallback_Connected(VirtualAudioDevice* device, int sampleRate, int numChannels, int blockSize) = 0;
  // Never called by this bridge.
  virtual void ICallback_volumeOrMuteChanged(float volume, bool mute) = 0;
  virtual void ICallback_Disconnected() = 0;
  // The real output device now runs at another rate than the bridge was made for: the audio device
  // must be reopened at it. Called on the audio system's notification thread, at most once per new
  // rate; it must not destroy the bridge itself (hand that to another thread).
  virtual void ICallback_sampleRateChanged(int sampleRate) = 0;
};

// Builds and connects a bridge on the process's audio system (PipeWire, or none). numChannels: the
// ring channels read (at most 8); blockSize: the audio device's block size. Throws
// std::runtime_error "OSStatus " and the code when the audio system fails during the connection;
// the default output is then as it was.
std::unique_ptr<VirtualAudioDevice> createVAD(int sampleRate, int numChannels, int blockSize, ICallback* callback);

// The same on a given audio system.
std::unique_ptr<VirtualAudioDevice> createVAD(int sampleRate, int numChannels, int blockSize, ICallback* callback,
                                              std::shared_ptr<audiosystem::AudioSystem> system);

// The reader counters of the bridge connected last in this process: false when none is connected.
bool connectedRingCounters(RingReaderCounters* counters);

}  // namespace vad
