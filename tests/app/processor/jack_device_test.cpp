// The JACK device over a graph of the test's own: the graph changes its rate or quantum under the
// running client, and PipeWire's JACK library reports the new values only from the first cycle run
// with them, so a device started just before that cycle was prepared for the old ones.

#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessorTestSupport.h"
#include "app/processor/JackAudio.h"

namespace {

constexpr int kPorts = 2;
constexpr jack_nframes_t kMostFrames = 4096;

// One client of one graph: the sink "Test-Output" with two inputs, and the device's client with two
// outputs; a cycle is run by the test, as the graph's process thread would.
struct Graph {
  std::atomic<jack_nframes_t> rate{96000};
  std::atomic<jack_nframes_t> block{1024};
  // What the client was last told, as PipeWire's library updates it: at the start of a cycle.
  std::atomic<jack_nframes_t> clientRate{96000};
  std::atomic<jack_nframes_t> clientBlock{1024};
  JackProcessCallback process = nullptr;
  void* processArg = nullptr;
  JackSampleRateCallback rateChanged = nullptr;
  void* rateArg = nullptr;
  JackBufferSizeCallback blockChanged = nullptr;
  void* blockArg = nullptr;
  JackPortConnectCallback connected = nullptr;
  void* connectArg = nullptr;
  bool connections[kPorts] = {};
  // The sink port each of ours was last linked to.
  std::string linkedTo[kPorts];
  float buffers[kPorts][kMostFrames] = {};
  const char* const sinkPortShortNames[kPorts] = {"playback_FL", "playback_FR"};
  std::string sinkPortNames[kPorts];
  const char* sinkPorts[kPorts + 1] = {};
  bool sinkPresent = true;
  std::string ownNames[kPorts];
  int registered = 0;

  Graph() { nameSink("Test-Output"); }
  void nameSink(const std::string& client) {
    for (int i = 0; i < kPorts; ++i) {
      sinkPortNames[i] = client + ":" + sinkPortShortNames[i];
      sinkPorts[i] = sinkPortNames[i].c_str();
    }
  }

  // One cycle of `frames` at the graph's rate: the client learns the values first, its callbacks for
  // them run afterwards (on the library's notification thread in PipeWire; here, right after).
  void cycle(jack_nframes_t frames) {
    const jack_nframes_t newRate = rate.load(), newBlock = block.load();
    const bool rateNews = clientRate.exchange(newRate) != newRate;
    const bool blockNews = clientBlock.exchange(newBlock) != newBlock;
    for (auto& b : buffers)
      for (jack_nframes_t i = 0; i < frames; ++i) b[i] = -7.0f;
    if (process != nullptr) process(frames, processArg);
    if (rateNews && rateChanged != nullptr) rateChanged(newRate, rateArg);
    if (blockNews && blockChanged != nullptr) blockChanged(newBlock, blockArg);
  }
  // A cycle of the graph's quantum.
  void cycle() { cycle(block.load()); }
};

Graph* g_graph = nullptr;
Graph& graph() { return *g_graph; }
jack_client_t* const kClient = reinterpret_cast<jack_client_t*>(0x1000);
jack_port_t* portOf(int i) { return reinterpret_cast<jack_port_t*>(0x2000 + i); }
int indexOf(const jack_port_t* port) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(port) - 0x2000); }

