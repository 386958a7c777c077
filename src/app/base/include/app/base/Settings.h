#pragma once
// Where the application keeps its files. Everything derives from one folder: $XDG_CONFIG_HOME, or
// ~/.config when that is unset or empty (JUCE's own defaults would put the files straight into the
// home folder and never read XDG_CONFIG_HOME).

#include <juce_core/juce_core.h>

namespace settings {

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config); not created here.
juce::File configFolder();

}  // namespace settings
