// Xlib directly, on connections of our own: JUCE's window code keeps its display to itself.

// JUCE's own X11 declarations (its display and lock), as JUCE offers them to programs.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/shell/X11Desktop.h"
#include "log/log.h"

namespace juce {
// The hidden window JUCE's connection owns; its event loop drops the events sent to it.
extern ::Window juce_messageWindowHandle;
}  // namespace juce

namespace shell {

namespace {

std::atomic<void (*)()> g_displayLost{nullptr};
std::atomic<bool> g_displayLostSaid{false};

// Xlib calls this for any connection that broke, then the connection's exit handler: by default
// exit(), which would skip the quit road (and run the static destructors under JUCE's live
// singletons). Ours returns: the broken connection's calls do nothing from then on, and the quit road
// runs on the message thread.
int onIOError(Display*) {
  if (!g_displayLostSaid.exchange(true)) {
    if (auto* lost = g_displayLost.load()) lost();
  }
  return 0;
}

void keepRunningOnIOError(Display*, void*) {}

// Every connection the program opens: a broken one must not end the process either, once the
// program takes the quit road for a lost display.
Display* openDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (display != nullptr && g_displayLost.load() != nullptr)
    XSetIOErrorExitHandler(display, keepRunningOnIOError, nullptr);
  return display;
}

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

class TrayManagerWatchImpl;

// How long a dock request waits for the tray to take the icon, and how long a docked icon waits for
// the tray to give it its size before it shows at the size the tray keeps.
constexpr int kTrayDockWaitMs = 10000;
constexpr int kTraySettleWaitMs = 2000;
// How often a docking icon asks a tray that gives it another size for its own: trays lay a new icon
// out in steps, but one that keeps another size is not asked for ever.
constexpr int kTraySizeRequests = 4;

// The icon's window lives on the tray watch's connection and is driven by its events alone: no
// timer runs once it shows, and it is painted only when the X server asks (Expose) or its size
// changes. It is never mapped by us: the tray maps it when _XEMBED_INFO says so (XEmbed), which it
// does only once the icon has its size.
class TrayIconWindowImpl : public TrayIconWindow, private juce::Timer {
 public:
  TrayIconWindowImpl(TrayManagerWatchImpl& watch, Display* display, Window owner, int size, Handlers handlers);
  ~TrayIconWindowImpl() override;

  Window window() const { return m_window; }
  // An event of the icon's window, read by the watch.
  void handle(const XEvent& event);
  // The wait for the tray ended with the icon outside every tray: it docks again when a tray
  // announces itself.
  bool waitingForTray() const { return m_gaveUp; }

 private:
  void timerCallback() override;
  void lookWhereItIs();
  void docked();
  void setIconSize();
  void setEmbedMapped(bool mapped);
  void askSize();
  void show();
  void paint();
  unsigned long pixel(uint32_t argb) const;

