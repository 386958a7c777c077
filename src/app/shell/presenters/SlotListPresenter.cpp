/*
 * Fills the editor's slot buttons, state sliders and details panel from the model, and turns
 * clicks on them into changes of the model. Views registered on model parameters call the refresh
 * methods, which read the stored slots again instead of keeping copies. In the other direction, a
 * button or slider writes the active slot or the operation mode. A click also notes the chosen
 * slot and the time, so that a later change of the active slot can be checked for a refusal by the
 * device. Buttons must be created before a refresh, which only touches those already in the list.
 */
#include <exception>
#include <utility>

#include "app/base/OutsideText.h"
#include "app/processor/PluginProcessor.h"
#include "app/views/Theme.h"
#include "app/shell/editor/PluginEditor.h"
#include "log/log.h"
#include "app/shell/presenters/Presenters.h"

namespace {

juce::String oneDecimal(double value) { return juce::String(value, 1); }

}  // namespace

// A null editor is allowed: the views are still registered, and the methods that draw return at
// once.
SlotListPresenter::SlotListPresenter(std::shared_ptr<plugindata::PluginData> data, PluginProcessor* processor,
                                     PluginEditor* editor)
    : pluginData(std::move(data)), processor(processor), editor(editor) {
  auto& model = *pluginData;
  operationModeView = parameter::Parameter<zio::endpoint::OperationMode>::View(
      &model.operationMode, [this](const zio::endpoint::OperationMode& mode) {
        // This already sets the active slider when its slot is stored. The lines below set it for
        // an empty active slot too, whose slider is hidden.
        refreshAllSlots();
        const int active = activeIndex();
        if (this->editor == nullptr || active < 0) return;
        auto& sliders = this->editor->processView.slotList.stateSliders;
        if (active >= static_cast<int>(sliders.size())) return;
        const int state = mode.filtering_enabled() ? 1 : 0;
        // Set without notification, so the model's own value does not come back as if the user had
        // moved the slider.
        sliders[size_t(active)]->slider.setValue(state, juce::dontSendNotification);
        sliders[size_t(active)]->applyState(state);
      });
  activeSlotView = parameter::Parameter<ActiveSlot>::View(&model.activeSlot, [this](const ActiveSlot&) {
    refreshAllSlots();
    updateSlotInfo();
    showRefusalOfChoice();
  });
  slotsUpdatedView = parameter::Parameter<int>::View(&model.slotsUpdated, [this](const int& index) {
    // The parameter's value is the index of the changed slot, so one button is enough; the details
    // are redrawn whichever slot it was.
    refreshSingleSlot(index);
    updateSlotInfo();
  });
  // A refusal after a layout change or a deletion answers no click.
  speakersChangedView = parameter::Parameter<bool>::View(&model.speakersChanged, [this](const bool&) {
    awaitedSlot = -1;
    refreshAllSlots();
    updateSlotInfo();
  });
  slotDeletedView = parameter::Parameter<int>::View(&model.slotDeleted, [this](const int&) {
    awaitedSlot = -1;
    refreshAllSlots();
    updateSlotInfo();
  });

  confirmDelete = [this] {
    // Centred on the window, which may stand anywhere on the screen.
    return juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::WarningIcon, juce::translate("Delete slot"),
                                              juce::translate("Do you want to delete filter slot?"), "OK", "Cancel",
                                              this->editor);
  };

  initializeList();
  refreshAllSlots();
  updateSlotInfo();
  if (editor != nullptr) editor->processView.slotInfo.deleteButton.addListener(this);
}

void SlotListPresenter::handleNewEditor(PluginEditor*) {
  initializeList();
  refreshAllSlots();
}

SlotListPresenter::~SlotListPresenter() {
  // Reverse order of registration; each view removes its listener under the parameter's lock.
  slotDeletedView = {};
  speakersChangedView = {};
  slotsUpdatedView = {};
  activeSlotView = {};
  operationModeView = {};
  // Released last: the views were built on pointers to parameters inside this model, and this may
  // be its last owner.
  pluginData.reset();
}

