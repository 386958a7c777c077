// The processor outside the program, as the program's holder runs it, for tests and checks:
//
//   zhp-processor-host device OUTPUT [--set ID=VALUE]... [--state FILE] [--slot FILE]
//       Opens the JACK output device OUTPUT (a JACK client; under pipewire-jack the sink's
//       description), plays the processor on it with JUCE's audio player and writes OUTPUT into the
//       virtual device's ring, from where the bridge finds the real device. Restart requests of the
//       processor reopen the device. --slot as in the file mode, once the device plays.
//   zhp-processor-host file IN OUT --channels N [--rate R] [--block B] [--in-channels C] [--set ID=VALUE]...
//                      [--slot FILE]
//       Feeds IN (raw interleaved 32-bit floats, C channels) through a private ring into the
//       processor block by block, as the sink helper and an audio device would, and writes the N
//       output channels to OUT (raw interleaved floats), with enough blocks after the input to
//       flush the ring and the DSP. With --slot, the serialised zio.endpoint.FilterSlot in FILE is
//       stored as slot 0 of the layout's store, made active and played with filtering on.
//
// Both modes read commands on stdin, one per line, answered on stdout:
//   set ID VALUE      set a host parameter (plain value)          -> "ok" or "error ..."
//   latency           the processor's reported latency            -> "latency N"
//   ring              what the ring's reader did, and the device's xruns
//                     -> "ring resyncs=N realigns=N late=N caught=N pulls=N frames=N distance=N
//                         working=N turn=N xruns=N"
//                        (late: pulls that came a cycle or more late; caught: pulls that came up to
//                        frames the writer had not written; distance: frames between reader and
//                        writer at the last pull; working: the distance the reader keeps, by a
//                        cycle's end, 0 until it knows it; turn: where the writer was in the last
//                        pull's cycle, 0 wrote, 1 due (a quantum to come), 2 unknown, 3 stalled;
//                        xruns: as the device reports them, -1
//                        without one); "ring none" without a bridge
//   state             the processor's state blob, base64          -> "state TEXT"
//   xruns             the device's xruns since it (re)opened and the ring's resynchronisations
//                     since the start                                -> "xruns N resyncs M"
//   order TEXT        stores TEXT ("R,L,") as the current layout's channel order, as the channel
//                     order list does when it closes              -> "ok"
//   custom FILE       the custom channel layout document from FILE, as the custom layout view
//                     stores it                                    -> "ok" or "error ..."
//   quit              stop and exit 0
// and report "started RATE BLOCK OUTPUTS LATENCY DSP_GAIN MASTER_GAIN" each time the device
// (re)starts (the gains linear, as the DSP applies them). The device mode also reports, as they
// happen, "xrun N" when the device's xrun count changes, "resync N" when the virtual device's ring
// resynchronised, "late N" when its reader pulled late and "realign N" when the reader moved back to
// its distance (each a count since the start), so that a test can tell a dropout of the graph from
// one of the processor.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_events/juce_events.h>

#include "platform/VadRing.h"
#include "app/model/PluginData.h"
#include "core/DescriptorLimit.h"
#include "description/ServerInfo.h"
#include "app/processor/PluginProcessor.h"
#include "app/processor/JackAudio.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "parameter/ActiveSlot.h"
#include "vad/SharedMemory.h"
#include "vad/VirtualAudioDevice.h"
#include "zhdsp/zhdsp.h"

namespace {

std::atomic<bool> g_quit{false};
std::mutex g_outputMutex;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  std::cout << line << std::endl;
}