  TrayManagerWatchImpl& m_watch;
  Display* m_display;
  Handlers m_handlers;
  const int m_size;
  Window m_window = None;
  GC m_gc = nullptr;
  Visual* m_visual = nullptr;
  int m_depth = 0;
  int m_width = 0;
  int m_height = 0;
  bool m_docked = false;
  bool m_shown = false;
  bool m_gaveUp = false;
  int m_sizeRequests = 0;
};

// The tray's owner changes by events on the watch's own connection, which the message loop reads
// when they come: a new manager announces itself to the root window with a MANAGER message (the
// system tray protocol), and the one that goes destroys its selection window.
class TrayManagerWatchImpl : public TrayManagerWatch {
 public:
  explicit TrayManagerWatchImpl(std::function<void(bool)> changed) : m_changed(std::move(changed)) {
    m_display = openDisplay();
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

  std::unique_ptr<TrayIconWindow> dockIcon(int size, TrayIconWindow::Handlers handlers) override;

  // Reads what a round trip or a flush outside the event handler left in the connection's queue:
  // the socket shows nothing of it, so nothing else would. Everything that sends on the connection
  // outside the handler asks for it.
  void readSoon() {
    juce::Timer::callAfterDelay(0, [alive = std::weak_ptr<int>(m_alive), this] {
      if (!alive.expired()) readEvents();
    });
  }

  void add(TrayIconWindowImpl* icon) { m_icons.push_back(icon); }
  void remove(TrayIconWindowImpl* icon) {
    m_icons.erase(std::remove(m_icons.begin(), m_icons.end(), icon), m_icons.end());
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

  // Everything the connection has, on the socket and in Xlib's queue (round trips and flushes read
  // events into the queue, where the socket no longer shows them: every call that makes one reads
  // them after).
  // Message thread.
  void readEvents() {
    if (m_display == nullptr) return;
    for (;;) {
      bool look = false;
      bool announced = false;
      // The owner's window went: an owner found now is a new tray even under the same id, which the
      // X server hands a restarted tray's window when the old one's connection slot is free again.
      bool ownerGone = false;
      while (XPending(m_display) > 0) {
        XEvent event{};
        XNextEvent(m_display, &event);
        dispatchToIcon(event);
        if (event.type == ClientMessage && event.xclient.message_type == m_manager &&
            static_cast<Atom>(event.xclient.data.l[1]) == m_selection)
          look = announced = true;
        if (event.type == DestroyNotify && m_owner != None && event.xdestroywindow.window == m_owner)
          look = ownerGone = true;
      }
      if (!look) return;
      const Window owner = followOwner();
      if (owner == m_owner && !ownerGone) {
        // A tray that announces itself again (the same owner) is asked once more for an icon it
        // did not take.
        const bool waiting = std::any_of(m_icons.begin(), m_icons.end(),
                                         [](const TrayIconWindowImpl* icon) { return icon->waitingForTray(); });
        if (announced && waiting && owner != None && m_changed) m_changed(true);
        continue;
      }
      m_owner = owner;
      if (m_changed) m_changed(owner != None);
    }
  }

  void dispatchToIcon(const XEvent& event);

  std::function<void(bool)> m_changed;
  Display* m_display = nullptr;
  Atom m_selection = None;
  Atom m_manager = None;
  Window m_owner = None;
  // The icons' windows on this connection: their events are read here.
  std::vector<TrayIconWindowImpl*> m_icons;
  // Ends with the watch: a read asked for later does nothing after it.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

TrayIconWindowImpl::TrayIconWindowImpl(TrayManagerWatchImpl& watch, Display* display, Window owner, int size,
                                       Handlers handlers)
    : m_watch(watch), m_display(display), m_handlers(std::move(handlers)), m_size(size), m_width(size), m_height(size) {
  const int screen = DefaultScreen(m_display);
  m_visual = DefaultVisual(m_display, screen);
  m_depth = DefaultDepth(m_display, screen);
  XSetWindowAttributes attributes{};
  attributes.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
  unsigned long mask = CWEventMask;
  // The picture's own corner as the background: the tray's first glimpse of the icon is not black.
  if (m_handlers.render) {
    const auto corner = m_handlers.render(1, 1);
    if (!corner.empty()) {
      attributes.background_pixel = pixel(corner.front());
      mask |= CWBackPixel;
    }
  }
  m_window =
      XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, static_cast<unsigned int>(size),
                    static_cast<unsigned int>(size), 0, CopyFromParent, InputOutput, CopyFromParent, mask, &attributes);
  m_gc = XCreateGC(m_display, m_window, 0, nullptr);
  m_watch.add(this);
  // The program's windows carry its process id: window tools and tests find the icon by it.
  const long pid = static_cast<long>(getpid());
  XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  setIconSize();
  // Not mapped by the tray on embedding: the icon shows once the tray has given it its size, never
  // first as a sliver.
  setEmbedMapped(false);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = owner;
  event.xclient.message_type = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
  event.xclient.data.l[2] = static_cast<long>(m_window);
  XSendEvent(m_display, owner, False, NoEventMask, &event);
  XFlush(m_display);
  startTimer(kTrayDockWaitMs);
}

TrayIconWindowImpl::~TrayIconWindowImpl() {
  stopTimer();
  m_watch.remove(this);
  if (m_gc != nullptr) XFreeGC(m_display, m_gc);
  if (m_window != None) XDestroyWindow(m_display, m_window);
  XFlush(m_display);
}

void TrayIconWindowImpl::handle(const XEvent& event) {
  switch (event.type) {
    case ReparentNotify: {
      const bool inTray = event.xreparent.parent != DefaultRootWindow(m_display);
      if (inTray && !m_docked) {
        docked();
      } else if (!inTray && m_docked) {
        // The tray went and the X server gave the icon back to the root window, mapped: it must not
        // stand there as a stray window until the icon docks again.
        m_docked = false;
        m_shown = false;
        stopTimer();
        XUnmapWindow(m_display, m_window);
        XFlush(m_display);
      }
      break;
    }
    case ConfigureNotify: {
      const bool resized = event.xconfigure.width != m_width || event.xconfigure.height != m_height;
      m_width = event.xconfigure.width;
      m_height = event.xconfigure.height;
      if (!m_docked) break;
      const bool right = m_width == m_size && m_height == m_size;
      if (!right) askSize();
      if (!m_shown && right)
        show();
      else if (m_shown && resized)
        paint();  // a smaller window has nothing exposed
      break;
    }
    case Expose:
      if (event.xexpose.count == 0 && m_shown) paint();
      break;
    case ButtonPress:
      if (m_handlers.pressed) m_handlers.pressed();
      break;
    default:
      break;
  }
}

void TrayIconWindowImpl::docked() {
  // The icon was made at its size, so only a size the tray gives it from now on says it is laid
  // out; a tray that gives none shows it after a while as it is.
  m_docked = true;
  m_gaveUp = false;
  startTimer(kTraySettleWaitMs);
}

void TrayIconWindowImpl::timerCallback() {
  stopTimer();
  if (!m_docked)
    lookWhereItIs();
  else if (!m_shown)
    show();  // a tray that keeps another size keeps it: the icon shows at that size
  // What went out here was flushed, and a flush reads whatever has come in by then (the tray's
  // answer included): it is handled next.
  m_watch.readSoon();
}

void TrayIconWindowImpl::lookWhereItIs() {
  // The tray may have taken the icon without its ReparentNotify ever being seen here: where the
  // icon is now is what counts. In a tray's window it finishes docking at the size it has.
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  const bool known = XQueryTree(m_display, m_window, &root, &parent, &children, &count) != 0;
  if (children != nullptr) XFree(children);
  XWindowAttributes attributes{};
  const bool inTray =
      known && parent != None && parent != root && XGetWindowAttributes(m_display, m_window, &attributes) != 0;
  if (inTray) {
    ZLOG_INFO("The system tray took the icon without saying so: it docks now");
    m_width = attributes.width;
    m_height = attributes.height;
    docked();
    if (m_width != m_size || m_height != m_size) askSize();
    return;
  }
  m_gaveUp = true;
  ZLOG_WARNING("The system tray did not take the icon: it docks when a tray announces itself");
}

// Trays size their icons from these hints; without them some dock a 1-pixel sliver.
void TrayIconWindowImpl::setIconSize() {
  if (XSizeHints* hints = XAllocSizeHints()) {
    hints->flags = PMinSize | PMaxSize | PBaseSize;
    hints->min_width = hints->max_width = hints->base_width = m_size;
    hints->min_height = hints->max_height = hints->base_height = m_size;
    XSetWMNormalHints(m_display, m_window, hints);
    XFree(hints);
  }
}

// _XEMBED_INFO: the protocol's version, and whether the embedder is to map the window.
void TrayIconWindowImpl::setEmbedMapped(bool mapped) {
  const Atom info = XInternAtom(m_display, "_XEMBED_INFO", False);
  const long value[2] = {0, mapped ? 1L : 0L};
  XChangeProperty(m_display, m_window, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value),
                  2);
}

void TrayIconWindowImpl::askSize() {
  if (m_sizeRequests >= kTraySizeRequests) return;
  ++m_sizeRequests;
  // The tray sized the icon from hints read before they were right, or laid it out in a step: an
  // embedded window's resize goes to its embedder as a request for that size (XEmbed).
  setIconSize();
  XResizeWindow(m_display, m_window, static_cast<unsigned int>(m_size), static_cast<unsigned int>(m_size));
  XFlush(m_display);
}

void TrayIconWindowImpl::show() {
  stopTimer();
  m_shown = true;
  setEmbedMapped(true);
  XFlush(m_display);
}

unsigned long TrayIconWindowImpl::pixel(uint32_t argb) const {
  const uint32_t red = (argb >> 16) & 0xff, green = (argb >> 8) & 0xff, blue = argb & 0xff;
  if (m_visual == nullptr || (m_visual->c_class != TrueColor && m_visual->c_class != DirectColor)) {
    const int screen = DefaultScreen(m_display);
    return red * 3 + green * 6 + blue > 1275 ? WhitePixel(m_display, screen) : BlackPixel(m_display, screen);
  }
  const auto channel = [](uint32_t value, unsigned long mask) -> unsigned long {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    const unsigned long top = mask >> shift;
    return ((value * top + 127) / 255) << shift;
  };
  return channel(red, m_visual->red_mask) | channel(green, m_visual->green_mask) | channel(blue, m_visual->blue_mask);
}

void TrayIconWindowImpl::paint() {
  if (!m_handlers.render || m_width <= 0 || m_height <= 0) return;
  const auto pixels = m_handlers.render(m_width, m_height);
  if (pixels.size() != static_cast<size_t>(m_width) * static_cast<size_t>(m_height)) return;
  XImage* image = XCreateImage(m_display, m_visual, static_cast<unsigned int>(m_depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned int>(m_width), static_cast<unsigned int>(m_height), 32, 0);
  if (image == nullptr) return;
  image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * m_height));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return;
  }
  for (int y = 0; y < m_height; ++y)
    for (int x = 0; x < m_width; ++x) XPutPixel(image, x, y, pixel(pixels[static_cast<size_t>(y) * m_width + x]));
  XPutImage(m_display, m_window, m_gc, image, 0, 0, 0, 0, static_cast<unsigned int>(m_width),
            static_cast<unsigned int>(m_height));
  XDestroyImage(image);  // frees the pixels too
  XFlush(m_display);
}