std::shared_ptr<zio::endpoint::FilterSlot> SlotListPresenter::storedSlot(int index) const {
  // Empty slots are the normal case: asked first, so the store has nothing to warn about. The
  // read itself stays guarded: a gRPC client may delete the slot between the check and the fetch.
  if (index < 0 || !pluginData->filterManager || !pluginData->filterManager->slotExists(index)) return nullptr;
  try {
    return pluginData->filterManager->getFilterInSlot(index);
  } catch (const std::exception&) {
    // Callers treat this like an empty slot: the button is cleared and disabled, or the details
    // are hidden.
    return nullptr;
  }
}

// The result can be negative or beyond the buttons, so check it before using it as a position in
// the list.
int SlotListPresenter::activeIndex() const { return pluginData->activeSlot.get().index; }

// A position in slotButtons and stateSliders is the slot's index, so both grow together and in
// order. Only missing pairs are created: with 3 pairs and 5 slots, indexes 3 and 4 are added.
void SlotListPresenter::initializeList() {
  if (editor == nullptr || !pluginData->filterManager) return;
  auto& list = editor->processView.slotList;
  const int n = pluginData->filterManager->getNumberOfAvailableSlots();
  const int k = static_cast<int>(list.slotButtons.size());
  for (int i = n; i < k; ++i) {
    list.slotButtons[size_t(i)]->removeListener(this);
    list.stateSliders[size_t(i)]->removeListener(this);
  }
  for (int i = k; i < n; ++i) {
    auto button = std::make_unique<juce::TextButton>(juce::String(), juce::String());
    button->addListener(this);
    // The key is the first character of the one-based number: index 0 answers to 1, index 8 to 9.
    const juce::juce_wchar key = juce::String(i + 1)[0];
    button->addShortcut(juce::KeyPress(static_cast<int>(key), juce::ModifierKeys(), 0));
    button->setVisible(true);
    list.addAndMakeVisible(*button);
    // The button becomes a child before this move, because the local pointer is null afterwards.
    list.slotButtons.push_back(std::move(button));

    auto slider = std::make_unique<StateSlider>();
    slider->setNumStates(2);
    slider->addListener(this);
    slider->setVisible(true);
    list.addAndMakeVisible(*slider);
    list.stateSliders.push_back(std::move(slider));
  }
  // Adding children does not lay them out, so the layout is run by hand. It has to come before a
  // refresh, which keeps each button's y and height and sets only x and width.
  list.resized();
  editor->processView.resized();
}

void SlotListPresenter::refreshAllSlots() {
  if (editor == nullptr) return;
  const int count = static_cast<int>(editor->processView.slotList.slotButtons.size());
  for (int i = 0; i < count; ++i) refreshSingleSlot(i);
}

// Draws one of three looks: stored and active, stored but not active, or empty. The text and the
// enabled state are settled first, because the colours and the slider below depend on them.
void SlotListPresenter::refreshSingleSlot(int index) {
  if (editor == nullptr) return;
  auto& list = editor->processView.slotList;
  // Indexes come from the model's slot parameters, which other clients set: anything outside the
  // buttons is ignored.
  if (index < 0 || index >= static_cast<int>(list.slotButtons.size()) ||
      index >= static_cast<int>(list.stateSliders.size()))
    return;
  const CustomLnF::PluginCustomLnF theme;
  auto& button = *list.slotButtons[size_t(index)];
  auto& slider = *list.stateSliders[size_t(index)];
  const auto slot = storedSlot(index);

  if (slot) {
    const juce::String text = outside::text(slot->info().name());
    if (button.getButtonText() != text) button.setButtonText(text);
    // A stored slot without a name cannot be clicked, and its slider is disabled as well, even
    // when it is the active one.
    button.setEnabled(text.isNotEmpty());
  } else {
    if (button.getButtonText().isNotEmpty()) button.setButtonText({});
    button.setEnabled(false);
  }
  // The narrow bounds, x from 50 to 245, are set for every look, so a slot that is no longer
  // active shrinks back. The active slot then widens to 0 to 300 below.
  button.setBounds(50, button.getY(), 195, button.getHeight());

  if (slot && index == activeIndex()) {
    button.setColour(juce::TextButton::buttonColourId, theme.panelColour);
    if (button.getConnectedEdgeFlags() != juce::Button::ConnectedOnRight)
      button.setConnectedEdges(juce::Button::ConnectedOnRight);
    button.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    button.setBounds(0, button.getY(), 300, button.getHeight());
    slider.setVisible(true);
    slider.setEnabled(button.isEnabled());
    slider.setHandleOutlineColour(juce::Colours::white);
    slider.setHandleFillColour(juce::Colours::white);
    slider.setTrackOutlineColour(juce::Colours::white);
    slider.setTrackFillColour(theme.panelColour);
    const int state = pluginData->operationMode.get().filtering_enabled() ? 1 : 0;
    slider.slider.setValue(state, juce::dontSendNotification);
    slider.applyState(state);
  } else if (slot) {
    button.setColour(juce::TextButton::buttonColourId, button.isEnabled() ? theme.buttonColour : theme.panelColour);
    if (button.getConnectedEdgeFlags() != 0) button.setConnectedEdges(0);
    button.setColour(juce::TextButton::textColourOffId, juce::Colours::grey);
    slider.setVisible(true);
    slider.setEnabled(false);
    slider.setHandleOutlineColour(juce::Colours::grey);
    slider.setHandleFillColour(theme.backgroundColour);
    slider.setTrackOutlineColour(theme.backgroundColour);
    slider.setTrackFillColour(theme.backgroundColour);
    // Filtering is one switch for the whole operation mode and is shown on the active slot alone,
    // so the others stand at 0 even while filtering is on.
    slider.slider.setValue(0, juce::dontSendNotification);
    slider.applyState(0);
  } else {
    button.setColour(juce::TextButton::buttonColourId, theme.panelColour);
    slider.setVisible(false);
  }
}

