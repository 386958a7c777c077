/*
 * Lets the user choose an audio device type, an output device, its channels and its buffer size,
 * and applies each choice through juce::AudioDeviceManager. The selector picks the type and owns
 * one settings panel for it, which it replaces when the type changes. Handlers copy the manager's
 * current setup, alter the copy and hand it back; selector and panel both listen to the manager
 * and refresh their controls from its state. Choosing an output device also passes its name to the
 * writer callback. Layout runs from the top down, and each component sets its own height from the
 * result.
 */
#include "app/shell/dialogs/AudioDeviceSelectorComponent.h"

namespace kavet {

juce::String getNoDeviceString() { return "<< " + TRANS("none") + " >>"; }

namespace {

// Row height for a panel that has no selector above it yet; otherwise the selector's itemHeight
// counts.
constexpr int kItemHeight = 24;

// The device's name is always sent on, so the virtual device never names a device that is not open.
void writeName(const OutputNameWriter& writer, const juce::String& name) {
  if (writer) writer(name);
}

}  // namespace

//==============================================================================
AudioDeviceSettingsPanel::ChannelSelectorListBox::ChannelSelectorListBox(const AudioDeviceSetupDetails& setupDetails,
                                                                         BoxType boxType, const juce::String& noItems)
    : juce::ListBox({}, nullptr), setup(setupDetails), type(boxType), noItemsMessage(noItems) {
  refresh();
  setModel(this);
  setOutlineThickness(1);
}

// Takes the names from the open device, or none if no device is open. The repaint is needed as
// well, because ticks can change while the number of rows stays the same.
void AudioDeviceSettingsPanel::ChannelSelectorListBox::refresh() {
  items.clear();
  if (auto* device = setup.manager->getCurrentAudioDevice()) {
    items = type == audioOutputType ? device->getOutputChannelNames() : device->getInputChannelNames();
  }
  updateContent();
  repaint();
}

int AudioDeviceSettingsPanel::ChannelSelectorListBox::getNumRows() { return items.size(); }

// Asks the manager each time instead of keeping a copy, so the ticks show the setup in force. Bits
// beyond the highest set one read as false.
bool AudioDeviceSettingsPanel::ChannelSelectorListBox::isActive(int row) const {
  const auto current = setup.manager->getAudioDeviceSetup();
  return (type == audioOutputType ? current.outputChannels : current.inputChannels)[row];
}

void AudioDeviceSettingsPanel::ChannelSelectorListBox::paintListBoxItem(int row, juce::Graphics& g, int width,
                                                                        int height, bool) {
  if (row < 0 || row >= items.size()) return;
  g.fillAll(findColour(juce::ListBox::backgroundColourId));
  const bool enabled = isActive(row);
  const int rh = getRowHeight();
  // In a row 22 high the box measures 16.5 and starts at 5.5, so it ends at 22, where the
  // clickable area of listBoxItemClicked() ends too; the text follows at 27.
  const float box = 0.75f * static_cast<float>(height);
  getLookAndFeel().drawTickBox(g, *this, static_cast<float>(rh) - box, (static_cast<float>(height) - box) * 0.5f, box,
                               box, enabled, true, true, false);
  g.setFont(0.6f * static_cast<float>(height));
  g.setColour(findColour(juce::ListBox::textColourId, true).withMultipliedAlpha(enabled ? 1.0f : 0.6f));
  g.drawText(items[row], rh + 5, 0, width - rh - 5, height, juce::Justification::centredLeft, true);
}

void AudioDeviceSettingsPanel::ChannelSelectorListBox::paint(juce::Graphics& g) {
  juce::ListBox::paint(g);
  if (items.isEmpty()) {
    g.setColour(juce::Colours::grey);
    g.setFont(0.5f * static_cast<float>(getRowHeight()));
    g.drawText(noItemsMessage, 0, 0, getWidth(), getHeight() / 2, juce::Justification::centred, true);
  }
}

void AudioDeviceSettingsPanel::ChannelSelectorListBox::listBoxItemClicked(int row, const juce::MouseEvent& e) {
  selectRow(row);
  if (e.x < getRowHeight()) flipEnablement(row);
}

void AudioDeviceSettingsPanel::ChannelSelectorListBox::listBoxItemDoubleClicked(int row, const juce::MouseEvent&) {
  flipEnablement(row);
}

void AudioDeviceSettingsPanel::ChannelSelectorListBox::returnKeyPressed(int row) { flipEnablement(row); }

// Keeps the number of active channels within the limits. Switching off is refused at the minimum.
// Switching on at the maximum first drops another channel: the lowest if the new row lies above
// it, otherwise the highest. With a maximum of 2, clicking row 4 while 0 and 1 are active gives 1
// and 4; clicking row 0 while 2 and 3 are active gives 0 and 2.
void AudioDeviceSettingsPanel::ChannelSelectorListBox::flipEnablement(int row) {
  if (row < 0 || row >= items.size()) return;
  auto config = setup.manager->getAudioDeviceSetup();
  const bool outputs = type == audioOutputType;
  // This refers into the local copy, so nothing takes effect before setAudioDeviceSetup(). The
  // default flag has to go as well, or the manager would put its default channels in place of the
  // chosen ones.
  juce::BigInteger& channels = outputs ? config.outputChannels : config.inputChannels;
  (outputs ? config.useDefaultOutputChannels : config.useDefaultInputChannels) = false;
  const int active = channels.countNumberOfSetBits();
  const int minimum = outputs ? setup.minNumOutputChannels : setup.minNumInputChannels;
  const int maximum = outputs ? setup.maxNumOutputChannels : setup.maxNumInputChannels;
  if (channels[row]) {
    if (active > minimum) channels.setBit(row, false);
  } else {
    if (active >= maximum) {
      const int lowest = channels.findNextSetBit(0);
      channels.setBit(row > lowest ? lowest : channels.getHighestBit(), false);
    }
    channels.setBit(row, true);
  }
  setup.manager->setAudioDeviceSetup(config, true);
}

// Shows at least two rows, which leaves room for the message of an empty list, and otherwise as
// many as fit. With rows of 22, a limit of 100 and an outline of 1, eight channels get four rows
// and a height of 90, one channel gets 46.
int AudioDeviceSettingsPanel::ChannelSelectorListBox::getBestHeight(int maxHeight) {
  const int rh = getRowHeight();
  return rh * juce::jlimit(2, juce::jmax(2, maxHeight / rh), getNumRows()) + 2 * getOutlineThickness();
}

//==============================================================================
AudioDeviceSettingsPanel::AudioDeviceSettingsPanel(juce::AudioIODeviceType& deviceType,
                                                   AudioDeviceSetupDetails& setupDetails, bool, OutputNameWriter writer)
    : type(deviceType), setup(setupDetails), m_writeOutputName(std::move(writer)) {
  // A device type must be scanned before it can be asked for its device names.
  type.scanForDevices();
  setup.manager->addChangeListener(this);
}

AudioDeviceSettingsPanel::~AudioDeviceSettingsPanel() { setup.manager->removeChangeListener(this); }

int AudioDeviceSettingsPanel::itemHeight() const {
  if (auto* selector = findParentComponentOfClass<AudioDeviceSelectorComponent>()) return selector->itemHeight;
  return kItemHeight;
}

void AudioDeviceSettingsPanel::changeListenerCallback(juce::ChangeBroadcaster*) { updateAllControls(); }

// Box ids are device indexes plus one, since a ComboBox reserves 0 for no selection: device 0 has
// id 1. An index of -1 is passed on unchanged and selects the "none" entry. No notification is
// sent, because onChange would open the device again.
void AudioDeviceSettingsPanel::showCorrectDeviceName(juce::ComboBox* box, bool isInput) {
  if (box == nullptr) return;
  auto* device = setup.manager->getCurrentAudioDevice();
  const int index = type.getIndexOfDevice(device, isInput);
  box->setSelectedId(index < 0 ? index : index + 1, juce::dontSendNotification);
  if (testButton != nullptr && !isInput) testButton->setEnabled(index >= 0);
}

// If the second of three names is filtered out, the others keep the ids 1 and 3. The box is left
// on "none", so the caller has to follow up with showCorrectDeviceName().
void AudioDeviceSettingsPanel::addNamesToDeviceBox(juce::ComboBox& box, bool isInputs) {
  const juce::StringArray names = type.getDeviceNames(isInputs);
  box.clear(juce::dontSendNotification);
  // The ids stay those of the full list, so they keep matching the type's device indexes.
  for (int i = 0; i < names.size(); ++i)
    if (!names[i].containsIgnoreCase("zolva") && names[i].isNotEmpty()) box.addItem(names[i], i + 1);
  box.addItem(getNoDeviceString(), -1);
  box.setSelectedId(-1, juce::dontSendNotification);
}

// Can be called repeatedly: controls are created when first needed and refilled afterwards. Those
// that depend on an open device are removed when there is none. A type without separate inputs and
// outputs gets the device box even if no outputs are wanted, as that one box then names the device
// for both directions.
void AudioDeviceSettingsPanel::updateAllControls() {
  if (setup.maxNumOutputChannels > 0 || !type.hasSeparateInputsAndOutputs()) {
    if (outputDeviceDropDown == nullptr) {
      outputDeviceDropDown = std::make_unique<juce::ComboBox>();
      outputDeviceDropDown->onChange = [this] { updateConfig(true, false, false, false); };
      addAndMakeVisible(*outputDeviceDropDown);
      outputDeviceLabel = std::make_unique<juce::Label>(
          juce::String(), type.hasSeparateInputsAndOutputs() ? TRANS("Output:") : TRANS("Device:"));
      outputDeviceLabel->attachToComponent(outputDeviceDropDown.get(), true);
      if (setup.maxNumOutputChannels > 0) {
        testButton = std::make_unique<juce::TextButton>(TRANS("Test"), TRANS("Plays a test tone"));
        addAndMakeVisible(*testButton);
        testButton->onClick = [this] { setup.manager->playTestSound(); };
      }
    }
    addNamesToDeviceBox(*outputDeviceDropDown, false);
  }
  showCorrectDeviceName(outputDeviceDropDown.get(), false);
  updateControlPanelButton();

  if (auto* device = setup.manager->getCurrentAudioDevice()) {
    // The list appears only where there is something to choose: with a minimum of 2, a two-channel
    // device gets none and an eight-channel device does.
    if (setup.maxNumOutputChannels > 0 && setup.minNumOutputChannels < device->getOutputChannelNames().size()) {
      if (outputChanList == nullptr) {
        outputChanList = std::make_unique<ChannelSelectorListBox>(setup, ChannelSelectorListBox::audioOutputType,
                                                                  TRANS("(no audio output channels found)"));
        addAndMakeVisible(*outputChanList);
        outputChanLabel = std::make_unique<juce::Label>(juce::String(), TRANS("Active output channels:"));
        outputChanLabel->setJustificationType(juce::Justification::centredRight);
        outputChanLabel->attachToComponent(outputChanList.get(), true);
      }
      outputChanList->refresh();
    } else {
      outputChanLabel.reset();
      outputChanList.reset();
    }

    if (bufferSizeDropDown == nullptr) {
      bufferSizeDropDown = std::make_unique<juce::ComboBox>();
      addAndMakeVisible(*bufferSizeDropDown);
      bufferSizeLabel = std::make_unique<juce::Label>(juce::String(), TRANS("Audio buffer size:"));
      bufferSizeLabel->attachToComponent(bufferSizeDropDown.get(), true);
    }
    // The handler is detached while the box is refilled, so that this cannot pass for a choice by
    // the user. Each item's id is the buffer size itself, which updateConfig() reads back; sizes
    // of 0 or less are skipped, as 0 is no valid id.
    bufferSizeDropDown->onChange = nullptr;
    bufferSizeDropDown->clear(juce::dontSendNotification);
    for (int size : device->getAvailableBufferSizes())
      if (size > 0) bufferSizeDropDown->addItem(juce::String(size) + " samples", size);
    bufferSizeDropDown->setSelectedId(device->getCurrentBufferSizeSamples(), juce::dontSendNotification);
    bufferSizeDropDown->onChange = [this] { updateConfig(false, false, true, false); };
  } else {
    outputChanLabel.reset();
    outputChanList.reset();
    inputChanLabel.reset();
    inputChanList.reset();
    bufferSizeLabel.reset();
    bufferSizeDropDown.reset();
    if (outputDeviceDropDown != nullptr) outputDeviceDropDown->setSelectedId(-1, juce::dontSendNotification);
  }

  sendLookAndFeelChange();
  resized();
}

// The control panel button is built anew for the current device, while an existing reset button is
// kept. Both disappear if the device has no panel of its own.
void AudioDeviceSettingsPanel::updateControlPanelButton() {
  showUIButton.reset();
  auto* device = setup.manager->getCurrentAudioDevice();
  if (device != nullptr && device->hasControlPanel()) {
    showUIButton =
        std::make_unique<juce::TextButton>(TRANS("Control Panel"), TRANS("Opens the device's own control panel"));
    addAndMakeVisible(*showUIButton);
    showUIButton->onClick = [this] { showDeviceControlPanel(); };
    if (resetDeviceButton == nullptr) {
      resetDeviceButton = std::make_unique<juce::TextButton>(
          TRANS("Reset Device"),
          TRANS("Resets the audio interface - sometimes needed after changing a device's properties in its custom "
                "control panel"));
      addAndMakeVisible(*resetDeviceButton);
      resetDeviceButton->onClick = [this] {
        setup.manager->closeAudioDevice();
        setup.manager->restartLastAudioDevice();
      };
    }
  } else {
    resetDeviceButton.reset();
  }
  resized();
}

void AudioDeviceSettingsPanel::showDeviceControlPanel() {
  auto* device = setup.manager->getCurrentAudioDevice();
  if (device == nullptr) return;
  // An opaque, empty modal window keeps the application out of the way while the device's own
  // panel is up.
  juce::Component modalWindow;
  modalWindow.setOpaque(true);
  modalWindow.addToDesktop(0);
  // The window is a local object, so its modal state ends when this method returns.
  modalWindow.enterModalState();
  if (device->showControlPanel()) {
    // A true result means the settings may have changed, so the device is reopened. Closing
    // deletes the device object, and the pointer above must not be used from here on.
    setup.manager->closeAudioDevice();
    setup.manager->restartLastAudioDevice();
    if (auto* top = getTopLevelComponent()) top->toFront(true);
  }
}

// Starts from the current setup, so whatever is not being changed keeps its value. A negative id
// is the "none" entry and becomes an empty device name, which leaves that direction without a
// device.
void AudioDeviceSettingsPanel::updateConfig(bool updateOutputDevice, bool updateInputDevice, bool updateBufferSize,
                                            bool) {
  auto config = setup.manager->getAudioDeviceSetup();
  juce::String error;
  if (updateOutputDevice || updateInputDevice) {
    if (outputDeviceDropDown != nullptr) {
      config.outputDeviceName =
          outputDeviceDropDown->getSelectedId() < 0 ? juce::String() : outputDeviceDropDown->getText();
    }
    if (inputDeviceDropDown != nullptr) {
      config.inputDeviceName =
          inputDeviceDropDown->getSelectedId() < 0 ? juce::String() : inputDeviceDropDown->getText();
    }
    if (!type.hasSeparateInputsAndOutputs()) config.inputDeviceName = config.outputDeviceName;
    // A channel selection made for the previous device need not suit the new one, so the direction
    // being changed goes back to default channels.
    if (updateInputDevice) {
      config.useDefaultInputChannels = true;
    } else {
      config.useDefaultOutputChannels = true;
    }
    // The name goes out before the device is opened; if opening fails, the error branch below
    // replaces it with the name of the device still open, or with an empty one.
    writeName(m_writeOutputName, config.outputDeviceName);
    error = setup.manager->setAudioDeviceSetup(config, true);
    // Shows what the manager has really opened, so after a failure the box does not stay on the
    // rejected device.
    showCorrectDeviceName(outputDeviceDropDown.get(), false);
    showCorrectDeviceName(inputDeviceDropDown.get(), true);
    updateControlPanelButton();
    resized();
  } else if (updateBufferSize && bufferSizeDropDown != nullptr && bufferSizeDropDown->getSelectedId() > 0) {
    config.bufferSize = bufferSizeDropDown->getSelectedId();
    error = setup.manager->setAudioDeviceSetup(config, true);
  }
  if (error.isNotEmpty()) {
    // The virtual device must name the device that is actually open, not the one that failed.
    if (updateOutputDevice || updateInputDevice) {
      auto* open = setup.manager->getCurrentAudioDevice();
      writeName(m_writeOutputName, open != nullptr ? open->getName() : juce::String());
    }
    // Over the dialog that asked, not at the screen's centre.
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon,
                                           TRANS("Error when trying to open audio device!"), error, {}, this);
  }
}