jack_client_t* clientOpen(const char* name, jack_options_t, jack_status_t* status, ...) {
  if (status != nullptr) *status = static_cast<jack_status_t>(0);
  // The device's client registers its ports anew each time it is made.
  if (std::string(name) == jackaudio::kJackClientName) graph().registered = 0;
  return kClient;
}
int clientClose(jack_client_t*) { return 0; }
int activate(jack_client_t*) { return 0; }
int deactivate(jack_client_t*) { return 0; }
jack_nframes_t bufferSize(jack_client_t*) { return graph().clientBlock; }
jack_nframes_t sampleRate(jack_client_t*) { return graph().clientRate; }
void onShutdown(jack_client_t*, JackInfoShutdownCallback, void*) {}
int setProcess(jack_client_t*, JackProcessCallback callback, void* arg) {
  graph().process = callback;
  graph().processArg = arg;
  return 0;
}
int setXrun(jack_client_t*, JackXRunCallback, void*) { return 0; }
int setConnect(jack_client_t*, JackPortConnectCallback callback, void* arg) {
  graph().connected = callback;
  graph().connectArg = arg;
  return 0;
}
int setRate(jack_client_t*, JackSampleRateCallback callback, void* arg) {
  graph().rateChanged = callback;
  graph().rateArg = arg;
  return 0;
}
int setBlock(jack_client_t*, JackBufferSizeCallback callback, void* arg) {
  graph().blockChanged = callback;
  graph().blockArg = arg;
  return 0;
}
jack_port_t* portRegister(jack_client_t*, const char* name, const char*, unsigned long flags, unsigned long) {
  if ((flags & JackPortIsOutput) == 0 || graph().registered >= kPorts) return nullptr;
  const int i = graph().registered++;
  graph().ownNames[i] = std::string("JUCEJack:") + name;
  return portOf(i);
}
// A client that a closed device left for the next one registers its ports again from the first.
int portUnregister(jack_client_t*, jack_port_t* port) {
  graph().connections[indexOf(port)] = false;
  graph().registered = std::max(0, graph().registered - 1);
  return 0;
}
void* portBuffer(jack_port_t* port, jack_nframes_t) { return graph().buffers[indexOf(port)]; }
const char* portName(const jack_port_t* port) { return graph().ownNames[indexOf(port)].c_str(); }
int portConnected(const jack_port_t* port) { return graph().connections[indexOf(port)] ? 1 : 0; }
void portLatency(jack_port_t*, jack_latency_callback_mode_t, jack_latency_range_t* range) { *range = {0, 0}; }
const char** getPorts(jack_client_t*, const char*, const char*, unsigned long flags) {
  return (flags & JackPortIsInput) != 0 && graph().sinkPresent ? graph().sinkPorts : nullptr;
}
int connect(jack_client_t*, const char* source, const char* destination) {
  for (int i = 0; i < kPorts; ++i) {
    if (graph().ownNames[i] == source) {
      graph().connections[i] = true;
      graph().linkedTo[i] = destination;
    }
  }
  return 0;
}
void freeNothing(void*) {}

jackaudio::JackApi fakeApi() {
  jackaudio::JackApi api;
  api.client_open = &clientOpen;
  api.client_close = &clientClose;
  api.activate = &activate;
  api.deactivate = &deactivate;
  api.get_buffer_size = &bufferSize;
  api.get_sample_rate = &sampleRate;
  api.on_info_shutdown = &onShutdown;
  api.set_process_callback = &setProcess;
  api.set_xrun_callback = &setXrun;
  api.set_port_connect_callback = &setConnect;
  api.set_sample_rate_callback = &setRate;
  api.set_buffer_size_callback = &setBlock;
  api.port_register = &portRegister;
  api.port_unregister = &portUnregister;
  api.port_get_buffer = &portBuffer;
  api.port_name = &portName;
  api.port_connected = &portConnected;
  api.port_get_latency_range = &portLatency;
  api.get_ports = &getPorts;
  api.connect = &connect;
  api.free = &freeNothing;
  return api;
}

// A callback that records the rate and block of every start (on the message thread) and plays 0.5 on
// every output, as a prepared processor plays. It counts the cycles run at another rate than it
// prepared for, or longer than it prepared for (a processor would write past its buffers).
class Recorder final : public juce::AudioIODeviceCallback {
 public:
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    if (beforeReading) std::exchange(beforeReading, nullptr)();
    starts.emplace_back(device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
    preparedRate.store(starts.back().first);
    preparedBlock.store(starts.back().second);
    if (afterReading) std::exchange(afterReading, nullptr)();
  }
  void audioDeviceStopped() override {}
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext&) override {
    ++played;
    if (numSamples > preparedBlock.load() || static_cast<double>(graph().clientRate.load()) != preparedRate.load())
      ++unprepared;
    for (int c = 0; c < numOutputs; ++c)
      for (int i = 0; i < numSamples; ++i) outputs[c][i] = 0.5f;
  }

  // Run once, by the next start, around its reading of the device's rate and block.
  std::function<void()> beforeReading, afterReading;
  std::vector<std::pair<double, int>> starts;
  std::atomic<double> preparedRate{0};
  std::atomic<int> preparedBlock{0};
  std::atomic<int> played{0};
  std::atomic<int> unprepared{0};
};

