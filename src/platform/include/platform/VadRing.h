#pragma once
// The virtual audio device's shared-memory ring: a format shared between the writer (the sink helper
// that PipeWire plays into) and the reader (the processor's bridge). Every offset and width is fixed;
// the checks below keep the struct on them. Host byte order, no header or version field.
//
// Fields shared across processes are touched through the __atomic builtins: relaxed for the audio
// samples (plain moves on the target, but visible as shared to the thread sanitizer), acquire and
// release for the positions and flags.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace platform {

// The ring's name, each user's own (vadRingName below): the shared-memory namespace is one for all
// users and anyone may create a name in it first, so the ring lives in the user's runtime folder.
// Tests and parallel sessions give their own through the environment variable so they never meet
// the real one.
constexpr const char* kVadRingName = "/SHM_ZOLVA_VAD";
constexpr const char* kVadRingNameVariable = "ZHP_VAD_SHM_NAME";

constexpr std::size_t kVadRingBytes = 2099200;  // 2 MiB + 2,048
constexpr int kVadRingChannels = 8;
constexpr int kVadRingFrames = 65536;
constexpr std::uint64_t kVadRingSamples = 524288;  // channels x frames
constexpr int kVadReaderLatency = 2048;            // frames the reader stays behind the writer
constexpr std::size_t kVadDeviceNameBytes = 64;

// The virtual device's UID: the node.name of the sink helper's PipeWire node, by which the bridge
// finds the device.
constexpr const char* kVadDeviceUID = "com.zolva.audio.vad_UID";
// The name the device shows to users and programs (node.description).
constexpr const char* kVadDeviceName = "Zolva Virtual Device";

struct VadRing {
  std::uint8_t active;                   // 0: non-zero while the writer supplies audio
  std::uint8_t reset;                    // 1: non-zero asks the reader to resynchronise
  std::uint8_t reserved0[6];             // 2
  std::uint64_t writePosition;           // 8: in samples (frame x 8); readers reduce it modulo kVadRingSamples
  double writeTime;                      // 16: frames written since the reader's last resynchronisation
  char deviceName[kVadDeviceNameBytes];  // 24: UTF-8 name of the output device, NUL-padded
  float samples[kVadRingSamples];        // 88: 8 channels interleaved
  std::uint64_t lastWriteNs;             // 2,097,240: CLOCK_MONOTONIC at the writer's last write; 0: not told
  std::uint8_t reservedTail[1952];       // 2,097,248
};

// A reader marks itself present with a shared (read) lock of the open file description on this one
// byte of the ring's object (fcntl F_OFD_SETLK), which the kernel lets go whenever the reader's
// process ends, however it ends. The writer looks whether any reader holds it (F_OFD_GETLK): a
// lock, not a field, so nothing in the layout changes and a reader that is killed never leaves a
// mark behind.
constexpr off_t kVadReaderMarkOffset = 2097248;  // the first byte of reservedTail

static_assert(offsetof(VadRing, active) == 0, "active");
static_assert(offsetof(VadRing, reset) == 1, "reset");
static_assert(offsetof(VadRing, writePosition) == 8, "writePosition");
static_assert(offsetof(VadRing, writeTime) == 16, "writeTime");
static_assert(offsetof(VadRing, deviceName) == 24, "deviceName");
static_assert(offsetof(VadRing, samples) == 88, "samples");
static_assert(offsetof(VadRing, lastWriteNs) == 2097240, "lastWriteNs");
static_assert(offsetof(VadRing, reservedTail) == 2097248, "reservedTail");
static_assert(kVadReaderMarkOffset == offsetof(VadRing, reservedTail), "the reader's mark");
static_assert(sizeof(VadRing) == kVadRingBytes, "ring size");
static_assert(sizeof(double) == sizeof(std::uint64_t), "writeTime is exchanged as 8 bytes");

// Whether `path` is a folder of this user's that no one else can write in (as a runtime folder is).
inline bool vadIsPrivateFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether a ring's name is a file's path (a "/" after its first character) rather than a name in
// the shared-memory namespace ("/" and a name).
inline bool vadRingNameIsPath(const std::string& name) { return name.find('/', 1) != std::string::npos; }

