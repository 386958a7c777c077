#pragma once
// What the program needs to know of the X11 desktop, behind a plain interface: the X headers stay
// in one source file (they define Font and Time globally, which JUCE's window headers also use).

#include <functional>
#include <memory>
#include <string>

namespace shell {

// Whether an X display can be opened; otherwise `why` says what is missing.
bool x11DisplayAvailable(std::string& why);

// Watches the owner of the system tray selection (_NET_SYSTEM_TRAY_S<screen>) on a display
// connection of its own, and tells the message thread when a tray manager appears or goes.
class TrayManagerWatch {
 public:
  // `changed(present)` runs on the message thread after each change of the owner, also when one
  // manager replaces another (the icon must dock again).
  static std::unique_ptr<TrayManagerWatch> create(std::function<void(bool present)> changed);
  virtual ~TrayManagerWatch() = default;
  virtual bool trayPresent() const = 0;
};

}  // namespace shell
