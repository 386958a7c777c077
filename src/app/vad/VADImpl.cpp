#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vad/AudioSystem.h"
#include "log/log.h"
#include "vad/BridgeState.h"
#include "vad/RingReader.h"
#include "vad/RingReaderReport.h"
#include "vad/SharedMemory.h"
#include "vad/VirtualAudioDevice.h"

namespace vad {

using audiosystem::AudioObjectID;
using audiosystem::AudioSystem;
using audiosystem::OSStatus;
using audiosystem::Property;
using audiosystem::StatusError;

namespace {

// What a resynchronisation asks for beyond the ring (a record, the output settings) waits no more
// than this; an idle bridge wakes no more often.
constexpr auto kBridgePoll = std::chrono::milliseconds(100);
constexpr double kHighestVadRate = 192000.0;

// The virtual device's id in the audio system: 0 until a connection finds it, never cleared.
std::atomic<AudioObjectID> g_VADObjectId{0};

class VADImpl;

// Process-wide bridge state: the audio systems whose listeners were registered (kept alive, as their
// registrations are never removed), the devices listened to, and the bridges connected now.
struct ProcessState {
  std::mutex mutex;
  std::vector<std::shared_ptr<AudioSystem>> systems;
  std::set<std::pair<const AudioSystem*, AudioObjectID>> listened;
  std::vector<VADImpl*> connected;
};

ProcessState& processState() {
  static ProcessState* state = new ProcessState;  // outlives every bridge and listener
  return *state;
}

std::string outputDeviceName() {
  platform::VadRing* ring = readSharedBufferStruct();
  return ring ? platform::vadLoadDeviceName(ring) : std::string();
}

AudioObjectID deviceNamed(const AudioSystem& system, const std::string& name) {
  for (AudioObjectID id : system.allAudioDevices()) {
    if (system.copyObjectName(id) == name) return id;
  }
  return 0;
}

// The device whose object name is the name the application wrote into the ring; the first of the
// system's list when several share it, 0 when none does.
AudioObjectID getSelectedDeviceID(const AudioSystem& system) {
  const std::string name = outputDeviceName();
  ZLOG_UNDER(zolva::log::INFO, "getSelectedDeviceID", "%s", std::string("outputDeviceName: " + name).c_str());
  return deviceNamed(system, name);
}

// The sample-rate rule: id is the device whose rate changed, or the virtual device (at connection and
// resynchronisation).
void syncOutputSoundSettings(AudioSystem& system, AudioObjectID id) {
  ZLOG_UNDER(zolva::log::INFO, "syncOutputSoundSettings", "%s", "");
  const AudioObjectID selected = getSelectedDeviceID(system);
  const AudioObjectID vadId = g_VADObjectId.load();
  if (selected == 0 && outputDeviceName().empty()) {
    // The output has not named itself in the ring yet (its device is still opening): there is no
    // rate to follow, and nothing has gone wrong.
    ZLOG_UNDER(zolva::log::INFO, "syncOutputSoundSettings", "No output device named yet");
    return;
  }
  if (selected == 0 || vadId == 0) {
    ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "Not found");
    return;
  }
  if (!system.hasProperty(selected, Property::NominalSampleRate)) {
    ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "%s",
               std::string("No kAudioDevicePropertyNominalSampleRate property: " + std::to_string(selected)).c_str());
    return;
  }
  if (!system.hasProperty(selected, Property::AvailableNominalSampleRates)) {
    ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "%s",
               std::string("No kAudioDevicePropertyAvailableNominalSampleRates property: " + std::to_string(selected))
                   .c_str());
    return;
  }
  double selectedRate = 0.0;
  double vadRate = 0.0;
  try {
    selectedRate = system.nominalSampleRate(selected);
  } catch (const StatusError&) {
    ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "No samplerate for selected device found");
    return;
  }
  try {
    vadRate = system.nominalSampleRate(vadId);
  } catch (const StatusError&) {
    ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "No samplerate for VAD found");
    return;
  }
  if (static_cast<std::int64_t>(selectedRate) == static_cast<std::int64_t>(vadRate)) return;

  if (id == vadId) {
    ZLOG_UNDER(zolva::log::INFO, "syncOutputSoundSettings", "Sync soundcard samplerate");
    std::vector<audiosystem::ValueRange> ranges;
    try {
      (void)system.propertyDataSize(selected, Property::AvailableNominalSampleRates);
    } catch (const StatusError&) {
      ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "propertySize");
      return;
    }
    try {
      ranges = system.availableNominalSampleRates(selected);
    } catch (const StatusError&) {
      ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "samplerateRanges");
      return;
    }
    double maximum = 0.0;
    for (const auto& range : ranges) maximum = std::max(maximum, range.maximum);
    try {
      if (vadRate > maximum) {
        system.setNominalSampleRate(vadId, maximum);
      } else {
        system.setNominalSampleRate(selected, vadRate);
      }
    } catch (const StatusError&) {
      ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "Could not set samplerate");
    }
  } else {
    ZLOG_UNDER(zolva::log::INFO, "syncOutputSoundSettings", "Sync vad samplerate");
    if (selectedRate <= kHighestVadRate) {
      try {
        system.setNominalSampleRate(vadId, selectedRate);
      } catch (const StatusError&) {
        ZLOG_UNDER(zolva::log::ERROR, "syncOutputSoundSettings", "No samplerate for VAD found");
      }
    }
  }
}

