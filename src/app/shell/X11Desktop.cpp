// Xlib directly, on connections of our own: JUCE's window code keeps its display to itself.

#include <juce_events/juce_events.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

  bool requestDock(unsigned long window, int size) override {
    if (m_display == nullptr || m_owner == None) return false;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(m_display, window, &attributes) == 0) return false;
    setIconSize(window, size);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = m_owner;
    event.xclient.message_type = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(m_display, m_owner, False, NoEventMask, &event);
    XSync(m_display, False);
    return true;
  }

  void keepIconSize(unsigned long window, int size) override {
    if (m_display == nullptr) return;
    XSizeHints hints{};
    long supplied = 0;
    const bool read = XGetWMNormalHints(m_display, window, &hints, &supplied) != 0;
    if (read && (hints.flags & PMinSize) != 0 && hints.min_width == size && hints.min_height == size) return;
    setIconSize(window, size);
    XFlush(m_display);
  }

  bool docked(unsigned long window) override {
    if (m_display == nullptr) return false;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(m_display, window, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    return parent != None && parent != root;
  }

 private:
  void timerCallback() override {
    if (m_display == nullptr) return;
    const Window owner = XGetSelectionOwner(m_display, m_selection);
    if (owner == m_owner) return;
    m_owner = owner;
    if (m_changed) m_changed(owner != None);
  }

  // Trays size their icons from these hints; without them some dock a 1-pixel sliver.
  void setIconSize(unsigned long window, int size) {
    if (XSizeHints* hints = XAllocSizeHints()) {
      hints->flags = PMinSize | PMaxSize | PBaseSize;
      hints->min_width = hints->max_width = hints->base_width = size;
      hints->min_height = hints->max_height = hints->base_height = size;
      XSetWMNormalHints(m_display, window, hints);
      XFree(hints);
    }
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

bool nameWindow(unsigned long window, const std::string& title, const std::string& instance,
                const std::string& windowClass) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XWindowAttributes attributes{};
  const bool known = XGetWindowAttributes(display, window, &attributes) != 0;
  if (known) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const auto* text = reinterpret_cast<const unsigned char*>(title.data());
    for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"})
      XChangeProperty(display, window, XInternAtom(display, name, False), utf8, 8, PropModeReplace, text,
                      static_cast<int>(title.size()));
    // WM_CLASS is two NUL-terminated strings: the instance, then the class.
    std::string both = instance;
    both.push_back('\0');
    both += windowClass;
    both.push_back('\0');
    XChangeProperty(display, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(both.data()), static_cast<int>(both.size()));
    XSync(display, False);
  }
  XCloseDisplay(display);
  return known;
}

std::unique_ptr<TrayManagerWatch> TrayManagerWatch::create(std::function<void(bool)> changed) {
  return std::make_unique<TrayManagerWatchImpl>(std::move(changed));
}

}  // namespace shell
