// The processor the program runs: the processor with the virtual device as its input. Every
// prepare (re)connects the bridge; every block is pulled from the ring before the audio path runs.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>
#include <semaphore.h>

#include "log/log.h"
#include "description/ServerInfo.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"
#include "vad/AudioSystem.h"
#include "vad/VirtualAudioDevice.h"

namespace {

// The bridge carries at most this many channels.
constexpr int kMaxVadChannels = 8;
// Carries a restart that the audio thread asks for (a host block longer than prepared) to the
// message thread. The audio thread may not post messages (a post locks and may allocate); it posts
// a semaphore, which does neither, and a thread of its own that sleeps on it posts the message.
// Nothing wakes while no restart is asked for.
class RestartWake {
 public:
  explicit RestartWake(juce::AsyncUpdater& updater) : m_updater(updater) {
    if (sem_init(&m_wake, 0, 0) != 0) throw std::runtime_error("sem_init failed");
    m_thread = std::thread([this] { run(); });
  }

  ~RestartWake() {
    m_stop.store(true);
    sem_post(&m_wake);
    m_thread.join();
    sem_destroy(&m_wake);
  }

  // Any thread, the audio thread included.
  void post() { sem_post(&m_wake); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "VAD restart");
    for (;;) {
      while (sem_wait(&m_wake) != 0 && errno == EINTR) {
      }
      if (m_stop.load()) return;
      m_updater.triggerAsyncUpdate();
    }
  }

  juce::AsyncUpdater& m_updater;
  sem_t m_wake;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class VADProcessor : public PluginProcessor, public vad::ICallback, private juce::AsyncUpdater {
 public:
  VADProcessor() = default;

  ~VADProcessor() override {
    m_restartWake.reset();
    cancelPendingUpdate();
    dropBridge();
  }

  void prepareToPlay(double sampleRate, int blockSize) override {
    m_vadSampleRate = int(sampleRate);
    m_vadBlockSize.store(blockSize);
    m_prepareFailed.store(false);
    try {
      PluginProcessor::prepareToPlay(sampleRate, blockSize);
    } catch (const std::exception& e) {
      // JUCE's device start would end the program: play silence and say why.
      ZLOG_UNDER(zolva::log::ERROR, "prepareToPlay", "%s",
                 std::string(std::string("Prepare failed with: ") + e.what()).c_str());
      m_prepareFailed.store(true);
    } catch (...) {
      ZLOG_UNDER(zolva::log::ERROR, "prepareToPlay", "Prepare failed with an unknown exception");
      m_prepareFailed.store(true);
    }
    const auto model = getModel();
    const int inputs = int(model->serverInfo->state()->inputInfos.size());
    m_vadInputCount.store(std::min(inputs, kMaxVadChannels));
    // The bridge stays through every prepare: dropping it gives the default output back for a
    // moment, and the audio system moves every player there, so the loudspeakers would play them
    // uncorrected until a new bridge took the default again. At another rate or block size its
    // reader starts over behind the writer. It reads every ring channel, so a layout with other
    // inputs needs nothing of it (the audio path clears what it does not use). A bridge of an
    // audio server that went away since is made anew, on the server that runs now.
    const std::uint64_t server = vad::audiosystem::systemAudioServerChanges();
    const bool sameServer = m_bridgeServer == server;
    if (m_virtualDevice && sameServer && m_bridgeRate == m_vadSampleRate && m_bridgeBlock == blockSize) return;
    m_connected.exchange(false);
    try {
      if (m_virtualDevice && sameServer) {
        m_bridgeRate = m_vadSampleRate;
        m_bridgeBlock = blockSize;
        m_virtualDevice->restartAt(m_vadSampleRate, blockSize);
        return;
      }
      dropBridge();
      m_bridgeRate = m_vadSampleRate;
      m_bridgeBlock = blockSize;
      m_virtualDevice = vad::createVAD(m_vadSampleRate, kMaxVadChannels, blockSize, this);
      m_bridgeServer = vad::audiosystem::systemAudioServerChanges();
    } catch (const std::exception& e) {
      ZLOG_UNDER(zolva::log::ERROR, "createVAD", "%s",
                 std::string(std::string("Create VAD failed with: ") + e.what()).c_str());
    }
  }

  // The bridge outlives a stop of the audio device (a restart prepares again at once); it goes
  // with the processor.
  void releaseResources() override {
    m_vadInputCount.store(0);
    PluginProcessor::releaseResources();
  }

  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override {
    if (m_prepareFailed.load(std::memory_order_relaxed)) {
      buffer.clear();
      return;
    }
    // A host that calls with longer blocks than it prepared for needs a new prepare.
    if (buffer.getNumSamples() > m_vadBlockSize.load(std::memory_order_relaxed) &&
        !m_restartRequested.exchange(true, std::memory_order_relaxed))
      m_restartWake->post();
    bool pulled = false;
    if (m_virtualDevice && m_connected.load(std::memory_order_acquire)) {
      pulled =
          m_virtualDevice->pullAudio(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples());
    }
    if (!pulled) {
      if (!buffer.hasBeenCleared()) buffer.clear();
      // The ring resynchronises or its writer went away: the signal that follows fades in.
      armFadeIn();
    }
    PluginProcessor::processBlock(buffer, midi);
  }

  bool canRemoveBus(bool) const override { return true; }

  void reset() override { PluginProcessor::reset(); }

  bool isBusesLayoutSupported(const BusesLayout& layout) const override {
    BusesLayout mirrored = layout;
    mirrored.inputBuses = layout.outputBuses;
    return PluginProcessor::isBusesLayoutSupported(mirrored);
  }

  int getCurrentVADInputCount() const override {
    const int count = m_vadInputCount.load();
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "getCurrentVADInputCount", "%s",
               std::string("#channels = " + std::to_string(count)).c_str());
    return count;
  }