OSStatus listener_proc(AudioObjectID objectId, std::uint32_t count, const Property* addresses, void* clientData);

class VADImpl : public VirtualAudioDevice {
 public:
  VADImpl(int sampleRate, int numChannels, int blockSize, ICallback* callback, std::shared_ptr<AudioSystem> system)
      : m_sampleRate(sampleRate),
        m_numChannels(numChannels),
        m_blockSize(blockSize),
        m_callback(callback),
        m_system(std::move(system)) {
    ZLOG_UNDER(zolva::log::INFO, "VADImpl", "%s", "");
  }

  ~VADImpl() override {
    if (!m_connected) return;  // a connection that failed: nothing to give back
    stopThread();
    forget();
    ZLOG_UNDER(zolva::log::INFO, "releaseResources", "release");
    // A server that went away took its default output with it: the one that runs now is another's.
    if (m_system->serverGone()) {
      if (m_callback) m_callback->ICallback_Disconnected();
      return;
    }
    try {
      giveDefaultBack();
      if (m_callback) m_callback->ICallback_Disconnected();
    } catch (const StatusError& e) {
      ZLOG_UNDER(zolva::log::ERROR, "~VADImpl", "%s",
                 std::string("Release VAD error: OSStatus " + std::to_string(e.status())).c_str());
    }
    try {
      m_system->releaseNominalSampleRate();
    } catch (const StatusError& e) {
      ZLOG_UNDER(zolva::log::ERROR, "~VADImpl", "%s",
                 std::string("Release VAD error: OSStatus " + std::to_string(e.status())).c_str());
    }
  }

