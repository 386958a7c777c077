#pragma once
// Runs the processor as a program: makes it, maps the virtual device's ring, owns the audio device
// and the player, restores and stores the processor state and the device set-up in the window
// settings, follows the chosen output device when it goes and comes back, and reopens the device
// when the processor asks for it.
//
// The output goes through JACK (PipeWire's JACK server on a desktop): ALSA's PCMs that follow the
// default output would play the processor's output back into the virtual device.

#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_events/juce_events.h>

class PluginProcessor;
namespace shell {
class ProcessorAttachment;
}

namespace juce {

class StandalonePluginHolder : private AudioIODeviceCallback,
                               private Timer,
                               private ChangeListener,
                               private MessageListener {
 public:
  // How often the device is watched; the state is stored every kStateTicks watches (2 s).
  static constexpr int kWatchMs = 500;
  static constexpr int kStateTicks = 4;
  // How long the device waits for the virtual device after the audio server came back.
  static constexpr uint32 kVirtualDeviceWaitMs = 10000;

  // settings: the window settings' user file, not owned; may be null (nothing restored or stored).
  explicit StandalonePluginHolder(PropertySet* settings);
  ~StandalonePluginHolder() override;

  virtual void createPlugin();
  virtual void deletePlugin();
  // Fades the processor's output out before the player lets it go, so that leaving (whichever way
  // the program quits) never cuts the sound mid-waveform. Message thread.
  void fadeOutPlugin();

  void savePluginState();
  void saveAudioDeviceState();

  AudioProcessor* getProcessor() const { return processor.get(); }
  PluginProcessor* getPluginProcessor() const;
  PropertySet* getSettings() const { return settings; }

  // The device watch and state store; the settings dialog and suspend stop it.
  void startWatching() { startTimer(kWatchMs); }
  void stopWatching() { stopTimer(); }

  PropertySet* settings = nullptr;
  std::unique_ptr<AudioProcessor> processor;
  AudioDeviceManager deviceManager;
  AudioProcessorPlayer player;
  int outputChannelCount = 16;

 private:
  void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                        int numOutputs, int numSamples,
                                        const AudioIODeviceCallbackContext& context) override;
  void audioDeviceAboutToStart(AudioIODevice* device) override;
  void audioDeviceStopped() override;
  void handleMessage(const Message&) override;
  void changeListenerCallback(ChangeBroadcaster*) override;
  void timerCallback() override;

  void restorePluginState();
  // The first start's output: the audio system's default output, never the virtual device.
  String chooseFirstOutput();
  AudioIODeviceType* currentType() const;
  void reopenChosenDevice();
  // Whether the device plays, and the processor is prepared, at `rate`.
  bool runsAt(AudioIODevice* device, int rate) const;
  // Whether the audio server lists the virtual device (the helper's sink, or the server module's).
  static bool virtualDeviceListed();
  void attachProcessor(AudioIODevice* device);

  std::unique_ptr<shell::ProcessorAttachment> attachment;
  AudioBuffer<float> silentInput;
  MemoryBlock lastSavedState;
  String expectedOutputDeviceName;
  bool chosenDeviceAbsent = false;
  // The audio server's comings and goings seen so far (vad::audiosystem::systemAudioServerChanges),
  // and when the last one was seen while the device waits for the virtual device (0: it waits not).
  std::uint64_t audioServerChanges = 0;
  uint32 serverBackAt = 0;
  int ticks = 0;
  int loggedXRuns = 0;
};

}  // namespace juce