std::unique_ptr<TrayIconWindow> TrayManagerWatchImpl::dockIcon(int size, TrayIconWindow::Handlers handlers) {
  if (m_display == nullptr || m_owner == None) return nullptr;
  auto icon = std::make_unique<TrayIconWindowImpl>(*this, m_display, m_owner, size, std::move(handlers));
  // The dock request's flush reads whatever has come in by then: a tray that answers at once (one
  // that runs on this processor before this program runs on) has taken the icon by the time the
  // flush reads, and its ReparentNotify waits in the connection's queue, where the socket no
  // longer shows it.
  readSoon();
  return icon;
}

void TrayManagerWatchImpl::dispatchToIcon(const XEvent& event) {
  for (TrayIconWindowImpl* icon : m_icons)
    if (icon->window() == event.xany.window) {
      icon->handle(event);
      return;
    }
}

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
  Display* display = openDisplay();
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
  Display* display = openDisplay();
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

void quitOnLostDisplay(void (*lost)()) {
  g_displayLost.store(lost);
  // JUCE's connection first: it puts its own handler in place as it opens.
  Display* display = juce::XWindowSystem::getInstance()->getDisplay();
  // In place of JUCE's handler, which stops the message loop before the quit road could run.
  XSetIOErrorHandler(onIOError);
  if (display != nullptr) {
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XSetIOErrorExitHandler(display, keepRunningOnIOError, nullptr);
  }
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
