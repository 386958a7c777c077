#pragma once
// What the program needs to know of the X11 desktop, behind a plain interface: the X headers stay
// in one source file (they define Font and Time globally, which JUCE's window headers also use).

#include <functional>
#include <memory>
#include <string>

namespace shell {

// Whether an X display can be opened; otherwise `why` says what is missing.
bool x11DisplayAvailable(std::string& why);

// Names a top-level window as taskbars and window tools (wmctrl) read it: _NET_WM_NAME and
// _NET_WM_ICON_NAME in UTF-8, and WM_CLASS (instance, class). False while the X server does not know
// the window yet (JUCE's connection has not sent it): the caller tries again a moment later.
bool nameWindow(unsigned long window, const std::string& title, const std::string& instance,
                const std::string& windowClass);

// Where the X server has `window` now: its top-left corner in root coordinates, and whether a
// window manager has taken it into a frame (its parent is no longer the root window). False while
// the X server does not know the window.
bool windowPlacement(unsigned long window, int& x, int& y, bool& framed);

// JUCE reads its X connection only when the socket has something to read, so events that one of its
// own round trips (a repaint's sync, a popup menu's pointer query) has already read into Xlib's
// queue wait there until some later event arrives: a click on a menu, a window manager's framing,
// can wait for ever. The watch looks at that queue now and then and, when events wait in it, sends
// the connection an event of its own, which makes JUCE read them all.
class X11EventQueueWatch {
 public:
  // Nothing (a null pointer) when JUCE has no X display.
  static std::unique_ptr<X11EventQueueWatch> create();
  virtual ~X11EventQueueWatch() = default;
  // Busy (as it starts): a window or menu of ours is on screen, where a stranded event is felt at
  // once, and the queue is looked at twenty times a second. Not busy: nothing of ours shows but a
  // settled tray icon, or what shows looks itself (look()); a look once a second is enough (a
  // click on the icon that a round trip stranded waits that long at most) while the program
  // otherwise sleeps.
  virtual void setBusy(bool busy) = 0;
  // Looks at the queue now, as the watch's own timer does: for a caller that already runs often
  // while something of ours is on screen (a window's paints), so that the watch need not be busy.
  virtual void look() = 0;
};

// Watches the owner of the system tray selection (_NET_SYSTEM_TRAY_S<screen>) on a display
// connection of its own, and tells the message thread when a tray manager appears or goes.
class TrayManagerWatch {
 public:
  // `changed(present)` runs on the message thread after each change of the owner, also when one
  // manager replaces another (the icon must dock again).
  static std::unique_ptr<TrayManagerWatch> create(std::function<void(bool present)> changed);
  virtual ~TrayManagerWatch() = default;
  virtual bool trayPresent() const = 0;

  // Asks the tray manager to embed `window` as a tray icon (the system tray protocol's dock
  // request), after setting its size hints to `size` x `size` and its _XEMBED_INFO to "not
  // mapped". False without a manager, or while the X server does not know the window yet.
  virtual bool requestDock(unsigned long window, int size) = 0;
  // Whether `window` has been taken into the tray (its parent is no longer the root window).
  virtual bool docked(unsigned long window) = 0;
  // Sets the size hints of `window` to `size` x `size` again when they say otherwise: JUCE writes
  // the hints anew (a plain size, which trays read as 1 x 1) whenever it moves its window.
  // When the tray gave the icon another size, the icon also asks the tray for its size again.
  virtual void keepIconSize(unsigned long window, int size) = 0;
  // Whether the X server has `window` at `size` x `size`.
  virtual bool sized(unsigned long window, int size) = 0;
  // Asks the tray to map the docked icon (the dock request asked it not to, until the icon is sized).
  virtual void show(unsigned long window) = 0;
};

}  // namespace shell
