// The program's entry: the stand-alone application around the processor.

#include <cstdio>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/base/OutsideFiles.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/StandaloneFilterApp.h"
#include "app/shell/X11Desktop.h"
#include "core/DescriptorLimit.h"

juce::JUCEApplicationBase* juce_CreateApplication() {
  // Marks the process as the stand-alone application for everything that asks JUCE.
  juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Standalone;
  return new juce::StandaloneFilterApp();
}

namespace {

const char* const kUsage =
    "usage: zolva-harth-processor [--help | --show-running]\n"
    "Starts Zolva Harth Processor on this desktop. It runs once: a second start shows the running\n"
    "program's window and ends.\n"
    "  --show-running  show the running program's window and exit 0; exit 1 when none runs, 3 when\n"
    "                  one runs but does not answer; never starts the program\n"
    "  -h, --help      print this and exit\n";

// The key the application's single-instance lock goes by (its application name).
constexpr const char* kInstanceName = "ZolvaHarthProcessor";

// --show-running: a launcher (scripts/run) asks whether the program runs before it starts anything
// the program needs, and the running program shows its window.
int showRunning() {
  switch (shell::SingleInstance::handToRunning(kInstanceName, "--show-running")) {
    case shell::SingleInstance::HandOver::Delivered:
      return 0;
    case shell::SingleInstance::HandOver::NoneRunning:
      std::fputs("Zolva Harth Processor is not running\n", stderr);
      return 1;
    case shell::SingleInstance::HandOver::NoAnswer:
      break;
  }
  std::fputs("Zolva Harth Processor is running, but did not answer\n", stderr);
  return 3;
}

}  // namespace

int main(int argc, char* argv[]) {
  shell::noteTerminationSignals();
  // The command line is read before anything starts: a mistyped option must neither open the
  // program nor reach the running one.
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const bool show = arg == "--show-running";
    if (show && argc == 2) {
      // Nothing to store on the way out: a signal ends the wait for the running program at once.
      shell::endOnTerminationSignals();
      return showRunning();
    }
    const std::string wrong = show ? argv[2] : arg;
    std::fprintf(stderr, "zolva-harth-processor: %s %s\n%s",
                 wrong.size() > 1 && wrong[0] == '-' ? "unknown option" : "unexpected argument", wrong.c_str(), kUsage);
    return 2;
  }
  // JUCE would crash making the window without a display: say so in one line instead.
  std::string why;
  if (!shell::x11DisplayAvailable(why)) {
    std::fprintf(stderr, "Zolva Harth Processor: %s\n", why.c_str());
    return 1;
  }
  // Before the framework starts, and before any thread: it reads the working folder and its
  // folders from the environment through its unchecked conversion.
  outside::holdEnvironment();
  outside::holdWorkingFolder();
  // Before any thread starts: every connection of the services holds a descriptor.
  utils::raiseDescriptorLimit();
  juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
  return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
