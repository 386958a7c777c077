// Xlib directly, on connections of our own: JUCE's window code keeps its display to itself.

#include <juce_events/juce_events.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "app/shell/X11Desktop.h"

namespace shell {

namespace {

// How often the tray selection's owner is looked at.
constexpr int kTrayPollMs = 500;

class TrayManagerWatchImpl : public TrayManagerWatch, private juce::Timer {
 public:
  explicit TrayManagerWatchImpl(std::function<void(bool)> changed) : m_changed(std::move(changed)) {
    m_display = XOpenDisplay(nullptr);
    if (m_display != nullptr) {
      const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(m_display));
      m_selection = XInternAtom(m_display, name.c_str(), False);
      m_owner = XGetSelectionOwner(m_display, m_selection);
    }
    startTimer(kTrayPollMs);
  }

  ~TrayManagerWatchImpl() override {
    stopTimer();
    if (m_display != nullptr) XCloseDisplay(m_display);
  }

  bool trayPresent() const override { return m_owner != None; }

 private:
  void timerCallback() override {
    if (m_display == nullptr) return;
    const Window owner = XGetSelectionOwner(m_display, m_selection);
    if (owner == m_owner) return;
    m_owner = owner;
    if (m_changed) m_changed(owner != None);
  }

  std::function<void(bool)> m_changed;
  Display* m_display = nullptr;
  Atom m_selection = None;
  Window m_owner = None;
};

}  // namespace

bool x11DisplayAvailable(std::string& why) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    why = "no display: DISPLAY is not set";
    return false;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    why = std::string("no display: cannot open DISPLAY ") + name;
    return false;
  }
  XCloseDisplay(display);
  return true;
}

std::unique_ptr<TrayManagerWatch> TrayManagerWatch::create(std::function<void(bool)> changed) {
  return std::make_unique<TrayManagerWatchImpl>(std::move(changed));
}

}  // namespace shell
