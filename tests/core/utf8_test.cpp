// Well-formed UTF-8 as the standard defines it: the ill-formed forms a lenient decoder accepts
// (overlong, surrogates, beyond U+10FFFF, cut, stray) are found, and each ill-formed sequence has
// the length a decoder replaces with one U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "core/Utf8.h"

namespace {

// The result is the byte offset where the first ill-formed sequence starts, not the offset of the
// byte that breaks it: "ab\xe2\x82" gives 2, the place of the lead byte.
TEST(Utf8, FindsTheFirstIllFormedSequence) {
  const std::size_t none = std::string::npos;
  const struct {
    const char* name;
    // A std::string, because two cases hold a NUL and pass their length explicitly; a plain
    // literal would end there.
    std::string text;
    std::size_t invalidAt;
  } cases[] = {
      {"empty", "", none},
      {"ASCII with a NUL", std::string("a\0b", 3), none},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", none},
      {"the last code point", "\xf4\x8f\xbf\xbf", none},
      {"a byte order mark", "\xef\xbb\xbfx", none},
      {"'<' in two bytes", "ab\xc0\xbc", 2},
      {"'!' in two bytes", "\xc0\xa1", 0},
      {"'<' in three bytes", "x\xe0\x80\xbc", 1},
      {"'<' in four bytes", "\xf0\x80\x80\xbc", 0},
      {"the largest overlong two-byte form", "\xc1\xbf", 0},
      {"an overlong three-byte form of U+07FF", "\xe0\x9f\xbf", 0},
      {"an overlong four-byte form of U+FFFF", "\xf0\x8f\xbf\xbf", 0},
      {"a surrogate", "a\xed\xa0\x80", 1},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"a five-byte form", "\xf8\x80\x80\x80\xbc", 0},
      {"a stray continuation byte", "ok\x80", 2},
      {"FF", "\xff", 0},
      {"a sequence cut at the end", "ab\xe2\x82", 2},
      {"a sequence cut by ASCII", "\xe2\x82x", 0},
      {"UTF-16 with its byte order mark", std::string("\xff\xfe<\0", 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::utf8InvalidAt(c.text), c.invalidAt);
  }
}

// An ill-formed sequence is as long as the part that could still have begun a valid one. In E2 82
// 'x' the first two bytes fit a three-byte form, so the length is 2. In E0 80 BC the second byte
// is already out of range, as E0 must be followed by A0 to BF, so the length is 1.
TEST(Utf8, IllFormedSequencesHaveTheLengthOfTheirLongestValidStart) {
  const struct {
    std::string text;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"<", 1, true},
      {"\xc3\xa9", 2, true},
      {"\xe2\x82\xac", 3, true},
      {"\xf0\x9f\x8e\xb5", 4, true},
      {"\xc0\xbc", 1, false},
      {"\xe0\x80\xbc", 1, false},
      {"\xf0\x80\x80\xbc", 1, false},
      {"\xed\xa0\x80", 1, false},
      {"\xe2\x82", 2, false},
      {"\xe2\x82x", 2, false},
      {"\xf0\x9f\x8e", 3, false},
      {"\xf4\x90\x80\x80", 1, false},
      {"\x80", 1, false},
      {"\xff", 1, false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, which keeps the ill-formed text itself out of the test log.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const utils::Utf8Sequence s = utils::utf8Sequence(c.text, 0);
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.valid, c.valid);
  }
}

}  // namespace
