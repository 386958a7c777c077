/*
 * Supplies speaker layouts, their display names and lookup tables on top of JUCE's channel sets.
 * The two layouts composed by hand serve both the naming function and the table from text keys to
 * sets, so both work from the same definition. A separate table sorts speaker types into numbered
 * groups. Nothing is cached or shared: each call builds its result anew.
 */
#include "app/base/ChannelTables.h"

#include <utility>
#include <vector>

namespace customchannelsets {

using CS = juce::AudioChannelSet;

// Five channels, without a centre. A set records only which channel types it holds, so the order
// of this list changes neither equality nor the channel order.
juce::AudioChannelSet create4point1() {
  return CS::channelSetWithChannels({CS::left, CS::right, CS::LFE, CS::leftSurround, CS::rightSurround});
}

// Fourteen channels: nine in the main ring, one LFE and four at the top. The surrounds are the
// side and rear types; a set with leftSurround in place of leftSurroundSide does not compare equal
// to this one.
juce::AudioChannelSet create9point1point4() {
  return CS::channelSetWithChannels({CS::left, CS::right, CS::centre, CS::LFE, CS::leftSurroundSide,
                                     CS::rightSurroundSide, CS::topFrontLeft, CS::topFrontRight, CS::topRearLeft,
                                     CS::topRearRight, CS::leftSurroundRear, CS::rightSurroundRear, CS::wideLeft,
                                     CS::wideRight});
}

juce::String getDescription(juce::AudioChannelSet set) {
  // Both before JUCE's names: JUCE calls an empty set "Discrete #0" and discrete sets "Discrete #n".
  if (set.size() == 0) return {};
  // Any number of discrete channels gives this name, so the one-channel set under "custom" in
  // makeChannelSetMap gets it too.
  if (set.isDiscreteLayout()) return "Custom";
  // These tests compare whole sets: left, right and LFE match here, but adding centre moves the
  // set on to "3.1 Surround", and a set that matches none keeps JUCE's name.
  if (set == CS::channelSetWithChannels({CS::left, CS::right, CS::LFE})) return "2.1 Surround";
  if (set == CS::channelSetWithChannels({CS::left, CS::right, CS::centre, CS::LFE})) return "3.1 Surround";
  if (set == create4point1()) return "4.1 Surround";
  if (set == create9point1point4()) return "9.1.4 Surround";
  return set.getDescription();
}

}  // namespace customchannelsets

namespace plugindata {
namespace detail {

using CS = juce::AudioChannelSet;

// The 2.1 and 3.1 sets are spelled out both here and in getDescription; changed in one place only,
// the table's set would no longer match its name there.
std::map<std::string, juce::AudioChannelSet> makeChannelSetMap() {
  return {
      {"ambisonic1", CS::ambisonic(1)},
      {"ambisonic2", CS::ambisonic(2)},
      {"ambisonic3", CS::ambisonic(3)},
      {"ambisonic4", CS::ambisonic(4)},
      {"ambisonic5", CS::ambisonic(5)},
      {"create2point1", CS::channelSetWithChannels({CS::left, CS::right, CS::LFE})},
      {"create3point1", CS::channelSetWithChannels({CS::left, CS::right, CS::centre, CS::LFE})},
      {"create4point1", customchannelsets::create4point1()},
      {"create5point0", CS::create5point0()},
      {"create5point1", CS::create5point1()},
      {"create5point1point2", CS::create5point1point2()},
      {"create5point1point4", CS::create5point1point4()},
      {"create6point0", CS::create6point0()},
      {"create6point1", CS::create6point1()},
      {"create7point0", CS::create7point0()},
      {"create7point0SDDS", CS::create7point0SDDS()},
      {"create7point0point2", CS::create7point0point2()},
      {"create7point1", CS::create7point1()},
      {"create7point1SDDS", CS::create7point1SDDS()},
      {"create7point1point2", CS::create7point1point2()},
      {"create7point1point4", CS::create7point1point4()},
      {"create9point1point4", customchannelsets::create9point1point4()},
      {"create9point1point6", CS::create9point1point6()},
      {"createLCR", CS::createLCR()},
      {"createLCRS", CS::createLCRS()},
      {"createLRS", CS::createLRS()},
      {"custom", CS::discreteChannels(1)},
      {"hexagonal", CS::hexagonal()},
      {"mono", CS::mono()},
      {"octagonal", CS::octagonal()},
      {"pentagonal", CS::pentagonal()},
      {"quadraphonic", CS::quadraphonic()},
      {"stereo", CS::stereo()},
  };
}

std::map<juce::AudioChannelSet::ChannelType, int> makeChannelGroupMap() {
  // The pair list as the layouts' views know it; the second centreSurround entry repeats the
  // first, and a map keeps the first.
  const std::vector<std::pair<CS::ChannelType, int>> pairs = {
      {CS::left, 1},
      {CS::right, 1},
      {CS::centre, 2},
      {CS::LFE, 3},
      {CS::LFE2, 3},
      {CS::leftSurround, 4},
      {CS::rightSurround, 4},
      {CS::leftCentre, 5},
      {CS::rightCentre, 5},
      {CS::centreSurround, 6},
      {CS::surround, 6},
      {CS::leftSurroundSide, 7},
      {CS::rightSurroundSide, 7},
      {CS::topMiddle, 8},
      {CS::topFrontLeft, 9},
      {CS::topFrontRight, 9},
      {CS::topRearLeft, 10},
      {CS::topRearRight, 10},
      {CS::topRearCentre, 11},
      {CS::leftSurroundRear, 12},
      {CS::rightSurroundRear, 12},
      {CS::wideLeft, 13},
      {CS::wideRight, 13},
      {CS::topSideLeft, 14},
      {CS::topSideRight, 14},
      {CS::bottomFrontLeft, 15},
      {CS::bottomFrontRight, 15},
      {CS::bottomFrontCentre, 16},
      {CS::proximityLeft, 17},
      {CS::proximityRight, 17},
      {CS::bottomSideLeft, 18},
      {CS::bottomSideRight, 18},
      {CS::bottomRearLeft, 19},
      {CS::bottomRearRight, 19},
      {CS::bottomRearCentre, 20},
  };
  // Types outside the list, such as the ambisonic and discrete ones, get no entry. Groups start at
  // 1, so a 0 from operator[] on a missing type is no group.
  std::map<CS::ChannelType, int> groups;
  for (const auto& [type, group] : pairs) groups.emplace(type, group);
  return groups;
}

}  // namespace detail
}  // namespace plugindata