// Wakes the device mode's message loop, which then ends itself on its own thread: a quit message
// posted from another thread could still be inside the framework's queue when the loop ends and the
// queue goes with the framework. Open for the whole process (never closed: the command reader may
// still write to it as the process ends, and a closed number could be some other file's by then).
const int g_quitWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// Ends the device mode's message loop and the file mode's block loop (which reads the flag); from
// any thread.
void requestQuit() {
  g_quit.store(true);
  const std::uint64_t one = 1;
  while (write(g_quitWake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Runs the message loop until a quit is requested, sleeping until there is work.
void runUntilQuit() {
  if (g_quitWake < 0) throw std::runtime_error("eventfd failed");
  juce::MessageManager* const messages = juce::MessageManager::getInstance();
  // Registered only now: the start's short loops must not see the quit message, or none would run.
  juce::LinuxEventLoop::registerFdCallback(g_quitWake, [messages](int fd) {
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) > 0) {
    }
    messages->stopDispatchLoop();
  });
  // A quit that came during the start has left the descriptor readable: the loop ends at once.
  messages->runDispatchLoop();
  juce::LinuxEventLoop::unregisterFdCallback(g_quitWake);
}

// Posts to the message thread from another thread until the message loop has ended; false after.
std::mutex g_postMutex;
bool g_loopEnded = false;  // under g_postMutex

bool postToMessageThread(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(g_postMutex);
  return !g_loopEnded && juce::MessageManager::callAsync(std::move(f));
}

void endPosts() {
  std::lock_guard<std::mutex> lock(g_postMutex);
  g_loopEnded = true;
}

struct Options {
  std::string mode;
  std::string output;
  std::string in, out;
  int channels = 2;
  int inChannels = 2;
  double rate = 48000.0;
  int block = 512;
  std::vector<std::pair<std::string, float>> sets;
  std::string stateFile;
  std::string slotFile;
};

const char* const kUsage =
    "usage: zhp-processor-host device OUTPUT [--set ID=VALUE]... [--state FILE]\n"
    "       zhp-processor-host file IN OUT --channels N [--rate R] [--block B] [--in-channels C]\n"
    "                          [--set ID=VALUE]... [--slot FILE]\n"
    "       zhp-processor-host --help";

bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

bool parse(int argc, char** argv, Options& options, std::string& error) {
  if (argc < 2) {
    error = kUsage;
    return false;
  }
  options.mode = argv[1];
  if (options.mode != "device" && options.mode != "file") {
    error = (options.mode[0] == '-' ? "unknown option " : "unknown mode ") + options.mode + "\n" + kUsage;
    return false;
  }
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--set") {
        const std::string pair = next();
        const auto eq = pair.find('=');
        if (eq == std::string::npos) throw std::runtime_error("--set needs ID=VALUE");
        options.sets.emplace_back(pair.substr(0, eq), std::stof(pair.substr(eq + 1)));
      } else if (arg == "--state") {
        options.stateFile = next();
      } else if (arg == "--slot") {
        options.slotFile = next();
      } else if (arg == "--channels") {
        options.channels = std::stoi(next());
      } else if (arg == "--in-channels") {
        options.inChannels = std::stoi(next());
      } else if (arg == "--rate") {
        options.rate = std::stod(next());
      } else if (arg == "--block") {
        options.block = std::stoi(next());
      } else if (arg.size() > 1 && arg[0] == '-') {
        throw std::runtime_error("unknown option " + arg + "\n" + kUsage);
      } else {
        positional.push_back(arg);
      }
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
  if (options.mode == "device" && positional.size() == 1) {
    options.output = positional[0];
  } else if (options.mode == "file" && positional.size() == 2) {
    options.in = positional[0];
    options.out = positional[1];
  } else {
    error = kUsage;
    return false;
  }
  if (options.channels < 1 || options.channels > PluginProcessor::kMaxChannels || options.inChannels < 1 ||
      options.inChannels > platform::kVadRingChannels || options.block < 1 || options.rate <= 0) {
    error = "channel count, block size or rate out of range";
    return false;
  }
  return true;
}

// Made as the program's holder makes it: the stand-alone wrapper type, no input bus.
std::unique_ptr<PluginProcessor> makeProcessor() {
  juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
  std::unique_ptr<juce::AudioProcessor> made(createPluginFilter());
  juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
  auto* processor = dynamic_cast<PluginProcessor*>(made.get());
  if (processor == nullptr) throw std::runtime_error("createPluginFilter made no PluginProcessor");
  made.release();
  std::unique_ptr<PluginProcessor> result(processor);
  if (result->getBusCount(true) > 0 && result->canRemoveBus(true)) result->removeBus(true);
  result->disableNonMainBuses();
  result->setRateAndBufferSizeDetails(44100, 512);
  return result;
}

