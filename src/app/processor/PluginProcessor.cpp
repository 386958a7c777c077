// The processor's construction, its host parameters and the bridges that keep each host parameter
// and the model parameter behind it equal in both directions.

#include "log/log.h"
#include "app/processor/PluginProcessor.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "app/base/MachineUuid.h"
#include "app/base/Logger.h"
#include "app/base/Settings.h"
#include "core/version.h"
#include "description/ServerInfo.h"
#include "app/model/PluginData.h"
#include "endpoint/store/FilterManager.h"
#include "app/views/PluginCustomLookAndFeel.h"

// Builds the parameter tree the host sees and ties it to the model. A host change arrives in
// parameterChanged, which looks up the id in m_bridges and writes the model under the matching
// view's id. A model change arrives in a view's callback, which writes the host parameter through
// writeHost. The constructor's order matters: device info, model, parameter tree, views,
// listeners, bridges, and last setDspParameters, which pushes the host values through those
// bridges. Slot selection and gain offset are linked, because the model holds one offset while the
// host holds one per slot.
const juce::String PluginProcessor::m_paramGain = "gain";
const juce::String PluginProcessor::m_paramLowEQ = "lowEQ";
const juce::String PluginProcessor::m_paramHighEQ = "highEQ";
const juce::String PluginProcessor::m_paramFilterState = "filterEnabled";
const juce::String PluginProcessor::m_paramFilterSlot = "filterSlot";
const juce::String PluginProcessor::m_paramDelayCompensation = "delayCompensation";
const juce::String PluginProcessor::m_paramGainCompensation = "gainCompensation";
const juce::String PluginProcessor::m_paramChannels = "channelSet";
const juce::String PluginProcessor::m_paramDeviceName = "deviceName";
const juce::String PluginProcessor::m_paramChannelMapping = "channelMapping";
const juce::String PluginProcessor::m_paramCustomChannelsConfig = "customChannelsConfig";
const juce::String PluginProcessor::m_paramCustomChannelsRouting = "customChannelsRouting";
// Indexed by filter slot, which counts from 0, while the ids count from 1: slot 0 uses
// "gainOffsetSlot1" and slot 7 uses "gainOffsetSlot8". Hosts and saved states find parameters by
// id, so these strings must stay as they are.
const std::vector<juce::String> PluginProcessor::m_paramGainOffsets = {
    "gainOffsetSlot1", "gainOffsetSlot2", "gainOffsetSlot3", "gainOffsetSlot4",
    "gainOffsetSlot5", "gainOffsetSlot6", "gainOffsetSlot7", "gainOffsetSlot8"};

namespace {

// Set while the slot view writes the host parameter (the parameter's listeners run on the writer's
// thread): the bridge then leaves the model alone.
thread_local bool t_slotFromModel = false;

// Function-local statics are created on first use, so a factory may be set even during another
// file's static initialisation.
std::mutex& editorFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

PluginProcessor::EditorFactory& editorFactory() {
  static PluginProcessor::EditorFactory factory;
  return factory;
}

// Equal as the host compares its float values: below the smallest normal float apart, or within
// one float epsilon of the larger of the two.
bool approximatelyEqual(float a, float b) {
  const float difference = std::fabs(a - b);
  // The relative test shrinks towards nothing near zero, so the FLT_MIN test covers that range. At
  // 5.0 the tolerance is about 0.0000006, so neighbouring floats count as equal, while -12.5 and
  // -12.4 differ. A NaN on either side fails both tests and counts as different.
  return difference < FLT_MIN || difference <= FLT_EPSILON * std::max(std::fabs(a), std::fabs(b));
}

// Rounds because an integer that went through the host's 0 to 1 range can come back slightly low:
// 2.9999998 must give 3, where a cast would give 2.
int nearestInt(float value) { return int(std::lround(value)); }

juce::String fixed6(float value) {
  char text[64];
  // The longest finite float takes 47 characters in this format, sign and six decimals included,
  // so 64 bytes hold it with its terminator.
  std::snprintf(text, sizeof text, "%f", double(value));
  return text;
}

std::unique_ptr<juce::AudioProcessorValueTreeState::Parameter> floatParameter(const juce::String& id,
                                                                              const juce::String& name, float min,
                                                                              float max, float defaultValue) {
  // The 0.1 step applies to what the host stores: a model gain of -12.34 becomes -12.3 in the host
  // parameter.
  return std::make_unique<juce::AudioProcessorValueTreeState::Parameter>(
      juce::ParameterID{id, 1}, name, juce::NormalisableRange<float>(min, max, 0.1f), defaultValue);
}

}  // namespace

