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

int main(int argc, char* argv[]) {
  // JUCE would crash making the window without a display: say so in one line instead.
  std::string why;
  if (!shell::x11DisplayAvailable(why)) {
    std::fprintf(stderr, "Zolva Harth Processor: %s\n", why.c_str());
    return 1;
  }
  juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
  return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
