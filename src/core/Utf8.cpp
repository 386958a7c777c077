#include "core/Utf8.h"

#include <algorithm>

namespace utils {

Utf8Sequence utf8Sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};
  // The length the lead byte announces and the range its first continuation byte must lie in:
  // the narrower ranges after E0, ED, F0 and F4 keep out overlong forms, surrogates and code
  // points beyond U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF: never a lead
  }
  std::size_t i = 1;
  for (; i < length && at + i < text.size(); ++i) {
    const unsigned char c = byte(at + i);
    const bool fits = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xbf);
    if (!fits) return {i, false};
  }
  return {i, i == length};
}

std::size_t utf8InvalidAt(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence s = utf8Sequence(text, at);
    if (!s.valid) return at;
    at += s.length;
  }
  return std::string_view::npos;
}

std::string printable(std::string_view bytes, std::size_t most) {
  static const char kReplacement[] = "\xef\xbf\xbd";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(bytes.size(), most == std::string::npos ? bytes.size() : 4 * most));
  const auto escape = [&](const char* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
  };
  std::size_t printed = 0;
  std::size_t at = 0;
  for (; at < bytes.size() && printed < most; ++printed) {
    const Utf8Sequence s = utf8Sequence(bytes, at);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i])); };
    unsigned code = byte(0);
    if (s.valid && s.length == 2) code = ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    if (s.valid && s.length == 3) code = ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    const bool bidi = code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
                      (code >= 0x2066 && code <= 0x2069);
    if (!s.valid) {
      out += kReplacement;
    } else if (s.length <= 2 && (code < 0x20 || (code >= 0x7f && code < 0xa0))) {
      escape("\\x", code, 2);  // C0, DEL and the C1 controls such as CSI
    } else if (bidi) {
      escape("\\u", code, 4);
    } else {
      out.append(bytes.data() + at, s.length);
    }
    at += s.length;
  }
  if (at < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace utils
