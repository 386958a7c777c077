// Outside bytes become framework strings through one checked conversion: well-formed text as it
// is, every ill-formed sequence (the overlong forms that the framework's own conversion decodes as
// ASCII and copies past its buffer among them) as U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "app/base/OutsideText.h"

namespace {

const std::string kReplacement = "\xef\xbf\xbd";

std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(OutsideText, KeepsWellFormedTextAndReplacesEveryIllFormedSequence) {
  const std::string r = kReplacement;
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "wrong e-mail or password", "wrong e-mail or password"},
      {"two, three and four bytes",
       "K\xc3\xbc"
       "che \xe2\x82\xac \xf0\x9f\x8e\xb5",
       "K\xc3\xbc"
       "che \xe2\x82\xac \xf0\x9f\x8e\xb5"},
      {"'<' in two, three and four bytes",
       "a\xc0\xbc"
       "b\xe0\x80\xbc"
       "c\xf0\x80\x80\xbc",
       "a" + r + r + "b" + r + r + r + "c" + r + r + r + r},
      {"'!' in two bytes", "\xc0\xa1", r + r},
      {"a surrogate", "\xed\xa0\x80", r + r + r},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"a sequence cut at the end", "abc\xe2\x82", "abc" + r},
      {"a sequence cut by ASCII", "\xf0\x9f\x8e!", r + "!"},
      {"stray bytes", "\x80\xff", r + r},
      {"a NUL inside", std::string("a\0b", 3), "a" + r + "b"},
      {"a service's text with 200 overlong '<'", times(25, "x") + times(200, "\xc0\xbc"),
       times(25, "x") + times(400, r)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const juce::String text = outside::text(c.bytes);
    EXPECT_EQ(text.toStdString(), c.text);
    EXPECT_EQ(outside::utf8(c.bytes), c.text);
    // The framework decodes what it holds to the same text: no character hides in the bytes.
    EXPECT_EQ(juce::String(juce::CharPointer_UTF8(text.toRawUTF8())).toStdString(), c.text);
    EXPECT_FALSE(text.containsChar('<'));
  }
}

TEST(OutsideText, ANullPointerIsAnEmptyText) {
  EXPECT_TRUE(outside::text(static_cast<const char*>(nullptr)).isEmpty());
  EXPECT_EQ(outside::text("plain").toStdString(), "plain");
}

}  // namespace