// With an item height of 24 the gap is 6. The device box ends its row at 30, a list of eight
// channels (90 high) at 126; two gaps bring y to 138, the buffer box to 168 and one more gap to
// 174, the panel's height if it shows no buttons.
void AudioDeviceSettingsPanel::resized() {
  const int h = itemHeight();
  const int space = h / 4;
  const int w = getWidth();
  const int left = juce::roundToInt(0.35 * w);
  const int columnWidth = juce::roundToInt(0.6 * w);
  int y = 0;

  if (outputDeviceDropDown != nullptr) {
    juce::Rectangle<int> row(left, y, columnWidth, h);
    if (testButton != nullptr) {
      testButton->changeWidthToFitText(h);
      testButton->setBounds(row.removeFromRight(testButton->getWidth()));
      row.removeFromRight(space);
    }
    outputDeviceDropDown->setBounds(row);
    y += h + space;
  }
  for (ChannelSelectorListBox* list : {outputChanList.get(), inputChanList.get()}) {
    if (list == nullptr) continue;
    list->setRowHeight(juce::jmin(22, h));
    const int height = list->getBestHeight(100);
    list->setBounds(left, y, columnWidth, height);
    y += height + space;
  }
  y += 2 * space;
  if (bufferSizeDropDown != nullptr) {
    bufferSizeDropDown->setBounds(left, y, columnWidth, h);
    y += h + space;
  }
  y += space;
  if (showUIButton != nullptr || resetDeviceButton != nullptr) {
    int x = left;
    for (juce::TextButton* button : {showUIButton.get(), resetDeviceButton.get()}) {
      if (button == nullptr) continue;
      button->changeWidthToFitText(h);
      button->setTopLeftPosition(x, y);
      x += button->getWidth() + space;
    }
    y += h + space;
  }
  // Labels of the channel lists sit to the left of the column, centred on their list.
  for (auto [list, label] : {std::make_pair(outputChanList.get(), outputChanLabel.get()),
                             std::make_pair(inputChanList.get(), inputChanLabel.get())}) {
    // Must come after the lists are placed: an attached label is moved along with its component,
    // which would undo this position. A list at 30 with a height of 90 has its centre at 75, so a
    // label 24 high starts at 63.
    if (list != nullptr && label != nullptr) label->setBounds(0, list->getBounds().getCentreY() - h / 2, left, h);
  }
  // A changed size calls resized() again. That ends after one more pass because y never depends on
  // the current height; keep it that way.
  setSize(w, y);
}