  std::uint32_t getVADResyncCount() const override {
    return m_resyncsOfEarlierBridges + (m_virtualDevice ? m_virtualDevice->resyncCount() : 0);
  }

  std::uint32_t getVADLatePullCount() const override {
    return m_latePullsOfEarlierBridges + (m_virtualDevice ? m_virtualDevice->latePullCount() : 0);
  }

  std::uint32_t getVADRealignCount() const override {
    return m_realignsOfEarlierBridges + (m_virtualDevice ? m_virtualDevice->realignCount() : 0);
  }

  bool ICallback_Connected(vad::VirtualAudioDevice*, int sampleRate, int numChannels, int blockSize) override {
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "ICallback_Connected", "%s",
               std::string("ICallback_Connected: " + std::to_string(sampleRate) + ", " + std::to_string(numChannels) +
                           ", " + std::to_string(blockSize))
                   .c_str());
    m_connected.store(true, std::memory_order_release);
    return true;
  }

  void ICallback_volumeOrMuteChanged(float, bool) override {
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "ICallback_volumeOrMuteChanged",
               "ICallback_volumeOrMuteChanged not implemented");
  }

  void ICallback_Disconnected() override {
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "ICallback_Disconnected", "ICallback_Disconnected");
    m_connected.store(false, std::memory_order_release);
  }

  // The output device's rate no longer matches what we were prepared for: the device has to be
  // reopened (the audio backend does not prepare again by itself).
  void ICallback_sampleRateChanged(int sampleRate) override {
    ZLOG_UNDER(zolva::log::INFO, "ICallback_sampleRateChanged", "%s",
               std::string("Sample rate now " + std::to_string(sampleRate)).c_str());
    m_noticedRate.store(sampleRate);
    triggerAsyncUpdate();
  }

 private:
  void handleAsyncUpdate() override {
    const int rate = m_noticedRate.exchange(0);
    if (m_restartRequested.exchange(false)) {
      restartAudioDevice();
    } else if (rate > 0) {
      restartAudioDevice(rate);
    }
  }

  void dropBridge() {
    if (!m_virtualDevice) return;
    m_resyncsOfEarlierBridges += m_virtualDevice->resyncCount();
    m_latePullsOfEarlierBridges += m_virtualDevice->latePullCount();
    m_realignsOfEarlierBridges += m_virtualDevice->realignCount();
    m_virtualDevice.reset();
  }

  std::unique_ptr<vad::VirtualAudioDevice> m_virtualDevice;
  std::atomic<std::uint32_t> m_resyncsOfEarlierBridges{0};
  std::atomic<std::uint32_t> m_latePullsOfEarlierBridges{0};
  std::atomic<std::uint32_t> m_realignsOfEarlierBridges{0};
  std::atomic<bool> m_connected{false};
  int m_vadSampleRate = 0;
  int m_bridgeRate = 0;
  int m_bridgeBlock = 0;
  std::uint64_t m_bridgeServer = 0;  // the audio server's comings and goings when the bridge was made
  std::atomic<int> m_vadBlockSize{0};
  std::atomic<int> m_vadInputCount{0};
  std::atomic<bool> m_prepareFailed{false};
  std::atomic<bool> m_restartRequested{false};
  // The output's rate a notice asked a restart for (0: none pending).
  std::atomic<int> m_noticedRate{0};
  std::unique_ptr<RestartWake> m_restartWake = std::make_unique<RestartWake>(static_cast<juce::AsyncUpdater&>(*this));
};

}  // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new VADProcessor(); }
