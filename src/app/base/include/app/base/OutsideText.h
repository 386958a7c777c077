#pragma once
// Bytes from outside the program (service and peer error texts, names from the audio graph or a
// transfer, file names, settings values) as framework strings.
//
// The framework's own conversions trust their input: String(CharPointer_UTF8) sizes its buffer for
// the decoded text but copies the raw bytes, so an overlong sequence writes past the buffer, and
// its decoder reads an overlong form as the ASCII character it hides. Every framework string made
// from such bytes goes through here instead.

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>

namespace outside {

// The text of `bytes`: well-formed UTF-8 as it is; each ill-formed sequence (overlong, surrogate,
// beyond U+10FFFF, cut short, a stray continuation byte) and each NUL becomes U+FFFD.
juce::String text(std::string_view bytes);
// A NUL-terminated text; null gives an empty string.
juce::String text(const char* bytes);
inline juce::String text(const std::string& bytes) { return text(std::string_view(bytes)); }

// The same as well-formed UTF-8 bytes, for code that keeps standard strings.
std::string utf8(std::string_view bytes);

}  // namespace outside
