#include "app/shell/StandalonePluginHolder.h"

#include "log/log.h"
#include "platform/VadRing.h"
#include "app/base/Settings.h"
#include "app/processor/PluginProcessor.h"
#include "app/processor/StateRestore.h"
#include "app/shell/AudioOutputs.h"
#include "app/processor/JackAudio.h"
#include "app/shell/MousePoll.h"
#include "app/shell/ProcessorAttachment.h"
#include "vad/AudioSystem.h"
#include "vad/SharedMemory.h"

namespace juce {

StandalonePluginHolder::StandalonePluginHolder(PropertySet* settingsToUse) : settings(settingsToUse) {
  outputChannelCount = 16;
  expectedOutputDeviceName = {};
  createPlugin();
  vad::setUpSharedMemory();
  restorePluginState();

  // Only JACK, and our own type of it: the device manager adds the framework's types to an empty list
  // only, and theirs reads the graph's names unchecked.
  deviceManager.addAudioDeviceType(jackaudio::makeJackDeviceType());
  deviceManager.addAudioCallback(this);
  deviceManager.addMidiInputDeviceCallback({}, &player);

  std::unique_ptr<XmlElement> savedSetup;
  if (settings != nullptr) {
    savedSetup = settings::xmlValue(*settings, "audioSetup");
    if (savedSetup != nullptr) expectedOutputDeviceName = savedSetup->getStringAttribute("audioOutputDeviceName");
  }
  const String firstOutput = savedSetup == nullptr ? chooseFirstOutput() : String();
  const String error = deviceManager.initialise(0, outputChannelCount, savedSetup.get(), true, firstOutput, nullptr);
  if (error.isNotEmpty()) ZLOG_ERROR("Audio device: %s", error.toRawUTF8());
  // A first start follows the device it opened, without storing it as the user's choice.
  if (expectedOutputDeviceName.isEmpty()) {
    if (auto* device = deviceManager.getCurrentAudioDevice()) expectedOutputDeviceName = device->getName();
  }
  deviceManager.addChangeListener(this);
  attachProcessor(deviceManager.getCurrentAudioDevice());
  audioServerChanges = vad::audiosystem::systemAudioServerChanges();
  startWatching();
}

StandalonePluginHolder::~StandalonePluginHolder() {
  stopTimer();
  fadeOutPlugin();
  deletePlugin();
  saveAudioDeviceState();
  deviceManager.removeMidiInputDeviceCallback({}, &player);
  deviceManager.removeAudioCallback(this);
  deviceManager.removeChangeListener(this);
}

PluginProcessor* StandalonePluginHolder::getPluginProcessor() const {
  return dynamic_cast<PluginProcessor*>(processor.get());
}

void StandalonePluginHolder::createPlugin() {
  AudioProcessor::setTypeOfNextNewPlugin(AudioProcessor::wrapperType_Standalone);
  std::unique_ptr<AudioProcessor> made(createPluginFilter());
  AudioProcessor::setTypeOfNextNewPlugin(AudioProcessor::wrapperType_Undefined);
  if (made->getBusCount(true) > 0 && made->canRemoveBus(true)) made->removeBus(true);
  processor = std::move(made);
  processor->disableNonMainBuses();
  processor->setRateAndBufferSizeDetails(44100, 512);
  auto* plugin = getPluginProcessor();
  if (plugin != nullptr) plugin->setRestartListener(this);
  attachment = std::make_unique<shell::ProcessorAttachment>(
      player, *processor, [plugin] { return plugin == nullptr || plugin->isPreparedToPlay(); });
}

void StandalonePluginHolder::fadeOutPlugin() {
  if (auto* plugin = getPluginProcessor()) plugin->fadeOutAudio();
}

void StandalonePluginHolder::deletePlugin() {
  player.setProcessor(nullptr);
  attachment.reset();
  processor.reset();
}

void StandalonePluginHolder::restorePluginState() {
  if (settings == nullptr || processor == nullptr) return;
  processorstate::restore(*settings, ::settings::key::filterState, *processor);
}

void StandalonePluginHolder::savePluginState() {
  if (settings == nullptr || processor == nullptr) return;
  MemoryBlock state;
  processor->getStateInformation(state);
  if (state == lastSavedState) return;
  lastSavedState = state;
  settings->setValue("filterState", state.toBase64Encoding());
}

void StandalonePluginHolder::saveAudioDeviceState() {
  if (deviceManager.getCurrentAudioDevice() == nullptr || settings == nullptr) return;
  const std::unique_ptr<XmlElement> setup = deviceManager.createStateXml();
  if (setup == nullptr) return;
  settings->setValue("audioSetup", setup->toString(XmlElement::TextFormat().singleLine()));
  expectedOutputDeviceName = setup->getStringAttribute("audioOutputDeviceName");
}

String StandalonePluginHolder::chooseFirstOutput() {
  auto* type = currentType();
  if (type == nullptr) {
    const auto& types = deviceManager.getAvailableDeviceTypes();
    type = types.isEmpty() ? nullptr : types.getFirst();
  }
  if (type == nullptr) return {};
  type->scanForDevices();
  return shell::chooseOutput(type->getDeviceNames(false), shell::systemDefaultOutputName());
}

AudioIODeviceType* StandalonePluginHolder::currentType() const {
  return const_cast<AudioDeviceManager&>(deviceManager).getCurrentDeviceTypeObject();
}

void StandalonePluginHolder::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                              int numOutputs, int numSamples,
                                                              const AudioIODeviceCallbackContext& context) {
  // The processor's input is the virtual device's ring, never the output device's inputs.
  silentInput.clear();
  player.audioDeviceIOCallbackWithContext(silentInput.getArrayOfReadPointers(), silentInput.getNumChannels(), outputs,
                                          numOutputs, numSamples, context);
}

