#include "app/base/BoundedXml.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string_view>

namespace boundedxml {
namespace {

// The framework's writer writes each character that XML 1.0 does not allow as a character
// reference, and its reader read those back as the characters they name; expat refuses them. Such
// characters are U+0001-U+001F but tab, line feed and carriage return; U+FFFE, U+FFFF; the
// surrogates U+D800-U+DFFF, and code points past U+10FFFF up to U+3FFFFF, the largest the
// framework's strings hold (one made from bytes such as ED A0 80 or F4 90 80 80, which a file name
// can hold). Before expat sees the text, each such reference in a text or an attribute value
// becomes kMark and two private characters that carry its code point, and every text and value read
// is turned back into the bytes the framework's own encoder makes of it. A kMark the text itself
// holds becomes kMark twice, so a mark never stands for anything else. (U+F0000 is no name
// character: outside texts and values a mark is refused as expat refuses the reference.)
constexpr std::string_view kMark = "\xF3\xB0\x80\x80";  // U+F0000
constexpr std::uint32_t kMarkCode = 0xF0000;
// One past the largest code point a framework string holds: a reference to it or beyond names
// nothing the program could have written.
constexpr std::uint32_t kBeyondFramework = 0x400000;
// A code point is carried in two characters of eleven bits each: U+F0001 + its upper bits, then
// U+F0000 + its lower bits.
constexpr unsigned kCarriedBits = 11;
constexpr std::uint32_t kCarriedMask = (1u << kCarriedBits) - 1;

bool writtenAsReference(std::uint32_t code) {
  return (code >= 0x1 && code <= 0x8) || code == 0xB || code == 0xC || (code >= 0xE && code <= 0x1F) ||
         (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF ||
         (code > 0x10FFFF && code < kBeyondFramework);
}

// As the framework encodes a character: code points past U+10FFFF take four bytes too (F4 90 80 80
// for U+110000, up to FF BF BF BF for U+3FFFFF), and a surrogate three.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

// The character a reference at `at` ("&#...;" or "&#x...;") names and the offset after it; false
// when no complete reference starts there.
bool characterReference(std::string_view text, std::size_t at, std::uint32_t& code, std::size_t& end) {
  std::size_t i = at + 2;
  if (text.compare(at, 2, "&#") != 0 || i >= text.size()) return false;
  const bool hex = text[i] == 'x';
  if (hex) ++i;
  const std::size_t first = i;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) break;
    // Past the framework's code points it names nothing; the digits are still walked to find the end.
    value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + std::uint64_t(digit), kBeyondFramework);
  }
  if (i == first || i >= text.size() || text[i] != ';') return false;
  code = std::uint32_t(value);
  end = i + 1;
  return true;
}

// The text as expat is given it, and where the first start tag of more attributes than the bound
// begins (expat would collect all of them, at a microsecond each, before any handler could stop it).
struct Prepared {
  std::string text;  // the rewritten text; unused when nothing was rewritten
  bool rewritten = false;
  std::size_t crowdedTag = std::string_view::npos;  // in the text expat is given
};

