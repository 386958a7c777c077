#pragma once
// What the program needs to know of the X11 desktop, behind a plain interface: the X headers stay
// in one source file (they define Font and Time globally, which JUCE's window headers also use).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

// Whether an X display can be opened; otherwise `why` says what is missing.
bool x11DisplayAvailable(std::string& why);

// A connection to the X server that breaks (the server ended: a logout) ends the process inside Xlib
// by default, with none of its quit done. From this call on (it opens JUCE's display when needed), it calls
// `lost` instead, once, on the thread that found it broken (a plain function: it may run inside any
// X call, so it only wakes the thread that quits), and every connection of the program's goes on as
// one whose calls do nothing.
void quitOnLostDisplay(void (*lost)());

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
  // tray icon (its window is not JUCE's), or what shows looks itself (look()); a look once a second
  // is enough while the program otherwise sleeps.
  virtual void setBusy(bool busy) = 0;
  // Looks at the queue now, as the watch's own timer does: for a caller that already runs often
  // while something of ours is on screen (a window's paints), so that the watch need not be busy.
  virtual void look() = 0;
};

// The icon's window in the tray. It stays unmapped until the tray has taken it and given it its size
// (a tray that keeps another size shows it at that size after a while), so no window manager ever
// sees it as a window of its own. It docks once and is never docked anew while it lives: a new window
// would dismiss the tray menu the user may have open on it. Destroying it takes it out of the tray.
class TrayIconWindow {
 public:
  struct Handlers {
    // The picture at `width` x `height`, as 0xAARRGGBB rows from the top (opaque).
    std::function<std::vector<uint32_t>(int width, int height)> render;
    // A mouse button pressed on the icon.
    std::function<void()> pressed;
  };
  virtual ~TrayIconWindow() = default;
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

  // The tray icon: a plain X window of the watch's own connection, docked through the system tray
  // protocol and painted by the watch from its events, so the icon costs nothing while nothing
  // changes. Nothing (a null pointer) without a manager.
  virtual std::unique_ptr<TrayIconWindow> dockIcon(int size, TrayIconWindow::Handlers handlers) = 0;
};

}  // namespace shell
