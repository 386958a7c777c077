#pragma once
// UTF-8 as the standard defines it: shortest form only, no surrogates, nothing beyond U+10FFFF.
// The program writes nothing else. Text from outside is held against it before a lenient decoder
// sees it: the framework's decoder reads an overlong form such as C0 BC as '<', where a check of
// the raw bytes saw no '<' at all.

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// The sequence that starts at `at` (at < text.size()): its length and whether it is well formed.
// An ill-formed one has the length of its longest start that could begin a well-formed sequence,
// at least 1, so that a decoder replaces it with one U+FFFD and goes on after it.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8Sequence(std::string_view text, std::size_t at);

// The offset of the first ill-formed sequence; npos when the whole text is well formed.
std::size_t utf8InvalidAt(std::string_view text);

// Bytes from outside as a terminal or a log may show them: ill-formed UTF-8 replaced by U+FFFD,
// control characters (C0, DEL, C1) written as \xHH and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) as \uHHHH, so that a name can neither move the
// cursor, retitle the window, colour or reorder what follows nor begin a line of its own. At most
// `most` characters are written: a longer text ends in "... (N bytes)".
std::string printable(std::string_view bytes, std::size_t most = std::string_view::npos);

}  // namespace utils