// The factory is shared by all processors in the process, and a later call replaces the earlier
// one.
void PluginProcessor::setEditorFactory(EditorFactory factory) {
  std::lock_guard<std::mutex> lock(editorFactoryMutex());
  editorFactory() = std::move(factory);
}

PluginProcessor::PluginProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      m_lookAndFeel(std::make_unique<PluginCustomLookAndFeel>()) {
  // Relaxed order is enough, since no other thread can be using the processor while it is being
  // constructed.
  for (auto& route : m_routing) route.store(0, std::memory_order_relaxed);

  applog::processLogger();

  const deviceidentity::DeviceDescription description;
  // These fields must be filled before the model is created below, because its constructor is
  // given m_deviceInfo.
  m_deviceInfo.set_name(getName().toStdString());
  m_deviceInfo.set_manufacturer(description.manufacturer);
  m_deviceInfo.set_model_name(description.modelName);
  m_deviceInfo.set_unique_device_identifier(getUuId().toStdString());
  m_deviceInfo.set_num_speakers(description.numSpeakers);
  m_deviceInfo.set_num_mics(description.numMics);
  m_deviceInfo.set_num_filter_slots(description.numFilterSlots);

  // The cloud client's id names the wrapper the model runs in.
  plugindata::PluginData::setWrapperTypeName(getWrapperTypeDescription(wrapperType));
  m_model = std::make_shared<plugindata::PluginData>(m_deviceInfo, createPropertiesFile());

  ZLOG_UNDER(zolva::log::INFO, "PluginProcessor", "%s",
             std::string("Created: " + getName().toStdString() + " version: " + version::Belmot_Processor().toString())
                 .c_str());
  ZLOG_UNDER(zolva::log::INFO, "PluginProcessor", "%s",
             std::string("uuid: " + m_deviceInfo.unique_device_identifier()).c_str());

  buildChannelsDropdownMenu();

  // The model's settings were read from the file just now: it is not read again.
  const bool inputEQ = m_model->settings->getBoolValue("inputEQ", false);
  juce::AudioProcessorValueTreeState::ParameterLayout layout;
  layout.add(floatParameter(m_paramGain, "Gain", -50.0f, 0.0f, -12.5f));
  layout.add(
      std::make_unique<juce::AudioParameterBool>(juce::ParameterID{m_paramFilterState, 1}, "Filter Enabled", true));
  layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{m_paramDelayCompensation, 1},
                                                        "Delay Compensation", true));
  layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{m_paramGainCompensation, 1},
                                                        "Gain Compensation", true));
  // The range 0 to 7 matches the eight entries of m_paramGainOffsets, which this value indexes.
  // Changing the number of slots means changing both, and the limit in m_gainOffsetView's callback
  // too.
  layout.add(
      std::make_unique<juce::AudioParameterInt>(juce::ParameterID{m_paramFilterSlot, 1}, "Filter Slot", 0, 7, 0));
  // The channel index counts from 1, so a list of five sets gives the range 1 to 5. With an empty
  // list std::max keeps the upper bound at 1 instead of letting it fall below the lower one. The
  // range is fixed here and does not follow later changes to the list.
  layout.add(std::make_unique<juce::AudioParameterInt>(juce::ParameterID{m_paramChannels, 1}, "Channel Index", 1,
                                                       std::max(1, m_channelSetList.size()), 1));
  // Without this setting the two EQ parameters do not exist in the tree. Code that uses their ids
  // must allow for that: hostValue then gives 0 and writeHost does nothing.
  if (inputEQ) {
    layout.add(floatParameter(m_paramLowEQ, "Low EQ", -2.0f, 7.0f, 0.0f));
    layout.add(floatParameter(m_paramHighEQ, "High EQ", -3.0f, 4.0f, 0.0f));
  }
  for (size_t i = 0; i < m_paramGainOffsets.size(); ++i) {
    layout.add(
        floatParameter(m_paramGainOffsets[i], "Gain Offset Filter Slot " + juce::String(int(i)), -10.0f, 10.0f, 0.0f));
  }
  m_state = std::make_unique<juce::AudioProcessorValueTreeState>(
      *this, nullptr, juce::Identifier("PluginProcessorState"), std::move(layout));

  // The view callbacks read and write host parameters through m_state, so the tree has to exist
  // first.
  registerModelViews();

  disableNonMainBuses();
  // The main buses were declared stereo above; here they take the channel sets the model holds. A
  // bus can be absent, hence the null checks.
  if (getBus(true, 0) != nullptr) setChannelLayoutOfBus(true, 0, m_model->inputChannelSet);
  if (getBus(false, 0) != nullptr) setChannelLayoutOfBus(false, 0, m_model->outputChannelSet);

  // The destructor removes the same ids, so the two lists must be kept in step. The EQ ids may be
  // missing from the tree, which ignores a listener for an id it does not hold. Until
  // createBridges has run, a notification finds no bridge and is dropped.
  for (const auto& id : {m_paramGain, m_paramLowEQ, m_paramHighEQ, m_paramFilterState, m_paramFilterSlot,
                         m_paramDelayCompensation, m_paramGainCompensation, m_paramChannels})
    m_state->addParameterListener(id, this);
  for (const auto& id : m_paramGainOffsets) m_state->addParameterListener(id, this);

  createBridges();
  refreshAudioThreadLayout();
  setDspParameters();
}

