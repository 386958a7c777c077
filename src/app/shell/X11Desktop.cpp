// Xlib directly, on connections of our own: JUCE's window code keeps its display to itself.

// JUCE's own X11 declarations (its display and lock), as JUCE offers them to programs.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "app/shell/X11Desktop.h"

namespace juce {
// The hidden window JUCE's connection owns; its event loop drops the events sent to it.
extern ::Window juce_messageWindowHandle;
}  // namespace juce

namespace shell {

namespace {

// How often the JUCE connection's event queue is looked at: a stuck event waits at most this long.
constexpr int kEventQueuePollMs = 50;
constexpr int kEventQueueQuietPollMs = 1000;

class X11EventQueueWatchImpl : public X11EventQueueWatch, private juce::Timer {
 public:
  explicit X11EventQueueWatchImpl(Display* display) : m_display(display) { startTimer(kEventQueuePollMs); }
  ~X11EventQueueWatchImpl() override { stopTimer(); }

  void setBusy(bool busy) override {
    const int tick = busy ? kEventQueuePollMs : kEventQueueQuietPollMs;
    if (getTimerInterval() != tick) startTimer(tick);
  }

  void look() override { timerCallback(); }

 private:
  void timerCallback() override {
    const ::Window target = juce::juce_messageWindowHandle;
    if (target == None) return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    // QueuedAlready reads no socket: only what a round trip left behind. The event loop empties the
    // queue whenever it runs, so anything here has been stranded.
    if (XEventsQueued(m_display, QueuedAlready) == 0) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(m_display, "_ZOLVA_WAKE", False);
    event.xclient.format = 32;
    XSendEvent(m_display, target, False, NoEventMask, &event);
    XFlush(m_display);
  }

  Display* m_display;
};

// The tray's owner changes by events on the watch's own connection, which the message loop reads
// when they come: a new manager announces itself to the root window with a MANAGER message (the
// system tray protocol), and the one that goes destroys its selection window.
class TrayManagerWatchImpl : public TrayManagerWatch {
 public:
  explicit TrayManagerWatchImpl(std::function<void(bool)> changed) : m_changed(std::move(changed)) {
    m_display = XOpenDisplay(nullptr);
    if (m_display == nullptr) return;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(m_display));
    m_selection = XInternAtom(m_display, name.c_str(), False);
    m_manager = XInternAtom(m_display, "MANAGER", False);
    XSelectInput(m_display, DefaultRootWindow(m_display), StructureNotifyMask);
    m_owner = followOwner();
    juce::LinuxEventLoop::registerFdCallback(ConnectionNumber(m_display), [this](int) { readEvents(); });
  }

  ~TrayManagerWatchImpl() override {
    if (m_display == nullptr) return;
    juce::LinuxEventLoop::unregisterFdCallback(ConnectionNumber(m_display));
    XCloseDisplay(m_display);
  }

  bool trayPresent() const override { return m_owner != None; }

  bool requestDock(unsigned long window, int size) override {
    if (m_display == nullptr || m_owner == None) return false;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(m_display, window, &attributes) == 0) return false;
    // JUCE's own writes to the window (its plain size hints, which trays read as 1 x 1) may still
    // wait in its connection's buffer: they reach the server before ours, never after.
    if (auto* system = juce::XWindowSystem::getInstanceWithoutCreating()) {
      if (Display* juceDisplay = system->getDisplay()) {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XSync(juceDisplay, False);
      }
    }
    setIconSize(window, size);
    // Not mapped by the tray on embedding (JUCE's windows say "mapped"): the icon shows once the tray
    // has given it its size, never first as a sliver.
    setEmbedMapped(window, false);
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
    readEvents();
    return true;
  }