// One pass, front to back. Comments, CDATA sections and processing instructions are passed over as
// they are (a reference in them is text); quotes are counted inside tags, where each attribute
// value has a pair of them. In a document expat reads, that is exactly what it reads.
Prepared prepare(std::string_view text, std::size_t maxAttributes) {
  Prepared prepared;
  std::size_t copied = 0;
  // code is kMarkCode for a mark the text holds, else the character a reference names.
  const auto replace = [&](std::size_t from, std::size_t to, std::uint32_t code) {
    if (!prepared.rewritten) prepared.text.reserve(text.size() + text.size() / 8);
    prepared.text.append(text.substr(copied, from - copied));
    prepared.text.append(kMark);
    if (code == kMarkCode) {
      prepared.text.append(kMark);
    } else {
      appendUtf8(prepared.text, kMarkCode + 1 + (code >> kCarriedBits));
      appendUtf8(prepared.text, kMarkCode + (code & kCarriedMask));
    }
    copied = to;
    prepared.rewritten = true;
  };
  enum { content, tag, comment, cdata, instruction } mode = content;
  const auto startsWith = [&](std::size_t at, std::string_view word) {
    return text.compare(at, word.size(), word) == 0;
  };
  char quote = 0;
  std::size_t quotes = 0, tagAt = 0;
  // The bytes that matter in each mode (in a tag: outside a value, inside one); the others are
  // passed over in a tight loop.
  enum { inContent, inTag, inValue, inComment, inCdata, inInstruction, kinds };
  static const auto kMatters = [] {
    std::array<std::array<bool, 256>, kinds> table{};
    const std::pair<int, std::string_view> bytes[] = {{inContent, "<&"}, {inTag, "\"'>"}, {inValue, "\"'&"},
                                                      {inComment, "-"},  {inCdata, "]"},  {inInstruction, "?"}};
    for (const auto& [kind, matter] : bytes) {
      table[std::size_t(kind)][static_cast<unsigned char>(kMark[0])] = true;
      for (const char c : matter) table[std::size_t(kind)][static_cast<unsigned char>(c)] = true;
    }
    return table;
  }();
  std::size_t i = 0;
  while (i < text.size()) {
    const int kind = mode == content   ? inContent
                     : mode == tag     ? (quote == 0 ? inTag : inValue)
                     : mode == comment ? inComment
                     : mode == cdata   ? inCdata
                                       : inInstruction;
    const auto& matters = kMatters[std::size_t(kind)];
    while (i < text.size() && !matters[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const char c = text[i];
    if (c == kMark[0] && startsWith(i, kMark)) {
      replace(i, i + kMark.size(), kMarkCode);
      i += kMark.size();
      continue;
    }
    if (c == '&' && (mode == content || (mode == tag && quote != 0))) {
      std::uint32_t code = 0;
      std::size_t end = 0;
      if (characterReference(text, i, code, end) && (code == kMarkCode || writtenAsReference(code))) {
        replace(i, end, code);
        i = end;
        continue;
      }
    }
    switch (mode) {
      case content:
        if (c == '<') {
          if (startsWith(i, "<!--")) {
            mode = comment;
            i += 4;
            continue;
          }
          if (startsWith(i, "<![CDATA[")) {
            mode = cdata;
            i += 9;
            continue;
          }
          if (startsWith(i, "<?")) {
            mode = instruction;
            i += 2;
            continue;
          }
          mode = tag;
          quotes = 0;
          tagAt = prepared.rewritten ? prepared.text.size() + (i - copied) : i;
        }
        break;
      case tag:
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
          if (++quotes > maxAttributes) {
            // Nothing from the tag on is given to expat.
            if (prepared.rewritten) {
              prepared.text.append(text.substr(copied, i - copied));
              prepared.text.resize(tagAt);
            }
            prepared.crowdedTag = tagAt;
            return prepared;
          }
        } else if (c == '>') {
          mode = content;
        }
        break;
      case comment:
        if (startsWith(i, "-->")) {
          mode = content;
          i += 3;
          continue;
        }
        break;
      case cdata:
        if (startsWith(i, "]]>")) {
          mode = content;
          i += 3;
          continue;
        }
        break;
      case instruction:
        if (startsWith(i, "?>")) {
          mode = content;
          i += 2;
          continue;
        }
        break;
    }
    ++i;
  }
  if (prepared.rewritten) prepared.text.append(text.substr(copied));
  return prepared;
}

// The private character of four bytes at the start of text, or 0.
std::uint32_t privateCharacter(std::string_view text) {
  if (text.size() < 4 || static_cast<unsigned char>(text[0]) != 0xF3) return 0;
  std::uint32_t code = 0x3;
  for (std::size_t i = 1; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte & 0x3F);
  }
  return code;
}

