// Outside JSON through the one bounded reader: sound documents become the values the framework's
// own parser made of them (so stored documents read as before), and everything that parser reads
// leniently or without bound (single-quoted strings that hide brackets from any count, overlong
// brackets, nesting, repeated names) is refused with a reason, never a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/base/OutsideJson.h"
#include "support/CpuCost.h"

namespace {

const outside::JsonBounds kBounds{1u << 20, 32, 256};

std::string times(std::size_t n, const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The tree with the kind of every value: what the framework prints alone does not tell an int from
// an int64.
std::string kinds(const juce::var& v) {
  if (const auto* array = v.getArray()) {
    std::string out = "[";
    for (const auto& e : *array) out += kinds(e) + ",";
    return out + "]";
  }
  if (auto* object = v.getDynamicObject()) {
    std::string out = "{";
    for (const auto& p : object->getProperties()) out += p.name.toString().toStdString() + ":" + kinds(p.value) + ",";
    return out + "}";
  }
  const char* kind = v.isVoid()     ? "void"
                     : v.isBool()   ? "bool"
                     : v.isInt()    ? "int"
                     : v.isInt64()  ? "int64"
                     : v.isDouble() ? "double"
                     : v.isString() ? "string"
                                    : "other";
  return std::string(kind) + "(" + v.toString().toStdString() + ")";
}

TEST(OutsideJson, SoundDocumentsReadAsTheFrameworkReadsThem) {
  const char* const documents[] = {
      R"({"channelSet": "5.1 Surround", "speakerInfo": [{"name": "Left", "type": "FULLRANGE_SPEAKER",
         "group_id": 1, "associated_input": {"i": 0}}], "inputInfo": [{"name": "L"}]})",
      R"([1, -1, 2147483647, -2147483647, 2147483648, -2147483648, 9007199254740993, 0.25, -1e-3, 1E3])",
      R"({"t": true, "f": false, "n": null, "e": {}, "a": [], "s": "K\u00fcche \"[\\/]\"\n"})",
      "{\"utf8\": \"K\xc3\xbc"
      "che \xe2\x82\xac \xf0\x9f\x8e\xb5\"}",
      "  [ [ [ ] ] ]\n",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const outside::JsonRead read = outside::readJson(text, kBounds);
    ASSERT_TRUE(read.read()) << read.refusal;
    // Test-only: the framework's parser on our own constant texts.
    juce::var framework;
    ASSERT_TRUE(juce::JSON::parse(juce::String::fromUTF8(text), framework).wasOk());
    EXPECT_EQ(kinds(read.value), kinds(framework));
    EXPECT_EQ(juce::JSON::toString(read.value), juce::JSON::toString(framework));
  }
}

// Two forms the framework's parser refused or read wrongly: a leading byte order mark (a layout file
// was made a string without it first), and a character beyond the first plane written as an escaped
// surrogate pair, which the framework kept as two surrogates, no UTF-8 at all.
TEST(OutsideJson, ReadsAByteOrderMarkAndEscapedSurrogatePairs) {
  const outside::JsonRead bom = outside::readJson("\xef\xbb\xbf{\"a\": 1}", kBounds);
  ASSERT_TRUE(bom.read()) << bom.refusal;
  EXPECT_EQ(juce::JSON::toString(bom.value, true), "{\"a\": 1}");
  const outside::JsonRead pair = outside::readJson(R"(["\ud83c\udfb5"])", kBounds);
  ASSERT_TRUE(pair.read()) << pair.refusal;
  EXPECT_EQ(pair.value[0].toString().toStdString(), "\xf0\x9f\x8e\xb5");
}