void sayStarted(PluginProcessor& processor, double rate, int block, int outputs) {
  auto& device = *processor.getModel()->endpointDevice;
  say("started " + std::to_string(int(rate)) + " " + std::to_string(block) + " " + std::to_string(outputs) + " " +
      std::to_string(processor.getLatencySamples()) + " " + std::to_string(device.dspConfig().dsp_gain) + " " +
      std::to_string(device.masterGainTarget()));
}

// The counters of the processor's ring reader, with the audio device's xrun count.
std::string ringReport(int xruns) {
  vad::RingReaderCounters c;
  if (!vad::connectedRingCounters(&c)) return "ring none";
  return "ring resyncs=" + std::to_string(c.resyncs) + " realigns=" + std::to_string(c.realigns) +
         " late=" + std::to_string(c.latePulls) + " caught=" + std::to_string(c.caughtWriter) +
         " pulls=" + std::to_string(c.pulls) + " frames=" + std::to_string(c.framesPlayed) +
         " distance=" + std::to_string(c.distance) + " working=" + std::to_string(c.working) +
         " turn=" + std::to_string(c.writerTurn) + " xruns=" + std::to_string(xruns);
}

bool setHostParameter(PluginProcessor& processor, const std::string& id, float value) {
  auto* parameter = processor.getParameterState().getParameter(id);
  if (parameter == nullptr) return false;
  parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
  return true;
}

// Commands from stdin, run on the message thread.
class CommandReader {
 public:
  // xruns: the audio device's xrun count (none in the file mode).
  CommandReader(PluginProcessor& processor, std::function<int()> xruns)
      : m_processor(processor), m_xruns(std::move(xruns)) {
    m_thread = std::thread([this] { run(); });
    m_thread.detach();  // blocked in a read of stdin; the process ends under it
  }

 private:
  void run() {
    std::string line;
    while (!g_quit.load() && std::getline(std::cin, line)) {
      if (!postToMessageThread([this, line] { handle(line); })) break;
    }
    requestQuit();
  }

  void handle(const std::string& line) {
    const juce::StringArray words = juce::StringArray::fromTokens(juce::String(line), " ", "\"");
    if (words.isEmpty()) return;
    if (words[0] == "set" && words.size() == 3) {
      say(setHostParameter(m_processor, words[1].toStdString(), words[2].getFloatValue()) ? "ok"
                                                                                          : "error no such parameter");
    } else if (words[0] == "latency") {
      say("latency " + std::to_string(m_processor.getLatencySamples()));
    } else if (words[0] == "ring") {
      say(ringReport(m_xruns ? m_xruns() : -1));
    } else if (words[0] == "state") {
      juce::MemoryBlock block;
      m_processor.getStateInformation(block);
      say("state " + block.toBase64Encoding().toStdString());
    } else if (words[0] == "xruns") {
      say("xruns " + std::to_string(m_xruns()) + " resyncs " + std::to_string(m_processor.getVADResyncCount()));
    } else if (words[0] == "order" && words.size() == 2) {
      storeChannelOrder(words[1]);
      say("ok");
    } else if (words[0] == "custom" && words.size() == 2) {
      const juce::File file(words[1]);
      if (!file.existsAsFile()) {
        say("error no such file");
        return;
      }
      m_processor.getModel()->customChannelsConfig = file.loadFileAsString();
      say("ok");
    } else if (words[0] == "quit") {
      requestQuit();
    } else {
      say("error unknown command");
    }
  }

