#pragma once
// The application's speaker layouts: the table of selectable layouts by key, the pairing of channel
// types into left/right groups, and the names shown to the user. One definition for the whole
// program (inline variables), built before main from JUCE's own layouts.
//
// Channels of a juce::AudioChannelSet are ordered by ascending channel type; a set whose channels
// are all discrete counts as custom.

#include <juce_audio_basics/juce_audio_basics.h>

#include <map>
#include <string>

namespace customchannelsets {

// left, right, LFE, leftSurround, rightSurround
juce::AudioChannelSet create4point1();
// 7.1.4 plus wideLeft and wideRight
juce::AudioChannelSet create9point1point4();

// The layout's name: "" for an empty set, "Custom" for discrete channels only, the four layouts
// JUCE has no name for ("2.1 Surround", "3.1 Surround", "4.1 Surround", "9.1.4 Surround"), else
// JUCE's own description.
juce::String getDescription(juce::AudioChannelSet set);

}  // namespace customchannelsets

namespace plugindata {

namespace detail {
std::map<std::string, juce::AudioChannelSet> makeChannelSetMap();
std::map<juce::AudioChannelSet::ChannelType, int> makeChannelGroupMap();
}  // namespace detail

// Every selectable layout by key ("stereo", "create7point1point4", ...), 33 entries.
inline const std::map<std::string, juce::AudioChannelSet> s_channelSetMap = detail::makeChannelSetMap();
// Channel type -> group number; the two members of a left/right pair share a group. 34 types;
// topFrontCentre has no group.
inline const std::map<juce::AudioChannelSet::ChannelType, int> s_channelGroupMap = detail::makeChannelGroupMap();

}  // namespace plugindata
