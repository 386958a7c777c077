// The burger menu: settings dialogs, window flags, help pages, About, log-out and quit.

#include <algorithm>
#include <exception>

#include "app/base/Settings.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"
#include "app/shell/StandaloneFilterWindow.h"
#include "dialogs/AboutViewComponent.h"
#include "dialogs/AudioDeviceSelectorComponent.h"
#include "dialogs/ConfigView.h"
#include "dialogs/CustomChannelsView.h"
#include "editor/PluginEditor.h"
#include "log/log.h"
#include "presenters/CalibrationTool.h"
#include "server/InterfaceAddresses.h"

namespace editor {

namespace {

// Walks the desktop's top-level components and returns the first that casts to the standalone
// window. The result is null when there is none, so callers must check it before use.
juce::StandaloneFilterWindow* findMainWindow() {
  auto& desktop = juce::Desktop::getInstance();
  for (int i = 0; i < desktop.getNumComponents(); ++i) {
    if (auto* window = dynamic_cast<juce::StandaloneFilterWindow*>(desktop.getComponent(i))) return window;
  }
  return nullptr;
}

// Looks the holder up afresh on each call instead of caching it. Null means there is no standalone
// window or the window has no holder, and the menu actions that need one then do nothing.
juce::StandalonePluginHolder* findHolder() {
  auto* window = findMainWindow();
  return window != nullptr ? window->getPluginHolder() : nullptr;
}

// A missing holder, missing settings and a key that was never stored all read as false, so the
// menu can ask without checking first.
bool windowFlag(const char* key) {
  auto* holder = findHolder();
  return holder != nullptr && holder->getSettings() != nullptr && holder->getSettings()->getBoolValue(key, false);
}

// An absent key reads as false, so the first toggle stores true. Without a holder or settings
// nothing is stored.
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
  // Offers no inputs, and between two outputs and the holder's output channel count. The holder is
  // kept by reference and used again in the destructor, so it must outlive the dialog.
  explicit SettingsComponent(juce::StandalonePluginHolder& owner)
      : holder(owner),
        selector(owner.deviceManager, 0, 0, 2, owner.outputChannelCount, false,
                 owner.processor != nullptr && owner.processor->producesMidi(), false, false) {
    holder.stopWatching();
    addAndMakeVisible(selector);
  }
  ~SettingsComponent() override {
    // Saved before watching resumes, so the holder starts watching with the user's choice already
    // stored. Closing the dialog is what triggers this; there is no separate apply step.
    holder.saveAudioDeviceState();
    holder.startWatching();
    // A new device may bring another channel count: the editor lays its meters out again.
    if (auto* editor = holder.processor != nullptr ? holder.processor->getActiveEditor() : nullptr) editor->resized();
  }
  void paint(juce::Graphics& g) override {
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
  }
  void resized() override {
    // Leaves one row free above the selector. With itemHeight at its initial 24 and a height of
    // 400, the selector starts at 24 and is 376 high. Below 24 the minimum makes its height zero,
    // never negative.
    const int margin = std::min(getHeight(), selector.itemHeight);
    selector.setBounds(0, margin, getWidth(), getHeight() - margin);
  }

 private:
  juce::StandalonePluginHolder& holder;
  kavet::AudioDeviceSelectorComponent selector;
};

// The layout dialog's content with the model it works on.
class CustomChannelsContent : public juce::Component {
 public:
  explicit CustomChannelsContent(PluginProcessor& processor) : layoutModel(processor) {
    // Set before the view is built, so that the model already knows the device manager if the
    // view's constructor asks for output names. Without a holder the pointer stays null.
    if (auto* holder = findHolder()) layoutModel.deviceManager = &holder->deviceManager;
    view = std::make_unique<customChannels::CustomChannelsView>(layoutModel);
    addAndMakeVisible(*view);
  }
  // Destroying the view is what writes the layout and routing into the model, so it goes first,
  // while layoutModel is still alive.
  ~CustomChannelsContent() override { view.reset(); }
  void resized() override { view->setBounds(getLocalBounds()); }