  void storeChannelOrder(const juce::String& order) {
    auto& model = *m_processor.getModel();
    const juce::String description = model.outputChannelSet.getDescription();
    juce::var mapping;
    mapping.resize(0);
    if (const auto* pairs = model.channelMapping.getArray()) {
      for (const auto& pair : *pairs)
        if (!(pair.isArray() && pair.size() > 0 && pair[0].toString() == description)) mapping.append(pair);
    }
    juce::var pair;
    pair.append(description);
    pair.append(order);
    mapping.append(pair);
    model.channelMapping = mapping;
    model.updateSpeakersFromAudioChannelSet(*model.serverInfo, model.outputChannelSet);
    model.speakersChanged.set(-1, true);
  }

  PluginProcessor& m_processor;
  std::function<int()> m_xruns;
  std::thread m_thread;
};

// Says "xrun N" and "resync N" as they happen. The audio callback notes the counts it sees and
// wakes the watch's thread only when one of them moved, so nothing here wakes while audio plays
// clean or nothing plays (a timer that looked twenty times a second was the host's busiest waker).
class DropoutWatch {
 public:
  DropoutWatch() {
    if (sem_init(&m_wake, 0, 0) != 0) throw std::runtime_error("sem_init failed");
    m_thread = std::thread([this] { run(); });
  }

  ~DropoutWatch() {
    m_stop.store(true);
    sem_post(&m_wake);
    m_thread.join();
    sem_destroy(&m_wake);
  }

  // Audio thread: four comparisons per callback; when a count moved, four stores and a post, which
  // neither locks nor allocates.
  void note(int xruns, std::uint32_t resyncs, std::uint32_t late, std::uint32_t realigns) {
    if (xruns == m_notedXRuns && resyncs == m_notedResyncs && late == m_notedLate && realigns == m_notedRealigns)
      return;
    m_notedXRuns = xruns;
    m_notedResyncs = resyncs;
    m_notedLate = late;
    m_notedRealigns = realigns;
    m_xruns.store(xruns, std::memory_order_relaxed);
    m_resyncs.store(resyncs, std::memory_order_relaxed);
    m_late.store(late, std::memory_order_relaxed);
    m_realigns.store(realigns, std::memory_order_relaxed);
    sem_post(&m_wake);
  }

 private:
  void run() {
    int saidXRuns = 0;
    std::uint32_t saidResyncs = 0;
    std::uint32_t saidLate = 0;
    std::uint32_t saidRealigns = 0;
    for (;;) {
      while (sem_wait(&m_wake) != 0 && errno == EINTR) {
      }
      if (m_stop.load()) return;
      const int xruns = m_xruns.load(std::memory_order_relaxed);
      if (xruns != saidXRuns) say("xrun " + std::to_string(xruns));
      saidXRuns = xruns;
      const std::uint32_t resyncs = m_resyncs.load(std::memory_order_relaxed);
      if (resyncs != saidResyncs) say("resync " + std::to_string(resyncs));
      saidResyncs = resyncs;
      const std::uint32_t late = m_late.load(std::memory_order_relaxed);
      if (late != saidLate) say("late " + std::to_string(late));
      saidLate = late;
      const std::uint32_t realigns = m_realigns.load(std::memory_order_relaxed);
      if (realigns != saidRealigns) say("realign " + std::to_string(realigns));
      saidRealigns = realigns;
    }
  }

  sem_t m_wake;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_xruns{0};
  std::atomic<std::uint32_t> m_resyncs{0};
  std::atomic<std::uint32_t> m_late{0};
  std::atomic<std::uint32_t> m_realigns{0};
  int m_notedXRuns = 0;  // audio thread only
  std::uint32_t m_notedResyncs = 0;
  std::uint32_t m_notedLate = 0;
  std::uint32_t m_notedRealigns = 0;
  std::thread m_thread;
};

