#pragma once
// The pace at which JUCE paints our windows. Each of its windows has a timer at the display's
// refresh rate that paints what is pending; the timer runs for as long as the window exists,
// whether anything changed or not (a hundred times a second where the display names no rate), and
// each tick wakes two threads. Nothing in this program moves faster than its meters, which change
// twenty times a second, so the windows are paced slower than a fast display.

#include <optional>

namespace shell {

constexpr double kRepaintPaceHz = 30.0;

// The rate a window is paced at on a display that reports `displayHz` (nothing or 0: unknown):
// the display's own when slower than kRepaintPaceHz, kRepaintPaceHz otherwise.
double repaintPaceFor(std::optional<double> displayHz);

// Gives every display JUCE knows its paced rate (the rate JUCE's windows read when they are made
// and whenever they move). Call before the first window; again after JUCE may have read the
// displays anew. Answers whether any display changed.
bool paceRepaints();

}  // namespace shell
