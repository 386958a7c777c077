#include "server/TextUtilities.h"

#include <gtest/gtest.h>

using namespace utility;

TEST(TextUtilities, TrimsOnlyWhiteSpaceAtTheEnds) {
  EXPECT_EQ(trim(" \t\r\n\v\fa b \r\n"), "a b");
  EXPECT_EQ(ltrim("  a  "), "a  ");
  EXPECT_EQ(rtrim("  a  "), "  a");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(to_upper("st:upnp"), "ST:UPNP");
}

TEST(TextUtilities, SplitNamesAtTheFirstSeparatorOnly) {
  EXPECT_EQ(split("  st : upnp:rootdevice ", ':'), std::make_pair(std::string("ST"), std::string("upnp:rootdevice")));
  EXPECT_EQ(split(" no colon ", ':'), std::make_pair(std::string(" no colon "), std::string()));
  EXPECT_EQ(split(":z", ':'), std::make_pair(std::string(), std::string("z")));
}

TEST(TextUtilities, SplitLinesDropsEmptyLinesAndTheUnterminatedTail) {
  EXPECT_EQ(split_lines("a\r\n\r\nb\r\nc", '\n'), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_lines("no separator", '\n').empty());
  EXPECT_EQ(split_lines("\n\n x \n", '\n'), (std::vector<std::string>{"x"}));
}

TEST(TextUtilities, ExtractHeadersKeepsTheFirstValueOfANameCaseInsensitively) {
  const auto headers = extract_headers({"ST: x", "st: y", ": z"});
  EXPECT_EQ(headers, (HeaderMap{{"ST", "x"}}));
  EXPECT_EQ(extract_headers({"M-SEARCH * HTTP/1.1"}), (HeaderMap{{"M-SEARCH * HTTP/1.1", ""}}));
}

TEST(TextUtilities, ReplaceInStringFillsEveryPlaceholderOnce) {
  struct Case {
    std::string text;
    HeaderMap values;
    std::string expected;
  } cases[] = {
      {"http://{{ip}}:80/{{ip}}", {{"ip", "10.0.0.1"}}, "http://10.0.0.1:80/10.0.0.1"},
      {"{{a}}{{b}}", {{"a", ""}, {"b", "B"}}, "B"},
      {"open {{ip never closed", {{"ip", "x"}}, "open {{ip never closed"},
      {"{{ip}}", {{"ip", "{{ip}}"}}, "{{ip}}"},  // a value is not expanded again
      {"{{missing}}!", {}, "!"},
      {"no placeholders", {{"ip", "x"}}, "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_in_string(c.text, c.values), c.expected) << c.text;
}

TEST(TextUtilities, ContainsTreatsTheEmptyPartAsPresent) {
  EXPECT_TRUE(contains("abc", ""));
  EXPECT_FALSE(contains("", "a"));
  EXPECT_TRUE(contains("abc", "bc"));
}
