#include "app/shell/StandaloneFilterApp.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "app/base/Logger.h"
#include "app/base/Settings.h"
#include "app/processor/PluginProcessor.h"
#include "app/shell/BurgerMenu.h"
#include "app/shell/RepaintPace.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/X11Desktop.h"
#include "cloud/zc.h"
#include "log/log.h"

namespace {

int g_signalWriteFd = -1;
// The signal that arrived before the message thread watches its pipe, or 0.
volatile sig_atomic_t g_signalled = 0;
// Posted at each signal (sem_post is safe in a handler): wakes the thread that cancels the cloud
// calls, which a blocked message thread could not do. Made once, before the handler, and never
// destroyed: a handler may run at any moment of the process.
sem_t g_cancelWake;
volatile sig_atomic_t g_cancelWakeMade = 0;

void onTerminationSignal(int number) {
  const int saved = errno;
  const char byte = 1;
  g_signalled = number;
  if (g_signalWriteFd >= 0) {
    const ssize_t written = ::write(g_signalWriteFd, &byte, 1);
    (void)written;
  }
  if (g_cancelWakeMade) sem_post(&g_cancelWake);
  errno = saved;
}

// A program started to outlive its terminal (nohup) finds SIGHUP ignored, and keeps it so. Read at
// the first call, from main, before anything of ours changed it.
bool hangUpIgnored() {
  static const bool ignored = [] {
    struct sigaction current {};
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }();
  return ignored;
}

void catchTerminationSignals() {
  if (!g_cancelWakeMade && sem_init(&g_cancelWake, 0, 0) == 0) g_cancelWakeMade = 1;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // The terminal that started the program closed: a quit like any other.
  if (!hangUpIgnored()) ::sigaction(SIGHUP, &action, nullptr);
}

// Back to what ends the process; an ignored hang-up stays ignored.
void endOnSignals() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  if (!hangUpIgnored()) ::signal(SIGHUP, SIG_DFL);
}

// The X server went away (a logout): the quit road, as for a signal. Called inside Xlib, on
// whichever thread found the connection broken: only the pipe is written.
void onDisplayLost() {
  const int saved = errno;
  const char byte = 1;
  if (g_signalWriteFd >= 0) {
    const ssize_t written = ::write(g_signalWriteFd, &byte, 1);
    (void)written;
  }
  errno = saved;
}

bool windowFlag(const char* key) {
  auto& desktop = juce::Desktop::getInstance();
  for (int i = 0; i < desktop.getNumComponents(); ++i) {
    if (auto* window = dynamic_cast<juce::StandaloneFilterWindow*>(desktop.getComponent(i))) {
      auto* holder = window->getPluginHolder();
      return holder != nullptr && holder->getSettings() != nullptr && holder->getSettings()->getBoolValue(key, false);
    }
  }
  return false;
}

}  // namespace

namespace shell {

// A sign-in runs its service calls on the message thread, which waits for them up to their
// deadline: a quit that comes meanwhile would wait as long before the message thread takes it.
// This thread cancels them as the signal arrives, and the quit follows at once.
class QuitCancelsCloudCalls {
 public:
  QuitCancelsCloudCalls() {
    if (!g_cancelWakeMade) return;
    m_thread = std::thread([this] { run(); });
  }
  ~QuitCancelsCloudCalls() {
    if (!m_thread.joinable()) return;
    m_stop.store(true);
    sem_post(&g_cancelWake);
    m_thread.join();
  }
  QuitCancelsCloudCalls(const QuitCancelsCloudCalls&) = delete;
  QuitCancelsCloudCalls& operator=(const QuitCancelsCloudCalls&) = delete;

