#pragma once
// The application's endpoint device: the endpoint service's hooks on one zhdsp runtime instance
// that the audio callback drives block by block, and (with streaming) the local playback server
// whose stream replaces the corrected signal.
//
// The device keeps the hooks and the model's listeners; the runtime and the audio thread are its
// RuntimeHost's, the playback stream its PlaybackQueue's, and loading a slot its SlotLoader's.
//
// Threads: the audio thread runs only processBlock, which never allocates, blocks or throws. The
// thread that prepares audio runs prepareInternal/release; the model's listeners run the DSP
// setters one at a time; gRPC threads run the hooks; the playback server runs its handlers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/audio/Block.h"
#include "endpoint/backend/backend_messages.h"
#include "endpoint/store/ApplicationSlotFileHook.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "endpoint/device/EndpointModel.h"
#include "endpoint/device/PlaybackQueue.h"
#include "endpoint/device/RuntimeHost.h"
#include "endpoint/device/SlotLoader.h"
#include "zhdsp/zhdsp.h"
#include "zio/endpoint/filter_slot.pb.h"

namespace properties {
class Props;
}
namespace filter {
class FilterManager;
}
namespace zrpc {
class Server;
}

class EndpointDeviceImpl : public BaseRpcHandler {
 public:
  // The runtime's range of its output gain.
  static constexpr float kMinDspGainDb = -20.0f;
  static constexpr float kMaxDspGainDb = 0.0f;

  struct Config {
    bool oneLaneMode = false;
    bool supportsInputEQ = false;
    int filterType = 1;      // 0 FIIR, 1 DRFIR, 2 MRFIR
    int teltraTopology = 2;  // 0 NONE, 1 IIR, 2 FULL
    float dspGain = 0.0f;    // dB, kMinDspGainDb..kMaxDspGainDb
    float testToneFreq = -1.0f;
    bool plainTextExport = false;
    bool lfeAdd10dbGain = false;
    bool enableStreaming = false;
    int maxNumCellsLowRate = -1;
    bool routeAllToStereo = false;
    // Let the runtime rest while the input is silent (see RuntimeHost::Options).
    bool restOnSilence = true;

    // Reads the settings keys with their defaults. An unknown "filterType" is logged at ERROR
    // ("Filter type setting <text> not supported, using default 'DRFIR'") and gives DRFIR; an
    // unknown "teltra" is logged at ERROR and gives 0; FIIR takes no full Teltra matrix (0 in its
    // place, at ERROR when "teltra" asks for it); a "dspGain" outside the runtime's range is logged
    // at WARNING and gives 0 dB.
    static Config fromSettings(const properties::Props& settings, bool supportsInputEQ);
  };

  // The model must outlive the device. Throws std::runtime_error "Failed to init ZHDSP runtime"
  // when the DSP library cannot be initialised, and what the playback server throws.
  EndpointDeviceImpl(std::shared_ptr<properties::Props> props, std::shared_ptr<ServerInfo> serverInfo,
                     std::shared_ptr<filter::FilterManager> filterManager, EndpointModel* model, const Config& config);
  ~EndpointDeviceImpl() override;

  // ---- Audio processor ----
  // Builds the runtime for the format (after taking it from the audio thread when one runs). A
  // negative slot means the active slot. Failures are logged at ERROR and leave no runtime.
  void prepareInternal(int sampleRate, int blockSize, int slot);
  // Audio has stopped: drops the runtime.
  void release();
  int getLatency();
  // The audio callback's block: at least num_inputs channels of at most the prepared block size.
  void processBlock(audio::Block& buffer) { m_host.processBlock(buffer); }
  // The audio thread left a block silent without processBlock.
  void passSilentBlock() { m_host.passSilentBlock(); }
  // Audio thread: the signal that comes next fades in.
  void fadeInNextSignal() { m_host.fadeInNextSignal(); }
  // The output's suspension, fade out and fade in (RuntimeHost::suspendProcessing).
  bool suspendProcessing(bool suspend) { return m_host.suspendProcessing(suspend); }
  bool waitForFadeOut(std::chrono::steady_clock::time_point deadline) const { return m_host.waitForFadeOut(deadline); }
  void silenceFor(int frames) { m_host.silenceFor(frames); }
  // The output stays silent until the next slot outcome (a slot selected on another thread is
  // loaded or refused), or for `frames` at most.
  void silenceUntilSlotOutcome(int frames) { m_host.holdForSlot(frames); }
  // Blocks so far in which the runtime rested on silence (any thread).
  uint64_t restedBlocks() const { return m_host.restedBlocks(); }

