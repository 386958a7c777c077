#include "app/shell/StandaloneFilterWindow.h"

#include "app/shell/StandaloneFilterApp.h"
#include "app/shell/X11Desktop.h"
#include "app/views/ImageCache.h"
#include "app/views/Theme.h"

namespace juce {

namespace {
constexpr const char* kTitle = "Zolva Harth Processor";
// The tray menu opens after this delay, so two quick clicks open one menu.
constexpr int kTrayMenuDelayMs = 50;
}  // namespace

class StandaloneFilterWindow::MainContentComponent : public Component, private ComponentListener {
 public:
  explicit MainContentComponent(StandaloneFilterWindow& window) : owner(window) {
    if (auto* processor = owner.getPluginHolder()->getProcessor()) editor.reset(processor->createEditorIfNeeded());
    if (editor != nullptr) {
      editor->addComponentListener(this);
      componentMovedOrResized(*editor, false, true);
      addAndMakeVisible(*editor);
    }
  }

  ~MainContentComponent() override {
    if (editor != nullptr) {
      editor->removeComponentListener(this);
      if (auto* processor = owner.getPluginHolder()->getProcessor()) processor->editorBeingDeleted(editor.get());
      editor = nullptr;
    }
  }

  void resized() override {
    if (editor == nullptr) return;
    const auto inverse = editor->getTransform().inverted();
    editor->setTopLeftPosition(Point<int>().transformedBy(inverse));
    editor->setSize(getLocalBounds().transformedBy(inverse).getWidth(),
                    getLocalBounds().transformedBy(inverse).getHeight());
  }

 private:
  void componentMovedOrResized(Component& component, bool, bool) override {
    const auto bounds = getLocalArea(&component, component.getLocalBounds());
    setSize(bounds.getWidth(), bounds.getHeight());
  }

  StandaloneFilterWindow& owner;
  std::unique_ptr<AudioProcessorEditor> editor;
};

void StandaloneFilterWindow::TrayIcon::mouseDown(const MouseEvent&) { owner.startTimer(kTrayMenuDelayMs); }

StandaloneFilterWindow::StandaloneFilterWindow(const String& title, Colour backgroundColour, PropertySet* settings)
    : DocumentWindow(title, backgroundColour, DocumentWindow::minimiseButton | DocumentWindow::closeButton) {
  setTitleBarButtonsRequired(DocumentWindow::minimiseButton | DocumentWindow::closeButton, false);
  sendLookAndFeelChange();
  trayIcon.setIconTooltip(kTitle);

  pluginHolder = std::make_unique<StandalonePluginHolder>(settings);
  setUsingNativeTitleBar(true);

  // The icon docks only while a tray manager owns the tray: without one, JUCE would map the
  // icon's own window as a stray window on the desktop.
  trayWatch = shell::TrayManagerWatch::create([this](bool present) { trayChanged(present); });
  trayChanged(trayWatch->trayPresent());

  if (settings != nullptr && settings->getBoolValue("startMinimized", false)) removeFromDesktop();

  setContentOwned(new MainContentComponent(*this), true);

  // The window follows the editor's size: a stored position applies, a stored size does not.
  const int width = getWidth(), height = getHeight();
  const String position = settings != nullptr ? settings->getValue("windowPosition") : String();
  if (position.isEmpty() || !restoreWindowStateFromString(position))
    centreWithSize(width, height);
  else
    setSize(width, height);
}

StandaloneFilterWindow::~StandaloneFilterWindow() {
  stopTimer();
  trayWatch.reset();
  if (auto* settings = pluginHolder ? pluginHolder->getSettings() : nullptr)
    settings->setValue("windowPosition", getWindowStateAsString());
  if (pluginHolder) {
    pluginHolder->fadeOutPlugin();
    pluginHolder->player.setProcessor(nullptr);
  }
  clearContentComponent();
  pluginHolder.reset();
  trayIcon.setIconImage({}, {});
  trayIcon.removeFromDesktop();
}

void StandaloneFilterWindow::trayChanged(bool present) {
  // A new manager (or none) makes the old docking void: undock, and dock again with the new one.
  if (trayDocked) {
    trayIcon.setIconImage({}, {});
    trayIcon.removeFromDesktop();
    trayDocked = false;
  }
  if (!present) return;
  const Image colour = resources::get<Image>("trayIcon_png");
  const Image mask = resources::get<Image>("trayIcon_mac_png");
  if (!colour.isValid()) return;
  trayIcon.setIconImage(colour, mask.isValid() ? mask : colour);
  trayIcon.setIconTooltip(kTitle);
  trayDocked = true;
}

bool StandaloneFilterWindow::hasTrayIcon() const { return trayDocked; }

void StandaloneFilterWindow::closeButtonPressed() {
  auto* settings = pluginHolder ? pluginHolder->getSettings() : nullptr;
  if (settings != nullptr && settings->getBoolValue("closeMinimizeToTray", false)) {
    hideToTray();
    return;
  }
  // Every quit takes the one road that closes the dialogs first and stores the state.
  if (auto* app = JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
}

void StandaloneFilterWindow::hideToTray() { removeFromDesktop(); }

void StandaloneFilterWindow::showFromTray() {
  if (!isOnDesktop()) addToDesktop();
  setVisible(true);
  setMinimised(false);
  toFront(true);
}

void StandaloneFilterWindow::paint(Graphics& g) { g.fillAll(CustomLnF::PluginCustomLnF().backgroundColour); }

void StandaloneFilterWindow::resized() { DocumentWindow::resized(); }

void StandaloneFilterWindow::timerCallback() {
  stopTimer();
  showTrayMenu();
}

void StandaloneFilterWindow::showTrayMenu() {
  PopupMenu menu;
  menu.addItem(1, isOnDesktop() ? translate("Minimize to Tray") : translate("Show Zolva Harth Processor"));
  menu.addSeparator();
  menu.addItem(2, translate("Quit"));
  Component::SafePointer<StandaloneFilterWindow> safe(this);
  menu.showMenuAsync(PopupMenu::Options(), [safe](int result) {
    if (safe == nullptr) return;
    if (result == 1) {
      if (safe->isOnDesktop())
        safe->hideToTray();
      else
        safe->showFromTray();
    } else if (result == 2) {
      if (auto* app = JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
    }
  });
}

}  // namespace juce
