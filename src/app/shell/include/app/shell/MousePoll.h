#pragma once
// JUCE's desktop asks the X server where the pointer is (a round trip) ten times a second, fifty
// while it moves, for as long as any component listens to the mouse globally, and feeds those
// listeners made-up mouse moves. Every JUCE text field listens so for its whole life, for clicks
// only (which come as events of their own); nothing of ours uses the made-up moves, and the menus
// follow the pointer with timers of their own. So the program keeps the poll stopped.

namespace shell {

// Stops the desktop's pointer poll (nothing when it is not running). JUCE starts it again at each
// mouse event on our windows and whenever a global listener comes or goes: the program calls this
// on its regular ticks. Message thread only.
void stopGlobalMousePoll();

// Whether the poll runs now.
bool globalMousePollRunning();

}  // namespace shell
