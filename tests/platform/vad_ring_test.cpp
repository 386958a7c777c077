#include "platform/VadRing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using namespace platform;

namespace {

using RingPtr = std::unique_ptr<VadRing, void (*)(void*)>;
RingPtr newRing() { return RingPtr(static_cast<VadRing*>(std::calloc(1, sizeof(VadRing))), &std::free); }

TEST(VadRing, WriterFillsChannelsBeyondItsOwnWithZerosAndWraps) {
  auto ring = newRing();
  for (std::uint64_t i = 0; i < kVadRingSamples; ++i) ring->samples[i] = 9.0f;  // an earlier, wider writer
  ring->writePosition = kVadRingSamples - 16 + 3;  // two frames before the end, off a frame
  const float block[3 * 2] = {1, 2, 3, 4, 5, 6};
  vadWriteFrames(ring.get(), block, 2, 3);
  const std::uint64_t start = kVadRingSamples - 16;
  EXPECT_EQ(ring->samples[start + 0], 1.0f);
  EXPECT_EQ(ring->samples[start + 1], 2.0f);
  for (int c = 2; c < 8; ++c) EXPECT_EQ(ring->samples[start + c], 0.0f);
  EXPECT_EQ(ring->samples[start + 8], 3.0f);
  EXPECT_EQ(ring->samples[0], 5.0f);  // the third frame wrapped to the start
  EXPECT_EQ(ring->samples[1], 6.0f);
  EXPECT_EQ(ring->samples[7], 0.0f);
  EXPECT_EQ(ring->samples[8], 9.0f);  // untouched beyond
  EXPECT_EQ(ring->writePosition, 8u);
  EXPECT_EQ(vadLoadWriteTime(ring.get()), 3.0);

  vadWriteFrames(ring.get(), nullptr, 2, 1);  // silence
  for (int c = 0; c < 8; ++c) EXPECT_EQ(ring->samples[8 + c], 0.0f);
  EXPECT_EQ(vadLoadWriteTime(ring.get()), 4.0);
}

// Around a gap the writer makes up with silence: the audio before it falls to silence over the last
// frames written (across the ring's end too), the audio after it rises from silence, and nothing
// else changes.
TEST(VadRing, AudioAroundAMadeUpGapFadesOutAndIn) {
  auto ring = newRing();
  ring->writePosition = 16;  // two frames after the ring's start: the fade-out wraps
  const std::vector<float> ones(8 * 8, 1.0f);
  for (std::uint64_t i = 0; i < kVadRingSamples; ++i) ring->samples[i] = 1.0f;
  vadFadeOutTail(ring.get(), 4);
  const float expected[] = {0.6f, 0.4f, 0.2f, 0.0f};  // frames -4 .. -1 before the writer, wrapped
  const std::uint64_t frames[] = {kVadRingSamples - 16, kVadRingSamples - 8, 0, 8};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 8; ++c) EXPECT_FLOAT_EQ(ring->samples[frames[k] + c], expected[k]) << k << " " << c;
  }
  EXPECT_EQ(ring->samples[kVadRingSamples - 24], 1.0f);  // before the fade
  EXPECT_EQ(ring->samples[16], 1.0f);                    // at the writer: not written yet
  EXPECT_EQ(ring->writePosition, 16u);
  EXPECT_EQ(vadLoadWriteTime(ring.get()), 0.0);

  vadWriteFrames(ring.get(), ones.data(), 8, 8, 3);
  const float rising[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.0f};
  for (int f = 0; f < 5; ++f) EXPECT_FLOAT_EQ(ring->samples[16 + 8 * f], rising[f]) << f;
  EXPECT_EQ(vadLoadWriteTime(ring.get()), 8.0);

  // Audio written before a gap that may come falls to silence over its own last frames.
  vadWriteFrames(ring.get(), ones.data(), 8, 8, 0, 3);
  const float falling[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.25f, 0.0f};
  for (int f = 0; f < 8; ++f) EXPECT_FLOAT_EQ(ring->samples[16 + 64 + 8 * f], falling[f]) << f;
}