// What the last cycle left on the first output: 0.5 played, 0 silence, -7 untouched.
float heard() { return graph().buffers[0][0]; }

class JackDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!processortest::ensureEnvironment(why)) GTEST_SKIP() << why;
    g_graph = &m_graph;
    m_type = jackaudio::makeJackDeviceType(m_api);
    m_type->scanForDevices();
    ASSERT_TRUE(m_type->getDeviceNames(false).contains("Test-Output"));
    m_device.reset(m_type->createDevice("Test-Output", ""));
    ASSERT_NE(m_device, nullptr);
    juce::BigInteger outputs;
    outputs.setRange(0, kPorts, true);
    ASSERT_EQ(m_device->open({}, outputs, 96000, 1024), "");
    ASSERT_EQ(m_device->getActiveOutputChannels().countNumberOfSetBits(), kPorts);
    m_device->start(&m_recorder);
    ASSERT_EQ(m_recorder.starts.size(), 1u);
  }
  void TearDown() override {
    m_device.reset();
    m_type.reset();
    g_graph = nullptr;
  }

  // Runs the message thread until the recorder saw `count` starts (false after 2 s).
  bool startedTimes(std::size_t count) {
    return processortest::pumpUntil([&] { return m_recorder.starts.size() >= count; }, 2000);
  }

  Graph m_graph;
  const jackaudio::JackApi m_api = fakeApi();
  std::unique_ptr<juce::AudioIODeviceType> m_type;
  std::unique_ptr<juce::AudioIODevice> m_device;
  Recorder m_recorder;
};

TEST_F(JackDevice, StartsAgainAtEachRateTheGraphRunsAtAndPlaysNothingAtAnotherMeanwhile) {
  m_graph.cycle(1024);
  EXPECT_EQ(heard(), 0.5f);
  for (const jack_nframes_t rate : {48000u, 96000u, 44100u}) {
    SCOPED_TRACE(rate);
    const std::size_t before = m_recorder.starts.size();
    const int played = m_recorder.played.load();
    m_graph.rate = rate;
    m_graph.cycle(1024);
    EXPECT_EQ(m_recorder.played, played) << "the callback ran at a rate it was not prepared for";
    EXPECT_EQ(heard(), 0.0f);
    ASSERT_TRUE(startedTimes(before + 1)) << "the device did not start again at the graph's new rate";
    EXPECT_EQ(m_recorder.starts.back(), std::make_pair(static_cast<double>(rate), 1024));
    m_graph.cycle(1024);
    EXPECT_EQ(heard(), 0.5f);
  }
}

// The order that left the program at the old rate: a restart (asked for by the rate's change, seen
// elsewhere) came before the client's first cycle at the new rate, so it read the old one.
TEST_F(JackDevice, ARestartBeforeTheFirstCycleAtTheNewRateIsFollowedByOneAtIt) {
  m_graph.rate = 48000;
  m_device->stop();
  m_device->start(&m_recorder);
  ASSERT_EQ(m_recorder.starts.back().first, 96000.0);
  m_graph.cycle(1024);
  EXPECT_EQ(heard(), 0.0f);
  ASSERT_TRUE(startedTimes(3));
  EXPECT_EQ(m_recorder.starts.back(), std::make_pair(48000.0, 1024));
  m_graph.cycle(1024);
  EXPECT_EQ(heard(), 0.5f);
  processortest::pump(100);
  EXPECT_EQ(m_recorder.starts.size(), 3u) << "started again with nothing changed";
}