// SIGTERM and SIGINT, blocked in every thread from the start, arrive on a descriptor that the
// message loop watches: the quit runs on the message thread when it comes, and nothing polls a flag.
class QuitSignals {
 public:
  static sigset_t set() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
  }

  QuitSignals() {
    const sigset_t signals = set();
    m_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_fd < 0) throw std::runtime_error("signalfd failed");
    juce::LinuxEventLoop::registerFdCallback(m_fd, [](int fd) {
      signalfd_siginfo info;
      while (read(fd, &info, sizeof(info)) == ssize_t(sizeof(info))) {
      }
      requestQuit();
    });
  }

  ~QuitSignals() {
    juce::LinuxEventLoop::unregisterFdCallback(m_fd);
    close(m_fd);
  }

 private:
  int m_fd = -1;
};

// The slot in FILE as slot 0 of the current layout's store, with filtering on and the slot active.
// Each layout has a store of its own, and the JACK device restarts while it connects its ports,
// each time with the outputs connected so far: follow() stores the slot again when the layout
// changed, or the slot would stay behind in the first layout's store and never play.
class SlotPlayer {
 public:
  SlotPlayer(PluginProcessor& processor, const std::string& file)
      : m_processor(processor), m_file(file), m_slot(std::make_shared<zio::endpoint::FilterSlot>()) {
    std::ifstream in(file, std::ios::binary);
    if (!in || !m_slot->ParseFromIstream(&in)) throw std::runtime_error("cannot read a filter slot from " + file);
  }

  // Message thread.
  void follow() {
    auto& model = *m_processor.getModel();
    if (m_stored && model.outputChannelSet == m_storedIn) return;
    m_stored = true;
    m_storedIn = model.outputChannelSet;
    model.filterManager->setFilterForSlot(0, m_slot, {}, "");
    zio::endpoint::OperationMode mode;
    mode.set_filtering_enabled(true);
    mode.set_delay_enabled(true);
    mode.set_gain_enabled(true);
    model.operationMode.set(-1, mode);
    model.activeSlot.set(-1, ActiveSlot{0});
  }

  // Returns once the room correction plays the slot (or a quit came).
  void waitUntilPlaying() {
    auto& device = *m_processor.getModel()->endpointDevice;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint8_t enabled = 0;
    for (;;) {
      follow();
      if (device.runtime() != nullptr && zhdsp_drc_is_enabled(device.runtime(), &enabled) == 0 && enabled == 1 &&
          m_processor.getModel()->activeSlot.get().index == 0)
        return;
      if (g_quit.load()) return;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the slot in " + m_file + " did not load");
      juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
  }

 private:
  PluginProcessor& m_processor;
  std::string m_file;
  std::shared_ptr<zio::endpoint::FilterSlot> m_slot;
  bool m_stored = false;
  juce::AudioChannelSet m_storedIn;
};

// The device mode: the holder's device handling without a window.
class DeviceHost : private juce::AudioIODeviceCallback, private juce::MessageListener, private juce::AsyncUpdater {
 public:
  DeviceHost(PluginProcessor& processor, const std::string& output) : m_processor(processor) {
    m_processor.setRestartListener(this);
    m_deviceManager.addAudioDeviceType(jackaudio::makeJackDeviceType());
    m_deviceManager.addAudioCallback(this);
    const juce::String error = m_deviceManager.initialise(0, 16, nullptr, false, output, nullptr);
    auto* device = m_deviceManager.getCurrentAudioDevice();
    if (error.isNotEmpty() || device == nullptr || device->getName() != juce::String(output)) {
      throw std::runtime_error("cannot open the JACK output '" + output + "'" +
                               (error.isNotEmpty() ? ": " + error.toStdString() : std::string()));
    }
  }

  // Plays the slot in FILE from now on, in every layout the device's restarts bring.
  void playSlot(const std::string& file) {
    m_slot = std::make_unique<SlotPlayer>(m_processor, file);
    m_slot->waitUntilPlaying();
  }

  // Xruns the graph reported to the device since it (re)opened, and the callbacks that overran
  // their time.
  int xrunCount() { return m_deviceManager.getXRunCount(); }

  ~DeviceHost() override {
    cancelPendingUpdate();
    m_deviceManager.removeAudioCallback(this);
    m_player.setProcessor(nullptr);
    m_deviceManager.closeAudioDevice();
    m_processor.setRestartListener(nullptr);
  }

