// Per-speaker corrections from the settings, and the store folder of the current output layout.

#include <cctype>
#include <map>
#include <memory>
#include <string>

#include "app/base/OutsideText.h"
#include "app/base/Settings.h"
#include "app/model/PluginData.h"
#include "log/log.h"

namespace plugindata {

namespace {

std::string withoutWhiteSpace(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// Speaker index -> value of the root attribute named after the speaker (white space removed).
// Empty when the setting is absent, and when it is no XML document (logged: the maps stay).
std::map<int, double> correctionsFromSetting(const settings::SettingsFile& settings, const char* key,
                                             const std::vector<zio::endpoint::SpeakerInfo>& speakers) {
  std::map<int, double> values;
  if (!settings.containsKey(key)) return values;
  // Nested without bound or declaring entities, a value never reaches the parser.
  const std::unique_ptr<juce::XmlElement> root = settings::xmlValue(settings, key);
  if (!root) {
    ZLOG_WARNING("Setting '%s' is no XML document; the corrections stay as they were", key);
    return values;
  }
  for (size_t i = 0; i < speakers.size(); ++i) {
    const juce::String name = outside::text(withoutWhiteSpace(speakers[i].name()));
    if (name.isNotEmpty() && root->hasAttribute(name)) values[static_cast<int>(i)] = root->getDoubleAttribute(name);
  }
  return values;
}

}  // namespace

void PluginData::updateFilterManager() {
  ZLOG_DEBUG("%s", "");
  const std::vector<zio::endpoint::SpeakerInfo> speakers = serverInfo->getSpeakerInfos();
  std::map<int, double> gains = correctionsFromSetting(*settings, "channelGain", speakers);
  if (!gains.empty() && endpointDevice) endpointDevice->setChannelGainOverrides(std::move(gains));
  std::map<int, double> delays = correctionsFromSetting(*settings, "channelDelay", speakers);
  if (!delays.empty() && endpointDevice) endpointDevice->setChannelDelayOverrides(std::move(delays));

  const int n = outputChannelSet.size();
  bool named = false;
  for (const auto type : outputChannelSet.getChannelTypes())
    named = named || type < juce::AudioChannelSet::discreteChannel0;
  std::string folder = filterStoreRoot;
  if (n != 2) {
    folder += n <= 1 ? "mono/" : "multi/";
    if (named) {
      folder += std::to_string(n) + "_channels/";
    } else {
      std::string system;
      bool inDots = false;
      const std::string systemName = serverInfo->getDeviceInfo().system_name();
      for (const char c : systemName) {
        if (c != '.') {
          system += c;
        } else if (!inDots) {
          system += '_';
        }
        inDots = c == '.';
      }
      folder += "custom_" + system + "/";
    }
  }
  if (filterManager->filterStorePath(-1) == folder) return;
  try {
    filterManager->populateFromFilterStore(folder);
  } catch (const std::exception& e) {
    // The store already points at the new folder; its slots stay empty until it can be read.
    ZLOG_ERROR("Cannot read the filter store at '%s': %s", folder.c_str(), e.what());
  }
}

}  // namespace plugindata