// The graph changes while the callback prepares, and changes back before the message thread could
// look: the callback must have prepared for the values the cycle compares with, or it would go on
// playing at a rate it was not prepared for, with nothing left to tell.
TEST_F(JackDevice, AChangeAndItsReturnWhileTheCallbackPreparesLeaveItPreparedForTheGraph) {
  m_recorder.beforeReading = [this] {
    m_graph.rate = 48000;
    m_graph.cycle();
  };
  m_recorder.afterReading = [this] {
    m_graph.rate = 96000;
    m_graph.cycle();
  };
  m_device->stop();
  m_device->start(&m_recorder);
  processortest::pump(100);
  m_graph.cycle();
  EXPECT_EQ(heard(), 0.5f);
  EXPECT_EQ(m_recorder.starts.back(), std::make_pair(96000.0, 1024));
  EXPECT_EQ(m_recorder.unprepared.load(), 0);
}

// A shorter quantum plays on at once, and the device starts again for it too: prepared for the
// longer one, the virtual device's reader would stay behind by as much for the rest of the session.
TEST_F(JackDevice, ALongerQuantumStartsTheDeviceAgainAndAShorterOnePlaysOnUntilItStartsAgainForIt) {
  m_graph.block = 2048;
  // The first longer cycle runs the callback in the blocks it was prepared for, fading out; the next
  // one is silent.
  m_graph.cycle(2048);
  EXPECT_EQ(heard(), 0.5f * 2047 / 2048);
  EXPECT_EQ(m_graph.buffers[0][1024], 0.5f * 1023 / 2048);
  EXPECT_EQ(m_graph.buffers[0][2047], 0.0f);
  m_graph.cycle(2048);
  EXPECT_EQ(heard(), 0.0f);
  ASSERT_TRUE(startedTimes(2)) << "the device did not start again for the longer quantum";
  EXPECT_EQ(m_recorder.starts.back(), std::make_pair(96000.0, 2048));
  m_graph.cycle(2048);
  EXPECT_EQ(heard(), 0.5f);

  m_graph.block = 256;
  m_graph.cycle(256);
  EXPECT_EQ(heard(), 0.5f);
  ASSERT_TRUE(startedTimes(3)) << "the device did not start again for the shorter quantum";
  EXPECT_EQ(m_recorder.starts.back(), std::make_pair(96000.0, 256));
  m_graph.cycle(256);
  EXPECT_EQ(heard(), 0.5f);
  processortest::pump(100);
  EXPECT_EQ(m_recorder.starts.size(), 3u) << "started again with nothing changed";
  EXPECT_EQ(m_recorder.unprepared.load(), 0);
}

