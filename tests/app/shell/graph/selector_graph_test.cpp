// The audio device selector on a real audio graph, as the program runs it: the program's JACK type on
// pipewire-jack, inside the private PipeWire graph of the audio-test harness (a null sink
// "Test-Output" as the loudspeakers, the virtual device's helper and its private ring). Run as
//   pw_session.sh --helper zolva-vad-sink -- pw-jack shell_selector_graph_test
// Never on the desktop's own graph: without the harness's session the suite skips.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

#include "../../views/ViewTestKit.h"
#include "app/processor/JackAudio.h"
#include "app/shell/dialogs/AudioDeviceSelectorComponent.h"
#include "support/TestSupport.h"
#include "vad/SharedMemory.h"

extern char** environ;

namespace {

const juce::String kLoudspeakers = "Test-Output";
const juce::String kVirtualDevice = "Zolva Virtual Device";

// pw-record on the null sink's monitor, stopped with SIGINT so that it finishes its file.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const std::string& path) : m_path(path) {
    std::vector<std::string> args{"pw-record", "--target", "test_out",   "-P", "{ stream.capture.sink = true }",
                                  "--rate",    "48000",    "--channels", "2",  "--format",
                                  "f32",       path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&m_pid, "pw-record", nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  ~MonitorRecorder() { stop(); }
  bool started() const { return m_pid > 0; }
  // Bytes written so far (the recorder writes its header before the first frames).
  std::int64_t bytes() const { return juce::File(m_path).getSize(); }
  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGINT);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }

 private:
  std::string m_path;
  pid_t m_pid = -1;
};

struct ToneMeasure {
  bool heard = false;
  double frequency = 0.0;
  double seconds = 0.0;  // how long it sounded
  double peak = 0.0;
  int gaps = 0;    // runs of 64 or more samples of exact silence inside the sound
  int clicks = 0;  // second differences a sine of this level and frequency cannot have
};

// The first channel of the recording: where sound starts and ends, and the frequency over the
// steady middle of it (zero crossings; the test sound fades in and out).
ToneMeasure measureRecording(const juce::File& file) {
  ToneMeasure m;
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
  if (reader == nullptr || reader->lengthInSamples <= 0) return m;
  const int frames = int(reader->lengthInSamples);
  juce::AudioBuffer<float> buffer(int(reader->numChannels), frames);
  reader->read(&buffer, 0, frames, 0, true, true);
  const float* x = buffer.getReadPointer(0);
  const double rate = reader->sampleRate;
  int first = -1, last = -1;
  for (int i = 0; i < frames; ++i) {
    if (std::fabs(x[i]) > 1e-3f) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0) return m;
  m.heard = true;
  m.seconds = (last - first) / rate;
  m.peak = buffer.getMagnitude(0, first, last - first + 1);
  // The middle half: past the fade-in, before the fade-out.
  const int from = first + (last - first) / 4, to = last - (last - first) / 4;
  int crossings = 0, firstCrossing = -1, lastCrossing = -1;
  for (int i = from + 1; i <= to; ++i) {
    if ((x[i - 1] < 0.0f) != (x[i] < 0.0f)) {
      ++crossings;
      if (firstCrossing < 0) firstCrossing = i;
      lastCrossing = i;
    }
  }
  if (crossings > 2) m.frequency = (crossings - 1) / 2.0 / ((lastCrossing - firstCrossing) / rate);
  int run = 0;
  const double bound = m.peak * std::pow(2 * M_PI * std::max(m.frequency, 1.0) / rate, 2) * 3 + 1e-3;
  for (int i = first; i <= last; ++i) {
    run = x[i] == 0.0f ? run + 1 : 0;
    if (run == 64) ++m.gaps;
    if (i >= first + 2 && std::fabs(x[i] - 2 * x[i - 1] + x[i - 2]) > bound) ++m.clicks;
  }
  return m;
}

// A steady sine for a given number of frames, then silence: long enough on the chosen device to
// hear a dropout that comes once every few seconds, which the one-second test sound may miss.
class SteadyTone : public juce::AudioIODeviceCallback {
 public:
  explicit SteadyTone(double seconds) : m_seconds(seconds) {}
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    m_rate = device->getCurrentSampleRate();
    m_left = std::int64_t(m_seconds * m_rate);
  }
  void audioDeviceStopped() override {}
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int channels, int frames,
                                        const juce::AudioIODeviceCallbackContext&) override {
    // A cycle that came more than two periods after the one before: the graph went on without it
    // (a dropped cycle of the program's, which the device's xrun count does not always show).
    const auto now = std::chrono::steady_clock::now();
    if (m_last.time_since_epoch().count() != 0 && m_left > 0 &&
        std::chrono::duration<double>(now - m_last).count() > 2.0 * frames / m_rate)
      m_lateCycles.fetch_add(1);
    m_last = now;
    for (int i = 0; i < frames; ++i) {
      const float v = m_left > 0 ? 0.25f * float(std::sin(m_phase)) : 0.0f;
      if (m_left > 0) {
        --m_left;
        m_phase = std::fmod(m_phase + 2 * M_PI * 440.0 / m_rate, 2 * M_PI);
      }
      for (int c = 0; c < channels; ++c)
        if (outputs[c] != nullptr) outputs[c][i] = v;
    }
  }
  int lateCycles() const { return m_lateCycles.load(); }

 private:
  std::atomic<int> m_lateCycles{0};
  double m_seconds;
  std::chrono::steady_clock::time_point m_last{};
  double m_rate = 48000.0;
  double m_phase = 0.0;
  std::int64_t m_left = 0;
};

