/*
 * Shows the editor's popup menu and carries out the chosen entry. The ids tie it together:
 * menuItems lists them in display order, showPopUpMenu adds the ticks, and the choice comes back
 * later to runMenuAction, which opens a dialog or an address, flips a stored flag or ends the
 * program. The standalone window's holder is looked up anew at each use; without one, Audio
 * Settings, the two flags and Quit do nothing, while the other dialogs still open.
 */
#include "app/shell/BurgerMenu.h"

#include <algorithm>
#include <exception>

#include "app/base/Settings.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"
#include "app/shell/StandaloneFilterWindow.h"
#include "app/shell/dialogs/AboutViewComponent.h"
#include "app/shell/dialogs/AudioDeviceSelectorComponent.h"
#include "app/shell/dialogs/ConfigView.h"
#include "app/shell/dialogs/CustomChannelsView.h"
#include "app/shell/editor/PluginEditor.h"
#include "app/shell/presenters/Presenters.h"
#include "log/log.h"
#include "server/InterfaceAddresses.h"

namespace editor {

namespace {

// Searches the components placed directly on the desktop. Null when none is a standalone window,
// so the result has to be checked before it is dereferenced.
juce::StandaloneFilterWindow* findMainWindow() {
  auto& desktop = juce::Desktop::getInstance();
  for (int i = 0; i < desktop.getNumComponents(); ++i) {
    if (auto* window = dynamic_cast<juce::StandaloneFilterWindow*>(desktop.getComponent(i))) return window;
  }
  return nullptr;
}

juce::StandalonePluginHolder* findHolder() {
  auto* window = findMainWindow();
  return window != nullptr ? window->getPluginHolder() : nullptr;
}

// False also when there is no holder, no settings or no stored value under the key.
bool windowFlag(const char* key) {
  auto* holder = findHolder();
  return holder != nullptr && holder->getSettings() != nullptr && holder->getSettings()->getBoolValue(key, false);
}

// A key never stored counts as false, so its first toggle stores true.
void toggleWindowFlag(const char* key) {
  auto* holder = findHolder();
  if (holder == nullptr || holder->getSettings() == nullptr) return;
  auto* settings = holder->getSettings();
  settings->setValue(key, !settings->getBoolValue(key, false));
}

// The Audio Settings content: the holder stops watching and storing the device while it is open,
// and saves the device state and watches again when it closes.
class SettingsComponent : public juce::Component {
 public:
  explicit SettingsComponent(juce::StandalonePluginHolder& owner)
      : holder(owner),
        selector(owner.deviceManager, 0, 0, 2, owner.outputChannelCount, false,
                 owner.processor != nullptr && owner.processor->producesMidi(), false, false) {
    holder.stopWatching();
    addAndMakeVisible(selector);
  }
  ~SettingsComponent() override {
    holder.saveAudioDeviceState();
    holder.startWatching();
    // A new device may bring another channel count: the editor lays its meters out again.
    if (auto* editor = holder.processor != nullptr ? holder.processor->getActiveEditor() : nullptr) editor->resized();
  }
  void paint(juce::Graphics& g) override {
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
  }
  void resized() override {
    // One row is left free above the selector, capped at the full height so that the selector's
    // height cannot go negative: with rows of 24, a height of 400 leaves 376, and a height of 10
    // leaves 0.
    const int margin = std::min(getHeight(), selector.itemHeight);
    selector.setBounds(0, margin, getWidth(), getHeight() - margin);
  }

 private:
  // Used again in the destructor, so the holder must outlive the dialog.
  juce::StandalonePluginHolder& holder;
  kavet::AudioDeviceSelectorComponent selector;
};

// The layout dialog's content with the model it works on.
class CustomChannelsContent : public juce::Component {
 public:
  explicit CustomChannelsContent(PluginProcessor& processor) : layoutModel(processor) {
    // Set before the view is built, so that the view finds the device manager already in the
    // model.
    if (auto* holder = findHolder()) layoutModel.deviceManager = &holder->deviceManager;
    view = std::make_unique<customChannels::CustomChannelsView>(layoutModel);
    addAndMakeVisible(*view);
  }
  // The view works on layoutModel and therefore goes first. Declaring it after the model gives the
  // same order; keep it so.
  ~CustomChannelsContent() override { view.reset(); }
  void resized() override { view->setBounds(getLocalBounds()); }

