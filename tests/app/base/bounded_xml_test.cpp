// The bounded XML reader: what it reads and reports, where each bound falls, and the framework's
// element built from its tree.
#include <gtest/gtest.h>

#include <string>

#include "app/base/BoundedXml.h"

namespace {

std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<a>";
  for (int i = 0; i < levels; ++i) text += "</a>";
  return text;
}

TEST(BoundedXml, ReportsTheTreeItReadsAndRefusesPastEachBound) {
  boundedxml::Limits small;
  small.maxNodes = 10;
  small.maxAttributes = 3;
  const struct {
    const char* name;
    std::string text;
    boundedxml::Limits limits;
    std::size_t depth;  // 0: refused
    std::size_t count;
    std::string refusal;
  } cases[] = {
      {"one element", "<a/>", {}, 1, 1, ""},
      {"attributes, text and a child", "<a x=\"1\" y=\"2\">t<b/>  </a>", {}, 2, 5, ""},
      {"white space between elements is no text", "<a>\n  <b/>\n</a>", {}, 2, 2, ""},
      {"what follows the root is not read", "<a/><b><c>&bad; <!DOCTYPE", {}, 1, 1, ""},
      {"64 levels", nested(64), {}, 64, 64, ""},
      {"65 levels", nested(65), {}, 0, 0, "nests elements deeper than 64"},
      {"ten nodes", "<a x=\"1\"><b/><b/><b/><b/><b/><b/><b/><b/></a>", small, 2, 10, ""},
      {"eleven nodes", "<a x=\"1\"><b/><b/><b/><b/><b/><b/><b/><b/><b/></a>", small, 0, 0,
       "holds more than 10 elements, attributes and texts"},
      {"four attributes", "<a w=\"\" x=\"\" y=\"\" z=\"\"/>", small, 0, 0,
       "holds an element of more than 3 attributes"},
      {"a document type",
       "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
       {},
       0,
       0,
       "declares a document type or entities, which settings never hold"},
      {"a processing instruction inside",
       "<a><?p x?></a>",
       {},
       0,
       0,
       "holds a processing instruction inside its elements, which settings never hold"},
      {"a processing instruction before the root", "<?p x?><a/>", {}, 1, 1, ""},
      {"a reference to no character",
       "<a>&#xD800;</a>",
       {},
       0,
       0,
       "refers to a character that is no text, which settings never hold"},
      {"an undefined entity", "<a>&e;</a>", {}, 0, 0, "holds a '&' that starts no reference the settings use"},
      {"a comment inside a start tag",
       "<a <!-- \" -->><b/>\">",
       {},
       0,
       0,
       "is not well-formed XML (not well-formed (invalid token) at line 1, column 3)"},
      {"an unquoted value",
       "<a x=1 \"><b/>\"/>",
       {},
       0,
       0,
       "is not well-formed XML (not well-formed (invalid token) at line 1, column 5)"},
      {"no element", "  ", {}, 0, 0, "is not well-formed XML (no element found at line 1, column 2)"},
      {"an element never closed",
       "<a><b></b>",
       {},
       0,
       0,
       "is not well-formed XML (no element found at line 1, column 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const boundedxml::Document document = boundedxml::read(c.text, c.limits);
    EXPECT_EQ(document.refusal, c.refusal);
    EXPECT_EQ(document.ok(), c.depth != 0);
    EXPECT_EQ(document.depth, c.depth);
    EXPECT_EQ(document.count, c.count);
  }
}

// The framework's element holds the tree in its order: children, attributes, text with its
// references resolved; it writes what the framework's own writer writes.
TEST(BoundedXml, BuildsTheFrameworksElementInOrder) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<root b=\"2\" a=\"&lt;1&gt;\">first &amp; <![CDATA[<kept>]]><c n=\"1\"/><c n=\"2\"><d/></c>last</root>\n";
  const boundedxml::Document document = boundedxml::read(text);
  ASSERT_TRUE(document.ok()) << document.refusal;
  const auto element = boundedxml::toXmlElement(document);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()),
            "<root b=\"2\" a=\"&lt;1&gt;\">first &amp; &lt;kept&gt;<c n=\"1\"/><c n=\"2\"><d/></c>last</root>");
  // Text is UTF-8 whatever the declaration says.
  const boundedxml::Document utf8 = boundedxml::read(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>K\xc3\xbc"
      "che</a>");
  ASSERT_TRUE(utf8.ok());
  EXPECT_TRUE(boundedxml::toXmlElement(utf8)->getAllSubText() == juce::String::fromUTF8("K\xc3\xbc"
                                                                                        "che"));
}

}  // namespace