void SlotListPresenter::updateSlotInfo() {
  if (editor == nullptr) return;
  auto& info = editor->processView.slotInfo;
  const int index = activeIndex();
  const auto slot = storedSlot(index);
  if (!slot) {
    info.setShow(false);
    return;
  }
  info.setShow(true);
  info.descriptionEditor.setText(outside::text(slot->info().description()), false);
  // juce::Time counts milliseconds since the start of 1970, so creation_time is taken as
  // milliseconds; the label shows local time.
  const juce::Time created(static_cast<juce::int64>(slot->info().creation_time()));
  info.dateValueLabel.setText(created.formatted("%Y-%m-%d %H:%M"), juce::dontSendNotification);

  // The two summary labels use the slot's first entry as stored. The size is asked first because
  // reading entry 0 of an empty repeated field is not allowed.
  const bool hasEntry = slot->gain_delay_size() > 0;
  const double firstDelay = hasEntry ? slot->gain_delay(0).delay_ms() : 0.0;
  const double firstGain = hasEntry ? slot->gain_delay(0).gain_db() : 0.0;
  info.delayValueLabel.setText(oneDecimal(firstDelay) + " ms", juce::dontSendNotification);
  info.gainValueLabel.setText(oneDecimal(firstGain) + " dB", juce::dontSendNotification);

  juce::String text;
  const auto speakers =
      pluginData->serverInfo ? pluginData->serverInfo->getSpeakerInfos() : std::vector<zio::endpoint::SpeakerInfo>{};
  std::map<int, double> gains, delays;
  if (pluginData->endpointDevice) {
    gains = pluginData->endpointDevice->channelGainMap();
    delays = pluginData->endpointDevice->channelDelayMap();
  }
  for (size_t j = 0; j < speakers.size(); ++j) {
    const int jj = static_cast<int>(j);
    const juce::String name = outside::text(speakers[j].name());
    // A slot may hold fewer entries than there are speakers: with 2 entries and 4 speakers, the
    // last two start from 0.0.
    const bool hasSlotEntry = slot->gain_delay_size() > jj;
    double g = hasSlotEntry ? slot->gain_delay(jj).gain_db() : 0.0;
    double d = hasSlotEntry ? slot->gain_delay(jj).delay_ms() : 0.0;
    // The device's value for a channel wins over the stored one. With -3.0 dB stored and -4.5 dB
    // in the device's map the text says -4.5 dB; with no map entry it says -3.0 dB.
    if (auto it = gains.find(jj); it != gains.end()) g = it->second;
    if (auto it = delays.find(jj); it != delays.end()) d = it->second;
    text << name << " gain   "
         << " : " << oneDecimal(g) << " dB"
         << "\r\n";
    text << name << " delay "
         << " : " << oneDecimal(d) << " ms"
         << "\r\n"
         << "\r\n";
  }
  info.channelInfoEditor.setText(text);
}