// The ring's name for this process: $ZHP_VAD_SHM_NAME when set and non-empty; else the file
// SHM_ZOLVA_VAD in the user's runtime folder ($XDG_RUNTIME_DIR, else /run/user/<uid>, each only when
// it is the user's own and closed to others), where no other user can put anything first. The
// helper, the server's module and the program reach the same audio server through that folder, so
// they agree on it. Without one, the shared-memory object "/SHM_ZOLVA_VAD-<uid>": still the user's
// own name, though another user can take it first there (the ring then refuses it, with a line).
inline std::string vadRingName() {
  const char* name = std::getenv(kVadRingNameVariable);
  if (name && *name) return name;
  const std::string uid = std::to_string(::geteuid());
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && vadIsPrivateFolder(runtime)) {
    folder = runtime;
  } else if (vadIsPrivateFolder("/run/user/" + uid)) {
    folder = "/run/user/" + uid;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!folder.empty() && folder != "/") return folder + kVadRingName;
  return std::string(kVadRingName) + "-" + uid;
}

inline double vadLoadWriteTime(const VadRing* ring) {
  std::uint64_t bits = __atomic_load_n(reinterpret_cast<const std::uint64_t*>(&ring->writeTime), __ATOMIC_ACQUIRE);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Sets writeTime to 0 and returns what it held (the reader's side of the exchange).
inline double vadExchangeWriteTime(VadRing* ring, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits = __atomic_exchange_n(reinterpret_cast<std::uint64_t*>(&ring->writeTime), bits, __ATOMIC_ACQ_REL);
  double old;
  std::memcpy(&old, &bits, sizeof old);
  return old;
}

// Adds to writeTime with an 8-byte compare-and-swap, so that the reader's zeroing (an exchange) is
// never overwritten by a sum made from the value before it.
inline void vadAddWriteTime(VadRing* ring, double frames) {
  auto* word = reinterpret_cast<std::uint64_t*>(&ring->writeTime);
  std::uint64_t expected = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    double sum;
    std::memcpy(&sum, &expected, sizeof sum);
    sum += frames;
    std::uint64_t desired;
    std::memcpy(&desired, &sum, sizeof desired);
    if (__atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) return;
  }
}

inline float vadLoadSample(const VadRing* ring, std::uint64_t index) {
  float value;
  __atomic_load(&ring->samples[index], &value, __ATOMIC_RELAXED);
  return value;
}

inline void vadStoreSample(VadRing* ring, std::uint64_t index, float value) {
  __atomic_store(&ring->samples[index], &value, __ATOMIC_RELAXED);
}

inline void vadSetActive(VadRing* ring, bool on) {
  __atomic_store_n(&ring->active, static_cast<std::uint8_t>(on ? 1 : 0), __ATOMIC_RELEASE);
}

inline bool vadIsActive(const VadRing* ring) { return __atomic_load_n(&ring->active, __ATOMIC_ACQUIRE) != 0; }

// The output device's name, NUL-padded; a name of 64 bytes or more is stored without its NUL (cut
// at 64 bytes). Written on the application's message thread, read by the bridge on others.
inline void vadStoreDeviceName(VadRing* ring, const std::string& name) {
  const std::size_t n = name.size() < kVadDeviceNameBytes ? name.size() : kVadDeviceNameBytes;
  for (std::size_t i = 0; i < kVadDeviceNameBytes; ++i) {
    __atomic_store_n(&ring->deviceName[i], i < n ? name[i] : '\0', __ATOMIC_RELAXED);
  }
}

// The stored name: the bytes up to the first NUL, at most 64.
inline std::string vadLoadDeviceName(const VadRing* ring) {
  std::string name;
  for (std::size_t i = 0; i < kVadDeviceNameBytes; ++i) {
    const char c = __atomic_load_n(&ring->deviceName[i], __ATOMIC_RELAXED);
    if (c == '\0') break;
    name.push_back(c);
  }
  return name;
}

// The monotonic clock in nanoseconds (vDSO: no system call, real-time safe).
inline std::uint64_t vadNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// Stamps the writer's last write with the monotonic clock, after the position it published.
inline void vadNoteWrite(VadRing* ring) { __atomic_store_n(&ring->lastWriteNs, vadNowNs(), __ATOMIC_RELEASE); }

// When the writer last wrote (vadNowNs), 0 when it never said.
inline std::uint64_t vadLastWriteNs(const VadRing* ring) {
  return __atomic_load_n(&ring->lastWriteNs, __ATOMIC_ACQUIRE);
}

// The ring's samples are read and written one at a time through the atomic builtins where the thread
// sanitizer watches (so that it sees the sharing), and as plain memory elsewhere, where a span of
// them is a loop the compiler can vectorise: the positions published with release and acquire order
// every sample a reader may take, and a reader never takes what a writer may be writing.
#if defined(__SANITIZE_THREAD__)
constexpr bool kVadPlainSamples = false;
#else
constexpr bool kVadPlainSamples = true;
#endif

// `frames` frames of W of the source's `stride` channels into ring frames, zeros after them.
template <int W>
inline void vadCopyFrames(float* out, const float* in, int stride, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    float* o = out + std::size_t(i) * kVadRingChannels;
    const float* s = in + std::size_t(i) * std::size_t(stride);
    for (int c = 0; c < W; ++c) o[c] = s[c];
    for (int c = W; c < kVadRingChannels; ++c) o[c] = 0.0f;
  }
}

