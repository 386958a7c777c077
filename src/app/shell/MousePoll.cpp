#include "app/shell/MousePoll.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace shell {

namespace {

// The desktop runs its poll on a timer it inherits privately; the explicit conversion to that base
// is one the language allows whatever the base's access.
juce::Timer& pollTimer() { return *(juce::Timer*)(&juce::Desktop::getInstance()); }

}  // namespace

void stopGlobalMousePoll() { pollTimer().stopTimer(); }

bool globalMousePollRunning() { return pollTimer().isTimerRunning(); }

}  // namespace shell