 private:
  // Must stay declared before the view, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  ProcessorLayoutModel layoutModel;
  std::unique_ptr<customChannels::CustomChannelsView> view;
};

// Takes ownership of content, which must come from new. The call returns at once; the content is
// deleted when the dialog closes, and that is when contents that store their state in the
// destructor do so.
void launch(juce::Component* content, const char* title, int width, int height, int colourId) {
  // The dialog takes its size from its content, so the size has to be set before the launch.
  content->setSize(width, height);
  juce::DialogWindow::LaunchOptions options;
  options.content.setOwned(content);
  options.escapeKeyTriggersCloseButton = true;
  options.useNativeTitleBar = true;
  options.resizable = false;
  options.componentToCentreAround = nullptr;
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

// The ids are the keys that runMenuAction switches on, not positions, so entries can be reordered
// freely. A new entry needs an unused id and a case there. Id 0 marks a separator and is also what
// the menu reports when it is dismissed.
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

// Placeholders under .invalid: no real host is ever reached before the maker fills them in.
juce::String helpAddress(int id) {
  // The ids match the help entries in menuItems. An id without a page gives an empty string, which
  // openAddress ignores.
  switch (id) {
    case 9:
      return "https://docs.zolva.invalid/harth-processor/standalone-quick-start";
    case 10:
      return "https://docs.zolva.invalid/harth-processor/plugin-quick-start";
    case 11:
      return "https://docs.zolva.invalid/harth/quick-start";
    case 12:
      return "https://docs.zolva.invalid/harth-processor/teltra-setup";
    case 13:
      return "https://support.zolva.invalid/harth";
    default:
      return {};
  }
}

juce::String accountAddress() { return "https://account.zolva.invalid/manage"; }

juce::String advancedHelpAddress() { return "https://docs.zolva.invalid/harth-processor/advanced-settings"; }

juce::String globalSettingsHelpAddress() { return "https://docs.zolva.invalid/harth-processor/global-settings"; }

// Listed in order of preference: openSoundSettings stops at the first one that starts.
const std::vector<std::string>& soundSettingsPrograms() {
  // The desktop's own sound settings: PipeWire serves the PulseAudio interface, whose volume control
  // (Debian's pavucontrol, or its Qt twin) sets devices, profiles and levels.
  static const std::vector<std::string> programs = {"pavucontrol", "pavucontrol-qt"};
  return programs;
}

bool openSoundSettings() {
  std::string tried;
  for (const auto& program : soundSettingsPrograms()) {
    // A negative result counts as not started and moves on to the next program. If both fail, the
    // log names them as "pavucontrol, pavucontrol-qt".
    if (calibration::start(program, {}, true) >= 0) return true;
    tried += (tried.empty() ? "" : ", ") + program;
  }
  ZLOG_ERROR("Sound Settings: no volume control is installed (tried %s); install pavucontrol", tried.c_str());
  return false;
}

void openAddress(const juce::String& address) {
  if (address.isEmpty()) return;
  if (calibration::start("xdg-open", {address.toStdString()}, true) < 0)
    ZLOG_ERROR("xdg-open could not be started for %s", address.toRawUTF8());
}

}  // namespace editor

// Builds the menu anew each time it opens, so the ticks show the flags as stored at that moment.
void PluginEditor::showPopUpMenu() {
  juce::PopupMenu menu;
  // Ids whose texts stand as they are.
  const auto untranslated = [](int id) { return id == 9 || id == 10 || id == 11 || id == 13; };
  for (const auto& item : editor::menuItems()) {
    if (item.id == 0) {
      menu.addSeparator();
      continue;
    }
    const juce::String text = untranslated(item.id) ? juce::String(item.text) : juce::translate(item.text);
    bool ticked = false;
    if (item.id == 7) ticked = editor::windowFlag(settings::key::startMinimized);
    if (item.id == 16) ticked = editor::windowFlag(settings::key::closeMinimizeToTray);
    menu.addItem(item.id, text, true, ticked);
  }
  // The menu is asynchronous and the editor may be deleted while it is open. The safe pointer then
  // turns null and the choice is dropped.
  juce::Component::SafePointer<PluginEditor> self(this);
  menu.showMenuAsync(juce::PopupMenu::Options(), [self](int id) {
    if (auto* editor = self.getComponent()) editor->runMenuAction(id);
  });
}

// Runs the action for a chosen id. Dismissing the menu gives 0, which ends in the default case.
// The contents created here are handed to launch, which owns them from then on.
void PluginEditor::runMenuAction(int id) {
  using juce::ResizableWindow;
  switch (id) {
    case 1:
      editor::launch(new ConfigView(&processor), "Global Settings", 500, 400, ResizableWindow::backgroundColourId);
      break;
    case 2:
      editor::launch(new editor::CustomChannelsContent(processor), "Custom Channels Config", 500, 400,
                     ResizableWindow::backgroundColourId);
      break;
    case 3: {
      auto* advanced = new AdvancedViewComponent(this);
      // The device manager is filled in after construction but before the dialog is shown. Without
      // a layout model or a holder this step is skipped and the dialog still opens.
      if (advanced->layoutModel)
        if (auto* holder = editor::findHolder()) advanced->layoutModel->deviceManager = &holder->deviceManager;
      editor::launch(advanced, "Advanced Settings", 500, 400, ResizableWindow::backgroundColourId);
      break;
    }
    case 4:
      if (auto* holder = editor::findHolder())
        editor::launch(new editor::SettingsComponent(*holder), "Audio Settings", 500, 400,
                       ResizableWindow::backgroundColourId);
      break;
    case 5: {
      auto model = processor.getModel();
      auto* about = new AboutViewComponent(editor::aboutAddress(model.get()), PluginProcessor::getUuId());
      editor::launch(about, "About", 650, 450, juce::PopupMenu::backgroundColourId);
      break;
    }
    case 7:
      // The new tick shows the next time the menu is opened, since this one has already closed.
      if (editor::findHolder() != nullptr) editor::toggleWindowFlag(settings::key::startMinimized);
      break;
    case 16:
      if (editor::findHolder() != nullptr) editor::toggleWindowFlag(settings::key::closeMinimizeToTray);
      break;
    case 8:
      editor::openSoundSettings();
      break;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      editor::openAddress(editor::helpAddress(id));
      break;
    case 14:
      if (auto* holder = editor::findHolder()) {
        // The state is saved before the quit request, while the processor and its holder still
        // exist. Without a holder the entry does nothing.
        holder->savePluginState();
        if (auto* app = juce::JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
      }
      break;
    case 15:
      editor::logOutReloadData(processor);
      break;
    default:
      break;
  }
}
