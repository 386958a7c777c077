// Port names as the graph gives them: split at the last ':' of the bytes (a client's name may hold
// ':'), each side read as outside text, the bytes kept for the calls back into JACK.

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

TEST(JackPortNames, SplitsTheBytesAtTheLastColonAndReadsEachSideAsOutsideText) {
  struct Case {
    std::string full;
    juce::String client;
    juce::String port;
  };
  const juce::String headset = juce::String::fromUTF8("AC:80:0A:2F:00:11 Kopfh\xc3\xb6rer (A2DP Sink)");
  const juce::String odd = juce::String::fromUTF8(
      "K\xc3\xbc"
      "che \xf0\x9f\x8e\xa7 Lautsprecher");
  const std::vector<Case> cases = {
      {"Test-Output:playback_FL", "Test-Output", "playback_FL"},
      // A Bluetooth sink's address in its name: the name is whole, not the text before its first ':'.
      {"AC:80:0A:2F:00:11 Kopfh\xc3\xb6rer (A2DP Sink):playback_FL", headset, "playback_FL"},
      {"AC:80:0A:2F:00:11 Kopfh\xc3\xb6rer (A2DP Sink):monitor_FR", headset, "monitor_FR"},
      {"K\xc3\xbc"
       "che \xf0\x9f\x8e\xa7 Lautsprecher:playback_FR",
       odd, "playback_FR"},
      {":::playback_1", "::", "playback_1"},
      {"first:second:third", "first:second", "third"},
      {"ends:", "ends", ""},
      // An overlong '<' is no '<', and an overlong ':' does not split the name.
      {"Evil\xc0\xbc\xc0\xbc:monitor_FL", "Evil" + replaced(4), "monitor_FL"},
      {"a\xc0\xba"
       "b:c",
       "a" + replaced(2) + "b", "c"},
      {"a:b\xc0\xba"
       "c",
       "a", "b" + replaced(2) + "c"},
      // A sequence cut short by the colon leaves the colon where it is.
      {"cut\xe2\x82:p", "cut" + replaced(1), "p"},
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