TEST(OutsideJson, ReportsTheDepthAndValuesOfTheTreeItBuilt) {
  const struct {
    std::string text;
    std::size_t depth, values;
  } cases[] = {
      {"5", 0, 1},
      {"[]", 1, 1},
      {R"({"a": [1, {"b": []}], "c": {}})", 4, 6},
      {times(32, "[") + times(32, "]"), 32, 32},  // just within the bound
      {"[" + times(10000, "0,") + "0]", 1, 10002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const outside::JsonRead read = outside::readJson(c.text, kBounds);
    ASSERT_TRUE(read.read()) << read.refusal;
    EXPECT_EQ(read.depth, c.depth);
    EXPECT_EQ(read.values, c.values);
  }
}

// An array of objects of 256 names each, as many as fit in `bytes`: the first `distinct` names all
// differ, every later one repeats one of the first 256. Every name is `tag` and three characters,
// so that texts of the same size hold the same number of names.
std::string namesDocument(std::size_t bytes, std::size_t distinct, char tag) {
  // In falling order: each new name goes first in the framework's sorted pool of names.
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text = "[{";
  for (std::size_t i = 0; text.size() + 12 < bytes; ++i) {
    if (i > 0 && i % 256 == 0) {
      text.back() = '}';
      text += ",{";
    }
    const std::size_t n = 62 * 62 * 62 - 1 - (i < distinct ? i : i % 256);
    text += '"';
    text += tag;
    text += kDigits[n / (62 * 62) % 62];
    text += kDigits[n / 62 % 62];
    text += kDigits[n % 62];
    text += "\":0,";
  }
  text.back() = '}';
  return text + "]";
}

// Names are what makes the framework's values costly: a megabyte of different names (about
// 116,000) costs no more than a megabyte of the same 256 names again and again, refused or read.
// The framework keeps names until it sweeps them, so each run names its own and sweeps first.
TEST(OutsideJson, ADocumentOfDifferentNamesCostsWhatOneOfRepeatedNamesDoes) {
  const std::size_t bytes = (1u << 20) - 16;
  const struct {
    const char* name;
    std::size_t distinct;
    bool read;
  } cases[] = {
      {"a megabyte of different names", std::string::npos, false},
      {"the most different names, then repeated ones", 4096, true},
  };
  const auto cost = [&](std::size_t distinct, bool read) {
    std::string text;
    return testsupport::leastCpuSeconds(
        3,
        [&](int run) {
          text = namesDocument(bytes, distinct, static_cast<char>('a' + run));
          juce::StringPool::getGlobalPool().garbageCollect();
        },
        [&](int) {
          const outside::JsonRead r = outside::readJson(text, kBounds);
          EXPECT_EQ(r.read(), read) << r.refusal;
        });
  };
  const double benign = cost(256, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double bound = cost(c.distinct, c.read);
    std::printf("%s: %.3f s of CPU, the same size of repeated names %.3f s\n", c.name, bound, benign);
    // Linear: a few times at most; a square of the names: hundreds of times and beyond.
    EXPECT_LT(bound, 8.0 * benign + 0.005);
  }
}

TEST(OutsideJson, RefusesWhatTheFrameworkReadsLenientlyOrWithoutBound) {
  std::string names = "{";
  for (int i = 0; i <= 256; ++i) names += (i ? ",\"n" : "\"n") + std::to_string(i) + "\": 0";
  names += "}";
  const struct {
    const char* name;
    std::string text;
    const char* reason;  // a part of the refusal
  } cases[] = {
      // The framework reads a single-quoted string; a count of brackets skipped from '"' to the end.
      {"brackets behind a single-quoted quote", "{\"speakerInfo\": ['\"', " + times(900000, "["),
       "syntax error while parsing value"},
      {"a single-quoted string", "{\"speakerInfo\": ['x']}", "syntax error while parsing value"},
      {"overlong brackets", "{\"speakerInfo\": " + times(200000, "\xc1\x9b"), "not well-formed UTF-8"},
      {"an overlong quote", "[\"a\xc0\xa2]", "not well-formed UTF-8"},
      {"900,000 brackets", times(900000, "["), "nested deeper than 32 levels"},
      {"33 levels", times(33, "[") + times(33, "]"), "nested deeper than 32 levels"},
      {"33 levels of objects", times(33, "{\"a\":") + "0" + times(33, "}"), "nested deeper than 32 levels"},
      {"one byte over the size bound", "[\"" + std::string((1u << 20) - 3, 'a') + "\"]", "larger than 1048576 bytes"},
      {"a comment", "{/* [ */}", "syntax error"},
      {"text after the document", "{} [", "expected end of input"},
      {"a cut document", "{\"a\": [1, 2", "syntax error"},
      {"no document", "", "syntax error"},
      {"a NUL in a string", R"(["a\u0000b"])", "a string holds NUL"},
      {"a NUL in a name", R"({"a\u0000": 1})", "a name holds NUL"},
      {"an empty name", R"({"": 1})", "an object holds an empty name"},
      {"a name twice", R"({"a": 1, "b": 2, "a": [3]})", "an object holds the name 'a' twice"},
      {"257 names in one object", names, "an object holds more than 256 names"},
      {"4097 different names", namesDocument(4097 * 9 + 64, 4097, 'a'),
       "the text holds more than 4096 different names"},
      {"a lone surrogate", R"(["\ud800"])", "surrogate"},
      {"a number beyond a double", "[1e400]", "number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const outside::JsonRead read = outside::readJson(c.text, kBounds);
    EXPECT_FALSE(read.read());
    EXPECT_NE(read.refusal.find(c.reason), std::string::npos) << read.refusal;
    EXPECT_TRUE(read.value.isVoid());
    EXPECT_EQ(read.depth, 0u);
    EXPECT_EQ(read.values, 0u);
  }
}

}  // namespace