  // Reads the slot's filter from the slot store and loads it (loadFilterToDSP). Throws what the
  // store throws for a slot it does not hold, and what the load throws.
  void setActiveSlotToDSP(int slot, bool force);
  // Loads a slot's filter into the running runtime (restarting it first when the slot needs
  // another topology, or with force): one filter-sender task per blob, the speaker alignment, then
  // the operation mode. Throws SlotRefused, before anything of the slot or a rebuild for it
  // touches what plays, for a slot that SlotLoader::plan refuses, and std::runtime_error naming
  // what failed later. The slot store calls this with the filter it holds for the slot.
  void loadFilterToDSP(int slot, const zio::endpoint::FilterSlot& filter, bool force);
  // The topologies a slot's filter needs; throw std::runtime_error for a filter without a HARTH
  // section or of a type the runtime cannot run.
  static zhdsp_harth_topology harthTopologyOf(const zio::endpoint::FilterSlot& filter) {
    return SlotLoader::harthTopologyOf(filter);
  }
  static zhdsp_teltra_topology teltraTopologyOf(const zio::endpoint::FilterSlot& filter) {
    return SlotLoader::teltraTopologyOf(filter);
  }

  // ---- What the application reads (any thread) ----
  // The sample rate and block size last given to prepareInternal (0 before).
  int preparedSampleRate() const { return m_host.sampleRate(); }
  int preparedBlockSize() const { return m_host.blockSize(); }
  // The larger of the runtime's inputs and outputs, as last prepared.
  int processingChannelCount() const { return m_host.processingChannels(); }
  // The runtime's outputs; 0 without a runtime.
  int outputChannelCount() const { return m_host.outputChannels(); }
  // The overrides as set (speaker index -> dB / ms); set and read on the model's thread.
  const std::map<int, double>& channelGainMap() const { return m_channelGainOverrides; }
  const std::map<int, double>& channelDelayMap() const { return m_channelDelayOverrides; }

  // The latest load the device refused (number: its place among the load outcomes so far, 0 when
  // none was refused; the slot; the reason), and how many load outcomes there were; any thread.
  struct SlotRefusal {
    uint64_t outcomes = 0;
    uint64_t number = 0;
    int slot = -1;
    std::string reason;
  };
  SlotRefusal latestSlotRefusal() const;

  // ---- Model listeners ----
  // What the model's active-slot listener calls: loads the slot; when it cannot be loaded the
  // failure is logged at ERROR (slots counted from 1, as the window counts them) and the
  // active-slot parameter goes back to the slot that played before (which its listener loads
  // again) or to none, so that no reader names a slot that does not play. A slot refused before
  // anything of it reached the runtime (SlotRefused, or an empty slot) leaves what played playing;
  // a load that failed later bypasses room correction. A negative slot (none selected) bypasses it
  // quietly. Never throws (no exception may leave a listener).
  // Its outcome also answers the SetActiveSlot that is waiting for it.
  void activeSlotChanged(int slot);
  void setStateToDSP(const zio::endpoint::OperationMode& mode);
  void setGainOffsetToDSP();
  void setMasterGainToDSP(float dB);
  void setLowEqToDSP(float dB);
  void setHighEqToDSP(float dB);

  // Speaker index -> gain (dB) / delay (ms) that replace the slot's alignment; set by the model
  // before the runtime is used.
  // A selection's check reads them on a service thread.
  void setChannelGainOverrides(std::map<int, double> overrides) {
    const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
    m_channelGainOverrides = std::move(overrides);
  }
  void setChannelDelayOverrides(std::map<int, double> overrides) {
    const std::lock_guard<std::recursive_mutex> runtimeTurn(m_runtimeMutex);
    m_channelDelayOverrides = std::move(overrides);
  }

  // ---- Playback server handlers ----
  // The longest stream block accepted (it also bounds what a data request may carry).
  static constexpr int kMaxPlaybackFrames = PlaybackQueue::kMaxFrames;
  void onPlaybackStart(const playback_info_msg& info);
  // Ends the stream at once: what is still queued is dropped (a cancelled stream).
  void onPlaybackStop();
  // Ends the stream once the audio thread has played what is queued (a stream that ended
  // cleanly), waiting no longer than the queue takes to play and a few blocks more.
  void onPlaybackDrain();
  void onPlaybackData(const playback_data_msg& data);

