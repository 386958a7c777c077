#include "app/base/Settings.h"

#include <cstdlib>

namespace settings {

juce::File configFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (xdg != nullptr && *xdg == '/') return juce::File(juce::String::fromUTF8(xdg));
  return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config");
}

}  // namespace settings