PluginProcessor::~PluginProcessor() {
  // The look-and-feel goes first, then the registrations while the model still exists.
  m_lookAndFeel.reset();
  // The view callbacks capture this and write through m_state, so they are ended while both are
  // still there.
  m_speakersChangedView.reset();
  m_gainOffsetView.reset();
  m_highEqView.reset();
  m_lowEqView.reset();
  m_activeSlotView.reset();
  m_speakerGainView.reset();
  m_operationModeView.reset();
  if (m_state) {
    for (const auto& id : {m_paramGain, m_paramLowEQ, m_paramHighEQ, m_paramFilterState, m_paramFilterSlot,
                           m_paramDelayCompensation, m_paramGainCompensation, m_paramChannels})
      m_state->removeParameterListener(id, this);
    for (const auto& id : m_paramGainOffsets) m_state->removeParameterListener(id, this);
  }
}

const juce::String PluginProcessor::getName() const { return "Zolva Harth Processor"; }

juce::String PluginProcessor::getUuId() { return deviceidentity::getUuId(); }

juce::AudioProcessorEditor* PluginProcessor::createEditor() {
  EditorFactory factory;
  {
    // The factory is copied under the lock and called after it is released. Held during the call,
    // the lock would block other threads while an editor is built, and would deadlock if the
    // factory called setEditorFactory.
    std::lock_guard<std::mutex> lock(editorFactoryMutex());
    factory = editorFactory();
  }
  if (factory) {
    // A factory that returns null falls through to the generic editor, so the host still gets one.
    // The caller owns the returned editor.
    if (auto* editor = factory(*this)) return editor;
  }
  return new juce::GenericAudioProcessorEditor(*this);
}

// Gives the value in the parameter's own units, such as -12.5 for the gain, not the host's 0 to 1
// value. An id that is not in the tree reads as 0.
float PluginProcessor::hostValue(const juce::String& id) const {
  const auto* value = m_state->getRawParameterValue(id);
  return value ? value->load() : 0.0f;
}

