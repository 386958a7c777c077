#pragma once
// The program's application object: one instance per user session, the window settings file, the
// main window, and the one road every quit takes (state stored, dialogs closed, then the loop stops).

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/StandaloneFilterWindow.h"

namespace settings {
class WindowSettings;
}
namespace shell {
class SingleInstance;
class QuitCancelsCloudCalls;

// Called first in main: from then on SIGTERM, SIGINT and SIGHUP are noted instead of ending the program,
// and the application takes the quit road for them once its message loop runs. A quit may come
// at any moment of the start; before this, the system ends the program as it ends any other.
void noteTerminationSignals();
// For a run that never starts the application (--show-running): SIGTERM, SIGINT and SIGHUP end the process
// again, and one noted so far ends it now.
void endOnTerminationSignals();
}  // namespace shell

namespace juce {

class StandaloneFilterApp : public JUCEApplication {
 public:
  StandaloneFilterApp();
  ~StandaloneFilterApp() override;

  const String getApplicationName() override { return "ZolvaHarthProcessor"; }
  const String getApplicationVersion() override { return "1.7.13"; }
  // JUCE's own check shares one lock file in /var/tmp between all users and tells the first
  // instance nothing on Linux: ours (shell::SingleInstance) does both.
  bool moreThanOneInstanceAllowed() override { return true; }

  void initialise(const String& commandLine) override;
  void shutdown() override;
  void anotherInstanceStarted(const String& commandLine) override;
  void systemRequestedQuit() override;
  void suspended() override;
  void resumed() override;

  virtual StandaloneFilterWindow* createWindow();

  StandaloneFilterWindow* getMainWindow() const { return mainWindow.get(); }

 private:
  void watchTerminationSignals();

  // Opened by initialise: a second launch never touches the files.
  std::unique_ptr<settings::WindowSettings> windowSettings;
  std::unique_ptr<StandaloneFilterWindow> mainWindow;
  std::unique_ptr<shell::SingleInstance> instance;
  std::unique_ptr<shell::QuitCancelsCloudCalls> quitCancels;
  int signalPipe[2] = {-1, -1};
  bool quitting = false;  // the pipe woke the quit road once
};

}  // namespace juce

// The window's flags, read through the first main window on the desktop; false without one.
bool startMinimized();
bool closeMinimizeToTray();