std::string ringName() {
  const auto* ring = vad::readSharedBufferStruct();
  if (ring == nullptr) return {};
  const std::string field(ring->deviceName, sizeof(ring->deviceName));
  return field.substr(0, field.find('\0'));
}

class SelectorGraphTest : public viewtest::ViewTest {
 protected:
  void SetUp() override {
    viewtest::ViewTest::SetUp();
    if (std::getenv("ZHP_AUDIO_SESSION_DIR") == nullptr || std::getenv("ZHP_VAD_SHM_NAME") == nullptr)
      GTEST_SKIP() << "needs the private graph of tests/support/audio/pw_session.sh";
    ASSERT_EQ(vad::setUpSharedMemory(), vad::kSetUpOk);
  }

  bool pumpUntil(const std::function<bool()>& done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return done();
      juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    return true;
  }
};

TEST_F(SelectorGraphTest, OffersTheLoudspeakersNotTheVirtualDevicePlaysTheTestSoundAndNamesItInTheRing) {
  // The holder's device manager: the JACK type only (JUCE's other Linux types would play into the
  // virtual device), up to 16 outputs; the test starts with no device open and the ring unnamed.
  juce::AudioDeviceManager manager;
  manager.addAudioDeviceType(jackaudio::makeJackDeviceType());
  manager.initialise(0, 16, nullptr, true);
  manager.closeAudioDevice();
  vad::writeOutputDeviceName("");

  auto* jack = manager.getCurrentDeviceTypeObject();
  ASSERT_NE(jack, nullptr);
  ASSERT_EQ(jack->getTypeName(), "JACK");
  // The graph may still be linking the helper's sink when the test starts: wait until JACK lists both.
  ASSERT_TRUE(pumpUntil(
      [&] {
        jack->scanForDevices();
        const auto names = jack->getDeviceNames(false);
        return names.contains(kLoudspeakers) && names.contains(kVirtualDevice);
      },
      20000))
      << "JACK lists: " << jack->getDeviceNames(false).joinIntoString(", ");

  kavet::AudioDeviceSelectorComponent selector(
      manager, 0, 0, 2, 16, false, false, false, false,
      [](const juce::String& name) { vad::writeOutputDeviceName(name.toStdString()); });
  selector.setSize(500, 400);
  auto* panel = dynamic_cast<kavet::AudioDeviceSettingsPanel*>(selector.audioDeviceSettingsComp.get());
  ASSERT_NE(panel, nullptr);
  ASSERT_NE(panel->outputDeviceDropDown, nullptr);
  auto& box = *panel->outputDeviceDropDown;

  juce::StringArray offered;
  int loudspeakersId = 0;
  for (int i = 0; i < box.getNumItems(); ++i) {
    offered.add(box.getItemText(i));
    if (box.getItemText(i) == kLoudspeakers) loudspeakersId = box.getItemId(i);
  }
  EXPECT_TRUE(offered.contains(kLoudspeakers)) << offered.joinIntoString(", ");
  for (const auto& name : offered) EXPECT_FALSE(name.containsIgnoreCase("zolva")) << "offered: " << name;
  EXPECT_EQ(box.getSelectedId(), -1) << "no device is open yet";
  ASSERT_GT(loudspeakersId, 0);
  EXPECT_EQ(loudspeakersId, jack->getDeviceNames(false).indexOf(kLoudspeakers) + 1)
      << "ids are those of JACK's full list";

  box.setSelectedId(loudspeakersId, juce::sendNotificationSync);
  EXPECT_EQ(ringName(), kLoudspeakers.toStdString()) << "the ring names the chosen device";
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto* device = manager.getCurrentAudioDevice();
        return device != nullptr && device->getName() == kLoudspeakers && device->isPlaying();
      },
      20000))
      << "the device did not open";
  ASSERT_NE(panel->testButton, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return panel->testButton->isEnabled(); }, 5000)) << "the test button stays disabled";

  // "Test" is heard on the loudspeakers: one second of 440 Hz, whole. A take is judged by what was
  // heard; one that fails is taken again only when the graph reported an xrun to the device while
  // it ran.
  testsupport::TempDir folder("zhp-selector-graph");
  ToneMeasure m;
  bool judged = false;
  for (int take = 0; take < 3 && !judged; ++take) {
    const int xruns = manager.getXRunCount();
    const juce::File file(juce::String(folder.path().string()) + "/take" + juce::String(take) + ".wav");
    MonitorRecorder recorder(file.getFullPathName().toStdString());
    ASSERT_TRUE(recorder.started()) << "pw-record did not start";
    // Recording: the file grows past its header.
    ASSERT_TRUE(pumpUntil([&] { return recorder.bytes() > 48000; }, 20000)) << "pw-record records nothing";
    const auto before = recorder.bytes();
    panel->testButton->triggerClick();
    // One second of sound plus margin: about two seconds of stereo float frames more.
    const std::int64_t wanted = before + std::int64_t(2.0 * 48000) * 2 * 4;
    ASSERT_TRUE(pumpUntil([&] { return recorder.bytes() >= wanted; }, 30000)) << "the recording stalled";
    recorder.stop();
    m = measureRecording(file);
    const bool passes = m.heard && std::abs(m.frequency - 440.0) <= 4.4 && std::abs(m.seconds - 1.0) <= 0.05 &&
                        m.gaps == 0 && m.clicks == 0 && m.peak <= 0.55;
    judged = passes || manager.getXRunCount() == xruns;
    std::printf("take %d: heard %d, %.1f Hz, %.2f s, peak %.3f, %d gaps, %d clicks, xruns %d -> %d\n", take,
                int(m.heard), m.frequency, m.seconds, m.peak, m.gaps, m.clicks, xruns, manager.getXRunCount());
  }
  EXPECT_TRUE(m.heard) << "the test sound did not reach Test-Output";
  EXPECT_NEAR(m.frequency, 440.0, 4.4);
  // One second, less the quietest edges of its fades.
  EXPECT_NEAR(m.seconds, 1.0, 0.05);
  EXPECT_EQ(m.gaps, 0) << "silences inside the test sound";
  EXPECT_EQ(m.clicks, 0) << "clicks inside the test sound";
  EXPECT_LE(m.peak, 0.55) << "the test sound is played at half scale";

  // Eight seconds of a steady tone on the same device: whole, with no cycle dropped on the way. A
  // take that fails is taken again only for an xrun the graph reported.
  bool steady = false;
  for (int take = 0; take < 3 && !steady; ++take) {
    const int xruns = manager.getXRunCount();
    const juce::File file(juce::String(folder.path().string()) + "/steady" + juce::String(take) + ".wav");
    MonitorRecorder recorder(file.getFullPathName().toStdString());
    ASSERT_TRUE(recorder.started()) << "pw-record did not start";
    ASSERT_TRUE(pumpUntil([&] { return recorder.bytes() > 48000; }, 20000)) << "pw-record records nothing";
    const auto before = recorder.bytes();
    SteadyTone tone(8.0);
    manager.addAudioCallback(&tone);
    const std::int64_t wanted = before + std::int64_t(9.0 * 48000) * 2 * 4;
    const bool recorded = pumpUntil([&] { return recorder.bytes() >= wanted; }, 40000);
    manager.removeAudioCallback(&tone);
    recorder.stop();
    ASSERT_TRUE(recorded) << "the recording stalled";
    m = measureRecording(file);
    // The recorder missed cycles when the recording is shorter than the tone by a quantum or more
    // with no silence in it (a cycle the program missed is played as silence, which is never a
    // reason to take again).
    const bool recorderLost = m.heard && m.gaps == 0 && m.seconds < 8.0 - 1024.0 / 48000.0;
    const bool passes = std::abs(m.seconds - 8.0) <= 0.05 && m.gaps == 0 && m.clicks == 0;
    steady = passes || (manager.getXRunCount() == xruns && tone.lateCycles() == 0 && !recorderLost);
    std::printf("steady take %d: heard %d, %.1f Hz, %.2f s, %d gaps, %d clicks, xruns %d -> %d, late cycles %d\n", take,
                int(m.heard), m.frequency, m.seconds, m.gaps, m.clicks, xruns, manager.getXRunCount(),
                tone.lateCycles());
  }
  EXPECT_NEAR(m.seconds, 8.0, 0.05);
  EXPECT_EQ(m.gaps, 0) << "silences inside the steady tone";
  EXPECT_EQ(m.clicks, 0) << "clicks inside the steady tone";

  // The ring still names the device that plays.
  EXPECT_EQ(ringName(), kLoudspeakers.toStdString());
  manager.closeAudioDevice();
}

}  // namespace