void StandalonePluginHolder::audioDeviceAboutToStart(AudioIODevice* device) {
  silentInput.setSize(device->getActiveInputChannels().countNumberOfSetBits(), device->getCurrentBufferSizeSamples());
  silentInput.clear();
  attachProcessor(device);
  player.audioDeviceAboutToStart(device);
  player.setMidiOutput(deviceManager.getDefaultMidiOutput());
  vad::writeOutputDeviceName(device->getName().toStdString());
}

void StandalonePluginHolder::attachProcessor(AudioIODevice* device) {
  // The player gives the processor the device's connected channels. JACK opens a device before it
  // has connected its ports, and starts it again once it has: until then there are no outputs to
  // give, a layout the processor refuses, and the player plays silence without it.
  if (attachment != nullptr) attachment->attach(device);
}

void StandalonePluginHolder::audioDeviceStopped() {
  player.setMidiOutput(nullptr);
  player.audioDeviceStopped();
  silentInput.setSize(0, 0);
}

void StandalonePluginHolder::handleMessage(const Message& message) {
  ZLOG_DEBUG("Restart device message received");
  auto* device = deviceManager.getCurrentAudioDevice();
  if (device == nullptr) return;
  // The device starts its callback again by itself once the graph runs at a new rate, and on a busy
  // machine the rate's notice is often handled after that: a reopening then would only silence the
  // sound a while longer (its ports connect one by one, and each step starts it once more).
  const auto* restart = dynamic_cast<const ::PluginProcessor::DeviceRestart*>(&message);
  if (restart != nullptr && restart->rate > 0 && runsAt(device, restart->rate)) {
    ZLOG_INFO("The audio device already plays at %d Hz: not reopened", restart->rate);
    return;
  }
  player.setProcessor(nullptr);
  deviceManager.closeAudioDevice();
  deviceManager.restartLastAudioDevice();
  attachProcessor(deviceManager.getCurrentAudioDevice());
}

bool StandalonePluginHolder::runsAt(AudioIODevice* device, int rate) const {
  const auto* plugin = getPluginProcessor();
  return device->isPlaying() && roundToInt(device->getCurrentSampleRate()) == rate && plugin != nullptr &&
         plugin->isPreparedToPlay() && roundToInt(plugin->getSampleRate()) == rate;
}

void StandalonePluginHolder::changeListenerCallback(ChangeBroadcaster*) { saveAudioDeviceState(); }

