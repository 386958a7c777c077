#include "app/processor/JackAudio.h"

#include <dlfcn.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "app/base/OutsideText.h"
#include "core/Utf8.h"
#include "log/log.h"
#include "vad/AudioSystem.h"

namespace jackaudio {

const char* const kJackTypeName = "JACK";
const char* const kJackClientName = "JUCEJack";
const char* const kJackScanClientName = "JuceJackDummy";

JackPortName splitJackPortName(const char* full) {
  JackPortName name;
  if (full == nullptr) return name;
  name.full = full;
  const std::string_view bytes(name.full);
  const std::size_t colon = bytes.rfind(':');
  name.client = outside::text(bytes.substr(0, colon));
  if (colon != std::string_view::npos) name.port = outside::text(bytes.substr(colon + 1));
  return name;
}

juce::StringArray jackClientNames(const std::vector<JackPortName>& ports, const juce::String& exclude) {
  juce::StringArray names;
  for (const auto& port : ports) {
    if (port.client != exclude) names.addIfNotAlreadyThere(port.client);
  }
  return names;
}

namespace {

template <typename Function>
bool find(void* library, Function& function, const char* name) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Null when no JACK library is installed, or the one found lacks a function the type calls.
const JackApi* jackApi() {
  static const JackApi* const api = []() -> const JackApi* {
    void* library = dlopen("libjack.so.0", RTLD_LAZY);
    if (library == nullptr) library = dlopen("libjack.so", RTLD_LAZY);
    if (library == nullptr) {
      const char* why = dlerror();
      ZLOG_WARNING("No JACK library: no audio output device is offered");
      // The program runs on without sound: a user who started it from a terminal reads why there.
      std::fprintf(stderr,
                   "Zolva Harth Processor: no JACK library (%s): no audio output, the program plays no sound; "
                   "install pipewire-jack and start it with pw-jack (scripts/run does)\n",
                   why == nullptr ? "libjack.so.0" : utils::printable(why).c_str());
      return nullptr;
    }
    static JackApi found;
    const bool complete = find(library, found.client_open, "jack_client_open") &&
                          find(library, found.client_close, "jack_client_close") &&
                          find(library, found.activate, "jack_activate") &&
                          find(library, found.deactivate, "jack_deactivate") &&
                          find(library, found.get_buffer_size, "jack_get_buffer_size") &&
                          find(library, found.get_sample_rate, "jack_get_sample_rate") &&
                          find(library, found.on_info_shutdown, "jack_on_info_shutdown") &&
                          find(library, found.set_process_callback, "jack_set_process_callback") &&
                          find(library, found.set_xrun_callback, "jack_set_xrun_callback") &&
                          find(library, found.set_port_connect_callback, "jack_set_port_connect_callback") &&
                          find(library, found.set_sample_rate_callback, "jack_set_sample_rate_callback") &&
                          find(library, found.set_buffer_size_callback, "jack_set_buffer_size_callback") &&
                          find(library, found.port_register, "jack_port_register") &&
                          find(library, found.port_unregister, "jack_port_unregister") &&
                          find(library, found.port_get_buffer, "jack_port_get_buffer") &&
                          find(library, found.port_name, "jack_port_name") &&
                          find(library, found.port_connected, "jack_port_connected") &&
                          find(library, found.port_get_latency_range, "jack_port_get_latency_range") &&
                          find(library, found.get_ports, "jack_get_ports") &&
                          find(library, found.connect, "jack_connect") && find(library, found.free, "jack_free");
    if (!complete) {
      ZLOG_WARNING("The JACK library lacks a function: no audio output device is offered");
      std::fputs(
          "Zolva Harth Processor: the JACK library lacks a function: no audio output, the program plays "
          "no sound\n",
          stderr);
      return nullptr;
    }
    return &found;
  }();
  return api;
}

// The graph's ports with `flags` (JackPortIsInput: those that take sound), in JACK's order.
std::vector<JackPortName> listPorts(const JackApi& jack, jack_client_t* client, unsigned long flags) {
  std::vector<JackPortName> ports;
  const char** names = jack.get_ports(client, nullptr, nullptr, flags);
  if (names == nullptr) return ports;
  for (const char** name = names; *name != nullptr; ++name) ports.push_back(splitJackPortName(*name));
  jack.free(names);
  return ports;
}

// PipeWire's JACK library keeps what a client's ports took until the process ends, also once the
// client is closed (about 33 kB a port): a device opened with a client of its own at every reopening
// (each rate change of the graph, a layout change, a sink that comes back) grew the program by a
// third of a megabyte each time. A closed device's client waits here instead, without ports or
// callbacks, for the next device of the same audio server: ports registered again on one client
// reuse what its earlier ones took. At most one waits; a client of a server that went away since is
// closed, never handed out.
class IdleClient {
 public:
  explicit IdleClient(const JackApi& jack) : m_jack(jack) {}
  ~IdleClient() {
    if (m_client != nullptr) m_jack.client_close(m_client);
  }
  IdleClient(const IdleClient&) = delete;
  IdleClient& operator=(const IdleClient&) = delete;

