#pragma once
// Custom layout documents come from outside: the file the settings name, a stored processor state,
// the text the custom channels view starts from. All of them are read here, by the bounded reader.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace plugindata {

// A document for 36 speakers takes a few kilobytes and is four levels deep.
inline constexpr std::size_t kMaxLayoutDocumentBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLayoutDocumentNesting = 32;
inline constexpr std::size_t kMaxLayoutDocumentNames = 256;

// Reads text into document. Empty when it was read; otherwise why not, with document void.
std::string readLayoutDocument(const juce::String& text, juce::var& document);
std::string readLayoutDocument(const std::string& bytes, juce::var& document);

}  // namespace plugindata