//==============================================================================
AudioDeviceSelectorComponent::AudioDeviceSelectorComponent(juce::AudioDeviceManager& dm, int minInputs, int maxInputs,
                                                           int minOutputs, int maxOutputs, bool, bool, bool stereoPairs,
                                                           bool hideAdvanced, OutputNameWriter writer)
    : deviceManager(dm),
      minOutputChannels(minOutputs),
      maxOutputChannels(maxOutputs),
      minInputChannels(minInputs),
      maxInputChannels(maxInputs),
      showChannelsAsStereoPairs(stereoPairs),
      hideAdvancedOptionsWithButton(hideAdvanced),
      m_writeOutputName(std::move(writer)) {
  const auto& types = deviceManager.getAvailableDeviceTypes();
  if (types.size() > 1) {
    deviceTypeDropDown = std::make_unique<juce::ComboBox>();
    for (int i = 0; i < types.size(); ++i) {
      // Ids stay index plus one even where a type is skipped, so that they still lead back to the
      // manager's list.
      const juce::String name = types.getUnchecked(i)->getTypeName();
      if (!name.containsIgnoreCase("directsound")) deviceTypeDropDown->addItem(name, i + 1);
    }
    addAndMakeVisible(*deviceTypeDropDown);
    deviceTypeDropDown->onChange = [this] {
      if (auto* chosen = deviceManager.getAvailableDeviceTypes()[deviceTypeDropDown->getSelectedId() - 1]) {
        // The panel holds a reference to its device type and shows the old device, so it goes
        // before the switch; updateAllControls() then builds the new one.
        audioDeviceSettingsComp.reset();
        deviceManager.setCurrentAudioDeviceType(chosen->getTypeName(), true);
        updateAllControls();
      }
    };
    deviceTypeDropDownLabel = std::make_unique<juce::Label>(juce::String(), TRANS("Audio device type:"));
    deviceTypeDropDownLabel->setJustificationType(juce::Justification::centredRight);
    deviceTypeDropDownLabel->attachToComponent(deviceTypeDropDown.get(), true);
  }
  deviceManager.addChangeListener(this);
  updateAllControls();
  startTimer(1000);
}

