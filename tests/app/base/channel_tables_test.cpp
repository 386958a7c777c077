// The layout tables: every key gives the layout its name says, the groups pair counterparts, and
// the names shown to the user cover the layouts JUCE leaves unnamed.
#include <gtest/gtest.h>

#include <set>

#include "app/base/ChannelTables.h"

namespace {

using CS = juce::AudioChannelSet;
using customchannelsets::getDescription;
using plugindata::s_channelGroupMap;
using plugindata::s_channelSetMap;

// Descriptions are compared as exact text, so changing a label in getDescription, even its
// spacing, fails here. Both ways of getting an empty set, default construction and disabled(),
// must give an empty string, while a set that mixes speaker and discrete channels gives "Unknown".
TEST(ChannelTables, DescriptionOfEverySpecialAndOrdinaryLayout) {
  // An AudioChannelSet records which channel types are present, not the order they were listed in,
  // so {left, right, LFE} and {LFE, right, left} are the same set and must both read "2.1
  // Surround".
  const std::pair<CS, const char*> cases[] = {
      {CS(), ""},
      {CS::disabled(), ""},
      {CS::discreteChannels(1), "Custom"},
      {CS::discreteChannels(3), "Custom"},
      {CS::channelSetWithChannels({CS::left, CS::right, CS::LFE}), "2.1 Surround"},
      {CS::channelSetWithChannels({CS::LFE, CS::right, CS::left}), "2.1 Surround"},
      {CS::channelSetWithChannels({CS::left, CS::right, CS::centre, CS::LFE}), "3.1 Surround"},
      {customchannelsets::create4point1(), "4.1 Surround"},
      {customchannelsets::create9point1point4(), "9.1.4 Surround"},
      {CS::create7point1point4(), "7.1.4 Surround"},
      {CS::create9point1point6(), "9.1.6 Surround"},
      {CS::create5point1(), "5.1 Surround"},
      {CS::mono(), "Mono"},
      {CS::stereo(), "Stereo"},
      {CS::create7point0SDDS(), "7.0 Surround SDDS"},
      {CS::ambisonic(1), "1st Order Ambisonics"},
      {CS::ambisonic(2), "2nd Order Ambisonics"},
      {CS::ambisonic(3), "3rd Order Ambisonics"},
      {CS::ambisonic(5), "5th Order Ambisonics"},
      // Mixed typed and discrete channels are neither custom nor a named layout.
      {CS::channelSetWithChannels({CS::left, CS::discreteChannel0}), "Unknown"},
  };
  // The cases carry no label of their own, so the speaker arrangement identifies the failing one.
  for (const auto& [set, name] : cases) {
    SCOPED_TRACE(set.getSpeakerArrangementAsString().toStdString());
    EXPECT_EQ(getDescription(set), juce::String(name));
  }
}

TEST(ChannelTables, LayoutMapKeysAndChannelCounts) {
  // The rows must stay in ascending byte order, because the loop below walks them in step with the
  // map. Upper case sorts before lower case, so create7point0SDDS comes before
  // create7point0point2. An ambisonic layout of order n has (n + 1) squared channels: order 3
  // gives 16.
  const std::pair<const char*, int> counts[] = {
      {"ambisonic1", 4},
      {"ambisonic2", 9},
      {"ambisonic3", 16},
      {"ambisonic4", 25},
      {"ambisonic5", 36},
      {"create2point1", 3},
      {"create3point1", 4},
      {"create4point1", 5},
      {"create5point0", 5},
      {"create5point1", 6},
      {"create5point1point2", 8},
      {"create5point1point4", 10},
      {"create6point0", 6},
      {"create6point1", 7},
      {"create7point0", 7},
      {"create7point0SDDS", 7},
      {"create7point0point2", 9},
      {"create7point1", 8},
      {"create7point1SDDS", 8},
      {"create7point1point2", 10},
      {"create7point1point4", 12},
      {"create9point1point4", 14},
      {"create9point1point6", 16},
      {"createLCR", 3},
      {"createLCRS", 4},
      {"createLRS", 3},
      {"custom", 1},
      {"hexagonal", 6},
      {"mono", 1},
      {"octagonal", 8},
      {"pentagonal", 5},
      {"quadraphonic", 4},
      {"stereo", 2},
  };
  // With the size fixed at the number of rows, the walk below covers the whole map, and a key
  // added without a row here fails at once.
  ASSERT_EQ(s_channelSetMap.size(), 33u);
  auto it = s_channelSetMap.begin();
  for (const auto& [key, size] : counts) {
    SCOPED_TRACE(key);
    // Stops the test before the iterator is dereferenced at the end of the map.
    ASSERT_NE(it, s_channelSetMap.end());
    EXPECT_EQ(it->first, key);  // ascending key order
    EXPECT_EQ(it->second.size(), size);
    ++it;
  }
  // "custom" and "mono" both hold one channel, so the counts above can't tell them apart; their
  // channel types do.
  EXPECT_TRUE(s_channelSetMap.at("custom").isDiscreteLayout());
  EXPECT_EQ(s_channelSetMap.at("mono"), CS::channelSetWithChannels({CS::centre}));
}

// The position of a channel type in its set is its channel index. JUCE orders a set by the numeric
// value of the types, which is why the top channels of 7.1.4 come before its rear surrounds.
TEST(ChannelTables, ChannelOrderOfTheLayoutsJuceDoesNotName) {
  const std::pair<const char*, std::vector<CS::ChannelType>> orders[] = {
      {"create4point1", {CS::left, CS::right, CS::LFE, CS::leftSurround, CS::rightSurround}},
      {"create9point1point4",
       {CS::left, CS::right, CS::centre, CS::LFE, CS::leftSurroundSide, CS::rightSurroundSide, CS::topFrontLeft,
        CS::topFrontRight, CS::topRearLeft, CS::topRearRight, CS::leftSurroundRear, CS::rightSurroundRear, CS::wideLeft,
        CS::wideRight}},
      {"create7point1point4",
       {CS::left, CS::right, CS::centre, CS::LFE, CS::leftSurroundSide, CS::rightSurroundSide, CS::topFrontLeft,
        CS::topFrontRight, CS::topRearLeft, CS::topRearRight, CS::leftSurroundRear, CS::rightSurroundRear}},
      {"createLRS", {CS::left, CS::right, CS::centreSurround}},
  };
  for (const auto& [key, types] : orders) {
    SCOPED_TRACE(key);
    const CS& set = s_channelSetMap.at(key);
    // Must hold before the loop, which indexes types by the set's size.
    ASSERT_EQ(set.size(), static_cast<int>(types.size()));
    for (int i = 0; i < set.size(); ++i) EXPECT_EQ(set.getTypeOfChannel(i), types[static_cast<size_t>(i)]) << i;
  }
}

// Rejects the fallbacks a new map entry could end up with: an empty name, "Unknown", or JUCE's own
// "Discrete" wording for sets of discrete channels.
TEST(ChannelTables, EveryLayoutHasAName) {
  for (const auto& [key, set] : s_channelSetMap) {
    SCOPED_TRACE(key);
    const juce::String name = getDescription(set);
    EXPECT_FALSE(name.isEmpty());
    EXPECT_NE(name, "Unknown");
    EXPECT_FALSE(name.startsWith("Discrete"));
  }
}

TEST(ChannelTables, GroupsPairCounterparts) {
  // The 34 entries are the 14 pairs below (28 types), the 5 singles and centreSurround, so a type
  // added to the map must be added here too.
  EXPECT_EQ(s_channelGroupMap.size(), 34u);
  // Looked up with count, since at() would throw for a type that has no group.
  EXPECT_EQ(s_channelGroupMap.count(CS::topFrontCentre), 0u);
  EXPECT_EQ(s_channelGroupMap.at(CS::centreSurround), 6);
  const std::tuple<CS::ChannelType, CS::ChannelType, int> pairs[] = {
      {CS::left, CS::right, 1},
      {CS::LFE, CS::LFE2, 3},
      {CS::leftSurround, CS::rightSurround, 4},
      {CS::leftCentre, CS::rightCentre, 5},
      {CS::leftSurroundSide, CS::rightSurroundSide, 7},
      {CS::topFrontLeft, CS::topFrontRight, 9},
      {CS::topRearLeft, CS::topRearRight, 10},
      {CS::leftSurroundRear, CS::rightSurroundRear, 12},
      {CS::wideLeft, CS::wideRight, 13},
      {CS::topSideLeft, CS::topSideRight, 14},
      {CS::bottomFrontLeft, CS::bottomFrontRight, 15},
      {CS::proximityLeft, CS::proximityRight, 17},
      {CS::bottomSideLeft, CS::bottomSideRight, 18},
      {CS::bottomRearLeft, CS::bottomRearRight, 19},
  };
  for (const auto& [a, b, group] : pairs) {
    EXPECT_EQ(s_channelGroupMap.at(a), group) << a;
    EXPECT_EQ(s_channelGroupMap.at(b), group) << b;
  }
  const std::pair<CS::ChannelType, int> singles[] = {{CS::centre, 2},
                                                     {CS::topMiddle, 8},
                                                     {CS::topRearCentre, 11},
                                                     {CS::bottomFrontCentre, 16},
                                                     {CS::bottomRearCentre, 20}};
  std::set<int> groups;
  for (const auto& [type, group] : singles) EXPECT_EQ(s_channelGroupMap.at(type), group) << type;
  for (const auto& entry : s_channelGroupMap) groups.insert(entry.second);
  // The pairs, the singles and centreSurround use each number from 1 to 20 once, so a total of 20
  // leaves no room for another group.
  EXPECT_EQ(groups.size(), 20u);
}

}  // namespace