 private:
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext& context) override {
    m_silentInput.clear();
    m_player.audioDeviceIOCallbackWithContext(m_silentInput.getArrayOfReadPointers(), m_silentInput.getNumChannels(),
                                              outputs, numOutputs, numSamples, context);
    // The device counts an xrun of the graph on its own thread and an overrun of a callback after
    // it returns: either shows here within a callback.
    m_dropouts.note(m_deviceManager.getXRunCount(), m_processor.getVADResyncCount(), m_processor.getVADLatePullCount(),
                    m_processor.getVADRealignCount());
  }

  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    m_silentInput.setSize(device->getActiveInputChannels().countNumberOfSetBits(),
                          device->getCurrentBufferSizeSamples());
    m_silentInput.clear();
    m_player.setProcessor(&m_processor);
    m_player.audioDeviceAboutToStart(device);
    vad::writeOutputDeviceName(device->getName().toStdString());
    sayStarted(m_processor, device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples(),
               device->getActiveOutputChannels().countNumberOfSetBits());
    if (m_slot) triggerAsyncUpdate();
  }

  void handleAsyncUpdate() override {
    if (m_slot) m_slot->follow();
  }

  void audioDeviceStopped() override {
    m_player.audioDeviceStopped();
    m_silentInput.setSize(0, 0);
  }

  // The processor's restart request: reopen the device with the same set-up.
  void handleMessage(const juce::Message&) override {
    if (m_deviceManager.getCurrentAudioDevice() == nullptr) return;
    m_player.setProcessor(nullptr);
    m_deviceManager.closeAudioDevice();
    m_deviceManager.restartLastAudioDevice();
    m_player.setProcessor(&m_processor);
  }

  PluginProcessor& m_processor;
  DropoutWatch m_dropouts;  // before the device, whose callbacks use it
  juce::AudioDeviceManager m_deviceManager;
  juce::AudioProcessorPlayer m_player;
  juce::AudioBuffer<float> m_silentInput;
  std::unique_ptr<SlotPlayer> m_slot;
};

