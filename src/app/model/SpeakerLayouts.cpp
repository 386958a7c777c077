// The description's speakers and inputs from the processor's channel layout or from the custom
// channel layout document.

#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/base/ChannelTables.h"
#include "app/base/OutsideJson.h"
#include "app/model/LayoutDocument.h"
#include "app/model/PluginData.h"
#include "core/BoundedFile.h"
#include "log/log.h"

namespace plugindata {

namespace ep = zio::endpoint;

namespace {

// Channel types the application's table does not list (topFrontCentre, ambisonic and discrete
// channels) have group 0.
int channelGroup(juce::AudioChannelSet::ChannelType type) {
  // A lookup with find adds no entry to the shared table for an unlisted type.
  const auto group = s_channelGroupMap.find(type);
  return group == s_channelGroupMap.end() ? 0 : group->second;
}

// "E.S" or "E.S.H": ear-level speakers, subwoofers, height speakers.
std::string systemName(int ear, int sub, int height) {
  // 5, 1 and 0 give "5.1"; 7, 1 and 4 give "7.1.4". A missing subwoofer still shows, as in "2.0",
  // while a height of zero is left out.
  std::string name = std::to_string(ear) + "." + std::to_string(sub);
  if (height > 0) name += "." + std::to_string(height);
  return name;
}

// Just these six types count as height speakers. Other types that are not LFE go into the
// ear-level count of updateSpeakersFromAudioChannelSet.
bool isTopChannel(juce::AudioChannelSet::ChannelType type) {
  using T = juce::AudioChannelSet;
  return type == T::topFrontLeft || type == T::topFrontRight || type == T::topRearLeft || type == T::topRearRight ||
         type == T::topSideLeft || type == T::topSideRight;
}

bool isLfe(juce::AudioChannelSet::ChannelType type) {
  return type == juce::AudioChannelSet::LFE || type == juce::AudioChannelSet::LFE2;
}

// Protobuf's JSON reader takes text, so the parsed element is written out again first. With the
// default options used here, a field the message does not know makes the element fail, and with it
// the whole document.
template <typename Message>
bool parseElement(const juce::var& element, Message& out) {
  const std::string text = juce::JSON::toString(element, true).toStdString();
  return google::protobuf::util::JsonStringToMessage(text, &out).ok();
}

// Reads a whole custom layout document into the description. Nothing changes unless every
// element parsed: a half-applied document would leave speakers without their inputs.
bool updateSpeakersFromJSON(ServerInfo& info, const juce::var& json) {
  ZLOG_INFO("%s", "");
  try {
    const juce::var speakers = json.getProperty("speakerInfo", juce::var());
    // The throws in this block are caught below, logged and turned into a false return. All of
    // them come before info.modify, which is what keeps the old description whole.
    if (!speakers.isArray()) throw std::runtime_error("speakerInfo element not found");
    std::vector<ep::SpeakerInfo> speakerInfos;
    int ear = 0, sub = 0, height = 0;
    for (const juce::var& element : *speakers.getArray()) {
      ep::SpeakerInfo speaker;
      if (!parseElement(element, speaker)) throw std::runtime_error("speakerInfo format error");
      // Any type other than these two counts as ear level: five full-range speakers, one subwoofer
      // and two Atmos speakers give "5.1.2".
      if (speaker.type() == ep::DOLBY_ATMOS_SPEAKER) {
        ++height;
      } else if (speaker.type() == ep::SUBWOOFER_SPEAKER) {
        ++sub;
      } else {
        ++ear;
      }
      speakerInfos.push_back(std::move(speaker));
    }
    const std::string system = systemName(ear, sub, height);
    ZLOG_INFO("%s", system.c_str());

    const juce::var inputs = json.getProperty("inputInfo", juce::var());
    if (!inputs.isArray()) throw std::runtime_error("inputInfo element not found");
    std::vector<ep::FilterChannelInfo> inputInfos;
    for (const juce::var& element : *inputs.getArray()) {
      ep::FilterChannelInfo input;
      if (!parseElement(element, input)) throw std::runtime_error("inputInfo format error");
      // The position in the array decides the index, whatever the element itself says: the first
      // input gets 0, the next 1.
      input.set_channel_index(static_cast<int>(inputInfos.size()));
      inputInfos.push_back(std::move(input));
    }

    // One modify call replaces the speakers, inputs, count and system name together. The count is
    // taken from state.speakerInfos because the local vector is empty of its contents once moved.
    info.modify([&](ServerInfo::State& state) {
      state.speakerInfos = std::move(speakerInfos);
      state.inputInfos = std::move(inputInfos);
      state.deviceInfo.set_num_speakers(static_cast<int>(state.speakerInfos.size()));
      state.deviceInfo.set_system_name(system);
    });
    return true;
  } catch (const std::exception& e) {
    ZLOG_ERROR("Error parsing channels.json: %s", e.what());
    return false;
  }
}

}  // namespace

// Returns an empty string on success, otherwise the reason for the refusal. The document is
// overwritten in both cases, so callers must look at the result before using it.
std::string readLayoutDocument(const std::string& bytes, juce::var& document) {
  outside::JsonRead read =
      outside::readJson(bytes, {kMaxLayoutDocumentBytes, kMaxLayoutDocumentNesting, kMaxLayoutDocumentNames});
  document = std::move(read.value);
  return read.refusal;
}

std::string readLayoutDocument(const juce::String& text, juce::var& document) {
  // The byte count leaves out the terminating zero, so the reader sees the text alone.
  return readLayoutDocument(std::string(text.toRawUTF8(), text.getNumBytesAsUTF8()), document);
}

// The setting is taken relative to the folder of the settings file; JUCE's getChildFile uses an
// absolute path as it is.
juce::File PluginData::layoutFile() const {
  return settings->getFile().getParentDirectory().getChildFile(setting("channelsConfig", "channels.json"));
}

// Only a file configured under another name is loaded at start. One named "channels.json" is
// passed over even when it exists, and a "teltra" setting of "NONE" rules out loading altogether.
bool PluginData::startWithUserJSONChannels() const {
  if (setting("teltra", "FULL") == "NONE") return false;
  const juce::File file = layoutFile();
  return file.existsAsFile() && file.getFileName() != "channels.json";
}

// Each failure logs and returns before anything is assigned, so the description and both channel
// sets stay as they were.
void PluginData::loadLayoutFileAtStart() {
  const juce::File file = layoutFile();
  std::string text;
  try {
    utils::readBoundedFile(file.getFullPathName().toStdString(), kMaxLayoutDocumentBytes, text);
  } catch (const utils::FileRefused& e) {
    ZLOG_WARNING("Layout file not read: %s", e.what());
    return;
  }
  juce::var document;
  const std::string refused = readLayoutDocument(text, document);
  if (!refused.empty()) {
    ZLOG_WARNING("Layout file '%s' is no JSON document: %s", file.getFullPathName().toRawUTF8(), refused.c_str());
    return;
  }
  if (!updateSpeakersFromJSON(*serverInfo, document)) return;
  const auto state = serverInfo->state();
  // Discrete sets carry only a channel count: a document with 12 speakers and 8 inputs gives 12
  // output and 8 input channels. Without inputs, the input set equals the output set.
  outputChannelSet = juce::AudioChannelSet::discreteChannels(static_cast<int>(state->speakerInfos.size()));
  inputChannelSet = state->inputInfos.empty()
                        ? outputChannelSet
                        : juce::AudioChannelSet::discreteChannels(static_cast<int>(state->inputInfos.size()));
}

// Parses the custom document into json for the caller to reuse. Zero stands for no usable
// document: none set, text refused, or a speakerInfo that is missing, no array or empty.
int PluginData::getJSONNumChannels(juce::var& json) const {
  if (customChannelsConfig.isEmpty()) return 0;
  const std::string refused = readLayoutDocument(customChannelsConfig, json);
  if (!refused.empty()) {
    ZLOG_WARNING("Custom layout document not read: %s", refused.c_str());
    return 0;
  }
  const juce::var speakers = json.getProperty("speakerInfo", juce::var());
  return speakers.isArray() ? speakers.size() : 0;
}

void PluginData::updateSpeakers(juce::AudioChannelSet set) {
  ZLOG_INFO("%s", customchannelsets::getDescription(set).toRawUTF8());
  // The comparison has to come before the assignment below, or a change would never be noticed.
  if (set != outputChannelSet) speakersChanged.set(-1, true);
  outputChannelSet = set;
  inputChannelSet = set;
  bool named = false;
  // JUCE numbers the discrete types from discreteChannel0 upwards, so a single type below it makes
  // the set a named layout.
  for (const auto type : set.getChannelTypes()) named = named || type < juce::AudioChannelSet::discreteChannel0;
  if (named) {
    updateSpeakersFromAudioChannelSet(*serverInfo, set);
  } else {
    juce::var json;
    // When the document yields no speakers or fails to parse, the earlier description stays in
    // place.
    if (getJSONNumChannels(json) > 0) updateSpeakersFromJSON(*serverInfo, json);
  }
  // Comes last because the folder and the corrections depend on the new channel set, speaker names
  // and system name.
  updateFilterManager();
}

void PluginData::updateSpeakersFromAudioChannelSet(ServerInfo& info, const juce::AudioChannelSet& set) {
  const juce::String description = customchannelsets::getDescription(set);
  const int n = set.size();
  int ear = 0, sub = 0, height = 0;
  struct Channel {
    int index;
    juce::AudioChannelSet::ChannelType type;
  };
  std::vector<Channel> channels;
  for (const auto type : set.getChannelTypes()) {
    // The index may follow a configured channel order instead of JUCE's own, so the entries filled
    // below can be in another order than the set's types.
    const int index = getChannelIndexForType(set, type);
    channels.push_back({index, type});
    if (isLfe(type)) {
      ++sub;
    } else if (isTopChannel(type)) {
      ++height;
    } else {
      ++ear;
    }
  }
  const std::string system = systemName(ear, sub, height);
  info.modify([&](ServerInfo::State& state) {
    // Resizing keeps the entries that still fit; the loop then sets their name, index, type, group
    // and associated input.
    state.inputInfos.resize(static_cast<size_t>(n));
    state.speakerInfos.resize(static_cast<size_t>(n));
    state.deviceInfo.set_num_speakers(n);
    for (const Channel& channel : channels) {
      if (channel.index < 0 || channel.index >= n) continue;  // cannot happen: the order is a permutation
      const std::string name = juce::AudioChannelSet::getChannelTypeName(channel.type).toStdString();
      ep::FilterChannelInfo& input = state.inputInfos[static_cast<size_t>(channel.index)];
      input.set_name(name);
      input.set_channel_index(channel.index);
      input.set_type(isLfe(channel.type) ? ep::CHANNEL_TYPE_LFE : ep::CHANNEL_TYPE_DEFAULT);
      ep::SpeakerInfo& speaker = state.speakerInfos[static_cast<size_t>(channel.index)];
      speaker.set_name(name);
      speaker.set_group_id(channelGroup(channel.type));
      // Speakers and inputs pair one to one: the speaker at index 3 plays input 3.
      speaker.mutable_associated_input()->set_i(channel.index);
      // Height channels count in the system name but are typed full range here.
      speaker.set_type(isLfe(channel.type) ? ep::SUBWOOFER_SPEAKER : ep::FULLRANGE_SPEAKER);
    }
    state.deviceInfo.set_system_name(system);
  });
  ZLOG_INFO("%s:%s", description.toRawUTF8(), system.c_str());
}

// Gives the channel index of a type, from the configured order for this layout if there is a
// fitting one, else from the set itself. With "L,C,R," for an LCR set, centre gets 1 and right 2,
// where JUCE's own order has right 1 and centre 2.
int PluginData::getChannelIndexForType(juce::AudioChannelSet set, juce::AudioChannelSet::ChannelType type) const {
  juce::String order;
  if (const juce::Array<juce::var>* entries = channelMapping.getArray()) {
    const juce::String description = set.getDescription();
    for (const juce::var& entry : *entries) {
      const juce::Array<juce::var>* pair = entry.getArray();
      // Each entry is a pair of layout description and order. The loop does not stop at a match,
      // so the last matching entry wins.
      if (pair && !pair->isEmpty() && pair->getFirst().toString() == description) order = pair->getLast().toString();
    }
  }
  const int own = set.getChannelIndexForType(type);
  if (order.isEmpty()) return own;

  juce::StringArray tokens;
  tokens.addTokens(order, ",", "/");
  // Every name is followed by a comma, so the token after the last one is no channel.
  if (order.endsWith(",") && !tokens.isEmpty() && tokens[tokens.size() - 1].isEmpty()) tokens.remove(tokens.size() - 1);
  // An order counts only when it names each of the set's channels once: anything else would put
  // two speakers on one channel or a speaker beyond the set.
  std::multiset<juce::String> wanted, given(tokens.begin(), tokens.end());
  for (const auto channel : set.getChannelTypes())
    wanted.insert(juce::AudioChannelSet::getAbbreviatedChannelTypeName(channel));
  // Multisets compare names regardless of order but count repeats: "L,L,R" for stereo is refused,
  // though as plain sets the two would be equal.
  if (wanted != given) {
    ZLOG_WARNING("Channel order '%s' does not fit %s; using the layout's own order", order.toRawUTF8(),
                 set.getDescription().toRawUTF8());
    return own;
  }
  const int position = tokens.indexOf(juce::AudioChannelSet::getAbbreviatedChannelTypeName(type));
  // A type outside the set is not among the tokens and gets the set's own answer.
  return position >= 0 ? position : own;
}

}  // namespace plugindata