// A graph cycle that brought no audio (a player that was not ready in time) keeps its place as
// silence, and the audio on either side of it falls to it and rises from it; a second such cycle
// fades nothing again, and audio after audio is copied as it is.
TEST(VadRing, CycleWithoutAudioIsSilenceFadedOnBothSides) {
  struct Case {
    const char* name;
    std::vector<bool> audio;      // per cycle of 8 frames: audio (all ones) or none
    std::vector<float> expected;  // both channels of every frame written, in order
  };
  const std::vector<float> plain(8, 1.0f);
  const std::vector<float> falling = {1.0f, 1.0f, 1.0f, 1.0f, 0.6f, 0.4f, 0.2f, 0.0f};
  const std::vector<float> rising = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.0f, 1.0f, 1.0f};
  const std::vector<float> silence(8, 0.0f);
  const auto join = [](std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"steady", {true, true, true}, join({plain, plain, plain})},
      {"one empty cycle", {true, false, true}, join({falling, silence, rising})},
      {"two empty cycles", {true, false, false, true}, join({falling, silence, silence, rising})},
  };
  const std::vector<float> ones(8 * 2, 1.0f);
  for (const Case& c : cases) {
    auto ring = newRing();
    ring->writePosition = kVadRingSamples - 8 * 8;  // the writes wrap at the ring's end
    const std::uint64_t start = ring->writePosition;
    bool fadedOut = false;
    for (bool audio : c.audio) {
      fadedOut = vadWriteCycle(ring.get(), audio ? ones.data() : nullptr, 2, 8, 4, fadedOut, false);
    }
    ASSERT_EQ(c.expected.size(), c.audio.size() * 8) << c.name;
    for (std::size_t f = 0; f < c.expected.size(); ++f) {
      const float* frame = &ring->samples[(start + 8 * f) % kVadRingSamples];
      EXPECT_FLOAT_EQ(frame[0], c.expected[f]) << c.name << " frame " << f;
      EXPECT_FLOAT_EQ(frame[1], c.expected[f]) << c.name << " frame " << f;
    }
    EXPECT_EQ(vadLoadWriteTime(ring.get()), double(c.expected.size())) << c.name;
    EXPECT_EQ(fadedOut, !c.audio.back()) << c.name;
  }
}

// The reader zeroes writeTime while the writer adds to it: every sum the writer makes after the
// zeroing starts from 0, so writeTime ends as the frames added after the last zeroing.
TEST(VadRing, ConcurrentAddsAndZeroingLoseNothing) {
  auto ring = newRing();
  constexpr int kAdds = 200000;
  std::thread writer([&] {
    for (int i = 0; i < kAdds; ++i) vadAddWriteTime(ring.get(), 1.0);
  });
  double zeroed = 0.0;
  for (int i = 0; i < 1000; ++i) zeroed += vadExchangeWriteTime(ring.get(), 0.0);
  writer.join();
  EXPECT_EQ(zeroed + vadLoadWriteTime(ring.get()), double(kAdds));
}