  // The waiting client when it belongs to `server`, or null.
  jack_client_t* take(std::uint64_t server) {
    std::lock_guard<std::mutex> lock(m_mutex);
    jack_client_t* const client = std::exchange(m_client, nullptr);
    if (client != nullptr && m_server != server) {
      m_jack.client_close(client);
      return nullptr;
    }
    return client;
  }

  // A deactivated client whose ports are unregistered and callbacks cleared.
  void give(jack_client_t* client, std::uint64_t server) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_client != nullptr) m_jack.client_close(m_client);
    m_client = client;
    m_server = server;
  }

 private:
  const JackApi& m_jack;
  std::mutex m_mutex;
  jack_client_t* m_client = nullptr;
  std::uint64_t m_server = 0;
};

// The audio server the process talks to now: a client opened before it came back never reaches it.
std::uint64_t audioServer() { return vad::audiosystem::systemAudioServerChanges(); }

// One client of the program's own, with one port for each port of the device's client. The message
// thread opens, starts, stops and closes it; JACK's process thread runs the callback, and neither
// takes a lock nor allocates there: the callback is handed over through an atomic pointer, and a
// stop waits until a process cycle that may still hold the old one has left it.
class JackDevice final : public juce::AudioIODevice, private juce::AsyncUpdater {
 public:
  JackDevice(const JackApi& jack, std::shared_ptr<IdleClient> idle, const juce::String& outputName,
             const juce::String& inputName, std::function<void()> channelsChanged)
      : juce::AudioIODevice(outputName.isEmpty() ? inputName : outputName, kJackTypeName),
        m_jack(jack),
        m_idle(std::move(idle)),
        m_server(audioServer()),
        m_outputName(outputName),
        m_inputName(inputName),
        m_channelsChanged(std::move(channelsChanged)) {
    jack_status_t status{};
    m_client = m_idle->take(m_server);
    if (m_client == nullptr) m_client = m_jack.client_open(kJackClientName, JackNoStartServer, &status);
    if (m_client == nullptr) {
      ZLOG_WARNING("No JACK client (status 0x%x)", static_cast<unsigned>(status));
      return;
    }
    registerPorts(m_inputPorts, getInputChannelNames().size(), "in_", JackPortIsInput);
    registerPorts(m_outputPorts, getOutputChannelNames().size(), "out_", JackPortIsOutput);
    m_inputBuffers.assign(m_inputPorts.size(), nullptr);
    m_outputBuffers.assign(m_outputPorts.size(), nullptr);
    m_inputPieces.assign(m_inputPorts.size(), nullptr);
    m_outputPieces.assign(m_outputPorts.size(), nullptr);
    m_inputActive = std::make_unique<std::atomic<bool>[]>(m_inputPorts.size());
    m_outputActive = std::make_unique<std::atomic<bool>[]>(m_outputPorts.size());
    for (std::size_t i = 0; i < m_inputPorts.size(); ++i) m_inputActive[i] = false;
    for (std::size_t i = 0; i < m_outputPorts.size(); ++i) m_outputActive[i] = false;
  }

