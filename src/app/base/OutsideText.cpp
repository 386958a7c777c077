#include "app/base/OutsideText.h"

#include "core/Utf8.h"

namespace outside {

std::string utf8(std::string_view bytes) {
  static const char kReplacement[] = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const utils::Utf8Sequence s = utils::utf8Sequence(bytes, at);
    if (s.valid && bytes[at] != '\0') {
      out.append(bytes.data() + at, s.length);
    } else {
      out += kReplacement;
    }
    at += s.length;
  }
  return out;
}

juce::String text(std::string_view bytes) {
  const std::string clean = utf8(bytes);
  // Well formed throughout: the framework's copy of the bytes is then exactly what it decodes.
  return juce::String(juce::CharPointer_UTF8(clean.data()), juce::CharPointer_UTF8(clean.data() + clean.size()));
}

juce::String text(const char* bytes) { return bytes == nullptr ? juce::String() : text(std::string_view(bytes)); }

}  // namespace outside