void SlotListPresenter::showRefusalOfChoice() {
  if (awaitedSlot < 0 || editor == nullptr || !pluginData->endpointDevice) return;
  const auto refusal = pluginData->endpointDevice->latestSlotRefusal();
  // Only a refusal newer than the click counts: if 7 was noted then, number 7 or lower is old and
  // 8 may be the answer. When nothing matches, the choice stays awaited for the next change of the
  // active slot.
  if (refusal.number <= outcomesAtChoice || refusal.slot != awaitedSlot) return;
  // Cleared before the remaining checks, so one click gets at most one answer, even if that answer
  // is dropped as too late.
  const int slot = std::exchange(awaitedSlot, -1);
  // A refusal long after the click (a later rate or layout the slot cannot play) is no answer to it.
  if (juce::Time::getMillisecondCounter() - choiceTime > kRefusalAnswerMs) return;
  // A slot no longer stored has nothing to say: the list shows it empty.
  const auto stored = storedSlot(slot);
  if (!stored) return;
  const juce::String name = outside::text(stored->info().name());
  juce::String text = "The filter \"" + name + "\" cannot play on this device";
  const int rate = pluginData->endpointDevice->preparedSampleRate();
  if (rate > 0) text << " at " << rate << " Hz";
  text << ":\n" << outside::text(refusal.reason);
  editor->displayError(text, {}, {}, false);
}

void SlotListPresenter::deleteActiveSlot() {
  const int index = activeIndex();
  try {
    if (pluginData->filterManager) pluginData->filterManager->deleteSlot(index);
  } catch (const std::exception& e) {
    // The slot may already be gone (another client deleted it); the listeners still refresh.
    ZLOG_ERROR("deleteSlot(%d) failed: %s", index, e.what());
  }
  // Nothing is redrawn here directly: that is left to the slotDeleted callback, so the parameter
  // is set even when the store threw.
  pluginData->slotDeleted.set(-1, index);
}

void SlotListPresenter::buttonClicked(juce::Button* button) {
  if (editor == nullptr) return;
  if (button == &editor->processView.slotInfo.deleteButton) {
    // An empty confirmDelete counts as a no; calling an empty std::function would throw.
    if (confirmDelete && confirmDelete()) deleteActiveSlot();
    return;
  }
  auto& buttons = editor->processView.slotList.slotButtons;
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i].get() != button) continue;
    const int index = static_cast<int>(i);
    if (index == activeIndex()) {
      // A click on the slot that is already active toggles filtering. The mode is copied, changed
      // and set as a whole, which keeps its other fields.
      auto mode = pluginData->operationMode.get();
      mode.set_filtering_enabled(!mode.filtering_enabled());
      pluginData->operationMode.set(operationModeView.id(), mode);
    }
    if (pluginData->endpointDevice) {
      // Noted before the active slot is set: a refusal caused by that change must find the slot
      // awaited and carry a number above the one kept here.
      awaitedSlot = index;
      outcomesAtChoice = pluginData->endpointDevice->latestSlotRefusal().outcomes;
      // This 32-bit counter wraps after about 49 days, but the unsigned difference taken later
      // stays right: from 4294967000 to 500 gives 796 ms.
      choiceTime = juce::Time::getMillisecondCounter();
    }
    pluginData->activeSlot.set(activeSlotView.id(), ActiveSlot{index});
    // Redrawn directly, so the window is up to date whether or not this presenter's own view is
    // called for the change it made itself.
    refreshAllSlots();
    updateSlotInfo();
    return;
  }
}

// The slider itself does not matter, since a refresh leaves only the active slot's slider enabled.
// State 0 turns filtering off and any other state turns it on.
void SlotListPresenter::sliderStateChanged(StateSlider*, int state) {
  auto mode = pluginData->operationMode.get();
  mode.set_filtering_enabled(state != 0);
  pluginData->operationMode.set(operationModeView.id(), mode);
}