// Appends `frames` interleaved frames of `channels` channels (1 to 8; null source: silence) at the
// writer position, the first `fadeIn` of them rising from silence (after a gap) and the last
// `fadeOut` falling to it (before a gap that may come: the fall is in place before the reader can
// see it). Ring channels from `channels` on are written as zeros, so a reader with more channels
// than the writer never hears what an earlier, wider writer left there. The position is kept
// reduced modulo the ring and on a frame; the new position, then the added time, are published
// after the samples. Lock-free and allocation-free: callable on a real-time thread.
inline void vadWriteFrames(VadRing* ring, const float* source, int channels, std::uint32_t frames,
                           std::uint32_t fadeIn = 0, std::uint32_t fadeOut = 0) {
  std::uint64_t position = __atomic_load_n(&ring->writePosition, __ATOMIC_RELAXED) % kVadRingSamples;
  position -= position % kVadRingChannels;
  // The writer's channels, then zeros up to the ring's eight; the frame index wraps by a compare,
  // not a division per frame (this runs in the sink's every graph cycle).
  const int written = source ? (channels < 0 ? 0 : (channels > kVadRingChannels ? kVadRingChannels : channels)) : 0;
  std::uint64_t base = position;
  if (kVadPlainSamples && fadeIn == 0 && fadeOut == 0) {
    // Every cycle of audio after audio: a copy, in the spans between the ring's wraps.
    for (std::uint32_t f = 0; f < frames;) {
      const std::uint32_t room = std::uint32_t((kVadRingSamples - base) / kVadRingChannels);
      const std::uint32_t span = frames - f < room ? frames - f : room;
      float* out = ring->samples + base;
      const float* in = written > 0 ? source + std::size_t(f) * std::size_t(channels) : nullptr;
      using Copy = void (*)(float*, const float*, int, std::uint32_t);
      static constexpr Copy kCopies[kVadRingChannels] = {vadCopyFrames<1>, vadCopyFrames<2>, vadCopyFrames<3>,
                                                         vadCopyFrames<4>, vadCopyFrames<5>, vadCopyFrames<6>,
                                                         vadCopyFrames<7>, vadCopyFrames<8>};
      if (written == 0) {
        std::memset(out, 0, std::size_t(span) * kVadRingChannels * sizeof(float));
      } else {
        kCopies[written - 1](out, in, channels, span);
      }
      f += span;
      base += std::uint64_t(span) * kVadRingChannels;
      if (base >= kVadRingSamples) base -= kVadRingSamples;
    }
  } else {
    for (std::uint32_t f = 0; f < frames; ++f) {
      float gain = f < fadeIn ? float(f + 1) / float(fadeIn + 1) : 1.0f;
      if (frames - f <= fadeOut) gain *= float(frames - f - 1) / float(fadeOut + 1);
      const float* in = written > 0 ? source + std::size_t(f) * std::size_t(channels) : nullptr;
      for (int c = 0; c < written; ++c) vadStoreSample(ring, base + std::uint64_t(c), in[c] * gain);
      for (int c = written; c < kVadRingChannels; ++c) vadStoreSample(ring, base + std::uint64_t(c), 0.0f);
      base += kVadRingChannels;
      if (base >= kVadRingSamples) base -= kVadRingSamples;
    }
  }
  __atomic_store_n(&ring->writePosition, (position + std::uint64_t(frames) * kVadRingChannels) % kVadRingSamples,
                   __ATOMIC_RELEASE);
  vadAddWriteTime(ring, double(frames));
  vadNoteWrite(ring);
}

// Fades the last `frames` frames before the writer position down to silence, before the writer
// leaves a gap after them. A reader that has already passed some of them heard them unfaded.
inline void vadFadeOutTail(VadRing* ring, std::uint32_t frames) {
  std::uint64_t position = __atomic_load_n(&ring->writePosition, __ATOMIC_RELAXED) % kVadRingSamples;
  position -= position % kVadRingChannels;
  for (std::uint32_t k = 1; k <= frames; ++k) {
    const std::uint64_t base =
        (position + kVadRingSamples - std::uint64_t(k) * kVadRingChannels % kVadRingSamples) % kVadRingSamples;
    const float gain = float(k - 1) / float(frames + 1);
    for (int c = 0; c < kVadRingChannels; ++c) vadStoreSample(ring, base + c, vadLoadSample(ring, base + c) * gain);
  }
}