void StandalonePluginHolder::timerCallback() {
  // Restarted by JUCE at mouse events; while the window is in the tray nothing else stops it.
  shell::stopGlobalMousePoll();
  // Stored on every tick, not only while a chosen device plays: the save compares the bytes, and a
  // crash must not take the user's changes with it.
  if (++ticks % kStateTicks == 0) savePluginState();
  // Dropouts the audio system reported (or callbacks that overran): one record per change, so that
  // a user's log tells a glitch of the machine from one of the program.
  const int xruns = deviceManager.getXRunCount();
  if (xruns != loggedXRuns) {
    ZLOG_INFO("Audio device xruns: %d", xruns);
    loggedXRuns = xruns;
  }
  auto* device = deviceManager.getCurrentAudioDevice();
  // Every road that restarts the device ends with the processor prepared for it: one that did not
  // (no start came once its outputs were connected, a prepare that failed) is mended here, within
  // one watch.
  if (attachment != nullptr) attachment->keep(device);
  if (expectedOutputDeviceName.isEmpty()) return;

  // The audio server went away or came (back): PipeWire's JACK library tells its clients nothing of a
  // server that left, and a device's client never reaches the next one. The device is closed, and
  // opened anew below once its output is listed again, so the processor is prepared again, and the
  // virtual device's bridge connects to the server that runs now.
  const std::uint64_t serverChanges = vad::audiosystem::systemAudioServerChanges();
  if (serverChanges != audioServerChanges) {
    audioServerChanges = serverChanges;
    if (device != nullptr) {
      player.setProcessor(nullptr);
      deviceManager.closeAudioDevice();
      device = nullptr;
    }
    chosenDeviceAbsent = true;
    serverBackAt = jmax<uint32>(1, Time::getMillisecondCounter());
  }
  // The virtual device's helper is started again after the server (the server's module comes with
  // it): the processor's bridge looks for the virtual device when it is prepared, so the device waits
  // for it, a while.
  if (serverBackAt != 0) {
    if (!virtualDeviceListed() && Time::getMillisecondCounter() - serverBackAt < kVirtualDeviceWaitMs) return;
    serverBackAt = 0;
  }

  const bool playing = device != nullptr && device->getName() == expectedOutputDeviceName &&
                       device->getActiveOutputChannels().countNumberOfSetBits() > 0;
  if (playing && !chosenDeviceAbsent) return;

  // JACK keeps our client when the device goes: it is gone while it is not listed, and back once it
  // is, and then our ports must be connected to it again.
  auto* type = currentType();
  if (type == nullptr) return;
  type->scanForDevices();
  if (!type->getDeviceNames(false).contains(expectedOutputDeviceName)) {
    chosenDeviceAbsent = true;
    return;
  }
  chosenDeviceAbsent = false;
  reopenChosenDevice();
}

bool StandalonePluginHolder::virtualDeviceListed() {
  try {
    const auto system = vad::audiosystem::systemAudioSystem();
    return system->audioDeviceForUID(platform::kVadDeviceUID) != vad::audiosystem::kUnknownObject;
  } catch (const std::exception&) {
    return false;
  }
}

void StandalonePluginHolder::reopenChosenDevice() {
  ZLOG_INFO("Output device '%s' is back", expectedOutputDeviceName.toRawUTF8());
  player.setProcessor(nullptr);
  std::unique_ptr<XmlElement> setup = settings != nullptr ? settings::xmlValue(*settings, "audioSetup") : nullptr;
  if (setup != nullptr) {
    setup->setAttribute("deviceType", deviceManager.getCurrentAudioDeviceType());
    // As many outputs as at start-up, not the processor's current bus: JACK reports the ports it has
    // connected so far while it opens, so the bus can be narrower than the device for a moment, and
    // a relink sized by it left the right loudspeaker unconnected.
    deviceManager.initialise(0, outputChannelCount, setup.get(), true, {}, nullptr);
  } else {
    deviceManager.closeAudioDevice();
    deviceManager.restartLastAudioDevice();
  }
  attachProcessor(deviceManager.getCurrentAudioDevice());
  if (processor) processor->reset();
}

}  // namespace juce
