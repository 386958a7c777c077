#pragma once
// The application's endpoint device: the endpoint service's hooks on one zhdsp runtime instance
// that the audio callback drives block by block, and (with streaming) the local playback server
// whose stream replaces the corrected signal.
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
#include <vector>

#include "endpoint/audio/Block.h"
#include "endpoint/audio/Fifo.h"
#include "endpoint/backend/backend_messages.h"
#include "endpoint/store/ApplicationSlotFileHook.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "endpoint/device/EndpointModel.h"
#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_gain_processor.h"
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

    // Reads the settings keys with their defaults. An unknown "filterType" is logged at ERROR
    // ("Filter type setting <text> not supported, using default 'DRFIR'") and gives DRFIR; an
    // unknown "teltra" is logged at ERROR and gives 0; a "dspGain" outside the runtime's range is
    // logged at WARNING and gives 0 dB.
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
  void processBlock(audio::Block& buffer);

  // Reads the slot's filter from the slot store and loads it (loadFilterToDSP). Throws what the
  // store throws for a slot it does not hold, and what the load throws.
  void setActiveSlotToDSP(int slot, bool force);
  // Loads a slot's filter into the running runtime (restarting it first when the slot needs
  // another topology, or with force): one filter-sender task per blob, the speaker alignment, then
  // the operation mode. Throws std::runtime_error naming what failed; the runtime then keeps what
  // it played. The slot store calls this with the filter it holds for the slot.
  void loadFilterToDSP(int slot, const zio::endpoint::FilterSlot& filter, bool force);
  // The topologies a slot's filter needs; throw std::runtime_error for a filter without a HARTH
  // section or of a type the runtime cannot run.
  static zhdsp_harth_topology harthTopologyOf(const zio::endpoint::FilterSlot& filter);
  static zhdsp_teltra_topology teltraTopologyOf(const zio::endpoint::FilterSlot& filter);

  // ---- What the application reads (any thread) ----
  // The sample rate and block size last given to prepareInternal (0 before).
  int preparedSampleRate() const { return m_sampleRate.load(std::memory_order_relaxed); }
  int preparedBlockSize() const { return m_blockSize.load(std::memory_order_relaxed); }
  // The larger of the runtime's inputs and outputs, as last prepared.
  int processingChannelCount() const { return m_processingChannels.load(std::memory_order_relaxed); }
  // The runtime's outputs; 0 without a runtime.
  int outputChannelCount() const { return m_outputChannels.load(std::memory_order_relaxed); }
  // The overrides as set (speaker index -> dB / ms); set and read on the model's thread.
  const std::map<int, double>& channelGainMap() const { return m_channelGainOverrides; }
  const std::map<int, double>& channelDelayMap() const { return m_channelDelayOverrides; }

  // ---- Model listeners ----
  // What the model's active-slot listener calls: loads the slot; when it cannot be loaded the
  // failure is logged at ERROR, room correction is bypassed and the active-slot parameter goes back
  // to the slot that played before (which its listener loads again) or to none, so that no reader
  // names a slot that does not play; a negative slot (none selected) bypasses it quietly. Never
  // throws (no exception may leave a listener).
  // Its outcome also answers the SetActiveSlot that is waiting for it.
  void activeSlotChanged(int slot);
  void setStateToDSP(const zio::endpoint::OperationMode& mode);
  void setGainOffsetToDSP();
  void setMasterGainToDSP(float dB);
  void setLowEqToDSP(float dB);
  void setHighEqToDSP(float dB);

  // Speaker index -> gain (dB) / delay (ms) that replace the slot's alignment; set by the model
  // before the runtime is used.
  void setChannelGainOverrides(std::map<int, double> overrides) { m_channelGainOverrides = std::move(overrides); }
  void setChannelDelayOverrides(std::map<int, double> overrides) { m_channelDelayOverrides = std::move(overrides); }

  // ---- Playback server handlers ----
  // The longest stream block accepted (it also bounds what a data request may carry).
  static constexpr int kMaxPlaybackFrames = 16384;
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
  const zhdsp_config& dspConfig() const { return m_dspConfig; }
  const Config& config() const { return m_config; }
  bool hasRuntime() const { return m_hasRuntime.load(std::memory_order_acquire); }
  zhdsp* runtime() const { return m_runtime; }
  float masterGainTarget() const { return m_masterGainTarget.load(std::memory_order_relaxed); }
  const std::map<int, double>& channelGainOverrides() const { return m_channelGainOverrides; }
  const std::map<int, double>& channelDelayOverrides() const { return m_channelDelayOverrides; }
  std::chrono::steady_clock::time_point lastProcessTime() const;

 private:
  void freeRuntime();
  // Throws std::runtime_error when the runtime cannot be built with these topologies.
  void checkTopologyRuns(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra) const;
  // The slot store; a device without one answers the slot hooks with UNIMPLEMENTED.
  filter::FilterManager& store() const;
  void bypassRoomCorrection();
  // Builds the runtime for the format and topologies while processing is suspended; failures
  // are logged and leave no runtime. holdInput: keep the new runtime's input silent until
  // m_inputHeld is cleared.
  void prepareRuntime(int sampleRate, int blockSize, zhdsp_harth_topology harth, zhdsp_teltra_topology teltra,
                      bool holdInput = false);
  void selectTopology(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra);
  // The runtime's input and output configuration from the description, in the allocator; throws
  // for a description the runtime cannot take.
  void configureIo(zdsp_allocator* allocator);
  // Allocates and initialises the runtime and its input stage, then hands them to the audio
  // thread; throws naming the step that failed.
  void buildRuntime(int sampleRate, int blockSize, bool holdInput);
  // The streaming format the description reports for a prepared runtime.
  void describeStreamingFormat(int sampleRate, int blockSize);
  int equaliserRate() const;
  // zhdsp_process behind the escape target; 0, or the escape code.
  int runRuntime(int frames);
  void playStream(audio::Block& buffer);
  // fromRuntime: the block came from the runtime (not from a stream).
  void applyHandshake(audio::Block& buffer, bool pending, bool ack, bool fromRuntime);
  void continueFadeIn(audio::Block& buffer);
  // The new runtime's input: silent while held, then ramped in (audio thread).
  void fadeInInputs(int frames);
  void applyMasterGain(audio::Block& buffer);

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

  // The outcome of the latest activeSlotChanged, for a SetActiveSlot waiting on the model's
  // listener: how many have ended, the slot of the last one and its failure (empty: loaded).
  std::mutex m_slotOutcomeMutex;
  std::condition_variable m_slotOutcomeCv;
  uint64_t m_slotOutcomes = 0;
  int m_slotOutcomeSlot = -1;
  std::string m_slotOutcomeError;
  // The latest refused load: its outcome's number, slot and reason.
  uint64_t m_slotRefusal = 0;
  int m_slotRefusalSlot = -1;
  std::string m_slotRefusalError;
  void reportSlotOutcome(int slot, const std::string& error);

  Config m_config;
  EndpointModel* m_model;
  std::atomic<int> m_activeSlot{-1};
  std::shared_ptr<filter::FilterManager> m_filterManager;
  // Installed on the store while the device exists; the store's earlier hook comes back after.
  filter::ApplicationSlotFileHook m_slotFileHook;
  filter::FilterManager::FilterStoreHook* m_previousSlotFileHook = nullptr;

  // ---- Runtime (changed only while the audio thread keeps off it: before audio starts, after it
  // stops, or between the restart acknowledgement and the end of the rebuild) ----
  zhdsp_config m_initialDspConfig{};
  zhdsp_config m_dspConfig{};
  zhdsp_io_config m_ioConfig{};
  zdsp_malloc_allocator m_allocatorStorage{};
  zdsp_allocator* m_allocator = nullptr;
  zhdsp* m_runtime = nullptr;
  zdsp_gain_processor* m_inputGain = nullptr;
  float** m_inputBuffers = nullptr;
  float** m_inputPtrs = nullptr;
  float** m_outputPtrs = nullptr;
  std::atomic<int> m_sampleRate{0};
  std::atomic<int> m_blockSize{0};
  std::atomic<int> m_stimuliSampleRate{0};
  // Published after the runtime is complete, cleared before it is freed.
  std::atomic<bool> m_hasRuntime{false};
  std::atomic<int> m_processingChannels{0};
  std::atomic<int> m_outputChannels{0};
  bool m_filterLoaded = false;
  bool m_subSamplingLoaded = false;
  std::atomic<bool> m_filteringActive{false};
  std::map<int, double> m_channelGainOverrides;
  std::map<int, double> m_channelDelayOverrides;

  // Held by the stimulus hooks for their whole run.
  std::mutex m_stimuliMutex;

  // ---- Runtime operations handed to the audio thread ----
  // Flushing the runtime must not overlap its processing, and a stimuli start or stop goes with a
  // flush: a control thread posts the operation and the audio thread runs it at the start of its
  // next block. One poster at a time (under m_stimuliMutex).
  enum class RuntimeTask { StartSequence, StartLevelCalibration, Stop };
  struct RuntimeRequest {
    RuntimeTask task = RuntimeTask::Stop;
    int32_t sequence[ZDSP_MAX_CHANNELS + 1] = {};
    int count = 0;  // 0: the runtime's built-in sequence
    int channel = 0;
    int result = 0;
  };
  enum RequestState : int { kRequestIdle, kRequestPosted, kRequestTaken, kRequestDone };
  // Posts the request and waits until a block has run it: its result, or -1 when no block came in
  // time (a start is then withdrawn and a stop left for the next block) or the runtime went away.
  int runOnAudioThread(const RuntimeRequest& request);
  // Takes back a request that no block has taken; waits for one that a block is running.
  void withdrawRequest();
  // On the audio thread, at the start of a block that has the runtime.
  void serviceRuntimeRequest();
  // Throws FAILED_PRECONDITION (no message) when no block has come for 50 block durations.
  void checkAudioRunning() const;
  RuntimeRequest m_request;
  std::atomic<int> m_requestState{kRequestIdle};

  // ---- Playback ----
  // Serialises the playback handlers, so a start or stop never replaces the queue under a data
  // request that is still pushing.
  std::mutex m_playbackControlMutex;
  std::mutex m_playbackMutex;
  std::unique_ptr<audio::Fifo> m_playbackFifo;
  // The open stream's bytes per data request, read by the server beside the handlers; 0 when closed.
  std::atomic<size_t> m_playbackDataBytes{0};
  std::unique_ptr<zrpc::Server> m_playbackServer;
  // Takes the queue from the audio thread; call with m_playbackControlMutex held.
  void closePlaybackQueue();

  // ---- The runtime hand-over ----
  // While a ProcessingSuspension lives, the audio thread keeps off the runtime and its blocks
  // are silent, so that the runtime may be freed and rebuilt; processing resumes when it ends.
  // A playing runtime fades out over one block first (the audio thread acknowledges it), as a
  // plug-in host's suspendProcessing hands its audio thread off during a rebuild.
  class ProcessingSuspension {
   public:
    ~ProcessingSuspension();
    ProcessingSuspension(const ProcessingSuspension&) = delete;
    ProcessingSuspension& operator=(const ProcessingSuspension&) = delete;

   private:
    friend class EndpointDeviceImpl;
    explicit ProcessingSuspension(EndpointDeviceImpl& device) : m_device(device) {}
    EndpointDeviceImpl& m_device;
  };
  // Takes the runtime from the audio thread: waits up to 100 ms for a block to fade out and
  // acknowledge, then for any block still inside to leave. Call from the thread that prepares.
  ProcessingSuspension suspendProcessing();
  void waitForBlockToLeave() const;

  // ---- Audio thread ----
  std::atomic<bool> m_restartPending{false};
  std::atomic<bool> m_restartAck{false};
  // Set while the first runtime is built (nothing to fade out): blocks stay silent.
  std::atomic<bool> m_starting{false};
  // Set while the audio thread is inside processBlock.
  std::atomic<bool> m_inProcessBlock{false};
  std::mutex m_restartMutex;
  std::condition_variable m_restartCv;
  // The fade in of a stream's blocks after a restart (audio thread only): frames of the ramp
  // played and its length; m_fadeInDone -1 when none runs.
  int m_fadeInDone = -1;
  int m_fadeInLength = 0;
  // A new runtime comes in through its input: the input is ramped in from silence, so whatever the
  // runtime's latency and its filter's onset, its output rises smoothly. Frames of the ramp done
  // and its length (audio thread; set before the runtime is handed to it), -1 when none runs.
  int m_inputFadeDone = -1;
  int m_inputFadeLength = 0;
  // Set while a slot switch rebuilds the runtime and loads the slot into it: the new runtime's
  // input stays silent until the slot's filter is in place, and the ramp in starts only then, so
  // the filter's own start is not heard as a step.
  std::atomic<bool> m_inputHeld{false};
  // The input gain offset (linear) for the gain processor, which only the audio thread changes;
  // the value it applied last (NaN: none yet on this runtime).
  std::atomic<float> m_inputGainTarget{1.0f};
  float m_inputGainApplied = 0.0f;
  std::atomic<float> m_masterGainTarget{0.0f};
  float m_masterGainCurrent = 0.0f;
  std::atomic<int64_t> m_lastProcessTime{0};
};