  // The connection steps. On a failure the default output is given back when this connection made
  // the virtual device the default, and the error goes to the caller.
  void connect() {
    setUpSharedMemory();
    m_ring = readSharedBufferStruct();
    if (m_ring) __atomic_exchange_n(&m_ring->reset, std::uint8_t(1), __ATOMIC_ACQ_REL);
    m_reader = std::make_unique<RingReader>(m_ring, m_numChannels, m_blockSize, m_sampleRate);
    ZLOG_UNDER(zolva::log::INFO, "prepareToPlay", "%s", "");
    try {
      m_previousDefaultOutput = m_system->defaultOutputDevice();
      m_vadDevice = m_system->audioDeviceForUID(platform::kVadDeviceUID);
      // The session manager may have made the virtual device the default on its own: it is never
      // the device to give back. The output device the application plays on is then the one to give
      // the default back to: a session manager that remembers earlier choices would otherwise keep
      // the virtual device as the default after release, with nobody reading it.
      if (m_previousDefaultOutput == m_vadDevice) {
        m_previousDefaultOutput = 0;
        const AudioObjectID output = deviceNamed(*m_system, outputDeviceName());
        if (output != m_vadDevice) m_previousDefaultOutput = output;
      }
      // Remembered by its UID: the bridge outlives the device's leaving and returning, which gives it
      // a new id, and its old id may be another device's by the release.
      if (m_previousDefaultOutput != 0) m_previousDefaultUID = m_system->copyDeviceUID(m_previousDefaultOutput);
      // A chosen device that is away (unplugged before the start) is still the user's choice: the one
      // given back, rather than the device the system plays on meanwhile.
      const std::string choice = m_system->defaultOutputChoice();
      if (!choice.empty() && choice != platform::kVadDeviceUID && m_system->audioDeviceForUID(choice) == 0) {
        m_meanwhileUID = m_previousDefaultUID;
        m_previousDefaultUID = choice;
      }
      if (m_vadDevice != 0) {
        g_VADObjectId.store(m_vadDevice);
        m_madeDefault = setOutputDevice(m_vadDevice);
        syncOutputSoundSettings(*m_system, m_vadDevice);
      }
      listen(m_vadDevice);
      const AudioObjectID selected = getSelectedDeviceID(*m_system);
      if (selected != 0) listen(selected);
    } catch (...) {
      if (m_madeDefault) {
        try {
          giveDefaultBack();
        } catch (const StatusError& e) {
          ZLOG_UNDER(
              zolva::log::ERROR, "prepareToPlay", "%s",
              std::string("Could not restore the default output: OSStatus " + std::to_string(e.status())).c_str());
        }
      }
      throw;
    }
    {
      std::lock_guard<std::mutex> guard(processState().mutex);
      processState().connected.push_back(this);
    }
    m_connected = true;
    m_thread = std::thread([this] { run(); });
    if (m_callback) m_callback->ICallback_Connected(this, m_sampleRate, m_numChannels, m_blockSize);
  }

  bool pullAudio(float* const* channels, int numChannels, int numFrames) override {
    // While the ring's object is cut short, the mapping holds zeros that nobody writes: silence,
    // without the reader touching (and clearing) them.
    if (sharedRingLost()) return false;
    return m_reader->pull(channels, numChannels, numFrames);
  }

  void restartAt(int sampleRate, int blockSize) override {
    ZLOG_UNDER(zolva::log::INFO, "prepareToPlay", "%s",
               std::string("Restart at " + std::to_string(sampleRate) + ", " + std::to_string(blockSize)).c_str());
    {
      std::lock_guard<std::mutex> guard(processState().mutex);
      m_sampleRate = sampleRate;
      m_notifiedRate = 0;
    }
    m_blockSize = blockSize;
    m_reader->restart(blockSize, sampleRate);
    // The output device may be another one now: its rate is followed too.
    try {
      const AudioObjectID selected = getSelectedDeviceID(*m_system);
      if (selected != 0) listen(selected);
    } catch (const StatusError& e) {
      ZLOG_UNDER(zolva::log::ERROR, "prepareToPlay", "%s",
                 std::string("No rate listener for the output device: OSStatus " + std::to_string(e.status())).c_str());
    }
    if (m_callback) m_callback->ICallback_Connected(this, sampleRate, m_numChannels, blockSize);
  }

  RingReaderCounters ringCounters() const { return m_reader->counters(); }
  std::uint32_t resyncCount() const override { return m_reader ? m_reader->resyncCount() : 0; }
  std::uint32_t latePullCount() const override { return m_reader ? m_reader->latePullCount() : 0; }
  std::uint32_t realignCount() const override { return m_reader ? m_reader->realignCount() : 0; }

  // Called by the listener (under the process state's lock) with the selected device's rate.
  void selectedRateIs(const AudioSystem* system, int rate) {
    if (system != m_system.get() || rate <= 0 || rate == m_sampleRate || rate == m_notifiedRate) return;
    m_notifiedRate = rate;
    if (m_callback) m_callback->ICallback_sampleRateChanged(rate);
  }

