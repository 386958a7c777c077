#pragma once
// The one reader of XML from outside (settings files and the XML values stored in them). The
// framework's own parser recurses once per element, is lenient where a check in front of it cannot
// follow (a comment inside a start tag, an unquoted value) and appends text in quadratic time, so it
// never sees outside bytes: this reader parses them with expat, which streams, and stops as soon as
// a bound is passed, so depth, element count and time are bounded by construction. The framework's
// objects are then built from the tree it returns, without recursion.
//
// Refused besides what is not well-formed XML: a document type or entity declaration (nothing is
// ever expanded nor read from elsewhere) and a processing instruction inside the elements. Text
// after the root element is ignored, as the framework's parser ignores it. The text is read as
// UTF-8 whatever it declares. A character reference to a character XML 1.0 does not allow but the
// framework's writer writes as one (U+0001-U+001F but tab, line feed and carriage return; U+FFFE,
// U+FFFF; a surrogate; a code point past U+10FFFF up to U+3FFFFF, which a framework string made
// from a file name's bytes can hold) is read, in a text or an attribute value, as the character it
// names, in the bytes the framework's encoder makes of it, as the framework's reader read it: such
// a text is not well-formed UTF-8, and the framework's string made from it holds that character. A start tag of more
// attributes than the bound is refused before expat collects them, so the time a text takes stays linear in its size
// with a small constant.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boundedxml {

// The framework's element costs more than linear time in what it holds: it looks each attribute up
// in its element's list and pools every attribute name in one sorted array. These bounds keep the
// worst tree within a fraction of a second; settings hold a few hundred nodes.
struct Limits {
  std::size_t maxDepth = 64;
  // Elements, attributes and text pieces of the whole tree.
  std::size_t maxNodes = 16384;
  // Attributes of one element.
  std::size_t maxAttributes = 256;
};

struct Node {
  std::string tag;  // empty for a text piece
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::size_t> children;

  bool isText() const { return tag.empty(); }
  // The value of the named attribute, or null.
  const std::string* attribute(std::string_view name) const;
};

struct Document {
  // Why the text was refused ("nests elements deeper than 64", ...); empty when it was read.
  std::string refusal;
  // nodes[0] is the root element when the text was read.
  std::vector<Node> nodes;
  // The deepest element's level (the root is 1) and the count of elements, attributes and text
  // pieces of the tree in nodes.
  std::size_t depth = 0;
  std::size_t count = 0;

  bool ok() const { return refusal.empty() && !nodes.empty(); }
};

// Reads text. Text pieces that hold only white space are dropped, as the framework drops them.
Document read(std::string_view text, const Limits& limits = {});

// The framework's element of node index (and everything under it), built without recursion.
std::unique_ptr<juce::XmlElement> toXmlElement(const Document& document, std::size_t index = 0);

}  // namespace boundedxml
