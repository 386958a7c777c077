// The program's entry: the stand-alone application around the processor.

#include <cstdio>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/StandaloneFilterApp.h"
#include "app/shell/X11Desktop.h"

juce::JUCEApplicationBase* juce_CreateApplication() {
  // Marks the process as the stand-alone application for everything that asks JUCE.
  juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Standalone;
  return new juce::StandaloneFilterApp();
}

namespace {

const char* const kUsage =
    "usage: zolva-harth-processor [--help]\n"
    "Starts Zolva Harth Processor on this desktop. It runs once: a second start shows the running\n"
    "program's window and ends.\n"
    "  -h, --help   print this and exit\n";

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
    std::fprintf(stderr, "zolva-harth-processor: %s %s\n%s",
                 arg.size() > 1 && arg[0] == '-' ? "unknown option" : "unexpected argument", arg.c_str(), kUsage);
    return 2;
  }
  // JUCE would crash making the window without a display: say so in one line instead.
  std::string why;
  if (!shell::x11DisplayAvailable(why)) {
    std::fprintf(stderr, "Zolva Harth Processor: %s\n", why.c_str());
    return 1;
  }
  juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
  return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