 private:
  // The previous default output again, found by its UID under whatever id it has now. When it is
  // gone, it stays the user's choice (it plays again when it comes back) and the system chooses
  // where the sound goes meanwhile; when there was none, the choice goes back to the system. Either
  // only while the virtual device is still the default: no device is ever made the default for
  // holding an id the previous one had, and the default never stays on the virtual device that
  // nobody reads once the bridge is released.
  void giveDefaultBack() {
    const AudioObjectID previous = m_previousDefaultUID.empty() ? 0 : m_system->audioDeviceForUID(m_previousDefaultUID);
    if (previous != 0 && previous != m_vadDevice) {
      setOutputDevice(previous);
      return;
    }
    const AudioObjectID current = m_system->defaultOutputDevice();
    if (current != 0 && current != m_vadDevice) return;
    if (m_previousDefaultUID.empty()) {
      setOutputDevice(0);
      return;
    }
    ZLOG_UNDER(zolva::log::INFO, "setOutputDevice", "%s",
               std::string("The previous default output " + m_previousDefaultUID +
                           " is gone: it stays the chosen one, and the system chooses where the sound goes until "
                           "it is back")
                   .c_str());
    m_system->chooseDefaultOutputDevice(m_previousDefaultUID, m_meanwhileUID);
  }

  // Returns whether the default output was changed. Already the default means in every value the
  // system keeps: an effective default that is the device while the configured one still names
  // another (the virtual device) is written, or the session manager would bring the other back.
  bool setOutputDevice(AudioObjectID id) {
    ZLOG_UNDER(zolva::log::INFO, "setOutputDevice", "%s", std::string("newDeviceID:" + std::to_string(id)).c_str());
    if (m_system->isDefaultOutputDevice(id)) return false;
    m_system->setDefaultOutputDevice(id);
    return true;
  }

