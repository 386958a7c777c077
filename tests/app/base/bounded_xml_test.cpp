// The bounded XML reader: what it reads and reports, where each bound falls, and the framework's
// element built from its tree.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>

#include "app/base/BoundedXml.h"
#include "support/CpuCost.h"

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
      {"a document type without entities",
       "<!DOCTYPE a><a/>",
       {},
       0,
       0,
       "declares a document type or entities, which settings never hold"},
      {"a crowded tag after the root is not read", "<a/><b w=\"\" x=\"\" y=\"\" z=\"\"/>", small, 1, 1, ""},
      {"a crowded tag after a rewritten reference", "<a t=\"&#1;\"><b w=\"\" x=\"\" y=\"\" z=\"\"/></a>", small, 0, 0,
       "holds an element of more than 3 attributes"},
      {"a crowded tag after a fault", "<a><</a><b w=\"\" x=\"\" y=\"\" z=\"\"/>", small, 0, 0,
       "is not well-formed XML (not well-formed (invalid token) at line 1, column 4)"},
      {"a quote in a value is no attribute", "<a w=\"'\" x='\"' y=\"\"/>", small, 1, 4, ""},
      {"a processing instruction inside",
       "<a><?p x?></a>",
       {},
       0,
       0,
       "holds a processing instruction inside its elements, which settings never hold"},
      {"a processing instruction before the root", "<?p x?><a/>", {}, 1, 1, ""},
      {"a reference to no character",
       "<a>&#x400000;</a>",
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

// The framework writes a character XML 1.0 does not allow as a character reference, and read such
// references back as the characters they name: texts and attribute values hold them; in a comment
// or a CDATA section a reference is text; anywhere else, and for characters no writer makes, the
// reference is refused as before. The private character used to carry them through is itself
// read unchanged, however it is written.
TEST(BoundedXml, ReadsReferencesToCharactersTheFrameworkWritesAsReferences) {
  const std::string mark = "\xF3\xB0\x80\x80", escapeStandIn = "\xF3\xB0\x80\x9B";
  const struct {
    const char* name;
    std::string text;
    std::string value;  // of attribute v, or else the first text; unused when refused
    std::string refusal;
  } cases[] = {
      {"every control character in a value",
       "<a "
       "v=\"&#1;&#2;&#3;&#4;&#5;&#6;&#7;&#8;&#11;&#12;&#14;&#15;&#16;&#17;&#18;&#19;&#20;&#21;&#22;&#23;&#24;&#25;&#26;"
       "&#27;&#28;&#29;&#30;&#31;\"/>",
       "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e"
       "\x1f",
       ""},
      {"hexadecimal, leading zeros and the two non-characters", "<a v=\"x&#x1b;&#x001B;&#0027;&#65534;&#xFFFF;y\"/>",
       "x\x1b\x1b\x1b\xef\xbf\xbe\xef\xbf\xbfy", ""},
      {"in a text beside a CDATA section and a comment", "<a>t&#27;<![CDATA[&#27;]]><!-- &#27; -->&#x1f;</a>",
       "t\x1b&#27;\x1f", ""},
      {"in a value between single quotes", "<a v='&#27;&apos;&#9;'/>", "\x1b'\t", ""},
      {"the private character written plainly and as references",
       "<a v=\"" + mark + "&#983040;&#xF0000;" + mark + escapeStandIn + "\"/>",
       mark + mark + mark + mark + escapeStandIn, ""},
      {"the private character beside a reference, in CDATA", "<a><![CDATA[" + mark + escapeStandIn + "]]>&#27;</a>",
       mark + escapeStandIn + "\x1b", ""},
      {"a reference to NUL", "<a v=\"&#0;\"/>", "", "refers to a character that is no text, which settings never hold"},
      // A framework string made from a file name's bytes holds surrogates and code points past
      // U+10FFFF up to U+3FFFFF: they are read in the bytes the framework encodes them in.
      {"references to surrogates", "<a v=\"&#xD800;&#55296;&#xDFFF;\"/>", "\xed\xa0\x80\xed\xa0\x80\xed\xbf\xbf", ""},
      {"references past U+10FFFF", "<a>&#1114112;&#x1FFFFF;&#x200000;&#4194303;</a>",
       "\xf4\x90\x80\x80\xf7\xbf\xbf\xbf\xf8\x80\x80\x80\xff\xbf\xbf\xbf", ""},
      {"a reference past any framework string's character", "<a>&#x400000;</a>", "",
       "refers to a character that is no text, which settings never hold"},
      {"a reference far past U+10FFFF", "<a>&#99999999999999999999;</a>", "",
       "refers to a character that is no text, which settings never hold"},
      {"an upper-case X", "<a>&#X1B;</a>", "",
       "is not well-formed XML (not well-formed (invalid token) at line 1, column 5)"},
      {"a reference in a tag name", "<a&#27;/>", "",
       "is not well-formed XML (not well-formed (invalid token) at line 1, column 2)"},
      {"a reference between attributes", "<a v=\"1\" &#27; w=\"2\"/>", "",
       "is not well-formed XML (not well-formed (invalid token) at line 1, column 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const boundedxml::Document document = boundedxml::read(c.text);
    EXPECT_EQ(document.refusal, c.refusal);
    if (!c.refusal.empty() || !document.ok()) continue;
    const boundedxml::Node& root = document.nodes[0];
    std::string value;
    if (const std::string* v = root.attribute("v"))
      value = *v;
    else
      for (const std::size_t child : root.children) value += document.nodes[child].text;
    EXPECT_EQ(value, c.value);
  }
  // The framework's element holds the characters, and writes the references again.
  const boundedxml::Document document = boundedxml::read("<a v=\"logo&#27;x&#55296;.png\">&#65535;&#1114112;</a>");
  ASSERT_TRUE(document.ok()) << document.refusal;
  const auto element = boundedxml::toXmlElement(document);
  const std::string name = "logo\x1bx\xed\xa0\x80.png";
  EXPECT_TRUE(element->getStringAttribute("v") ==
              juce::String(juce::CharPointer_UTF8(name.data()), juce::CharPointer_UTF8(name.data() + name.size())));
  EXPECT_EQ(element->getAllSubText().toUTF32()[1], juce::juce_wchar(0x110000));
  EXPECT_EQ(element->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()),
            "<a v=\"logo&#27;x&#55296;.png\">&#65535;&#1114112;</a>");
}

// A start tag of as many attributes as a text can hold is refused in no more time than a text of the
// same size that is read whole (expat would collect every attribute, at a microsecond each, before
// the bound could be seen).
TEST(BoundedXml, ACrowdedStartTagCostsNoMoreThanABenignTextOfItsSize) {
  const std::size_t size = 2u << 20;
  std::string crowded = "<PROPERTIES><VALUE name=\"x\" ";
  for (int i = 0; crowded.size() < size - 32; ++i) crowded += "a" + std::to_string(i) + "=\"\" ";
  crowded += "/></PROPERTIES>";
  std::string benign = "<PROPERTIES><VALUE name=\"x\" val=\"";
  benign += std::string(crowded.size() - benign.size() - 16, 'v');
  benign += "\"/></PROPERTIES>";
  ASSERT_EQ(benign.size(), crowded.size());
  ASSERT_EQ(boundedxml::read(crowded).refusal, "holds an element of more than 256 attributes");
  ASSERT_TRUE(boundedxml::read(benign).ok());
  const double crowdedSeconds = testsupport::leastCpuSeconds(5, [&](int) { (void)boundedxml::read(crowded); });
  const double benignSeconds = testsupport::leastCpuSeconds(5, [&](int) { (void)boundedxml::read(benign); });
  // Collecting the attributes costs some ten times the benign read; refused at the bound, a
  // hundredth of it.
  EXPECT_LT(crowdedSeconds, 2 * benignSeconds) << crowdedSeconds << " s against " << benignSeconds << " s";
}

}  // namespace