 private:
  void run() {
    pthread_setname_np(pthread_self(), "Quit cancels");
    for (;;) {
      // A signal noted before this thread ran has posted already.
      while (sem_wait(&g_cancelWake) != 0 && errno == EINTR) {
      }
      if (m_stop.load()) return;
      ZLOG_INFO("%s", "Quit: the cloud calls in flight are cancelled");
      zc_cancel_calls();
    }
  }

  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace shell

void shell::noteTerminationSignals() { catchTerminationSignals(); }

void shell::endOnTerminationSignals() {
  endOnSignals();
  if (g_signalled) ::raise(g_signalled);
}

bool startMinimized() { return windowFlag("startMinimized"); }
bool closeMinimizeToTray() { return windowFlag("closeMinimizeToTray"); }

namespace juce {

StandaloneFilterApp::StandaloneFilterApp() = default;

StandaloneFilterApp::~StandaloneFilterApp() {
  if (signalPipe[0] >= 0) {
    g_signalWriteFd = -1;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
  }
}

void StandaloneFilterApp::initialise(const String& commandLine) {
  instance = std::make_unique<shell::SingleInstance>(getApplicationName().toStdString());
  if (instance->role() == shell::SingleInstance::Role::Other) {
    // A later launch has nothing to store: while it waits for the first, a signal ends it at once,
    // as it ends --show-running.
    shell::endOnTerminationSignals();
    // When the lock comes free during the hand-over (what held it was only a launcher's look at it,
    // or the first ended) this start is the first after all and runs on.
    const auto handed = instance->sendToFirst(commandLine.toStdString());
    shell::noteTerminationSignals();
    if (handed != shell::SingleInstance::HandOver::NoneRunning) {
      // Success only when the running program took the command line.
      const bool taken = handed == shell::SingleInstance::HandOver::Delivered;
      if (!taken) std::fprintf(stderr, "Zolva Harth Processor is running, but did not answer\n");
      setApplicationReturnValue(taken ? 0 : 3);
      quit();
      return;
    }
  }
  if (instance->role() == shell::SingleInstance::Role::Failed)
    ZLOG_WARNING("Single-instance check unavailable: %s", instance->error().c_str());

  watchTerminationSignals();
  editor::registerEditor();

  // Before the first settings file: a file set aside while it is read is logged.
  applog::processLogger();
  windowSettings = std::make_unique<settings::WindowSettings>();
  // Before the first window: each window's paint timer starts at the pace it reads when it is made.
  shell::paceRepaints();
  mainWindow.reset(createWindow());
  mainWindow->setVisible(true);
  instance->listen([this](const std::string& line) { anotherInstanceStarted(String(line)); });
}

StandaloneFilterWindow* StandaloneFilterApp::createWindow() {
  return new StandaloneFilterWindow(
      "Zolva Harth Processor", LookAndFeel::getDefaultLookAndFeel().findColour(ResizableWindow::backgroundColourId),
      &windowSettings->user());
}

void StandaloneFilterApp::watchTerminationSignals() {
  // JUCE's own SIGINT handler quits without storing the state: both signals come to the message
  // thread through a pipe and take the quit road.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe a signal noted so far still quits, and later ones end the program.
    endOnSignals();
    if (g_signalled) systemRequestedQuit();
    return;
  }
  g_signalWriteFd = signalPipe[1];
  // Again: the framework put its own SIGINT handler in place since main noted the signals.
  catchTerminationSignals();
  quitCancels = std::make_unique<shell::QuitCancelsCloudCalls>();
  LinuxEventLoop::registerFdCallback(signalPipe[0], [this](int fd) {
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    if (!quitting && g_signalled == 0) ZLOG_INFO("%s", "Quit: the connection to the display is lost");
    quitting = true;
    systemRequestedQuit();
  });
  // Every window of the program lives on the X server: once it is gone, the same road.
  shell::quitOnLostDisplay(onDisplayLost);
  // A signal that came during the start takes the same road once the loop runs.
  if (g_signalled) onTerminationSignal(SIGTERM);
}

void StandaloneFilterApp::shutdown() {
  if (signalPipe[0] >= 0) LinuxEventLoop::unregisterFdCallback(signalPipe[0]);
  quitCancels.reset();
  mainWindow = nullptr;
  if (windowSettings != nullptr) windowSettings->saveIfNeeded();
  instance.reset();
}

void StandaloneFilterApp::anotherInstanceStarted(const String&) {
  if (mainWindow != nullptr) mainWindow->showFromTray();
}

void StandaloneFilterApp::systemRequestedQuit() {
  if (mainWindow != nullptr) {
    if (auto* holder = mainWindow->getPluginHolder()) holder->savePluginState();
  }
  auto* modal = ModalComponentManager::getInstance();
  const int open = modal->getNumModalComponents();
  // Dialogs point into the model: they go before the window that owns it.
  for (int i = open; --i >= 0;) {
    if (auto* component = modal->getModalComponent(i)) component->exitModalState(0);
  }
  if (open > 0) {
    Timer::callAfterDelay(100, [] {
      if (auto* app = JUCEApplicationBase::getInstance()) app->systemRequestedQuit();
    });
    return;
  }
  quit();
}

void StandaloneFilterApp::suspended() {
  ZLOG_INFO("%s", "");
  if (mainWindow == nullptr) return;
  if (auto* holder = mainWindow->getPluginHolder()) {
    holder->stopWatching();
    holder->savePluginState();
    holder->saveAudioDeviceState();
    holder->deviceManager.closeAudioDevice();
  }
}

void StandaloneFilterApp::resumed() {
  ZLOG_INFO("%s", "");
  if (mainWindow == nullptr) return;
  if (auto* holder = mainWindow->getPluginHolder()) {
    holder->deviceManager.restartLastAudioDevice();
    if (auto* processor = holder->getProcessor()) processor->reset();
    holder->startWatching();
  }
}

}  // namespace juce