  // Registers the rate listener on a device, once per device and audio system in the process.
  void listen(AudioObjectID id) {
    ProcessState& state = processState();
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      if (state.listened.count({m_system.get(), id})) return;
    }
    if (m_system->addPropertyListener(id, Property::NominalSampleRate, &listener_proc, m_system.get()) != 0) return;
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      state.listened.insert({m_system.get(), id});
      if (std::find(state.systems.begin(), state.systems.end(), m_system) == state.systems.end()) {
        state.systems.push_back(m_system);
      }
    }
    ZLOG_UNDER(zolva::log::INFO, "prepareToPlay", "%s",
               std::string("Samplerate changed callback device ID: " + std::to_string(id)).c_str());
  }

  void forget() {
    // The connection to a server that went away is let go with its last bridge (its loop's threads
    // and descriptors), and its listeners with it: a restarted server gets a system of its own, and
    // one kept for each restart added up. Destroyed outside the lock: its notifier may wait for it.
    std::shared_ptr<AudioSystem> gone;
    const bool serverGone = m_system->serverGone();
    std::lock_guard<std::mutex> guard(processState().mutex);
    ProcessState& state = processState();
    state.connected.erase(std::remove(state.connected.begin(), state.connected.end(), this), state.connected.end());
    if (!serverGone) return;
    for (const VADImpl* bridge : state.connected) {
      if (bridge->m_system == m_system) return;
    }
    for (auto it = state.listened.begin(); it != state.listened.end();) {
      it = it->first == m_system.get() ? state.listened.erase(it) : std::next(it);
    }
    auto kept = std::find(state.systems.begin(), state.systems.end(), m_system);
    if (kept != state.systems.end()) {
      gone = std::move(*kept);
      state.systems.erase(kept);
    }
  }

  // The bridge's own thread: what a resynchronisation asks for beyond the ring (a record and the
  // rate rule) happens here, off the audio thread.
  void run() {
    std::uint32_t seenResyncs = 0;
    // What the reader did to keep up with the writer (a late pull, a move back to its distance, a
    // resynchronisation) is logged here, never on the audio thread.
    RingReaderReport report;
    std::unique_lock<std::mutex> lock(m_threadMutex);
    while (!m_stop) {
      m_wake.wait_for(lock, kBridgePoll, [this] { return m_stop; });
      if (m_stop) break;
      const RingReaderCounters counters = m_reader->counters();
      const bool resynced = counters.resyncs != seenResyncs;
      seenResyncs = counters.resyncs;
      lock.unlock();
      if (resynced) updateRingBufferOffset();
      report.look(counters, RingReaderReport::Clock::now());
      lock.lock();
    }
    report.finish(RingReaderReport::Clock::now());
  }

  void updateRingBufferOffset() {
    ZLOG_UNDER(zolva::log::INFO, "updateRingBufferOffset", "%s", "");
    const AudioObjectID vadId = g_VADObjectId.load();
    if (vadId != 0) syncOutputSoundSettings(*m_system, vadId);
  }

  void stopThread() {
    {
      std::lock_guard<std::mutex> guard(m_threadMutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  int m_sampleRate;  // under the process state's lock once connected
  const int m_numChannels;
  int m_blockSize;
  ICallback* const m_callback;
  const std::shared_ptr<AudioSystem> m_system;
  AudioObjectID m_previousDefaultOutput = 0;
  std::string m_previousDefaultUID;  // empty: there was none to give back
  std::string m_meanwhileUID;        // what played at the start while the chosen device was away
  AudioObjectID m_vadDevice = 0;
  platform::VadRing* m_ring = nullptr;
  std::unique_ptr<RingReader> m_reader;
  bool m_madeDefault = false;
  bool m_connected = false;
  int m_notifiedRate = 0;  // under the process state's lock

  std::mutex m_threadMutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

OSStatus listener_proc(AudioObjectID objectId, std::uint32_t count, const Property* addresses, void* clientData) {
  auto* system = static_cast<AudioSystem*>(clientData);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (addresses[i] != Property::NominalSampleRate) continue;
    ZLOG_UNDER(zolva::log::INFO, "listener_proc", "%s",
               std::string("kAudioDevicePropertyNominalSampleRate: " + std::to_string(objectId)).c_str());
    syncOutputSoundSettings(*system, objectId);

    // The processor runs at the rate it was opened with; tell it when the real output device now
    // runs at another one.
    std::lock_guard<std::mutex> guard(processState().mutex);
    if (processState().connected.empty()) continue;
    const AudioObjectID selected = getSelectedDeviceID(*system);
    if (selected == 0) continue;
    int rate = 0;
    try {
      rate = static_cast<int>(system->nominalSampleRate(selected));
    } catch (const StatusError&) {
      continue;
    }
    for (VADImpl* bridge : processState().connected) bridge->selectedRateIs(system, rate);
  }
  return 0;
}

}  // namespace

namespace detail {
audiosystem::AudioObjectID vadObjectId() { return g_VADObjectId.load(); }
void resetProcessState() {
  g_VADObjectId.store(0);
  std::lock_guard<std::mutex> guard(processState().mutex);
  processState().listened.clear();
}
}  // namespace detail

bool connectedRingCounters(RingReaderCounters* counters) {
  std::lock_guard<std::mutex> guard(processState().mutex);
  if (processState().connected.empty()) return false;
  *counters = processState().connected.back()->ringCounters();
  return true;
}

std::unique_ptr<VirtualAudioDevice> createVAD(int sampleRate, int numChannels, int blockSize, ICallback* callback,
                                              std::shared_ptr<AudioSystem> system) {
  auto bridge = std::make_unique<VADImpl>(sampleRate, numChannels, blockSize, callback, std::move(system));
  try {
    bridge->connect();
  } catch (const StatusError& e) {
    throw std::runtime_error("OSStatus " + std::to_string(e.status()));
  }
  return bridge;
}

std::unique_ptr<VirtualAudioDevice> createVAD(int sampleRate, int numChannels, int blockSize, ICallback* callback) {
  return createVAD(sampleRate, numChannels, blockSize, callback, audiosystem::systemAudioSystem());
}

}  // namespace vad
