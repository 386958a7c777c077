#pragma once
// The program's one window: shows the processor's editor, owns the holder (and with it the
// processor and the audio device), and carries the tray icon while the desktop has a tray.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "app/shell/StandalonePluginHolder.h"

namespace shell {
class TrayIconWindow;
class TrayManagerWatch;
class X11EventQueueWatch;
}  // namespace shell

namespace juce {

class StandaloneFilterWindow : public DocumentWindow, private Timer {
 public:
  StandaloneFilterWindow(const String& title, Colour backgroundColour, PropertySet* settings);
  ~StandaloneFilterWindow() override;

  virtual StandalonePluginHolder* getPluginHolder() { return pluginHolder.get(); }

  void closeButtonPressed() override;
  void paint(Graphics& g) override;
  void resized() override;
  void moved() override;
  void childBoundsChanged(Component* child) override;
  // Every new native window (at start, after the tray, after a title bar change) is named anew.
  void parentHierarchyChanged() override;

  // The tray menu's first item: hides the window in the tray, or shows it again.
  void hideToTray();
  void showFromTray();
  bool hasTrayIcon() const;

  // The tray icon: a plain X window docked through the system tray protocol, not a JUCE window,
  // so that it costs nothing while it sits in the tray (JUCE paces every window of its own with a
  // paint timer for as long as the window exists). JUCE's Linux tray icon maps its window before
  // the tray has taken it, so a window manager frames it as an ordinary window, and it never sizes it.
  class TrayIcon {
   public:
    explicit TrayIcon(StandaloneFilterWindow& owner);
    ~TrayIcon();
    void dock(shell::TrayManagerWatch& watch, const Image& image);
    void undock();

   private:
    std::vector<uint32_t> render(int width, int height) const;

    StandaloneFilterWindow& owner;
    Image picture;
    std::unique_ptr<shell::TrayIconWindow> window;
  };

 private:
  class MainContentComponent;

  void timerCallback() override;
  void showTrayMenu();
  void trayChanged(bool present);
  void nameNativeWindow(int attempt);
  void restorePosition(int attempt);
  void updateEventQueuePace();
  void notePlace();

  std::unique_ptr<StandalonePluginHolder> pluginHolder;
  TrayIcon trayIcon{*this};
  bool trayDocked = false;
  bool trayMenuOpen = false;
  // Where the window was when it went to the tray: it comes back there.
  std::optional<Point<int>> trayedPosition;
  // The window's state (getWindowStateAsString) when it was last on a screen: a display that goes
  // away leaves the window with no place at all, which is never stored over the last good one.
  String placeOnScreen;
  std::unique_ptr<shell::TrayManagerWatch> trayWatch;
  std::unique_ptr<shell::X11EventQueueWatch> eventQueueWatch;
  // On each of the window's paint ticks, while it has a native window: looks at the X queue and
  // stops the desktop's pointer poll.
  std::unique_ptr<VBlankAttachment> queueLook;
};

}  // namespace juce
