#include "app/base/BoundedXml.h"

#include <expat.h>

#include <climits>

namespace boundedxml {
namespace {

bool onlyWhiteSpace(const std::string& text) {
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// Builds the tree from expat's callbacks; stops the parser at the first bound passed.
class Builder {
 public:
  Builder(XML_Parser parser, const Limits& limits, Document& document)
      : m_parser(parser), m_limits(limits), m_document(document) {}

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
    for (std::size_t i = 0; i < pairs; ++i) element.attributes.emplace_back(attributes[2 * i], attributes[2 * i + 1]);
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
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    document.refusal = "is larger than " + std::to_string(INT_MAX) + " bytes";
    return document;
  }
  // UTF-8 whatever the text declares: the settings are never in another encoding.
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (parser == nullptr) {
    document.refusal = "could not be read (no memory for the parser)";
    return document;
  }
  Builder builder(parser.get(), limits, document);
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), Builder::start, Builder::end);
  XML_SetCharacterDataHandler(parser.get(), Builder::characters);
  XML_SetProcessingInstructionHandler(parser.get(), Builder::instruction);
  XML_SetStartDoctypeDeclHandler(parser.get(), Builder::doctype);
  XML_SetEntityDeclHandler(parser.get(), Builder::entity);
  // The whole text in one call: expat reads it once, front to back.
  const XML_Status status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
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

std::unique_ptr<juce::XmlElement> toXmlElement(const Document& document, std::size_t index) {
  if (index >= document.nodes.size()) return nullptr;
  const auto make = [&](std::size_t at) {
    const Node& node = document.nodes[at];
    if (node.isText())
      return juce::XmlElement::createTextElement(juce::String::fromUTF8(node.text.data(), int(node.text.size())));
    auto* element = new juce::XmlElement(juce::String::fromUTF8(node.tag.data(), int(node.tag.size())));
    for (const auto& [name, value] : node.attributes)
      element->setAttribute(juce::Identifier(juce::String::fromUTF8(name.data(), int(name.size()))),
                            juce::String::fromUTF8(value.data(), int(value.size())));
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