// A stop (a restart for the graph's new quantum, a close) ends the sound with a fade over one cycle,
// never with a step from full level to silence, and the cycles after it are silent.
TEST_F(JackDevice, AStopFadesTheSoundOutOverOneCycle) {
  std::atomic<bool> done{false};
  std::atomic<int> faded{0}, steps{0}, silent{0};
  std::thread graphThread([&] {
    float last = 0.5f;
    while (!done.load()) {
      m_graph.cycle(1024);
      const float first = m_graph.buffers[0][0];
      if (first > 0.49f && first < 0.5f && m_graph.buffers[0][1023] == 0.0f) ++faded;
      if (last == 0.5f && first == 0.0f) ++steps;
      if (first == 0.0f) ++silent;
      last = m_graph.buffers[0][1023];
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  processortest::pumpUntil([&] { return m_recorder.played.load() > 5; }, 2000);
  m_device->stop();
  processortest::pumpUntil([&] { return silent.load() > 5; }, 2000);
  done = true;
  graphThread.join();
  EXPECT_EQ(faded.load(), 1);
  EXPECT_EQ(steps.load(), 0);
  EXPECT_GT(silent.load(), 5);
}

// The graph's own thread runs cycles while the rate and quantum flip under it and the message thread
// starts the callback again: no cycle ever runs the callback unprepared, and it ends prepared for
// what the graph runs at last.
TEST_F(JackDevice, CyclesOnTheGraphsThreadNeverRunTheCallbackUnpreparedWhileItStartsAgain) {
  std::atomic<bool> done{false};
  std::atomic<int> cycles{0};
  std::thread graphThread([&] {
    while (!done.load()) {
      m_graph.cycle();
      ++cycles;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  juce::Random random(78);
  for (int i = 0; i < 300; ++i) {
    m_graph.rate = random.nextBool() ? 48000u : 96000u;
    m_graph.block = random.nextInt(4) == 0 ? 2048u : 1024u;
    processortest::pump(random.nextInt(4));
  }
  m_graph.rate = 48000;
  m_graph.block = 2048;
  const bool settled =
      processortest::pumpUntil([&] { return m_recorder.starts.back() == std::make_pair(48000.0, 2048); }, 2000);
  const int playedThen = m_recorder.played.load();
  processortest::pumpUntil([&] { return m_recorder.played.load() > playedThen + 10; }, 2000);
  done = true;
  graphThread.join();
  EXPECT_TRUE(settled) << "last start at " << m_recorder.starts.back().first << " Hz, "
                       << m_recorder.starts.back().second;
  EXPECT_GT(m_recorder.played.load(), playedThen) << "the callback plays no more";
  EXPECT_GT(m_recorder.starts.size(), 20u) << "too few of the changes were seen to judge: " << cycles.load();
  EXPECT_EQ(m_recorder.unprepared.load(), 0);
}

}  // namespace

// The framework's device manager over the graph: the chosen sink leaves, a rescan no longer lists
// it, and then something links one of the program's ports elsewhere (a patchbay, a session manager
// restoring links). The device tells the manager its channels changed, and the manager closes and
// deletes it right there: the device must not be touched after that (the sanitizer build reports a
// read of freed memory otherwise).
TEST(JackDeviceWithManager, ALinkMadeAfterTheSinkLeftLetsTheManagerCloseTheDevice) {
  std::string why;
  if (!processortest::ensureEnvironment(why)) GTEST_SKIP() << why;
  Graph graph;
  g_graph = &graph;
  const jackaudio::JackApi api = fakeApi();
  {
    juce::AudioDeviceManager manager;
    manager.addAudioDeviceType(jackaudio::makeJackDeviceType(api));
    ASSERT_EQ(manager.initialise(0, kPorts, nullptr, false, "Test-Output", nullptr), "");
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->getName(), "Test-Output");
    ASSERT_EQ(device->getActiveOutputChannels().countNumberOfSetBits(), kPorts);
    Recorder recorder;
    manager.addAudioCallback(&recorder);
    graph.cycle();
    EXPECT_EQ(heard(), 0.5f);

    // The sink leaves: its links go with it, and the device notices on the message thread.
    graph.sinkPresent = false;
    for (auto& linked : graph.connections) linked = false;
    graph.connected(0, 0, 0, graph.connectArg);
    ASSERT_TRUE(processortest::pumpUntil([&] { return device->getActiveOutputChannels().isZero(); }, 2000));
    ASSERT_EQ(manager.getCurrentAudioDevice(), device) << "closed before the rescan had dropped its name";
    manager.getAvailableDeviceTypes()[0]->scanForDevices();
    ASSERT_FALSE(manager.getAvailableDeviceTypes()[0]->getDeviceNames(false).contains("Test-Output"));

    // A link elsewhere: the manager closes the device whose name left the scan.
    graph.connections[0] = true;
    graph.connected(0, 0, 1, graph.connectArg);
    EXPECT_TRUE(processortest::pumpUntil([&] { return manager.getCurrentAudioDevice() == nullptr; }, 2000));
    processortest::pump(50);
    manager.removeAudioCallback(&recorder);
  }
  g_graph = nullptr;
}

// A headset whose name holds its Bluetooth address, chosen, leaves and comes back under the same name:
// it is offered whole, the stored set-up names it, and the set-up opened again (as the program does
// when the chosen output is listed again) links the program's ports to it.
TEST(JackDeviceWithManager, ASinkWhoseNameHoldsColonsIsOfferedWholeAndRelinkedWhenItReturns) {
  std::string why;
  if (!processortest::ensureEnvironment(why)) GTEST_SKIP() << why;
  const std::string headset = "AC:80:0A:2F:00:11 Kopfh\xc3\xb6rer (A2DP Sink)";
  const juce::String name = juce::String::fromUTF8(headset.c_str());
  Graph graph;
  graph.nameSink(headset);
  g_graph = &graph;
  const jackaudio::JackApi api = fakeApi();
  {
    juce::AudioDeviceManager manager;
    manager.addAudioDeviceType(jackaudio::makeJackDeviceType(api));
    auto* type = manager.getAvailableDeviceTypes()[0];
    type->scanForDevices();
    EXPECT_EQ(type->getDeviceNames(false), juce::StringArray(name));
    // The set-up the settings dialog stores when the user picks it.
    juce::XmlElement chosen("DEVICESETUP");
    chosen.setAttribute("deviceType", jackaudio::kJackTypeName);
    chosen.setAttribute("audioOutputDeviceName", name);
    ASSERT_EQ(manager.initialise(0, kPorts, &chosen, true, {}, nullptr), "");
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    ASSERT_EQ(manager.getCurrentAudioDevice()->getName(), name);
    const std::unique_ptr<juce::XmlElement> stored = manager.createStateXml();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getStringAttribute("audioOutputDeviceName"), name);
    Recorder recorder;
    manager.addAudioCallback(&recorder);

    graph.sinkPresent = false;
    for (auto& linked : graph.connections) linked = false;
    graph.connected(0, 0, 0, graph.connectArg);
    ASSERT_TRUE(processortest::pumpUntil(
        [&] { return manager.getCurrentAudioDevice()->getActiveOutputChannels().isZero(); }, 2000));
    type->scanForDevices();
    EXPECT_FALSE(type->getDeviceNames(false).contains(name));

    graph.sinkPresent = true;
    type->scanForDevices();
    ASSERT_TRUE(type->getDeviceNames(false).contains(name));
    ASSERT_EQ(manager.initialise(0, kPorts, stored.get(), true, {}, nullptr), "");
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(manager.getCurrentAudioDevice()->getName(), name);
    EXPECT_EQ(manager.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), kPorts);
    for (int i = 0; i < kPorts; ++i) EXPECT_EQ(graph.linkedTo[i], graph.sinkPortNames[i]);
    processortest::pump(50);
    graph.cycle();
    EXPECT_EQ(heard(), 0.5f);
    manager.removeAudioCallback(&recorder);
  }
  g_graph = nullptr;
}

// A machine without the JACK library: the program runs with no sound, and one started from a terminal
// says why there, not only in its log. The library is hidden in a mount namespace of a child's own.
TEST(JackLibrary, AMissingLibraryIsSaidOnTheTerminal) {
  char folder[] = "/tmp/zhp-no-jack-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string said = std::string(folder) + "/stderr";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    for (const char* name : {"/usr/lib/x86_64-linux-gnu/libjack.so.0", "/usr/lib/x86_64-linux-gnu/libjack.so",
                             "/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack/libjack.so.0"}) {
      char real[PATH_MAX];
      if (::realpath(name, real) != nullptr && ::mount("/dev/null", real, nullptr, MS_BIND, nullptr) != 0) _exit(77);
    }
    if (std::freopen(said.c_str(), "w", stderr) == nullptr) _exit(3);
    auto type = jackaudio::makeJackDeviceType();
    type->scanForDevices();
    std::fflush(stderr);
    _exit(type->getDeviceNames(false).isEmpty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(said);
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  std::remove(said.c_str());
  ::rmdir(folder);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of the test's own to hide the library in";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a device was offered without the library";
  EXPECT_NE(text.find("no JACK library"), std::string::npos) << text;
  EXPECT_NE(text.find("plays no sound"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}
