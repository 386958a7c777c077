#pragma once
// The application's audio processor: the host parameters and their bridges to the model, the
// output layouts, the audio path from the virtual device through the endpoint device's DSP, and
// the saved state. It is made as VADProcessor (createPluginFilter), which adds the virtual-device
// input.
//
// Threads: construction, the bridges, layouts and state run on the message thread; prepare,
// release and reset on the thread that starts or stops the audio device; processBlock on the
// audio thread, where nothing allocates, logs, blocks or makes a system call: the state it reads
// that other threads change is held in atomics set together with the layout.

#include <array>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "parameter/ActiveSlot.h"
#include "parameter/Parameter.h"
#include "zio/endpoint/device_info.pb.h"
#include "zio/endpoint/operation_mode.pb.h"

namespace plugindata {
class PluginData;
}
class PluginCustomLookAndFeel;

class PluginProcessor : public juce::AudioProcessor, public juce::AudioProcessorValueTreeState::Listener {
 public:
  // Host parameter ids (and the property names of the saved state).
  static const juce::String m_paramGain;
  static const juce::String m_paramLowEQ;
  static const juce::String m_paramHighEQ;
  static const juce::String m_paramFilterState;
  static const juce::String m_paramFilterSlot;
  static const juce::String m_paramDelayCompensation;
  static const juce::String m_paramGainCompensation;
  static const juce::String m_paramChannels;
  static const juce::String m_paramDeviceName;
  static const juce::String m_paramChannelMapping;
  static const juce::String m_paramCustomChannelsConfig;
  static const juce::String m_paramCustomChannelsRouting;
  static const std::vector<juce::String> m_paramGainOffsets;

  static constexpr int kMaxChannels = 36;
  // How long a fade out waits for the graph to take the faded block: far above a late cycle of a
  // loaded machine (100 ms seen), short enough that a dead graph delays a quit by a moment only.
  static constexpr int kFadeWaitMs = 500;
  // Silence after each prepare: the audio backend restarts the device while it connects its ports
  // one by one (JACK), and a restart cuts whatever plays.
  static constexpr double kSettleSeconds = 0.3;
  // The longest the output waits in silence for the chosen slot's filter after a prepare.
  static constexpr double kSlotWaitSeconds = 5.0;

  // The editor lives in the program, which this library cannot link: the program registers the
  // factory at start. Without one, createEditor gives a generic editor.
  using EditorFactory = std::function<juce::AudioProcessorEditor*(PluginProcessor&)>;
  static void setEditorFactory(EditorFactory factory);

  PluginProcessor();
  ~PluginProcessor() override;

  // ---- juce::AudioProcessor ----
  const juce::String getName() const override;
  void prepareToPlay(double sampleRate, int blockSize) override;
  void releaseResources() override;
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  using juce::AudioProcessor::processBlock;
  double getTailLengthSeconds() const override;
  bool acceptsMidi() const override { return false; }
  bool producesMidi() const override { return false; }
  bool isMidiEffect() const override { return false; }
  void reset() override;
  juce::AudioProcessorEditor* createEditor() override;
  bool hasEditor() const override { return true; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock& destData) override;
  void setStateInformation(const void* data, int sizeInBytes) override;
  void processorLayoutsChanged() override;
  bool isBusesLayoutSupported(const BusesLayout& layout) const override;

  // ---- juce::AudioProcessorValueTreeState::Listener ----
  void parameterChanged(const juce::String& id, float value) override;

  virtual int getCurrentVADInputCount() const { return 0; }
  // Resynchronisations of the virtual device's ring since the processor was made (a ring that
  // lost or repeated audio); message thread.
  virtual std::uint32_t getVADResyncCount() const { return 0; }
  // The ring reader's late pulls (a cycle or more without one) and its moves back to its distance to
  // the writer, since the processor was made; any thread.
  virtual std::uint32_t getVADLatePullCount() const { return 0; }
  virtual std::uint32_t getVADRealignCount() const { return 0; }