// Turns what prepare() made back into what it stands for.
void restore(std::string& text) {
  std::size_t at = text.find(kMark);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(kMark, from)) {
    out.append(text, from, at - from);
    from = at + kMark.size();
    const std::string_view rest = std::string_view(text).substr(from);
    const std::uint32_t upper = privateCharacter(rest);
    const std::uint32_t lower = privateCharacter(rest.substr(std::min<std::size_t>(4, rest.size())));
    if (upper == kMarkCode) {
      appendUtf8(out, kMarkCode);
      from += 4;
    } else if (upper > kMarkCode && upper < kMarkCode + 1 + (kBeyondFramework >> kCarriedBits) && lower >= kMarkCode &&
               lower <= kMarkCode + kCarriedMask) {
      appendUtf8(out, ((upper - kMarkCode - 1) << kCarriedBits) | (lower - kMarkCode));
      from += 8;
    } else {
      // (prepare() makes no other.)
      out.append(kMark);
    }
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

bool onlyWhiteSpace(const std::string& text) {
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// Builds the tree from expat's callbacks; stops the parser at the first bound passed.
class Builder {
 public:
  Builder(XML_Parser parser, const Limits& limits, Document& document, bool restoring)
      : m_parser(parser), m_limits(limits), m_document(document), m_restoring(restoring) {}

  bool finished() const { return m_finished; }

  static void XMLCALL start(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Builder*>(self)->onStart(name, attributes);
  }
  static void XMLCALL end(void* self, const XML_Char*) { static_cast<Builder*>(self)->onEnd(); }
  static void XMLCALL characters(void* self, const XML_Char* text, int length) {
    auto& builder = *static_cast<Builder*>(self);
    if (!builder.m_open.empty()) builder.m_text.append(text, static_cast<std::size_t>(length));
  }
  static void XMLCALL instruction(void* self, const XML_Char*, const XML_Char*) {
    auto& builder = *static_cast<Builder*>(self);
    if (!builder.m_open.empty())
      builder.stop("holds a processing instruction inside its elements, which settings never hold");
  }
  static void XMLCALL doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Builder*>(self)->stop("declares a document type or entities, which settings never hold");
  }
  static void XMLCALL entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(self)->stop("declares a document type or entities, which settings never hold");
  }

 private:
  void stop(std::string why) {
    if (m_document.refusal.empty()) m_document.refusal = std::move(why);
    XML_StopParser(m_parser, XML_FALSE);
  }

  bool counted(std::size_t more) {
    m_document.count += more;
    if (m_document.count <= m_limits.maxNodes) return true;
    stop("holds more than " + std::to_string(m_limits.maxNodes) + " elements, attributes and texts");
    return false;
  }

  void flushText() {
    if (m_text.empty()) return;
    if (!onlyWhiteSpace(m_text) && counted(1)) {
      Node piece;
      piece.text = std::move(m_text);
      if (m_restoring) restore(piece.text);
      m_document.nodes[m_open.back()].children.push_back(m_document.nodes.size());
      m_document.nodes.push_back(std::move(piece));
    }
    m_text.clear();
  }

  void onStart(const XML_Char* name, const XML_Char** attributes) {
    if (!m_document.refusal.empty()) return;
    if (!m_open.empty()) flushText();
    if (m_open.size() >= m_limits.maxDepth) {
      stop("nests elements deeper than " + std::to_string(m_limits.maxDepth));
      return;
    }
    std::size_t pairs = 0;
    while (attributes[2 * pairs] != nullptr) ++pairs;
    if (pairs > m_limits.maxAttributes) {
      stop("holds an element of more than " + std::to_string(m_limits.maxAttributes) + " attributes");
      return;
    }
    if (!counted(1 + pairs)) return;
    Node element;
    element.tag = name;
    element.attributes.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
      element.attributes.emplace_back(attributes[2 * i], attributes[2 * i + 1]);
      if (m_restoring) restore(element.attributes.back().second);
    }
    const std::size_t index = m_document.nodes.size();
    if (!m_open.empty()) m_document.nodes[m_open.back()].children.push_back(index);
    m_document.nodes.push_back(std::move(element));
    m_open.push_back(index);
    if (m_open.size() > m_document.depth) m_document.depth = m_open.size();
  }

  void onEnd() {
    if (!m_document.refusal.empty()) return;
    flushText();
    m_open.pop_back();
    // What follows the root element is not read.
    if (m_open.empty()) {
      m_finished = true;
      XML_StopParser(m_parser, XML_FALSE);
    }
  }

  XML_Parser m_parser;
  const Limits& m_limits;
  Document& m_document;
  std::vector<std::size_t> m_open;
  std::string m_text;
  const bool m_restoring;
  bool m_finished = false;
};

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