  void keepIconSize(unsigned long window, int size) override {
    if (m_display == nullptr) return;
    XSizeHints hints{};
    long supplied = 0;
    const bool read = XGetWMNormalHints(m_display, window, &hints, &supplied) != 0;
    const bool hinted = read && (hints.flags & PMinSize) != 0 && hints.min_width == size && hints.min_height == size;
    const bool right = sized(window, size);
    if (hinted && right) return;
    setIconSize(window, size);
    // The wrong size: the tray sized the icon from hints read before they were right, and trays
    // need not read them again. An embedded window's resize goes to its embedder as a request for
    // that size (XEmbed), which trays take.
    if (!right) XResizeWindow(m_display, window, static_cast<unsigned int>(size), static_cast<unsigned int>(size));
    XFlush(m_display);
    readEvents();
  }

  bool sized(unsigned long window, int size) override {
    if (m_display == nullptr) return false;
    Window root = None;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    const bool known = XGetGeometry(m_display, window, &root, &x, &y, &width, &height, &border, &depth) != 0;
    readEvents();
    return known && width == static_cast<unsigned int>(size) && height == static_cast<unsigned int>(size);
  }

  void show(unsigned long window) override {
    if (m_display == nullptr) return;
    setEmbedMapped(window, true);
    XFlush(m_display);
  }

  bool docked(unsigned long window) override {
    if (m_display == nullptr) return false;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    const bool known = XQueryTree(m_display, window, &root, &parent, &children, &count) != 0;
    if (children != nullptr) XFree(children);
    readEvents();
    return known && parent != None && parent != root;
  }

 private:
  // The selection's owner, its destruction watched. Selected before it is read again: an owner
  // that went in between is seen now or by its DestroyNotify, never missed.
  Window followOwner() {
    for (;;) {
      const Window owner = XGetSelectionOwner(m_display, m_selection);
      if (owner == None) return None;
      XSelectInput(m_display, owner, StructureNotifyMask);
      XSync(m_display, False);
      if (XGetSelectionOwner(m_display, m_selection) == owner) return owner;
    }
  }

  // Everything the connection has, on the socket and in Xlib's queue (round trips read events into
  // the queue, where the socket no longer shows them: every call that makes one reads them after).
  // Message thread.
  void readEvents() {
    if (m_display == nullptr) return;
    for (;;) {
      bool look = false;
      while (XPending(m_display) > 0) {
        XEvent event{};
        XNextEvent(m_display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == m_manager &&
            static_cast<Atom>(event.xclient.data.l[1]) == m_selection)
          look = true;
        if (event.type == DestroyNotify && event.xdestroywindow.window == m_owner) look = true;
      }
      if (!look) return;
      const Window owner = followOwner();
      if (owner == m_owner) continue;
      m_owner = owner;
      if (m_changed) m_changed(owner != None);
    }
  }

  // _XEMBED_INFO: the protocol's version, and whether the embedder is to map the window.
  void setEmbedMapped(unsigned long window, bool mapped) {
    const Atom info = XInternAtom(m_display, "_XEMBED_INFO", False);
    const long value[2] = {0, mapped ? 1L : 0L};
    XChangeProperty(m_display, window, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value),
                    2);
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
  Atom m_manager = None;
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

bool windowPlacement(unsigned long window, int& x, int& y, bool& framed) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window root = None, parent = None, child = None;
  Window* children = nullptr;
  unsigned int count = 0;
  bool known = XQueryTree(display, window, &root, &parent, &children, &count) != 0;
  if (children != nullptr) XFree(children);
  if (known) known = XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) != 0;
  framed = known && parent != None && parent != root;
  XCloseDisplay(display);
  return known;
}

std::unique_ptr<X11EventQueueWatch> X11EventQueueWatch::create() {
  auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
  Display* display = system != nullptr ? system->getDisplay() : nullptr;
  if (display == nullptr) return nullptr;
  return std::make_unique<X11EventQueueWatchImpl>(display);
}

std::unique_ptr<TrayManagerWatch> TrayManagerWatch::create(std::function<void(bool)> changed) {
  return std::make_unique<TrayManagerWatchImpl>(std::move(changed));
}

}  // namespace shell