  // ---- RPC overrides ----
  grpc::Status GetSlotInfo(grpc::ServerContext*, const zio::endpoint::Index*, zio::endpoint::SlotInfo*) override;
  grpc::Status GetStreamingInfo(grpc::ServerContext*, const zio::endpoint::Void*,
                                zio::endpoint::StreamingInfo*) override;

  // ---- Device hooks ----
  void onStartStimuli(zio::endpoint::StimuliType type, int variant, const std::vector<int>& speakers) override;
  float onStimuliProgress() override;
  void onStopStimuli() override;
  void onMeasurementModeEntered() override;
  void onMeasurementModeExited() override;
  bool hasCaptureBackend() const override;
  bool hasPlaybackBackend() const override;
  int getNumberOfConnectedMics() const override;
  zio::endpoint::GainInfo onGetMicGainInfo() const override;
  std::string onGetMicChannelInfo(int index) const override;
  void onSetMicGain(float dB) override;
  float onGetMicGain() const override;
  zio::endpoint::GainInfo onGetSpeakerGainInfo() const override;
  void onSetSpeakerGain(float dB) override;
  float onGetSpeakerGain() const override;
  zio::endpoint::GainInfo onGetStimuliGainInfo() const override;
  void onSetStimuliGain(int channel, float dB) override;
  float onGetStimuliGain(int channel) const override;
  zio::endpoint::OperationMode onGetOperationMode() const override;
  void onSetOperationMode(const zio::endpoint::OperationMode& mode) override;
  zio::endpoint::SlotInfo onGetSlotInfo(int slot) const override;
  int onGetActiveSlot() const override;
  void onSetActiveSlot(int slot) override;
  // A selection made elsewhere than through this service (the REST API), judged and answered as
  // onSetActiveSlot: the service's Notifications client hears of it, as of any change it did not
  // make itself.
  void selectSlotFromElsewhere(int slot);
  void onSetFilterSlot(int slot, std::shared_ptr<zio::endpoint::FilterSlot> filter,
                       std::function<void(float)> progress) override;
  void onSetFilterSlotSigned(int slot, const std::string& data) override;
  void onSetFilterSection(int slot, int section, std::shared_ptr<zio::endpoint::FilterSection> filter,
                          std::function<void(float)> progress) override;
  void onFilterUpdated(int slot, const zio::endpoint::SlotInfoUpdate& update) override;
  void onFilterSlotDeleted(int slot) override;
  zio::endpoint::FilterType onGetHarthFilterType() const override;
  std::vector<filter_control_section_info_msg> getBackendFilterSectionInfo() override;
  backend_streaming_info getBackendStreamingInfo() override;
  int onGetStimuliSampleRate() override;
  bool getBackendTeltraInfo() override;

  // ---- For tests and the test host ----
  const zhdsp_config& dspConfig() const { return m_host.dspConfig(); }
  const Config& config() const { return m_config; }
  bool hasRuntime() const { return m_host.hasRuntime(); }
  // Prepared at a rate no runtime runs at: the loudspeakers play uncorrected, at the set volume.
  bool playsUncorrected() const { return m_host.uncorrected(); }
  // The rates the room correction runs at with this device's configuration, as ranges in Hz (both
  // ends included), lowest first: the runtime's bands less the rates its filters cannot be built at.
  std::vector<std::pair<int, int>> correctedRates() const;
  zhdsp* runtime() const { return m_host.runtime(); }
  float masterGainTarget() const { return m_host.masterGainTarget(); }
  const std::map<int, double>& channelGainOverrides() const { return m_channelGainOverrides; }
  const std::map<int, double>& channelDelayOverrides() const { return m_channelDelayOverrides; }
  std::chrono::steady_clock::time_point lastProcessTime() const { return m_host.lastProcessTime(); }

