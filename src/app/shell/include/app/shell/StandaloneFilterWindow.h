#pragma once
// The program's one window: shows the processor's editor, owns the holder (and with it the
// processor and the audio device), and carries the tray icon while the desktop has a tray.

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "app/shell/StandalonePluginHolder.h"

namespace shell {
class TrayManagerWatch;
}

namespace juce {

class StandaloneFilterWindow : public DocumentWindow, private Timer {
 public:
  StandaloneFilterWindow(const String& title, Colour backgroundColour, PropertySet* settings);
  ~StandaloneFilterWindow() override;

  virtual StandalonePluginHolder* getPluginHolder() { return pluginHolder.get(); }

  void closeButtonPressed() override;
  void paint(Graphics& g) override;
  void resized() override;

  // The tray menu's first item: hides the window in the tray, or shows it again.
  void hideToTray();
  void showFromTray();
  bool hasTrayIcon() const;

  // The tray icon: its own component, so the window's paint and mouse handling stay the window's.
  class TrayIcon : public SystemTrayIconComponent {
   public:
    explicit TrayIcon(StandaloneFilterWindow& owner) : owner(owner) {}
    void mouseDown(const MouseEvent&) override;

   private:
    StandaloneFilterWindow& owner;
  };

 private:
  class MainContentComponent;

  void timerCallback() override;
  void showTrayMenu();
  void trayChanged(bool present);

  std::unique_ptr<StandalonePluginHolder> pluginHolder;
  TrayIcon trayIcon{*this};
  bool trayDocked = false;
  std::unique_ptr<shell::TrayManagerWatch> trayWatch;
};

}  // namespace juce