 private:
  ProcessorLayoutModel layoutModel;
  std::unique_ptr<customChannels::CustomChannelsView> view;
};

// Takes ownership of content, so callers pass a fresh object and must not delete it. The size is
// set first because the dialog fits itself around its content. The title is translated here: pass
// the untranslated text. Returns at once, while the dialog stays open.
void launch(juce::Component* content, const char* title, int width, int height, int colourId) {
  content->setSize(width, height);
  juce::DialogWindow::LaunchOptions options;
  options.content.setOwned(content);
  options.escapeKeyTriggersCloseButton = true;
  options.useNativeTitleBar = true;
  options.resizable = false;
  // Over the program's window, wherever it stands (without it JUCE centres on the screen).
  options.componentToCentreAround = findMainWindow();
  options.dialogTitle = juce::translate(title);
  options.dialogBackgroundColour = content->getLookAndFeel().findColour(colourId);
  options.launchAsync();
}

juce::String aboutAddress(plugindata::PluginData* model) {
  juce::String text = "0.0.0.0";
  try {
    const auto addresses = upnp::service::get_local_ip_addresses_v4();
    const int port = model != nullptr && model->deviceServer ? model->deviceServer->port() : 0;
    text = juce::String(addresses.at(0)) + ":" + juce::String(port);
  } catch (const std::exception&) {
    ZLOG_INFO("could not get IP");
  }
  return text;
}

}  // namespace

// Id 0 marks a separator: JUCE reports 0 for a menu closed without a choice, so no entry can use
// it. A new id also needs its case in runMenuAction.
const std::vector<MenuItem>& menuItems() {
  static const std::vector<MenuItem> items = {
      {1, "Global Settings..."},
      {3, "Advanced Settings..."},
      {2, "Custom Channel Config..."},
      {0, nullptr},
      {4, "Audio Settings..."},
      {7, "Start Minimized"},
      {16, "Close Button Minimizes to Tray"},
      {8, "Sound Settings..."},
      {0, nullptr},
      {9, "Zolva Harth Processor Standalone - Quick Start Guide..."},
      {10, "Zolva Harth Processor Plugin - Quick Start Guide..."},
      {11, "Zolva Harth - Quick Start Guide..."},
      {12, "Zolva Harth Processor - Set up for Teltra..."},
      {13, "Zolva Harth Support..."},
      {0, nullptr},
      {5, "About..."},
      {0, nullptr},
      {15, "Log Out"},
      {14, "Quit"},
  };
  return items;
}

void showPopUpMenu(PluginEditor& editor) {
  juce::PopupMenu menu;
  // Ids whose texts stand as they are.
  const auto untranslated = [](int id) { return id == 9 || id == 10 || id == 11 || id == 13; };
  for (const auto& item : menuItems()) {
    if (item.id == 0) {
      menu.addSeparator();
      continue;
    }
    const juce::String text = untranslated(item.id) ? juce::String(item.text) : juce::translate(item.text);
    // Read from the settings each time the menu opens, so a toggle shows at the next opening.
    bool ticked = false;
    if (item.id == 7) ticked = windowFlag(settings::key::startMinimized);
    if (item.id == 16) ticked = windowFlag(settings::key::closeMinimizeToTray);
    menu.addItem(item.id, text, true, ticked);
  }
  // The menu returns before the user chooses, and the editor may be deleted meanwhile; the safe
  // pointer is then null and the choice is dropped.
  juce::Component::SafePointer<PluginEditor> self(&editor);
  menu.showMenuAsync(juce::PopupMenu::Options(), [self](int id) {
    if (auto* shown = self.getComponent()) runMenuAction(*shown, id);
  });
}

// Ids without a case, including the 0 of a dismissed menu, do nothing.
void runMenuAction(PluginEditor& editor, int id) {
  using juce::ResizableWindow;
  auto& processor = editor.getProcessor();
  switch (id) {
    case 1: {
      auto* config = new ConfigView(&processor);
      config->helpLink.onClick = [] { openAddress(globalSettingsHelpAddress()); };
      launch(config, "Global Settings", 500, 400, ResizableWindow::backgroundColourId);
      break;
    }
    case 2:
      launch(new CustomChannelsContent(processor), "Custom Channels Config", 500, 400,
             ResizableWindow::backgroundColourId);
      break;
    case 3: {
      auto* advanced = new AdvancedViewComponent(&processor, editor.gainOffsetSliders);
      advanced->helpLink.onClick = [] { openAddress(advancedHelpAddress()); };
      // The layout model is optional here, and it gets the device manager only when a standalone
      // holder exists.
      if (advanced->layoutModel)
        if (auto* holder = findHolder()) advanced->layoutModel->deviceManager = &holder->deviceManager;
      launch(advanced, "Advanced Settings", 500, 400, ResizableWindow::backgroundColourId);
      break;
    }
    case 4:
      if (auto* holder = findHolder())
        launch(new SettingsComponent(*holder), "Audio Settings", 500, 400, ResizableWindow::backgroundColourId);
      break;
    case 5: {
      auto model = processor.getModel();
      auto* about = new AboutViewComponent(aboutAddress(model.get()), PluginProcessor::getUuId());
      launch(about, "About", 650, 450, juce::PopupMenu::backgroundColourId);
      break;
    }
    case 7:
      if (findHolder() != nullptr) toggleWindowFlag(settings::key::startMinimized);
      break;
    case 16:
      if (findHolder() != nullptr) toggleWindowFlag(settings::key::closeMinimizeToTray);
      break;
    case 8:
      openSoundSettings();
      break;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      openAddress(helpAddress(id));
      break;
    case 14:
      if (auto* holder = findHolder()) {
        // Saved before the quit is requested, while the holder and its processor are still there.
        holder->savePluginState();
        if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
      }
      break;
    case 15:
      logOutReloadData(processor);
      break;
    default:
      break;
  }
}

// Call this before an editor is created, so that the processor has a factory to make it with and
// the editor a menu to show.
void registerEditor() {
  PluginProcessor::setEditorFactory(&createEditor);
  PluginEditor::setMenu(&showPopUpMenu);
}

}  // namespace editor