// Writes one buffer of a writer's graph cycle. `source` is null when the cycle brought no audio (the
// graph hands a sink silence when the player feeding it was not ready in time): the cycle keeps its
// place in the ring as silence, and the audio before it falls to silence over the last `fade` frames.
// `fadedOut`: what is in the ring ends in silence or a fall (a gap before this cycle), so this
// cycle's audio rises from silence; `awaiting`: a gap may follow, so the audio falls at its end.
// Returns whether the ring now ends in silence or a fall (the next call's `fadedOut`). Audio after
// audio is copied as it is. Lock-free and allocation-free: callable on a real-time thread.
inline bool vadWriteCycle(VadRing* ring, const float* source, int channels, std::uint32_t frames, std::uint32_t fade,
                          bool fadedOut, bool awaiting) {
  if (source == nullptr) {
    if (!fadedOut) vadFadeOutTail(ring, fade);
    vadWriteFrames(ring, nullptr, channels, frames);
    return true;
  }
  vadWriteFrames(ring, source, channels, frames, fadedOut ? fade : 0, awaiting ? fade : 0);
  return awaiting;
}

// The writer's count of the graph's cycles, against the graph's clock (frames of the stream's rate):
// which cycles the writer missed (its thread was late, or the graph did not run it because a player
// feeding it was late), so that it makes them up with silence and its write position keeps time
// with the graph. Every cycle before the current one is due, except the one just before it when the
// writer was not run in that one: a player late by a cycle hands that cycle's audio over in the
// next, together with the next cycle's own (the writer runs twice at the same clock). Silence for
// it as well would put a gap into the audio and leave the writer a quantum ahead for good; its
// silence is written a cycle later unless its audio came. Real-time safe; one writer thread.
class VadWriterClock {
 public:
  struct Gap {
    std::uint64_t frames = 0;  // silence to write before this cycle's audio
    bool tooLong = false;      // more than `longest` frames were missed: nothing is made up
    // The writer is behind the graph at this cycle: whether or not the audio it missed still
    // comes, what it wrote before may not go on into what it writes now (a player that ran on
    // while the writer was late moved on too), so that falls silent and this rises again.
    bool behind = false;
  };

  // At each run of the writer, before its audio: `ticks` is the graph's clock of the cycle, `live`
  // whether the ring is active (the clock starts over when not: the reader does too).
  Gap run(std::uint64_t ticks, bool live, std::uint64_t longest) {
    Gap gap;
    if (m_next == 0 || !live || ticks + longest < m_next) {
      m_next = ticks;
    } else if (ticks != m_cycle) {
      gap.behind = m_next < ticks;
      const bool ranLastCycle = m_cycle + m_frames >= ticks;
      const std::uint64_t due = ranLastCycle ? ticks : ticks - (m_frames < ticks ? m_frames : ticks);
      if (due > m_next) {
        gap.frames = due - m_next;
        if (gap.frames > longest) {
          gap.frames = 0;
          gap.tooLong = true;
        }
        m_next = due;
      } else if (m_next > ticks) {
        // Ahead of the graph (a player handed over more than a cycle's audio in one): the reader
        // moves itself back to its distance, so the count starts over from the graph's.
        m_next = ticks;
      }
    }
    m_cycle = ticks;
    return gap;
  }

  // After each buffer of audio written in the run.
  void wrote(std::uint64_t frames) {
    if (frames == 0) return;
    if (m_next != 0) m_next += frames;
    m_frames = frames;
  }

  // Before a run's audio is written: whether the writer will still be behind the graph after it,
  // waiting for the cycle before's audio. Whatever comes after it then, that audio or silence, is
  // not known yet: the audio falls to silence at its end, and what follows rises from it.
  bool awaitingLateCycle() const { return m_next != 0 && m_next < m_cycle; }

  // The graph's clock is not known (or runs at another rate): the next run starts over.
  void forget() { m_next = 0; }

  // The clock the next frame written belongs to; 0 before a run.
  std::uint64_t next() const { return m_next; }

 private:
  std::uint64_t m_next = 0;
  std::uint64_t m_cycle = 0;
  std::uint64_t m_frames = 0;
};

}  // namespace platform