std::string describe(XML_Parser parser) {
  const XML_Error code = XML_GetErrorCode(parser);
  if (code == XML_ERROR_BAD_CHAR_REF) return "refers to a character that is no text, which settings never hold";
  if (code == XML_ERROR_UNDEFINED_ENTITY) return "holds a '&' that starts no reference the settings use";
  return std::string("is not well-formed XML (") + XML_ErrorString(code) + " at line " +
         std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser)) + ")";
}

}  // namespace

const std::string* Node::attribute(std::string_view name) const {
  for (const auto& [key, value] : attributes)
    if (key == name) return &value;
  return nullptr;
}

Document read(std::string_view text, const Limits& limits) {
  Document document;
  const Prepared prepared = prepare(text, limits.maxAttributes);
  const std::string_view given = prepared.rewritten ? std::string_view(prepared.text) : text;
  if (given.size() > static_cast<std::size_t>(INT_MAX)) {
    document.refusal = "is larger than " + std::to_string(INT_MAX) + " bytes";
    return document;
  }
  // UTF-8 whatever the text declares: the settings are never in another encoding.
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (parser == nullptr) {
    document.refusal = "could not be read (no memory for the parser)";
    return document;
  }
  Builder builder(parser.get(), limits, document, prepared.rewritten);
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), Builder::start, Builder::end);
  XML_SetCharacterDataHandler(parser.get(), Builder::characters);
  XML_SetProcessingInstructionHandler(parser.get(), Builder::instruction);
  XML_SetStartDoctypeDeclHandler(parser.get(), Builder::doctype);
  XML_SetEntityDeclHandler(parser.get(), Builder::entity);
  // The whole text in one call: expat reads it once, front to back. A start tag of too many
  // attributes is never given: what comes before it decides, and if the document still goes on
  // there, that tag is refused.
  const bool crowded = prepared.crowdedTag != std::string_view::npos;
  const std::string_view read = crowded ? given.substr(0, prepared.crowdedTag) : given;
  const XML_Status status =
      XML_Parse(parser.get(), read.data(), static_cast<int>(read.size()), crowded ? XML_FALSE : XML_TRUE);
  if (crowded && document.refusal.empty() && !builder.finished() && status == XML_STATUS_OK)
    document.refusal = "holds an element of more than " + std::to_string(limits.maxAttributes) + " attributes";
  if (!document.refusal.empty()) {
    document.nodes.clear();
    document.depth = document.count = 0;
    return document;
  }
  if (builder.finished()) return document;
  document.refusal = status == XML_STATUS_OK ? "holds no element" : describe(parser.get());
  document.nodes.clear();
  document.depth = document.count = 0;
  return document;
}

namespace {

// (Not String::fromUTF8, which asserts that its bytes are well-formed UTF-8: a text read from a
// reference to a surrogate is not.)
juce::String frameworkString(const std::string& text) {
  return juce::String(juce::CharPointer_UTF8(text.data()), juce::CharPointer_UTF8(text.data() + text.size()));
}

}  // namespace

std::unique_ptr<juce::XmlElement> toXmlElement(const Document& document, std::size_t index) {
  if (index >= document.nodes.size()) return nullptr;
  const auto make = [&](std::size_t at) {
    const Node& node = document.nodes[at];
    if (node.isText()) return juce::XmlElement::createTextElement(frameworkString(node.text));
    auto* element = new juce::XmlElement(frameworkString(node.tag));
    for (const auto& [name, value] : node.attributes)
      element->setAttribute(juce::Identifier(frameworkString(name)), frameworkString(value));
    return element;
  };
  std::unique_ptr<juce::XmlElement> root(make(index));
  // Each element's children, made last to first and put in front, so that no list is walked.
  std::vector<std::pair<std::size_t, juce::XmlElement*>> todo{{index, root.get()}};
  while (!todo.empty()) {
    const auto [at, element] = todo.back();
    todo.pop_back();
    const auto& children = document.nodes[at].children;
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      juce::XmlElement* made = make(*child);
      element->prependChildElement(made);
      if (!document.nodes[*child].isText()) todo.emplace_back(*child, made);
    }
  }
  return root;
}

}  // namespace boundedxml