  // ---- Construction and host parameters ----
  void setDeviceName(juce::String name);
  static juce::String getUuId();
  juce::AudioProcessorValueTreeState& getParameterState() { return *m_state; }
  std::shared_ptr<plugindata::PluginData> getModel() const { return m_model; }
  PluginCustomLookAndFeel& getLookAndFeel() { return *m_lookAndFeel; }
  const zio::endpoint::DeviceInfo& getDeviceInfo() const { return m_deviceInfo; }

  // ---- Channel sets and layouts ----
  void buildChannelsDropdownMenu();
  const juce::StringArray& getChannelSetList() const { return m_channelSetList; }
  // The list's names with the channel set each stands for.
  const std::map<std::string, juce::AudioChannelSet>& getChannelSetTable() const { return m_channelSetTable; }
  int currentChannelSetToDropDownID() const;
  // True when the caller still has to prepare the DSP.
  bool resetProcessorWithChannelSet(int id, bool force);
  // What the holder receives: `rate` when only the output's new rate asks for the restart (0: any
  // other reason). The device may have started again at that rate by the time it arrives.
  struct DeviceRestart : juce::Message {
    explicit DeviceRestart(int forRate) : rate(forRate) {}
    const int rate;
  };
  void restartAudioDevice(int forRate = 0);
  juce::AudioChannelSet getValidChannelsSetWithNumChannels(int n) const;
  void setUpCustomChannelRouting();
  // The holder's message target for restart requests (message thread).
  void setRestartListener(juce::MessageListener* listener) { m_restartListener = listener; }
  juce::AudioChannelSet getOutputChannelSet() const;
  int getMaximumOutputChannels() const { return m_maxOutputChannels; }
  int getRouting(int channel) const { return m_routing[size_t(channel)].load(std::memory_order_relaxed); }
  bool isProcessorInit() const { return m_processorInit.load(); }
  // Whether a prepare finished since the last release (a failed one did not).
  bool isPreparedToPlay() const { return m_playing.load(); }
  // The processor mutex: the audio thread only try-locks it and plays silence while it is held
  // (layout switch, sign-in and sign-out).
  std::mutex& getProcessorMutex() { return m_processorMutex; }
  // Fades the output out and keeps it silent until resumeAudio(), through the endpoint device's one
  // suspension (the one a runtime rebuild takes too): while the device plays, waits (at most
  // kFadeWaitMs) until the audio thread has played the faded block and been asked for the next one,
  // so that the graph has taken the fade before the caller stops or detaches anything. Output that
  // is silent already stays so. Message thread; the holder calls it before it lets the processor go
  // (every way of quitting), layout changes before the device restarts.
  void fadeOutAudio();

  // Runs `work` under the processor mutex with the output faded out before and faded in after: the
  // audio thread's blocks are silent while the mutex is held, and a silence that began mid-waveform
  // would click. Message thread; every road that holds the mutex while sound may play (the sign-in's
  // DSP preparation) goes through here.
  void runWithOutputFaded(const std::function<void()>& work);

  // Prepares the DSP for the current rate and block size and pushes every model parameter to it.
  // Under the processor mutex; the sign-in calls it for the account that signed in.
  void prepareDsp();

 protected:
  // The atomics the audio thread reads in place of the model's channel set and description.
  void refreshAudioThreadLayout();
  // Ends the silence; the signal comes back with a fade in that starts where it does.
  void resumeAudio();
  // Holds that overlap (a sign-in's DSP preparation during a layout change's device restart) each
  // keep the output silent: it fades out with the first and comes back only when the last ends.
  // Message thread, except endRestartHolds (the device's prepare).
  void holdOutput();
  void releaseOutput();
  // The current hold lasts until the restarted device is prepared: endRestartHolds ends every such
  // hold (and the silence, unless another hold is live).
  void keepHoldForRestart();
  void endRestartHolds();
  // Audio thread: the input was silent, so the signal that comes next fades in.
  void armFadeIn();