AudioDeviceSelectorComponent::~AudioDeviceSelectorComponent() { deviceManager.removeChangeListener(this); }

void AudioDeviceSelectorComponent::changeListenerCallback(juce::ChangeBroadcaster*) { updateAllControls(); }

void AudioDeviceSelectorComponent::updateAllControls() {
  // Setting the text also selects the item of that name, and its id finds the type below. If the
  // current type is not in the box, the id is 0, the index -1 and the array returns null, so no
  // panel is built.
  if (deviceTypeDropDown != nullptr)
    deviceTypeDropDown->setText(deviceManager.getCurrentAudioDeviceType(), juce::dontSendNotification);

  // As long as the type stays the same the panel is kept; it listens to the manager itself and
  // refreshes its own controls.
  if (audioDeviceSettingsComp == nullptr || audioDeviceSettingsCompType != deviceManager.getCurrentAudioDeviceType()) {
    audioDeviceSettingsCompType = deviceManager.getCurrentAudioDeviceType();
    audioDeviceSettingsComp.reset();
    const auto& types = deviceManager.getAvailableDeviceTypes();
    auto* type = deviceTypeDropDown != nullptr ? types[deviceTypeDropDown->getSelectedId() - 1] : types[0];
    if (type != nullptr) {
      AudioDeviceSetupDetails details;
      details.manager = &deviceManager;
      details.minNumInputChannels = minInputChannels;
      details.maxNumInputChannels = maxInputChannels;
      details.minNumOutputChannels = minOutputChannels;
      details.maxNumOutputChannels = maxOutputChannels;
      details.useStereoPairs = showChannelsAsStereoPairs;
      auto panel =
          std::make_unique<AudioDeviceSettingsPanel>(*type, details, hideAdvancedOptionsWithButton, m_writeOutputName);
      // Added as a child before it is updated, so that itemHeight() finds this selector among its
      // parents.
      addAndMakeVisible(*panel);
      panel->updateAllControls();
      audioDeviceSettingsComp = std::move(panel);
    }
  }
  resized();
}

void AudioDeviceSelectorComponent::resized() {
  const int w = getWidth();
  const int space = itemHeight / 4;
  const juce::Rectangle<int> column(juce::roundToInt(0.35 * w), 15, juce::roundToInt(0.6 * w), itemHeight);
  int y = 15;
  if (deviceTypeDropDown != nullptr) {
    deviceTypeDropDown->setBounds(column.withY(y));
    y += itemHeight + 3 * space;
  }
  if (audioDeviceSettingsComp != nullptr) {
    // The panel works out its height first, which does not depend on its width, and then receives
    // its final bounds. With an item height of 24, the type box at 15 puts the panel at 57.
    audioDeviceSettingsComp->resized();
    audioDeviceSettingsComp->setBounds(0, y, w, audioDeviceSettingsComp->getHeight());
    y += audioDeviceSettingsComp->getHeight() + space;
  }
  setSize(w, y + itemHeight);
}

}  // namespace kavet
