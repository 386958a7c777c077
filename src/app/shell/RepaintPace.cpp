#include "app/shell/RepaintPace.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace shell {

double repaintPaceFor(std::optional<double> displayHz) {
  if (!displayHz || !(*displayHz > 0.0) || *displayHz > kRepaintPaceHz) return kRepaintPaceHz;
  return *displayHz;
}

bool paceRepaints() {
  // JUCE hands its display list out read-only, but owns it as a plain member and reads the rate only
  // to start each window's paint timer.
  auto& displays = const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays());
  bool changed = false;
  for (auto& display : displays.displays) {
    const double paced = repaintPaceFor(display.verticalFrequencyHz);
    if (display.verticalFrequencyHz && *display.verticalFrequencyHz == paced) continue;
    display.verticalFrequencyHz = paced;
    changed = true;
  }
  return changed;
}

}  // namespace shell
