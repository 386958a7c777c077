#include "app/shell/StandaloneFilterWindow.h"

#include "app/shell/StandaloneFilterApp.h"
#include "app/shell/MousePoll.h"
#include "app/shell/RepaintPace.h"
#include "app/shell/X11Desktop.h"
#include "app/views/ImageCache.h"
#include "app/views/Theme.h"
#include "log/log.h"

namespace juce {

namespace {
constexpr const char* kTitle = "Zolva Harth Processor";
// WM_CLASS: the program's file name as the instance, the application name as the class.
constexpr const char* kWindowInstance = "zolva-harth-processor";
constexpr const char* kWindowClass = "ZolvaHarthProcessor";
// The tray menu opens after this delay, so two quick clicks open one menu.
constexpr int kTrayMenuDelayMs = 50;
// The icon's size in the tray, in pixels.
constexpr int kTrayIconSize = 20;
// How often a window back from the tray looks whether the window manager has framed it, and for how
// long (a loaded desktop may take seconds).
constexpr int kRestorePollMs = 25;
constexpr int kRestorePolls = 400;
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

StandaloneFilterWindow::TrayIcon::TrayIcon(StandaloneFilterWindow& owner) : owner(owner) {}

StandaloneFilterWindow::TrayIcon::~TrayIcon() { undock(); }

void StandaloneFilterWindow::TrayIcon::dock(shell::TrayManagerWatch& watch, const Image& image) {
  undock();
  picture = image;
  shell::TrayIconWindow::Handlers handlers;
  handlers.render = [this](int width, int height) { return render(width, height); };
  handlers.pressed = [this] { owner.startTimer(kTrayMenuDelayMs); };
  window = watch.dockIcon(kTrayIconSize, std::move(handlers));
}

void StandaloneFilterWindow::TrayIcon::undock() { window.reset(); }

std::vector<uint32_t> StandaloneFilterWindow::TrayIcon::render(int width, int height) const {
  Image image(Image::ARGB, width, height, true);
  {
    Graphics g(image);
    g.fillAll(CustomLnF::PluginCustomLnF().backgroundColour);
    if (picture.isValid()) g.drawImage(picture, image.getBounds().toFloat(), RectanglePlacement::centred);
  }
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  const Image::BitmapData data(image, Image::BitmapData::readOnly);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = data.getPixelColour(x, y).getARGB();
  return pixels;
}

StandaloneFilterWindow::StandaloneFilterWindow(const String& title, Colour backgroundColour, PropertySet* settings)
    : DocumentWindow(title, backgroundColour, DocumentWindow::minimiseButton | DocumentWindow::closeButton) {
  setTitleBarButtonsRequired(DocumentWindow::minimiseButton | DocumentWindow::closeButton, false);
  sendLookAndFeelChange();
  pluginHolder = std::make_unique<StandalonePluginHolder>(settings);
  setUsingNativeTitleBar(true);

  // Events JUCE's round trips strand in its X queue (a click on a menu, a window manager's framing)
  // are read within moments, not at the next event.
  eventQueueWatch = shell::X11EventQueueWatch::create();
  // While the window is on screen its paint timer runs anyway: the queue is looked at on each of its
  // ticks (the watch's own timer stays quiet unless the tray menu needs it), and the
  // desktop's pointer poll, which a mouse event on the window starts again, is stopped.
  queueLook = std::make_unique<VBlankAttachment>(this, [this] {
    if (eventQueueWatch != nullptr) eventQueueWatch->look();
    shell::stopGlobalMousePoll();
  });
  // The icon docks only while a tray manager owns the tray: without one, JUCE would map the
  // icon's own window as a stray window on the desktop.
  trayWatch = shell::TrayManagerWatch::create([this](bool present) { trayChanged(present); });
  trayChanged(trayWatch->trayPresent());

  if (settings != nullptr && settings->getBoolValue("startMinimized", false)) removeFromDesktop();
  updateEventQueuePace();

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
  trayIcon.undock();
  trayWatch.reset();
  queueLook.reset();
  eventQueueWatch.reset();
  notePlace();
  auto* settings = pluginHolder ? pluginHolder->getSettings() : nullptr;
  if (settings != nullptr && placeOnScreen.isNotEmpty()) settings->setValue("windowPosition", placeOnScreen);
  if (pluginHolder) {
    pluginHolder->fadeOutPlugin();
    pluginHolder->player.setProcessor(nullptr);
  }
  clearContentComponent();
  pluginHolder.reset();
}

void StandaloneFilterWindow::trayChanged(bool present) {
  // A new manager (or none) makes the old docking void: undock, and dock again with the new one.
  if (trayDocked) {
    trayIcon.undock();
    trayDocked = false;
  }
  if (!present || trayWatch == nullptr) return;
  // The colour picture: Linux trays show the icon as it is (the template is macOS's menu bar's).
  const Image colour = resources::get<Image>("trayIcon_png");
  if (!colour.isValid()) return;
  trayIcon.dock(*trayWatch, colour);
  trayDocked = true;
}

void StandaloneFilterWindow::updateEventQueuePace() {
  if (eventQueueWatch == nullptr) return;
  eventQueueWatch->setBusy(trayMenuOpen);
}

void StandaloneFilterWindow::restorePosition(int attempt) {
  // A new window asks for the old place, and a window manager puts its frame there, so the window
  // would come back lower by its title bar each time. JUCE places the window itself (frame and all)
  // once it knows the frame, but a move to where JUCE believes the window is does nothing, and JUCE
  // learns of the window manager's framing only when it reads those events. So the move waits until
  // the window is framed and JUCE knows the frame and the X server's position, and it is made again
  // should the window manager place the window once more.
  if (!trayedPosition || !isOnDesktop()) return;
  auto* peer = getPeer();
  int x = 0, y = 0;
  bool framed = false;
  if (peer != nullptr && shell::windowPlacement(reinterpret_cast<unsigned long>(getWindowHandle()), x, y, framed) &&
      framed) {
    const auto server = Desktop::getInstance().getDisplays().physicalToLogical(Point<int>(x, y));
    const bool current = peer->getFrameSizeIfPresent() && getPosition() == server;
    if (current && server == *trayedPosition) {
      trayedPosition.reset();
      return;
    }
    if (current) setTopLeftPosition(*trayedPosition);
  }
  if (attempt >= kRestorePolls) {  // no window manager: no frame, and the window is where it was
    trayedPosition.reset();
    return;
  }
  Component::SafePointer<StandaloneFilterWindow> safe(this);
  Timer::callAfterDelay(kRestorePollMs, [safe, attempt] {
    if (safe != nullptr) safe->restorePosition(attempt + 1);
  });
}

// Also every way back from the tray (JUCE says nothing when a window leaves the desktop: hideToTray
// tells the event queue's watch itself).
void StandaloneFilterWindow::parentHierarchyChanged() {
  DocumentWindow::parentHierarchyChanged();
  shell::paceRepaints();
  nameNativeWindow(0);
  updateEventQueuePace();
}

void StandaloneFilterWindow::nameNativeWindow(int attempt) {
  // JUCE names its windows only in the legacy WM_NAME; the name goes on once the X server knows the
  // window, which JUCE's own connection sends a moment later.
  if (!isOnDesktop() || getPeer() == nullptr) return;
  const auto window = reinterpret_cast<unsigned long>(getWindowHandle());
  if (shell::nameWindow(window, kTitle, kWindowInstance, kWindowClass) || attempt >= 40) return;
  Component::SafePointer<StandaloneFilterWindow> safe(this);
  Timer::callAfterDelay(25, [safe, attempt] {
    if (safe != nullptr) safe->nameNativeWindow(attempt + 1);
  });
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

void StandaloneFilterWindow::hideToTray() {
  if (isOnDesktop()) trayedPosition = getPosition();
  removeFromDesktop();
  updateEventQueuePace();
}

void StandaloneFilterWindow::showFromTray() {
  if (!isOnDesktop()) {
    addToDesktop();
    restorePosition(0);
  }
  setVisible(true);
  setMinimised(false);
  toFront(true);
}

void StandaloneFilterWindow::paint(Graphics& g) { g.fillAll(CustomLnF::PluginCustomLnF().backgroundColour); }

void StandaloneFilterWindow::resized() {
  DocumentWindow::resized();
  notePlace();
}

void StandaloneFilterWindow::moved() {
  DocumentWindow::moved();
  notePlace();
  // JUCE reads the displays anew when they change (a monitor added, a new scale) and forgets their
  // pace; the window reads it again whenever it moves.
  shell::paceRepaints();
}

void StandaloneFilterWindow::childBoundsChanged(Component* child) {
  // A window whose display went away is told it has no size, and its content with it: the window
  // does not follow a content of no size.
  if (child != nullptr && child == getContentComponent() && child->getBounds().isEmpty()) return;
  DocumentWindow::childBoundsChanged(child);
}

void StandaloneFilterWindow::notePlace() {
  // The state names the place the window had on screen last (kept while it is in the tray); it is
  // taken only while that place has a size and lies on a screen.
  const String state = getWindowStateAsString();
  StringArray fields;
  fields.addTokens(state, false);
  if (fields[0] == "fs") fields.remove(0);
  if (fields.size() < 4) return;
  const Rectangle<int> place(fields[0].getIntValue(), fields[1].getIntValue(), fields[2].getIntValue(),
                             fields[3].getIntValue());
  if (!place.isEmpty() && Desktop::getInstance().getDisplays().getTotalBounds(false).intersects(place))
    placeOnScreen = state;
}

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
  trayMenuOpen = true;
  updateEventQueuePace();
  menu.showMenuAsync(PopupMenu::Options(), [safe](int result) {
    if (safe == nullptr) return;
    safe->trayMenuOpen = false;
    safe->updateEventQueuePace();
    if (result == 1) {
      if (safe->isOnDesktop())
        safe->hideToTray();
      else
        safe->showFromTray();
    } else if (result == 2) {
      if (auto* app = JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
    }
  });
  // JUCE closes a menu at once while the program is not the active application, which on X11 it
  // becomes only when one of its windows gets the focus: never, when it started in the tray, and no
  // longer once another program took the focus. The tray icon is not JUCE's, so the click on it
  // gave the program nothing: the menu takes the focus itself.
  if (!Process::isForegroundProcess())
    if (auto* shown = Component::getCurrentlyModalComponent())
      if (auto* peer = shown->getPeer()) peer->grabFocus();
}

}  // namespace juce