  ~JackDevice() override {
    close();
    if (m_client != nullptr) {
      if (m_serverGone.load()) {
        // Closing the client ends its threads: no callback reaches this object afterwards.
        m_jack.client_close(m_client);
      } else {
        // Inactive since close(), so no callback runs: none may reach this object afterwards.
        m_jack.set_process_callback(m_client, nullptr, nullptr);
        m_jack.set_port_connect_callback(m_client, nullptr, nullptr);
        m_jack.on_info_shutdown(m_client, nullptr, nullptr);
        m_jack.set_xrun_callback(m_client, nullptr, nullptr);
        m_jack.set_sample_rate_callback(m_client, nullptr, nullptr);
        m_jack.set_buffer_size_callback(m_client, nullptr, nullptr);
        for (auto* ports : {&m_inputPorts, &m_outputPorts}) {
          for (jack_port_t* port : *ports) {
            if (port != nullptr) m_jack.port_unregister(m_client, port);
          }
        }
        m_idle->give(m_client, m_server);
      }
    }
    cancelPendingUpdate();
  }

  juce::StringArray getOutputChannelNames() override { return channelNames(m_outputName, true); }
  juce::StringArray getInputChannelNames() override { return channelNames(m_inputName, false); }

  juce::Array<double> getAvailableSampleRates() override {
    juce::Array<double> rates;
    if (usable()) rates.add(m_jack.get_sample_rate(m_client));
    return rates;
  }
  juce::Array<int> getAvailableBufferSizes() override {
    juce::Array<int> sizes;
    if (usable()) sizes.add(static_cast<int>(m_jack.get_buffer_size(m_client)));
    return sizes;
  }
  int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }
  // The graph's own: it follows the graph's rate and quantum, whatever the caller asked for.
  int getCurrentBufferSizeSamples() override {
    if (m_starting.load()) return static_cast<int>(m_startedBlock.load());
    return usable() ? static_cast<int>(m_jack.get_buffer_size(m_client)) : 0;
  }
  double getCurrentSampleRate() override {
    if (m_starting.load()) return m_startedRate.load();
    return usable() ? m_jack.get_sample_rate(m_client) : 0.0;
  }
  int getCurrentBitDepth() override { return 32; }

  juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double,
                    int) override {
    if (!usable()) {
      m_lastError = "No JACK client running";
      return m_lastError;
    }
    m_lastError.clear();
    close();
    m_xruns.store(0, std::memory_order_relaxed);
    m_jack.set_process_callback(m_client, &JackDevice::processCallback, this);
    m_jack.set_port_connect_callback(m_client, &JackDevice::portConnectCallback, this);
    m_jack.on_info_shutdown(m_client, &JackDevice::shutdownCallback, this);
    m_jack.set_xrun_callback(m_client, &JackDevice::xrunCallback, this);
    m_jack.set_sample_rate_callback(m_client, &JackDevice::graphChangedCallback, this);
    m_jack.set_buffer_size_callback(m_client, &JackDevice::graphChangedCallback, this);
    if (m_jack.activate(m_client) != 0) {
      m_lastError = "The JACK client cannot be activated";
      return m_lastError;
    }
    m_open = true;
    connect(m_inputName, false, inputChannels);
    connect(m_outputName, true, outputChannels);
    const bool changed = updateActivePorts();
    const juce::String error = m_lastError;
    if (changed) tellListeners();
    return error;
  }

  void close() override {
    stop();
    if (m_client != nullptr && m_open && !m_serverGone.load()) m_jack.deactivate(m_client);
    m_open = false;
  }

  void start(juce::AudioIODeviceCallback* callback) override {
    if (!m_open || callback == m_callbackSet) return;
    // The callback prepares for exactly the values the process cycle compares with: the graph may
    // change them while it prepares, and then the cycle plays silence and the device starts once more.
    m_startedRate.store(m_jack.get_sample_rate(m_client));
    m_startedBlock.store(m_jack.get_buffer_size(m_client));
    m_starting.store(true);
    if (callback != nullptr) callback->audioDeviceAboutToStart(this);
    m_starting.store(false);
    m_unpreparedFaded.store(false);
    juce::AudioIODeviceCallback* const old = m_callbackSet;
    m_callbackSet = callback;
    m_callback.store(callback);
    waitForCycleToLeave();
    if (old != nullptr) old->audioDeviceStopped();
  }

  void stop() override {
    if (m_callbackSet == nullptr) return;
    fadeOut();
    juce::AudioIODeviceCallback* const old = m_callbackSet;
    m_callbackSet = nullptr;
    m_callback.store(nullptr);
    waitForCycleToLeave();
    m_fadeOut.store(kFadeNone);
    old->audioDeviceStopped();
  }

  bool isOpen() override { return m_open; }
  bool isPlaying() override { return m_callbackSet != nullptr; }
  juce::String getLastError() override { return m_lastError; }
  int getXRunCount() const noexcept override { return m_xruns.load(std::memory_order_relaxed); }
  juce::BigInteger getActiveOutputChannels() const override { return m_activeOutputs; }
  juce::BigInteger getActiveInputChannels() const override { return m_activeInputs; }
  int getOutputLatencyInSamples() override { return latency(m_outputPorts, JackPlaybackLatency); }
  int getInputLatencyInSamples() override { return latency(m_inputPorts, JackCaptureLatency); }

  const juce::String& outputName() const { return m_outputName; }
  const juce::String& inputName() const { return m_inputName; }

 private:
  bool usable() const { return m_client != nullptr && !m_serverGone.load(); }

  void registerPorts(std::vector<jack_port_t*>& ports, int count, const char* prefix, unsigned long flags) {
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i + 1);
      jack_port_t* port = m_jack.port_register(m_client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
      if (port == nullptr) ZLOG_WARNING("The JACK port %s cannot be registered", name.c_str());
      ports.push_back(port);
    }
  }

  // The ports of the device's client that ours connect to: a sink's inputs for our outputs.
  std::vector<JackPortName> clientPorts(const juce::String& clientName, bool ourOutputs) const {
    std::vector<JackPortName> found;
    if (!usable() || clientName.isEmpty()) return found;
    for (auto& port : listPorts(m_jack, m_client, ourOutputs ? JackPortIsInput : JackPortIsOutput)) {
      if (port.client == clientName) found.push_back(std::move(port));
    }
    return found;
  }

  juce::StringArray channelNames(const juce::String& clientName, bool ourOutputs) const {
    juce::StringArray names;
    for (const auto& port : clientPorts(clientName, ourOutputs)) names.add(port.port);
    return names;
  }

  // Connects by the names JACK gave, never by their text: a name in ill-formed UTF-8 has no other.
  void connect(const juce::String& clientName, bool ourOutputs, const juce::BigInteger& wanted) {
    if (wanted.isZero()) return;
    const std::vector<jack_port_t*>& own = ourOutputs ? m_outputPorts : m_inputPorts;
    const std::vector<JackPortName> theirs = clientPorts(clientName, ourOutputs);
    for (std::size_t i = 0; i < theirs.size() && i < own.size(); ++i) {
      if (!wanted[static_cast<int>(i)] || own[i] == nullptr) continue;
      const char* ours = m_jack.port_name(own[i]);
      const char* other = theirs[i].full.c_str();
      const int error = ourOutputs ? m_jack.connect(m_client, ours, other) : m_jack.connect(m_client, other, ours);
      if (error != 0 && error != EEXIST) {
        ZLOG_WARNING("The JACK port %s cannot be connected to %s (error %d)", ours,
                     outside::utf8(theirs[i].full).c_str(), error);
      }
    }
  }

  // Message thread: the ports connected now become the active channels; the callback is stopped while
  // they change and started again, as a device that opens anew. True when they changed: the caller
  // tells the listeners once it is done with this device.
  bool updateActivePorts() {
    if (!m_open) return false;
    juce::BigInteger outputs, inputs;
    for (std::size_t i = 0; i < m_outputPorts.size(); ++i) {
      if (m_outputPorts[i] != nullptr && m_jack.port_connected(m_outputPorts[i]) > 0)
        outputs.setBit(static_cast<int>(i));
    }
    for (std::size_t i = 0; i < m_inputPorts.size(); ++i) {
      if (m_inputPorts[i] != nullptr && m_jack.port_connected(m_inputPorts[i]) > 0) inputs.setBit(static_cast<int>(i));
    }
    if (outputs == m_activeOutputs && inputs == m_activeInputs) return false;
    setActive(outputs, inputs);
    return true;
  }

  void setActive(const juce::BigInteger& outputs, const juce::BigInteger& inputs) {
    juce::AudioIODeviceCallback* const callback = m_callbackSet;
    stop();
    m_activeOutputs = outputs;
    m_activeInputs = inputs;
    for (std::size_t i = 0; i < m_outputPorts.size(); ++i) m_outputActive[i] = outputs[static_cast<int>(i)];
    for (std::size_t i = 0; i < m_inputPorts.size(); ++i) m_inputActive[i] = inputs[static_cast<int>(i)];
    if (callback != nullptr) start(callback);
  }

  // Tells the type's listeners that the active channels changed: the framework's device manager
  // closes, and deletes, a device whose name left the type's last scan. So this is the caller's last
  // touch of the device, and the listener is called through a copy that outlives it.
  void tellListeners() {
    const std::function<void()> notify = m_channelsChanged;
    if (notify) notify();
  }

  void handleAsyncUpdate() override {
    if (m_serverGone.load() && m_open) {
      ZLOG_WARNING("The JACK server closed the audio device '%s'", getName().toRawUTF8());
      stop();
      m_open = false;
      setActive({}, {});
      tellListeners();
      return;
    }
    const bool changed = updateActivePorts();
    followTheGraph();
    if (changed) tellListeners();
  }

  // Message thread. The graph changes its rate or quantum under a running client, and PipeWire's JACK
  // library reports the new values only from the first cycle run with them: a device started before
  // that cycle (as a restart asked for by the rate's change itself is) was prepared for the old ones.
  // The callback starts again, and so prepares, for what the graph runs at now. A smaller quantum
  // too: the callback would take its blocks, but the virtual device's reader would stay as far
  // behind the writer as the longer block put it, for the rest of the session.
  void followTheGraph() {
    if (!m_open || m_callbackSet == nullptr || !usable()) return;
    const jack_nframes_t rate = m_jack.get_sample_rate(m_client);
    const jack_nframes_t block = m_jack.get_buffer_size(m_client);
    if (rate == m_startedRate.load() && block == m_startedBlock.load()) return;
    ZLOG_INFO("The graph runs at %u Hz in blocks of %u (the audio device '%s' started at %u Hz, %u): started again",
              rate, block, getName().toRawUTF8(), m_startedRate.load(), m_startedBlock.load());
    juce::AudioIODeviceCallback* const callback = m_callbackSet;
    stop();
    start(callback);
  }

  // The sound stops with a fade, not a step: the next cycle runs the callback and fades its output
  // out, the cycles after it are silent until the callback is replaced. Waits for that cycle no
  // longer than a few of them (a graph that runs none, as while it changes its rate, ends the wait).
  void fadeOut() {
    if (!m_open || !usable()) return;
    m_fadeOut.store(kFadeAsked);
    const double rate = std::max(1.0, static_cast<double>(m_startedRate.load()));
    const auto period = std::chrono::microseconds(static_cast<long long>(1e6 * m_startedBlock.load() / rate));
    const auto wait = std::clamp<std::chrono::microseconds>(3 * period, std::chrono::milliseconds(20),
                                                            std::chrono::milliseconds(200));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (m_fadeOut.load() != kFadeDone && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Waits out a process cycle that may still run the callback that was just replaced: the cycle marks
  // itself busy before it reads the pointer, so once it is not busy it has seen the new one.
  void waitForCycleToLeave() const {
    for (int spins = 0; m_inCycle.load(); ++spins) {
      if (spins < 1000) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }

  int latency(const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode) const {
    if (!usable()) return 0;
    int most = 0;
    for (jack_port_t* port : ports) {
      if (port == nullptr) continue;
      jack_latency_range_t range{};
      m_jack.port_get_latency_range(port, mode, &range);
      most = std::max(most, static_cast<int>(range.max));
    }
    return most;
  }

  // JACK's process thread.
  void process(jack_nframes_t frames) {
    int inputs = 0;
    int outputs = 0;
    for (std::size_t i = 0; i < m_inputPorts.size(); ++i) {
      if (!m_inputActive[i].load(std::memory_order_relaxed)) continue;
      if (auto* buffer = static_cast<const float*>(m_jack.port_get_buffer(m_inputPorts[i], frames)))
        m_inputBuffers[static_cast<std::size_t>(inputs++)] = buffer;
    }
    for (std::size_t i = 0; i < m_outputPorts.size(); ++i) {
      if (!m_outputActive[i].load(std::memory_order_relaxed)) continue;
      if (auto* buffer = static_cast<float*>(m_jack.port_get_buffer(m_outputPorts[i], frames)))
        m_outputBuffers[static_cast<std::size_t>(outputs++)] = buffer;
    }
    m_inCycle.store(true);
    juce::AudioIODeviceCallback* const callback = m_callback.load();
    // A cycle at another rate, or longer than the callback was prepared for, plays silence until the
    // message thread has started the callback again for it (the graph's notice is on its way). The
    // first longer one still runs the callback, in blocks it was prepared for, and fades the sound
    // out; at another rate the callback never runs (its filters were made for the old one).
    const jack_nframes_t block = m_startedBlock.load(std::memory_order_relaxed);
    const bool sameRate = m_jack.get_sample_rate(m_client) == m_startedRate.load(std::memory_order_relaxed);
    const bool prepared = sameRate && frames <= block;
    const int fade = m_fadeOut.load();
    const bool plays = callback != nullptr && fade != kFadeDone && block > 0 &&
                       (prepared || (sameRate && !m_unpreparedFaded.load(std::memory_order_relaxed)));
    if (plays) {
      if (inputs + outputs > 0) {
        for (jack_nframes_t done = 0; done < frames; done += block) {
          const jack_nframes_t piece = std::min(block, frames - done);
          for (int i = 0; i < inputs; ++i)
            m_inputPieces[static_cast<std::size_t>(i)] = m_inputBuffers[static_cast<std::size_t>(i)] + done;
          for (int i = 0; i < outputs; ++i)
            m_outputPieces[static_cast<std::size_t>(i)] = m_outputBuffers[static_cast<std::size_t>(i)] + done;
          callback->audioDeviceIOCallbackWithContext(m_inputPieces.data(), inputs, m_outputPieces.data(), outputs,
                                                     static_cast<int>(piece), {});
        }
      }
      if (!prepared || fade == kFadeAsked) {
        for (int i = 0; i < outputs; ++i) {
          float* out = m_outputBuffers[static_cast<std::size_t>(i)];
          for (jack_nframes_t f = 0; f < frames; ++f) out[f] *= static_cast<float>(frames - f - 1) / frames;
        }
        if (!prepared) m_unpreparedFaded.store(true, std::memory_order_relaxed);
      }
    } else {
      for (int i = 0; i < outputs; ++i)
        std::memset(m_outputBuffers[static_cast<std::size_t>(i)], 0, frames * sizeof(float));
    }
    if (fade == kFadeAsked) m_fadeOut.store(kFadeDone);
    m_inCycle.store(false);
  }

  static int processCallback(jack_nframes_t frames, void* device) {
    static_cast<JackDevice*>(device)->process(frames);
    return 0;
  }

  static int xrunCallback(void* device) {
    static_cast<JackDevice*>(device)->m_xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  // JACK's notification thread (the rate and the quantum): the message thread compares them.
  static int graphChangedCallback(jack_nframes_t, void* device) {
    static_cast<JackDevice*>(device)->triggerAsyncUpdate();
    return 0;
  }

  // JACK's notification thread: the message thread reads the connections.
  static void portConnectCallback(jack_port_id_t, jack_port_id_t, int, void* device) {
    static_cast<JackDevice*>(device)->triggerAsyncUpdate();
  }

  static void shutdownCallback(jack_status_t, const char* reason, void* device) {
    ZLOG_WARNING("JACK shut the client down: %s", outside::utf8(reason == nullptr ? "" : reason).c_str());
    auto* self = static_cast<JackDevice*>(device);
    self->m_serverGone.store(true);
    self->triggerAsyncUpdate();
  }

  const JackApi& m_jack;
  const std::shared_ptr<IdleClient> m_idle;
  // The audio server when the device was made: its client belongs to it.
  const std::uint64_t m_server;
  const juce::String m_outputName;
  const juce::String m_inputName;
  const std::function<void()> m_channelsChanged;
  jack_client_t* m_client = nullptr;
  std::vector<jack_port_t*> m_inputPorts, m_outputPorts;
  bool m_open = false;
  juce::String m_lastError;
  // The message thread's record of the callback, and the process thread's copy of it.
  juce::AudioIODeviceCallback* m_callbackSet = nullptr;
  std::atomic<juce::AudioIODeviceCallback*> m_callback{nullptr};
  std::atomic<bool> m_inCycle{false};
  // The graph's rate and quantum when the callback was last started, which it was prepared for.
  std::atomic<jack_nframes_t> m_startedRate{0};
  std::atomic<jack_nframes_t> m_startedBlock{0};
  // While the callback prepares: the device reports the started values.
  std::atomic<bool> m_starting{false};
  std::atomic<bool> m_serverGone{false};
  std::atomic<int> m_xruns{0};
  juce::BigInteger m_activeInputs, m_activeOutputs;
  std::unique_ptr<std::atomic<bool>[]> m_inputActive, m_outputActive;
  std::vector<const float*> m_inputBuffers;
  std::vector<float*> m_outputBuffers;
  // The same buffers from a piece's first frame on, for a cycle run in the blocks the callback was
  // prepared for.
  std::vector<const float*> m_inputPieces;
  std::vector<float*> m_outputPieces;
  // A stop's fade: asked for by the message thread, done once a cycle faded the sound out (the
  // cycles after it are silent).
  static constexpr int kFadeNone = 0;
  static constexpr int kFadeAsked = 1;
  static constexpr int kFadeDone = 2;
  std::atomic<int> m_fadeOut{kFadeNone};
  // A cycle the callback was not prepared for faded the sound out: the next ones are silent.
  std::atomic<bool> m_unpreparedFaded{false};
};

class JackDeviceType final : public juce::AudioIODeviceType {
 public:
  // `api` null: the JACK library's, loaded at the first scan.
  explicit JackDeviceType(const JackApi* api) : juce::AudioIODeviceType(kJackTypeName), m_api(api) {}

  void scanForDevices() override {
    m_scanned = true;
    m_inputNames.clear();
    m_outputNames.clear();
    const JackApi* jack = api();
    if (jack == nullptr) return;
    jack_status_t status{};
    jack_client_t* client = jack->client_open(kJackScanClientName, JackNoStartServer, &status);
    if (client == nullptr) return;
    m_inputNames = jackClientNames(listPorts(*jack, client, JackPortIsOutput), kJackClientName);
    m_outputNames = jackClientNames(listPorts(*jack, client, JackPortIsInput), kJackClientName);
    jack->client_close(client);
    // Once per change, so that a user's log says which outputs the program was offered.
    if (m_outputNames != m_loggedOutputs) {
      m_loggedOutputs = m_outputNames;
      ZLOG_INFO("Audio outputs offered: %s", m_outputNames.joinIntoString(" | ").toRawUTF8());
    }
  }

  juce::StringArray getDeviceNames(bool wantInputNames) const override {
    jassert(m_scanned);
    return wantInputNames ? m_inputNames : m_outputNames;
  }
  int getDefaultDeviceIndex(bool) const override { return 0; }
  bool hasSeparateInputsAndOutputs() const override { return true; }

  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
    auto* jackDevice = dynamic_cast<JackDevice*>(device);
    if (jackDevice == nullptr) return -1;
    return asInput ? m_inputNames.indexOf(jackDevice->inputName()) : m_outputNames.indexOf(jackDevice->outputName());
  }

  juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                    const juce::String& inputDeviceName) override {
    const JackApi* jack = api();
    if (jack == nullptr) return nullptr;
    if (!m_inputNames.contains(inputDeviceName) && !m_outputNames.contains(outputDeviceName)) return nullptr;
    if (m_idle == nullptr) m_idle = std::make_shared<IdleClient>(*jack);
    return new JackDevice(*jack, m_idle, outputDeviceName, inputDeviceName, [this] { callDeviceChangeListeners(); });
  }

 private:
  const JackApi* api() const { return m_api != nullptr ? m_api : jackApi(); }

  const JackApi* const m_api;
  // Shared with the devices, which may outlive the type.
  std::shared_ptr<IdleClient> m_idle;
  juce::StringArray m_inputNames, m_outputNames, m_loggedOutputs;
  bool m_scanned = false;
};

}  // namespace

std::unique_ptr<juce::AudioIODeviceType> makeJackDeviceType() { return std::make_unique<JackDeviceType>(nullptr); }

std::unique_ptr<juce::AudioIODeviceType> makeJackDeviceType(const JackApi& api) {
  return std::make_unique<JackDeviceType>(&api);
}

}  // namespace jackaudio