// An audio device that exists only for the player: the file mode's clock.
class FileDevice : public juce::AudioIODevice {
 public:
  FileDevice(double rate, int block, int outputs) : juce::AudioIODevice("file", "file"), m_rate(rate), m_block(block) {
    m_outputs.setRange(0, outputs, true);
  }
  juce::StringArray getOutputChannelNames() override { return {}; }
  juce::StringArray getInputChannelNames() override { return {}; }
  juce::Array<double> getAvailableSampleRates() override { return {m_rate}; }
  juce::Array<int> getAvailableBufferSizes() override { return {m_block}; }
  int getDefaultBufferSize() override { return m_block; }
  juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
  void close() override {}
  bool isOpen() override { return true; }
  void start(juce::AudioIODeviceCallback*) override {}
  void stop() override {}
  bool isPlaying() override { return true; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return m_block; }
  double getCurrentSampleRate() override { return m_rate; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return m_outputs; }
  juce::BigInteger getActiveInputChannels() const override { return {}; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

 private:
  double m_rate;
  int m_block;
  juce::BigInteger m_outputs;
};

// The file mode: the ring's writer and the audio device's callback, in step, block by block.
int runFile(PluginProcessor& processor, const Options& options) {
  std::ifstream in(options.in, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + options.in);
  std::vector<float> input(size_t(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(input.data()), std::streamsize(input.size() * sizeof(float)));
  const size_t inputFrames = input.size() / size_t(options.inChannels);

  if (vad::setUpSharedMemory() != 0 || vad::readSharedBufferStruct() == nullptr)
    throw std::runtime_error("cannot map the ring " + platform::vadRingName());
  platform::VadRing* ring = vad::readSharedBufferStruct();
  platform::vadSetActive(ring, false);

  FileDevice device(options.rate, options.block, options.channels);
  juce::AudioProcessorPlayer player;
  player.setProcessor(&processor);
  player.audioDeviceAboutToStart(&device);
  if (!options.slotFile.empty()) SlotPlayer(processor, options.slotFile).waitUntilPlaying();
  vad::writeOutputDeviceName("file");
  sayStarted(processor, options.rate, options.block, options.channels);

  // Enough blocks after the input for the ring's latency and the DSP's to pass.
  const size_t tail =
      size_t(platform::kVadReaderLatency + 2 * options.block + processor.getLatencySamples() + options.rate / 10);
  const size_t totalFrames = inputFrames + tail;
  juce::AudioBuffer<float> output(options.channels, options.block);
  std::vector<float> interleaved(size_t(options.block) * size_t(options.channels));
  std::ofstream out(options.out, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + options.out);

  platform::vadSetActive(ring, true);
  for (size_t frame = 0; frame < totalFrames && !g_quit.load(); frame += size_t(options.block)) {
    const size_t available = frame < inputFrames ? std::min(size_t(options.block), inputFrames - frame) : 0;
    platform::vadWriteFrames(ring, available ? input.data() + frame * size_t(options.inChannels) : nullptr,
                             options.inChannels, std::uint32_t(available));
    if (available < size_t(options.block))
      platform::vadWriteFrames(ring, nullptr, options.inChannels, std::uint32_t(size_t(options.block) - available));
    player.audioDeviceIOCallbackWithContext(nullptr, 0, output.getArrayOfWritePointers(), options.channels,
                                            options.block, {});
    for (int f = 0; f < options.block; ++f)
      for (int c = 0; c < options.channels; ++c)
        interleaved[size_t(f) * size_t(options.channels) + size_t(c)] = output.getSample(c, f);
    out.write(reinterpret_cast<const char*>(interleaved.data()), std::streamsize(interleaved.size() * sizeof(float)));
    // Messages the processor posted (restart requests, model listeners) run between blocks.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
  }
  platform::vadSetActive(ring, false);
  say(ringReport(0));
  player.audioDeviceStopped();
  player.setProcessor(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every connection of the services holds a descriptor.
  utils::raiseDescriptorLimit();
  if (wantsHelp(argc, argv)) {
    std::cout << kUsage << std::endl;
    return 0;
  }
  Options options;
  std::string error;
  if (!parse(argc, argv, options, error)) {
    std::cerr << error << std::endl;
    return 2;
  }
  // Before any thread starts, so that every thread inherits the mask and the signals wait for
  // the descriptor that QuitSignals reads.
  const sigset_t quitSignals = QuitSignals::set();
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

  juce::ScopedJuceInitialiser_GUI juce;
  // Whatever way main ends, posts end before the framework does.
  struct PostsEnd {
    ~PostsEnd() { endPosts(); }
  } postsEnd;
  int result = 0;
  try {
    QuitSignals signals;
    std::unique_ptr<PluginProcessor> processor = makeProcessor();
    if (options.mode == "device") vad::setUpSharedMemory();
    if (!options.stateFile.empty()) {
      juce::MemoryBlock state;
      if (!juce::File(options.stateFile).loadFileAsData(state)) throw std::runtime_error("cannot read the state file");
      processor->setStateInformation(state.getData(), int(state.getSize()));
    }
    for (const auto& [id, value] : options.sets) {
      if (!setHostParameter(*processor, id, value)) throw std::runtime_error("no host parameter " + id);
    }
    // The model's listeners run on the message thread: let them settle before audio starts.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);

    if (options.mode == "device") {
      DeviceHost host(*processor, options.output);
      if (!options.slotFile.empty()) host.playSlot(options.slotFile);
      CommandReader commands(*processor, [&host] { return host.xrunCount(); });
      runUntilQuit();
      // The command reader reads on (until the process ends) but hands nothing on after this.
      endPosts();
    } else {
      result = runFile(*processor, options);
    }
    processor.reset();
  } catch (const std::exception& e) {
    std::cerr << "zhp-processor-host: " << e.what() << std::endl;
    result = 1;
  }
  return result;
}
