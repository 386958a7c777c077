#pragma once
// JSON text from outside the program (layout documents: a file the settings name, a stored
// processor state, the custom channels view) as framework values.
//
// The framework's JSON parser recurses once per nesting level and is lenient (single-quoted
// strings, overlong UTF-8 decoded as the ASCII it hides), so no check of the bytes can predict what
// it will do. Outside JSON is read here instead: Debian's parser, which keeps its nesting on a heap
// stack, drives events that build the value with an explicit stack of our own; the depth is bounded
// as it is reached and the size before anything is read. Nothing here recurses.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace outside {

struct JsonBounds {
  std::size_t maxBytes;
  // Arrays and objects inside each other: "[]" is 1 deep, "[[]]" 2, a lone number 0.
  std::size_t maxDepth;
  // Names in one object: the framework's object finds a name by searching its list, so building
  // one costs the square of its names.
  std::size_t maxNames;
  // Different names in the whole text: the framework keeps every name once for the whole process,
  // in one sorted list into which each new name is inserted, so that each costs as much as the
  // list is long (116,000 different names in one megabyte took 11 to 31 s). Names met again cost
  // nothing of the kind.
  std::size_t maxDistinctNames = 4096;
};

struct JsonRead {
  // Void when refused.
  juce::var value;
  // Why the text was refused; empty when it was read.
  std::string refusal;
  // The tree in value: its deepest nesting and how many values it holds (arrays and objects count
  // as one each, beside what they hold).
  std::size_t depth = 0;
  std::size_t values = 0;

  bool read() const { return refusal.empty(); }
};

// Reads one JSON value (RFC 8259: double-quoted strings, no comments, nothing after the value; a
// leading UTF-8 byte order mark is passed over). Refused: text beyond the bounds, text that is not
// well-formed UTF-8, and what the framework's values cannot hold as written (a NUL in a string, an
// empty or repeated name in one object).
JsonRead readJson(std::string_view bytes, const JsonBounds& bounds);

}  // namespace outside