// The writer's runs as the graph makes them (each at a cycle's clock, with the audio it was handed)
// and the silence it makes up: a writer that keeps time with the graph has written, by the end of
// every cycle, exactly up to the next cycle's clock, and silence only for audio that never came.
TEST(VadRing, WriterClockMakesUpOnlyCyclesWhoseAudioNeverCame) {
  constexpr std::uint64_t q = 1024;
  constexpr std::uint64_t longest = 32768;
  constexpr std::uint64_t t0 = 100 * q;
  struct Run {
    std::uint64_t cycle;  // the graph's cycle (t0 + cycle x q) the writer runs in
    std::uint64_t audio;  // frames of audio it is handed
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::uint64_t filled;   // silence made up over all runs
    std::uint64_t next;     // where the writer ends, in cycles from t0
    std::uint64_t awaited;  // runs that write while the cycle before's audio may still come
    std::uint64_t behind;   // runs that find the writer behind the graph
  };
  const std::vector<Case> cases = {
      {"steady", {{0, q}, {1, q}, {2, q}}, 0, 3, 0, 0},
      // A player late by a cycle hands it over in the next, with that cycle's own audio.
      {"a late cycle caught up", {{0, q}, {2, q}, {2, q}, {3, q}}, 0, 4, 1, 1},
      {"two late cycles, one caught up", {{0, q}, {3, q}, {3, q}, {4, q}}, q, 5, 1, 1},
      // A player stopped for three cycles: their audio never comes.
      {"three cycles lost", {{0, q}, {4, q}, {5, q}, {6, q}}, 3 * q, 7, 1, 2},
      {"one cycle lost, made up in the next but one", {{0, q}, {2, q}, {3, q}}, q, 4, 1, 2},
      {"a run handed nothing", {{0, q}, {1, 0}, {2, q}}, q, 3, 0, 1},
      // More audio than a cycle's: the count starts over from the graph's at the next cycle.
      {"ahead", {{0, q}, {0, q}, {1, q}, {2, q}}, 0, 3, 0, 0},
      {"ahead, then a late cycle caught up", {{0, q}, {0, q}, {2, q}, {2, q}, {3, q}}, 0, 4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VadWriterClock clock;
    std::uint64_t filled = 0;
    std::uint64_t awaited = 0, behind = 0;
    for (const Run& run : c.runs) {
      const VadWriterClock::Gap gap = clock.run(t0 + run.cycle * q, true, longest);
      EXPECT_FALSE(gap.tooLong);
      filled += gap.frames;
      behind += gap.behind ? 1 : 0;
      awaited += clock.awaitingLateCycle() ? 1 : 0;
      clock.wrote(run.audio);
    }
    // The audio written while a late cycle may still come ends in a fade: only in a cycle after
    // one the writer missed, before its audio came.
    EXPECT_EQ(awaited, c.awaited);
    // Each run that finds the writer behind the graph ends the audio before in a fade.
    EXPECT_EQ(behind, c.behind);
    EXPECT_EQ(filled, c.filled);
    EXPECT_EQ(clock.next(), t0 + c.next * q);
  }

  // A gap longer than the writer makes up, and a ring that is not live: nothing is made up.
  VadWriterClock clock;
  clock.run(t0, true, longest);
  clock.wrote(q);
  const VadWriterClock::Gap gap = clock.run(t0 + 40 * q, true, longest);
  EXPECT_TRUE(gap.tooLong);
  EXPECT_EQ(gap.frames, 0u);
  clock.wrote(q);
  EXPECT_EQ(clock.run(t0 + 50 * q, false, longest).frames, 0u);
  EXPECT_EQ(clock.next(), t0 + 50 * q);
  // Without the graph's clock (another rate) the count starts over.
  clock.forget();
  EXPECT_EQ(clock.run(t0 + 60 * q, true, longest).frames, 0u);
  EXPECT_EQ(clock.next(), t0 + 60 * q);
}

TEST(VadRing, DeviceNameIsPaddedOrCutAtSixtyFourBytes) {
  auto ring = newRing();
  std::memset(ring->deviceName, 'x', sizeof ring->deviceName);
  vadStoreDeviceName(ring.get(), "Test-Output");
  EXPECT_EQ(vadLoadDeviceName(ring.get()), "Test-Output");
  EXPECT_EQ(ring->deviceName[63], '\0');
  const std::string longName(70, 'a');
  vadStoreDeviceName(ring.get(), longName);
  EXPECT_EQ(ring->deviceName[63], 'a');  // no room for the NUL
  EXPECT_EQ(vadLoadDeviceName(ring.get()), std::string(64, 'a'));
}

// The ring's name: the environment's when set; else a file in the user's runtime folder when that
// folder is the user's own and closed to others (no other user can take the name first there); else
// a name of the shared-memory namespace that holds the user's id.
TEST(VadRing, NameIsTheEnvironmentsOrTheUsersOwn) {
  testsupport::TempDir folder("zhp-ring-name");
  const std::string runtime = folder.file("run"), groups = folder.file("groups"), others = folder.file("others"),
                    foreign = folder.file("foreign"), file = folder.file("file");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(groups.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(groups.c_str(), 0770), 0);
  ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(others.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));

  // Without a runtime folder of its own in the environment: the standard one, when there is one.
  const std::string uid = std::to_string(::geteuid());
  const std::string fallback =
      vadIsPrivateFolder("/run/user/" + uid) ? "/run/user/" + uid + "/SHM_ZOLVA_VAD" : "/SHM_ZOLVA_VAD-" + uid;
  struct Case {
    const char* what;
    const char* variable;    // $ZHP_VAD_SHM_NAME, or null: unset
    const char* runtimeDir;  // $XDG_RUNTIME_DIR, or null: unset
    std::string expected;
    bool needsRoot = false;  // to give a folder to another user
  };
  const std::string runtimeSlash = runtime + "/";
  const Case cases[] = {
      {"the environment's", "/zhp_test_ring", runtime.c_str(), "/zhp_test_ring"},
      {"an empty variable: the runtime folder's", "", runtime.c_str(), runtime + "/SHM_ZOLVA_VAD"},
      {"the runtime folder's", nullptr, runtime.c_str(), runtime + "/SHM_ZOLVA_VAD"},
      {"a runtime folder named with a slash at its end", nullptr, runtimeSlash.c_str(), runtime + "/SHM_ZOLVA_VAD"},
      {"no runtime folder", nullptr, nullptr, fallback},
      {"an empty runtime folder", nullptr, "", fallback},
      {"a runtime folder its group can write in", nullptr, groups.c_str(), fallback},
      {"a runtime folder anyone can write in", nullptr, others.c_str(), fallback},
      {"a relative runtime folder", nullptr, "run", fallback},
      {"a runtime folder that is not there", nullptr, "/nonexistent/zhp-run", fallback},
      {"a runtime folder that is a file", nullptr, file.c_str(), fallback},
      {"another user's runtime folder", nullptr, foreign.c_str(), fallback, true},
  };
  const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = savedRuntime ? savedRuntime : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    if (c.variable) {
      ::setenv(kVadRingNameVariable, c.variable, 1);
    } else {
      ::unsetenv(kVadRingNameVariable);
    }
    if (c.runtimeDir) {
      ::setenv("XDG_RUNTIME_DIR", c.runtimeDir, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(vadRingName(), c.expected);
  }
  ::unsetenv(kVadRingNameVariable);
  if (savedRuntime) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