 private:
  // The runtime's configuration before any slot chose its topologies.
  static zhdsp_config initialDspConfig(const Config& config);
  // The lowest device rate a runtime is built for.
  static constexpr int kLowestRate = RuntimeHost::kLowestRate;
  // The highest rate a slot's filters run at (a higher device rate runs them sub-sampled).
  static constexpr int kHighestChainRate = 48000;
  // SlotLoader::plan for this device at this rate, with its overrides; throws SlotRefused.
  SlotLoader::Plan planSlot(const zio::endpoint::FilterSlot& filter, int rate) const;
  // Throws SlotRefused for a slot that the device would refuse to play at its rate (before any
  // rate was prepared: for what does not depend on it).
  void judgeSlot(const zio::endpoint::FilterSlot& filter) const;
  // Throws SlotRefused for a transferred slot that the device would refuse to play at its rate or
  // at a rate up to 48 kHz that the slot fills.
  void judgeTransfer(const zio::endpoint::FilterSlot& filter) const;
  // Keeps the description's filter variants at rates the device plays only.
  void offerPlayableRates();
  // onSetActiveSlot for a client of this service (which knows of its own change) or another one.
  void selectSlot(int slot, bool byServiceClient);
  // The slot store; a device without one answers the slot hooks with UNIMPLEMENTED.
  filter::FilterManager& store() const;
  void bypassRoomCorrection();
  // Builds the runtime for the format and topologies (RuntimeHost::prepare) and describes it.
  void prepareRuntime(int sampleRate, int blockSize, zhdsp_harth_topology harth, zhdsp_teltra_topology teltra,
                      bool holdInput = false);
  // The streaming format the description reports for a prepared runtime.
  void describeStreamingFormat(int sampleRate, int blockSize);
  int equaliserRate() const;

  // ---- The audio side (declared first: it outlives the model's listeners) ----
  PlaybackQueue m_playback;
  RuntimeHost m_host;
  SlotLoader m_loader;

  // Model views, in registration order (removed in reverse by destruction).
  parameter::Parameter<zio::endpoint::OperationMode>::View m_operationModeParam;
  parameter::Parameter<float>::View m_speakerGainParam;
  parameter::Parameter<float>::View m_lowEqGainParam;
  parameter::Parameter<float>::View m_highEqGainParam;
  parameter::Parameter<float>::View m_gainOffsetParam;
  parameter::Parameter<ActiveSlot>::View m_activeSlotParam;
  parameter::Parameter<bool>::View m_measurementModeParam;
  parameter::Parameter<int>::View m_slotUpdatedParam;
  parameter::Parameter<int>::View m_slotDeletedParam;

  // The runtime is built, loaded, released and changed by one thread at a time: the thread that
  // prepares audio (a change of the device's rate) and the model's listeners (a slot switch that
  // rebuilds it for the slot's topology, the equaliser, the operation mode) take turns here. The
  // audio thread never takes it. Recursive: a load rebuilds, a rebuild's sync sets the mode.
  mutable std::recursive_mutex m_runtimeMutex;

  // The outcome of the latest activeSlotChanged, for a SetActiveSlot waiting on the model's
  // listener: how many have ended, the slot of the last one and its failure (empty: loaded).
  mutable std::mutex m_slotOutcomeMutex;
  std::condition_variable m_slotOutcomeCv;
  uint64_t m_slotOutcomes = 0;
  int m_slotOutcomeSlot = -1;
  std::string m_slotOutcomeError;
  // The latest refused load: its outcome's number, slot and reason.
  uint64_t m_slotRefusal = 0;
  int m_slotRefusalSlot = -1;
  std::string m_slotRefusalError;
  // The slot whose refusal is giving the selection back (-1: none), until its outcome.
  int m_slotBeingRefused = -1;
  void reportSlotOutcome(int slot, const std::string& error);

  Config m_config;
  EndpointModel* m_model;
  std::atomic<int> m_activeSlot{-1};
  // The slot a refusal gave the selection back to, until its load has said that it plays again.
  std::atomic<int> m_slotGivenBack{-1};
  std::shared_ptr<filter::FilterManager> m_filterManager;
  // Installed on the store while the device exists; the store's earlier hook comes back after.
  filter::ApplicationSlotFileHook m_slotFileHook;
  filter::FilterManager::FilterStoreHook* m_previousSlotFileHook = nullptr;

  // The runtime's configuration as the device was made (what the backend hooks report).
  zhdsp_config m_initialDspConfig{};
  std::atomic<bool> m_filteringActive{false};
  std::map<int, double> m_channelGainOverrides;
  std::map<int, double> m_channelDelayOverrides;

  // Held by the stimulus hooks for their whole run (one poster of runtime operations at a time).
  std::mutex m_stimuliMutex;

  std::unique_ptr<zrpc::Server> m_playbackServer;
};
