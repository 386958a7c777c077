// The tray watch across a tray that restarts while the message thread is busy, with the X server
// handing the new tray's window the id the old one had (a restarted tray's connection takes the old
// one's slot). Runs under Xvfb; the test plays the trays on connections of its own.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../views/ViewTestKit.h"
#include "app/shell/X11Desktop.h"

// After the test framework: Xlib's macros (Bool, None) would rename its words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

juce::JUCEApplicationBase* noApplication() { return nullptr; }

// The first resource id of a connection: its client slot's (Xlib keeps it as resource_base, which
// its header names private3).
XID resourceBase(Display* display) { return reinterpret_cast<_XPrivDisplay>(display)->private3; }

// A system tray of the test's own: it owns the tray selection, announces itself to the root window,
// and takes the icons that ask to dock into its window (in its save-set, as trays keep them, so an
// icon outlives the tray's end).
class StandInTray {
 public:
  explicit StandInTray(Display* display) : m_display(display) {
    const int screen = DefaultScreen(m_display);
    const Window root = RootWindow(m_display, screen);
    m_selection = XInternAtom(m_display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    m_opcode = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
    m_window = XCreateSimpleWindow(m_display, root, 0, 0, 64, 22, 0, 0, 0);
    XSetSelectionOwner(m_display, m_selection, m_window, CurrentTime);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(m_display, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(m_selection);
    event.xclient.data.l[2] = static_cast<long>(m_window);
    XSendEvent(m_display, root, False, StructureNotifyMask, &event);
    XSync(m_display, False);
  }
  ~StandInTray() { close(); }

  // The tray ends as a process that ends: its connection closes.
  void close() {
    if (m_display != nullptr) XCloseDisplay(m_display);
    m_display = nullptr;
  }

  Window window() const { return m_window; }
  XID base() const { return resourceBase(m_display); }

  // Reads what came; the icons that asked to dock since the last call are taken into the tray.
  int takeDockRequests() {
    int docked = 0;
    while (XPending(m_display) > 0) {
      XEvent event{};
      XNextEvent(m_display, &event);
      if (event.type != ClientMessage || event.xclient.message_type != m_opcode || event.xclient.data.l[1] != 0)
        continue;
      const Window icon = static_cast<Window>(event.xclient.data.l[2]);
      XAddToSaveSet(m_display, icon);
      XReparentWindow(m_display, icon, m_window, 0, 0);
      XMapWindow(m_display, icon);
      ++docked;
    }
    XSync(m_display, False);
    return docked;
  }

 private:
  Display* m_display;
  Atom m_selection = None;
  Atom m_opcode = None;
  Window m_window = None;
};

// A connection on the X server's client slot whose resources start at `base`: connections that get a
// lower free slot are held until the one wanted comes (the server gives each new client the lowest
// free slot), and one that finds the slot still taken (its last client's end not handled yet) waits.
Display* openOnSlot(XID base) {
  std::vector<Display*> held;
  Display* found = nullptr;
  for (int attempt = 0; attempt < 500 && found == nullptr; ++attempt) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) break;
    const XID got = resourceBase(display);
    if (got == base) {
      found = display;
    } else if (got < base) {
      held.push_back(display);
    } else {
      XCloseDisplay(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (Display* display : held) XCloseDisplay(display);
  return found;
}

class TrayWatchXvfbTest : public viewtest::XvfbViewTest {};

TEST_F(TrayWatchXvfbTest, ATrayRestartedUnderTheSameWindowIdWhileTheMessageThreadIsBusyGetsTheIconAgain) {
  Display* first = XOpenDisplay(nullptr);
  ASSERT_NE(first, nullptr);
  auto tray = std::make_unique<StandInTray>(first);
  const Window oldWindow = tray->window();
  const XID slot = tray->base();

  // As the program's window does: a change of the tray undocks the icon, and a tray docks it anew.
  std::unique_ptr<shell::TrayManagerWatch> watch;
  std::unique_ptr<shell::TrayIconWindow> icon;
  std::vector<bool> changes;
  const auto dock = [&] {
    shell::TrayIconWindow::Handlers handlers;
    handlers.render = [](int width, int height) {
      return std::vector<uint32_t>(static_cast<size_t>(width) * static_cast<size_t>(height), 0xFFFF8000u);
    };
    handlers.pressed = [] {};
    icon = watch->dockIcon(20, std::move(handlers));
  };
  watch = shell::TrayManagerWatch::create([&](bool present) {
    changes.push_back(present);
    icon.reset();
    if (present) dock();
  });
  ASSERT_TRUE(watch->trayPresent());
  dock();
  ASSERT_TRUE(runMessagesUntil([&] { return tray->takeDockRequests() > 0; })) << "the first tray got no icon";
  runMessages(200);

  // The message thread is busy (no message runs) while the tray ends and starts again on its slot.
  tray->close();
  Display* second = openOnSlot(slot);
  ASSERT_NE(second, nullptr) << "the X server did not give the tray's slot to a new connection";
  tray = std::make_unique<StandInTray>(second);
  ASSERT_EQ(tray->window(), oldWindow) << "the restarted tray's window has another id: the case is not made";

  EXPECT_TRUE(runMessagesUntil([&] { return tray->takeDockRequests() > 0; }))
      << "the restarted tray got no icon (changes seen: " << changes.size() << ")";
  EXPECT_TRUE(watch->trayPresent());
  ASSERT_FALSE(changes.empty());
  EXPECT_TRUE(changes.back());

  icon.reset();
  watch.reset();
  tray.reset();
}

// Without an application instance the framework keeps Xlib's fatal error handler, which ends the
// run on the first X error.
const bool kRegistered = [] {
  juce::JUCEApplicationBase::createInstance = &noApplication;
  return true;
}();

}  // namespace
