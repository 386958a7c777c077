// Port names as the graph gives them: split at the first ':' of the bytes, each side read as outside
// text, the bytes kept for the calls back into JACK.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/processor/JackAudio.h"

namespace {

juce::String replaced(int count) {
  juce::String text;
  for (int i = 0; i < count; ++i) text += juce::String::charToString(juce::juce_wchar(0xFFFD));
  return text;
}

TEST(JackPortNames, SplitsTheBytesAtTheFirstColonAndReadsEachSideAsOutsideText) {
  struct Case {
    std::string full;
    juce::String client;
    juce::String port;
  };
  const std::vector<Case> cases = {
      {"Test-Output:playback_FL", "Test-Output", "playback_FL"},
      {"K\xc3\xbc"
       "che:playback_FR",
       juce::String::fromUTF8("K\xc3\xbc"
                              "che"),
       "playback_FR"},
      // An overlong '<' is no '<', and an overlong ':' does not split the name.
      {"Evil\xc0\xbc\xc0\xbc:monitor_FL", "Evil" + replaced(4), "monitor_FL"},
      {"a\xc0\xba"
       "b:c",
       "a" + replaced(2) + "b", "c"},
      // A sequence cut short by the colon leaves the colon where it is.
      {"cut\xe2\x82:p", "cut" + replaced(1), "p"},
      {"first:second:third", "first", "second:third"},
      {"no colon", "no colon", ""},
      {"\xff\xfe:\xed\xa0\x80", replaced(2), replaced(3)},
  };
  for (const auto& c : cases) {
    const jackaudio::JackPortName name = jackaudio::splitJackPortName(c.full.c_str());
    EXPECT_EQ(name.client, c.client) << c.full;
    EXPECT_EQ(name.port, c.port) << c.full;
    EXPECT_EQ(name.full, c.full);
    EXPECT_TRUE(juce::CharPointer_UTF8::isValidString(name.client.toRawUTF8(), 1 << 20)) << c.full;
  }
  EXPECT_TRUE(jackaudio::splitJackPortName(nullptr).full.empty());
}

TEST(JackPortNames, ClientsAreListedOnceInPortOrderWithoutTheProgramsOwn) {
  std::vector<jackaudio::JackPortName> ports;
  for (const char* full :
       {"b:playback_FL", "JUCEJack:out_1", "a:playback_FL", "b:playback_FR", "Evil\xc0\xbc:x", "Evil\xc0\xbd:y"})
    ports.push_back(jackaudio::splitJackPortName(full));
  // Two clients whose bytes differ only where they are ill formed read as one name.
  juce::StringArray expected;
  expected.add("b");
  expected.add("a");
  expected.add("Evil" + replaced(2));
  EXPECT_EQ(jackaudio::jackClientNames(ports, jackaudio::kJackClientName), expected);
}

}  // namespace
