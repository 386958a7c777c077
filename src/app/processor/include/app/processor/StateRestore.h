#pragma once
// Restoring the processor's saved state from its text in the window settings.

#include <juce_audio_processors/juce_audio_processors.h>

namespace processorstate {

enum class Restored {
  nothing,   // no state stored: the processor keeps its defaults
  restored,  // the state was handed to the processor
  refused,   // the state could not be read: a WARNING says why (and where it was kept), the defaults apply
};

// Reads the text under key and hands the state to the processor once its text and its stream pass
// the checks of StateStream.h and it holds a tree of the processor's own type. A state that does not
// is never parsed: a WARNING says why, and when the value is the user's own (not one of a fallback
// set) and the settings are a file, the text is kept as "<settings file>.<key>.corrupt" (the first
// free of ".corrupt", ".corrupt.2", ...) and the value is removed, so that the next start does not
// meet it again and nothing the user had is lost unseen. Message thread.
Restored restore(juce::PropertySet& settings, const char* key, juce::AudioProcessor& processor);

}  // namespace processorstate