void PluginProcessor::writeHost(const juce::String& id, float value) {
  // The host expects 0 to 1, so a gain of -12.5 in the range -50 to 0 is sent as 0.75. Listeners
  // run inside this call, so a changed value reaches parameterChanged, and its bridge, before
  // writeHost returns.
  if (auto* parameter = m_state->getParameter(id)) parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

// Skipping equal values matters because setValueNotifyingHost tells the host of an edit even when
// nothing changed. The existence test comes first, since hostValue would report a missing
// parameter as 0.
void PluginProcessor::writeHostIfDifferent(const juce::String& id, float value) {
  if (m_state->getParameter(id) == nullptr) return;
  if (approximatelyEqual(hostValue(id), value)) return;
  writeHost(id, value);
}

void PluginProcessor::registerModelViews() {
  auto& model = *m_model;
  // One model value feeds three host parameters. Each write can run that flag's bridge, which
  // changes its own flag in the model's mode and leaves the other two.
  m_operationModeView = std::make_unique<parameter::Parameter<zio::endpoint::OperationMode>::View>(
      &model.operationMode, [this](const zio::endpoint::OperationMode& mode) {
        writeHost(m_paramFilterState, mode.filtering_enabled() ? 1.0f : 0.0f);
        writeHost(m_paramGainCompensation, mode.gain_enabled() ? 1.0f : 0.0f);
        writeHost(m_paramDelayCompensation, mode.delay_enabled() ? 1.0f : 0.0f);
      });
  m_speakerGainView = std::make_unique<parameter::Parameter<float>::View>(
      &model.speakerGain, [this](const float& gain) { writeHostIfDifferent(m_paramGain, gain); });
  // "filterSlot" is the user's selection, which the saved state keeps: none playing (a slot the
  // device refused, at this rate or in this layout's store) leaves it as it is, and the next prepare
  // selects it again.
  m_activeSlotView =
      std::make_unique<parameter::Parameter<ActiveSlot>::View>(&model.activeSlot, [this](const ActiveSlot& slot) {
        if (slot.index < 0) return;
        if (nearestInt(hostValue(m_paramFilterSlot)) == slot.index) return;
        // The host parameter follows the model here; its bridge must not hand the value back: by
        // now the device may have refused this slot and gone back to the one that plays, and the
        // echo would select the refused slot once more.
        t_slotFromModel = true;
        // Suppose the host shows slot 2 and the model moves to 5. This write runs the "filterSlot"
        // bridge on the same thread with the flag set: it skips activeSlot but still loads the
        // offset of "gainOffsetSlot6". The flag must therefore be set before the write and cleared
        // only after it.
        writeHost(m_paramFilterSlot, float(slot.index));
        t_slotFromModel = false;
      });
  m_lowEqView = std::make_unique<parameter::Parameter<float>::View>(
      &model.inputEqLowGain, [this](const float& gain) { writeHostIfDifferent(m_paramLowEQ, gain); });
  m_highEqView = std::make_unique<parameter::Parameter<float>::View>(
      &model.inputEqHighGain, [this](const float& gain) { writeHostIfDifferent(m_paramHighEQ, gain); });
  // A new channel order reaches the audio here; the swap itself is faded out and in.
  m_speakersChangedView =
      std::make_unique<parameter::Parameter<bool>::View>(&model.speakersChanged, [this](const bool&) {
        bool differs = false;
        // The order is prepared before the output is held, so an unchanged order causes no gap and
        // a changed one holds the output only while the new index is stored.
        const int order = prepareChannelOrder(differs);
        if (!differs) return;
        holdOutput();
        m_channelOrder.store(order);
        releaseOutput();
      });
  // Every write of the gain offset in this program comes from the bridges below under this view's
  // id; another writer's offset belongs to the slot "filterSlot" selects.
  m_gainOffsetView = std::make_unique<parameter::Parameter<float>::View>(&model.gainOffset, [this](const float& gain) {
    const int slot = juce::jlimit(0, 7, nearestInt(hostValue(m_paramFilterSlot)));
    writeHostIfDifferent(m_paramGainOffsets[size_t(slot)], gain);
  });
}

void PluginProcessor::createBridges() {
  // The bridges keep this reference, not the shared pointer, so m_model must not be replaced while
  // they can still run.
  auto& model = *m_model;
  auto setModeFlag = [this, &model](void (zio::endpoint::OperationMode::*setter)(bool)) {
    return [this, &model, setter](float value) {
      // Starts from the model's current mode so that the other flags survive; writing a fresh mode
      // would reset them.
      zio::endpoint::OperationMode mode = model.operationMode.get();
      (mode.*setter)(value >= 0.5f);
      model.operationMode.set(m_operationModeView->id(), mode);
    };
  };
  // Copies the host's offset for the given slot into the model's single gainOffset. The slot is
  // limited to the list, so 9 would read the last entry, "gainOffsetSlot8".
  auto selectedGainOffset = [this, &model](int slot) {
    slot = juce::jlimit(0, int(m_paramGainOffsets.size()) - 1, slot);
    model.gainOffset.set(m_gainOffsetView->id(), hostValue(m_paramGainOffsets[size_t(slot)]));
  };

  m_bridges[m_paramGain] = [this, &model](float value) { model.speakerGain.set(m_speakerGainView->id(), value); };
  m_bridges[m_paramFilterState] = setModeFlag(&zio::endpoint::OperationMode::set_filtering_enabled);
  m_bridges[m_paramFilterSlot] = [this, &model, selectedGainOffset](float value) {
    // The slot is set before its offset, and the offset is sent even when the model started the
    // change, because each slot has its own.
    const int slot = nearestInt(value);
    if (!t_slotFromModel) model.activeSlot.set(m_activeSlotView->id(), ActiveSlot{slot});
    selectedGainOffset(slot);
  };
  m_bridges[m_paramDelayCompensation] = setModeFlag(&zio::endpoint::OperationMode::set_delay_enabled);
  m_bridges[m_paramGainCompensation] = setModeFlag(&zio::endpoint::OperationMode::set_gain_enabled);
  m_bridges[m_paramLowEQ] = [this, &model](float value) { model.inputEqLowGain.set(m_lowEqView->id(), value); };
  m_bridges[m_paramHighEQ] = [this, &model](float value) { model.inputEqHighGain.set(m_highEqView->id(), value); };
  for (const auto& id : m_paramGainOffsets) {
    // The changed value itself is ignored and the selected slot's offset is sent again. With slot
    // 0 selected, moving "gainOffsetSlot3" leaves the model's offset at that of "gainOffsetSlot1";
    // the new value is picked up once slot 2 is selected.
    m_bridges[id] = [this, selectedGainOffset](float) { selectedGainOffset(nearestInt(hostValue(m_paramFilterSlot))); };
  }
  m_bridges[m_paramChannels] = [this](float) {
    resetProcessorWithChannelSet(nearestInt(hostValue(m_paramChannels)), false);
  };
}

// Selects the user's slot again when the model has none active. The sample rate must already be
// set, as the length of the silence is computed from it in samples.
void PluginProcessor::selectChosenSlot() {
  auto& model = *m_model;
  const int chosen = nearestInt(hostValue(m_paramFilterSlot));
  // Nothing to do if a slot is already active, if there is no filter store, or if the store lacks
  // the chosen slot. The null test must stay ahead of slotExists.
  if (model.activeSlot.get().index >= 0 || !model.filterManager || !model.filterManager->slotExists(chosen)) return;
  // The device loads it on the model's thread; a slot it still cannot play leaves the model naming
  // none, and "filterSlot" keeps the choice for the prepare after. Until then the device plays no
  // filter (a passing set-up before this prepare found none for the slot): nothing is heard.
  model.endpointDevice->silenceUntilSlotOutcome(int(getSampleRate() * kSlotWaitSeconds));
  // The silence is requested before the slot is set, so that it is already in force when loading
  // begins.
  model.activeSlot.set(m_activeSlotView->id(), ActiveSlot{chosen});
}

// Replays the host's values as if the host had just changed them. It works through
// parameterChanged, so createBridges must have run. The channel set is not replayed.
void PluginProcessor::setDspParameters() {
  const float filterState = hostValue(m_paramFilterState);
  const float delayCompensation = hostValue(m_paramDelayCompensation);
  const float gainCompensation = hostValue(m_paramGainCompensation);
  const int slot = int(hostValue(m_paramFilterSlot));
  const zio::endpoint::OperationMode mode = m_model->operationMode.get();
  const int modelSlot = m_model->activeSlot.get().index;

  // The level is tested first so that the strings are not built when debug logging is off.
  if (zolva::log::currentLogLevel() <= zolva::log::DEBUG_LEVEL) {
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "setDspParameters", "%s",
               std::string("paramFilterState: " + std::to_string(int(filterState != 0.0f)) +
                           ", paramDelayCompensation: " + std::to_string(int(delayCompensation != 0.0f)) +
                           ", paramGainCompensation: " + std::to_string(int(gainCompensation != 0.0f)) +
                           ", paramFilterSlot: " + std::to_string(slot))
                   .c_str());
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "setDspParameters", "%s",
               std::string("filterState: " + std::to_string(int(mode.filtering_enabled())) +
                           ", delayCompensation: " + std::to_string(int(mode.delay_enabled())) +
                           ", gainCompensation: " + std::to_string(int(mode.gain_enabled())) +
                           ", filterSlot: " + std::to_string(modelSlot))
                   .c_str());
  }

  parameterChanged(m_paramGain, hostValue(m_paramGain));
  // Avoids selecting a slot the model already has. If the model has none (-1) and the host says 2,
  // slot 2 is requested.
  if (modelSlot != slot) parameterChanged(m_paramFilterSlot, float(slot));
  parameterChanged(m_paramFilterState, filterState != 0.0f ? 1.0f : 0.0f);
  // With filtering off, the two compensation flags are not pushed and the model keeps its own.
  if (filterState != 0.0f) {
    parameterChanged(m_paramDelayCompensation, delayCompensation != 0.0f ? 1.0f : 0.0f);
    parameterChanged(m_paramGainCompensation, gainCompensation != 0.0f ? 1.0f : 0.0f);
  }
  if (m_model->supportsInputEQ()) {
    parameterChanged(m_paramLowEQ, hostValue(m_paramLowEQ));
    parameterChanged(m_paramHighEQ, hostValue(m_paramHighEQ));
  }
  // Whichever id is passed, the bridge sends the selected slot's offset, so the model ends with
  // that one even when the slot itself was not sent above.
  for (const auto& id : m_paramGainOffsets) parameterChanged(id, hostValue(id));
}

// Called on whichever thread changed the parameter, with the value in the parameter's own units.
void PluginProcessor::parameterChanged(const juce::String& id, float value) {
  if (zolva::log::currentLogLevel() <= zolva::log::DEBUG_LEVEL) {
    ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "parameterChanged", "%s",
               std::string(id.toStdString() + " " + fixed6(value).toStdString()).c_str());
  }
  // Uses find because operator[] would insert an empty function for an unknown id, and calling
  // that throws. Ids without a bridge are only logged.
  const auto bridge = m_bridges.find(id);
  if (bridge != m_bridges.end()) bridge->second(value);
}

void PluginProcessor::setDeviceName(juce::String name) {
  if (zolva::log::currentLogLevel() <= zolva::log::INFO) {
    ZLOG_UNDER(zolva::log::INFO, "setDeviceName", "%s", std::string(name.toStdString()).c_str());
  }
  // The host is asked to refresh only when the model's update returns true.
  if (m_model->updateDeviceName(name)) updateHostDisplay();
}