 private:
  // Message thread: fills the channel-order table not in use with the user's channel order of the
  // model's named layout; returns the value of m_channelOrder that puts it in use, and whether it
  // differs from the order in use.
  int prepareChannelOrder(bool& differs);
  // Audio thread: moves each channel of the block to its place in the user's channel order.
  void applyChannelOrder(juce::AudioBuffer<float>& buffer);
  void createBridges();
  void registerModelViews();
  void setDspParameters();
  // "filterSlot" is the user's choice, the model's active slot what plays: while none plays and the
  // layout's store holds the chosen slot, selects it in the model again (a transient prepare, a mono
  // one while the audio backend opens its device or one at a rate the slot cannot play, dropped it).
  void selectChosenSlot();
  // Says once, as it begins, that the device runs at a rate no runtime runs at (the sound plays
  // uncorrected).
  void tellUncorrectedRate(int rate, bool uncorrected);
  float hostValue(const juce::String& id) const;
  // Sets a host parameter to a plain value, normalised by its range, and notifies its listeners.
  void writeHost(const juce::String& id, float value);
  void writeHostIfDifferent(const juce::String& id, float value);
  bool isStandalone() const { return wrapperType == wrapperType_Standalone; }

  juce::StringArray m_channelSetList;
  std::shared_ptr<plugindata::PluginData> m_model;
  zio::endpoint::DeviceInfo m_deviceInfo;
  juce::AudioChannelSet m_inputChannelSet = juce::AudioChannelSet::stereo();
  juce::AudioChannelSet m_outputChannelSet = juce::AudioChannelSet::stereo();
  std::unique_ptr<juce::AudioProcessorValueTreeState> m_state;
  std::map<juce::String, std::function<void(float)>> m_bridges;
  std::mutex m_processorMutex;
  std::unique_ptr<parameter::Parameter<zio::endpoint::OperationMode>::View> m_operationModeView;
  std::unique_ptr<parameter::Parameter<float>::View> m_speakerGainView;
  std::unique_ptr<parameter::Parameter<ActiveSlot>::View> m_activeSlotView;
  std::unique_ptr<parameter::Parameter<float>::View> m_lowEqView;
  std::unique_ptr<parameter::Parameter<float>::View> m_highEqView;
  std::unique_ptr<parameter::Parameter<float>::View> m_gainOffsetView;
  std::unique_ptr<parameter::Parameter<bool>::View> m_speakersChangedView;

  // ---- Audio path and layouts ----
  juce::AudioBuffer<float> m_routingBuffer;
  std::map<std::string, juce::AudioChannelSet> m_channelSetTable;
  // Raised by the host's layout questions (a const operation).
  mutable int m_maxOutputChannels = 0;
  std::array<std::atomic<int>, kMaxChannels> m_routing{};
  std::atomic<bool> m_processorInit{true};
  bool m_layoutsApplied = false;
  // Counts the DSP preparations: a prepare learns whether the layout reset prepared the DSP.
  std::uint32_t m_dspPrepares = 0;
  // The rate no runtime runs at that the user was last told plays uncorrected (0: none): told once
  // as it begins, not at every prepare at it.
  int m_uncorrectedRateTold = 0;
  juce::MessageListener* m_restartListener = nullptr;
  // The model's output set is custom (empty or only discrete channels): the routing applies.
  std::atomic<bool> m_customLayout{false};
  // Input channels of the device description.
  std::atomic<int> m_inputCount{0};
  // Channels of the routing buffer, read by the audio thread.
  std::atomic<int> m_routingChannels{0};
  std::atomic<int> m_routingFrames{0};
  // The user's channel order: internal channel c takes the block's channel order[c]. Two tables, so
  // the message thread fills one while the audio thread reads the other; m_channelOrder holds the
  // table in use (bit 0) and its channel count (the other bits; 0 when the layout's own order holds).
  std::array<std::array<int, kMaxChannels>, 2> m_channelOrders{};
  std::atomic<int> m_channelOrder{0};
  // Between prepareToPlay and releaseResources: blocks come (a stopped device has nothing to fade).
  std::atomic<bool> m_playing{false};
  std::mutex m_holdMutex;  // the two counts below, and the suspension's end with them
  int m_outputHolds = 0;
  int m_restartHolds = 0;
  bool m_preparing = false;
  // Held by a reference so the header need not see the views' classes; made first, gone first.
  std::unique_ptr<PluginCustomLookAndFeel> m_lookAndFeel;
};

// createPluginFilter() (declared by JUCE) makes the processor the program runs: a VADProcessor,
// with the wrapper type that the caller set by AudioProcessor::setTypeOfNextNewPlugin.
