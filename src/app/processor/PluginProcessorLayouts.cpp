// The output layouts: the list behind the layout box, applying a selection (model speakers, DSP,
// virtual-device restart), the host's bus-layout questions and the custom routing text.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "log/log.h"
#include "app/base/ChannelTables.h"
#include "description/ServerInfo.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"

namespace {

bool hasNamedChannel(const juce::AudioChannelSet& set) {
  for (const auto type : set.getChannelTypes()) {
    if (int(type) < int(juce::AudioChannelSet::discreteChannel0)) return true;
  }
  return false;
}

juce::String describe(const juce::AudioChannelSet& set) { return customchannelsets::getDescription(set); }

int inputCountOf(const plugindata::PluginData& model) {
  return model.serverInfo ? int(model.serverInfo->state()->inputInfos.size()) : 0;
}

// The routing entry in two characters: leading blanks and a sign allowed, digits up to the first
// other character; anything else counts as 0.
int parseRoutingEntry(const juce::String& text, int index) {
  const juce::String pair = text.substring(index * 2, index * 2 + 2);
  const std::string bytes = pair.toStdString();
  return int(std::strtol(bytes.c_str(), nullptr, 10));
}

}  // namespace

void PluginProcessor::buildChannelsDropdownMenu() {
  m_channelSetList.clear();
  m_channelSetTable.clear();
  const juce::String customName = describe(juce::AudioChannelSet::discreteChannels(1));
  for (const auto& [key, set] : plugindata::s_channelSetMap) {
    const juce::String name = describe(set);
    if (name == customName) continue;
    m_channelSetList.add(name);
    m_channelSetTable.emplace(name.toStdString(), set);
  }
  m_channelSetList.add(customName);
  m_channelSetTable.emplace(customName.toStdString(), juce::AudioChannelSet::discreteChannels(1));
}

int PluginProcessor::currentChannelSetToDropDownID() const {
  int id = 0;
  const juce::String name = describe(m_outputChannelSet);
  for (int i = 0; i < m_channelSetList.size(); ++i) {
    if (m_channelSetList[i] == name) id = i + 1;
  }
  return hasNamedChannel(m_outputChannelSet) ? id : m_channelSetList.size();
}

juce::AudioChannelSet PluginProcessor::getOutputChannelSet() const { return m_outputChannelSet; }

void PluginProcessor::refreshAudioThreadLayout() {
  const juce::AudioChannelSet set = m_model->outputChannelSet;
  m_customLayout.store(set.isDisabled() || !hasNamedChannel(set));
  m_inputCount.store(inputCountOf(*m_model));
  bool differs = false;
  m_channelOrder.store(prepareChannelOrder(differs));
}

int PluginProcessor::prepareChannelOrder(bool& differs) {
  const juce::AudioChannelSet set = m_model->outputChannelSet;
  const int current = m_channelOrder.load();
  const int next = 1 - (current & 1);
  auto& order = m_channelOrders[size_t(next)];
  int channels = 0;
  // The block comes in the layout's own order (the virtual device's channel positions, a host's
  // bus): each channel type moves to its place in the user's order. A custom layout has its routing.
  if (hasNamedChannel(set) && set.size() <= kMaxChannels) {
    std::array<bool, kMaxChannels> taken{};
    bool identity = true;
    channels = set.size();
    for (const auto type : set.getChannelTypes()) {
      const int own = set.getChannelIndexForType(type);
      const int place = m_model->getChannelIndexForType(set, type);
      if (place < 0 || place >= set.size() || taken[size_t(place)]) {
        channels = 0;
        break;
      }
      taken[size_t(place)] = true;
      order[size_t(place)] = own;
      identity = identity && place == own;
    }
    if (identity) channels = 0;
  }
  const int currentChannels = current >> 1;
  differs = channels != currentChannels ||
            !std::equal(order.begin(), order.begin() + channels, m_channelOrders[size_t(current & 1)].begin());
  return (channels << 1) | next;
}

bool PluginProcessor::resetProcessorWithChannelSet(int id, bool force) {
  auto& model = *m_model;
  if (model.startWithUserJSONChannels()) return false;
  ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "resetProcessorWithChannelSet", "%s", "");
  if (id < 2) return false;

  const juce::String name = id - 1 < m_channelSetList.size() ? m_channelSetList[id - 1] : juce::String();
  ZLOG_UNDER(
      zolva::log::INFO, "resetProcessorWithChannelSet", "%s",
      std::string("Replace '" + describe(model.outputChannelSet).toStdString() + "' with '" + name.toStdString() + "'")
          .c_str());
  const auto entry = m_channelSetTable.find(name.toStdString());
  if (entry == m_channelSetTable.end()) return false;
  const juce::AudioChannelSet newSet = entry->second;
  const juce::AudioChannelSet old = model.outputChannelSet;

  if (!force && newSet == old) {
    ZLOG_UNDER(zolva::log::INFO, "resetProcessorWithChannelSet", "No change: Same layout");
    return false;
  }
  const bool custom = !hasNamedChannel(newSet);
  juce::var document;
  const int customChannels = custom ? model.getJSONNumChannels(document) : 0;
  // A custom layout without a document (or with no speakers in it) would leave no output channel.
  if (custom && customChannels < 1) {
    ZLOG_UNDER(zolva::log::INFO, "resetProcessorWithChannelSet", "No change: No custom layout");
    return false;
  }
  // A custom document with more speakers than the device has outputs would silence every block.
  if (newSet.size() > m_maxOutputChannels || customChannels > m_maxOutputChannels) {
    ZLOG_UNDER(zolva::log::INFO, "resetProcessorWithChannelSet", "No change: Not enough channels");
    return false;
  }

  m_outputChannelSet = newSet;
  // The audio stops here (the mutex silences it): fade it out first, and in again after.
  holdOutput();
  std::lock_guard<std::mutex> lock(m_processorMutex);
  if (!custom) {
    model.updateSpeakers(newSet);
  } else {
    model.updateSpeakers(juce::AudioChannelSet::discreteChannels(customChannels));
    setUpCustomChannelRouting();
  }
  refreshAudioThreadLayout();

  // The bridge carries at most 8 channels: compare like with like, or every switch between two
  // layouts above 8 channels would restart the device for nothing.
  bool restarting = false;
  if (isStandalone()) {
    const int vadCount = getCurrentVADInputCount();
    restarting = vadCount > 0 && vadCount != std::min(m_inputCount.load(), 8);
    if (restarting) restartAudioDevice();
  }

  bool result = true;
  if (!m_processorInit.load() || newSet != old) {
    prepareDsp();
    result = false;
  }
  ZLOG_UNDER(zolva::log::INFO, "resetProcessorWithChannelSet", "%s",
             std::string("New layout: " + describe(newSet).toStdString()).c_str());
  // A device restart keeps the silence until the next prepare: the device must not be closed under a
  // signal.
  if (restarting) {
    keepHoldForRestart();
  } else {
    releaseOutput();
  }
  return result;
}

void PluginProcessor::restartAudioDevice(int forRate) {
  if (m_restartListener != nullptr) m_restartListener->postMessage(new DeviceRestart(forRate));
}

bool PluginProcessor::isBusesLayoutSupported(const BusesLayout& layout) const {
  const juce::AudioChannelSet in =
      layout.inputBuses.isEmpty() ? juce::AudioChannelSet() : layout.getMainInputChannelSet();
  const juce::AudioChannelSet out =
      layout.outputBuses.isEmpty() ? juce::AudioChannelSet() : layout.getMainOutputChannelSet();
  if (!isStandalone()) {
    const bool userChannels = m_model && m_model->startWithUserJSONChannels();
    if (!userChannels && (!hasNamedChannel(in) || !hasNamedChannel(out) || in.size() != out.size())) return false;
  }
  if (out.size() < 1 || out.size() > kMaxChannels) return false;
  if (out.size() > m_maxOutputChannels) m_maxOutputChannels = out.size();
  return true;
}

void PluginProcessor::processorLayoutsChanged() {
  const int p = int(m_state ? m_state->getRawParameterValue(m_paramChannels)->load() : 1.0f);
  const int count = m_channelSetList.size();
  juce::AudioChannelSet stored = juce::AudioChannelSet::stereo();
  // Id 1, the parameter's default, is no choice of the user's (selecting it changes nothing): the
  // stereo default stands, or a device of four or more outputs would adopt a set no reset applies.
  const bool chosen = p >= 2 && p <= count;
  if (p == count) {
    stored = juce::AudioChannelSet::discreteChannels(1);
  } else if (chosen) {
    const auto entry = m_channelSetTable.find(m_channelSetList[p - 1].toStdString());
    if (entry != m_channelSetTable.end()) stored = entry->second;
  }
  const juce::AudioChannelSet out = getBus(false, 0) ? getChannelLayoutOfBus(false, 0) : juce::AudioChannelSet();
  ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "processorLayoutsChanged", "%s",
             std::string("Stored channelset: " + describe(stored).toStdString()).c_str());
  ZLOG_UNDER(zolva::log::DEBUG_LEVEL, "processorLayoutsChanged", "%s",
             std::string("Output channelset: " + describe(out).toStdString()).c_str());
  m_layoutsApplied = true;

  // The custom item stands for the custom document's speakers.
  int needed = stored.size();
  if (!hasNamedChannel(stored)) {
    juce::var document;
    needed = m_model->getJSONNumChannels(document);
  }
  const auto playable = [&] {
    if (!stored.isDisabled() && needed >= 1 && needed <= out.size()) return stored;
    // The device's own layout where the list names it; otherwise (a count of outputs no named
    // layout has, which would stand for a custom document nobody wrote) the default.
    const bool listed = hasNamedChannel(out) && m_channelSetTable.count(describe(out).toStdString()) > 0;
    const juce::AudioChannelSet fallback =
        listed ? out : (out.size() >= 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono());
    // The stored choice stays for a device that can play it.
    if (chosen && out.size() > 0) {
      ZLOG_UNDER(zolva::log::WARNING, "processorLayoutsChanged", "%s",
                 std::string("Stored layout '" + describe(stored).toStdString() + "' (" + std::to_string(needed) +
                             " channels) cannot play on the device's " + std::to_string(out.size()) +
                             " outputs; playing '" + describe(fallback).toStdString() + "' instead")
                     .c_str());
    }
    return fallback;
  };
  if (m_processorInit.load()) {
    m_outputChannelSet = playable();
  } else if (isStandalone()) {
    // A reopened device (after blocks ran) gets the stored selection only when it can play it: the
    // parameter's default names a four-channel set, which on two outputs silenced every block.
    m_outputChannelSet = playable();
    m_processorInit.store(true);
  } else {
    m_outputChannelSet = out;
  }
}

juce::AudioChannelSet PluginProcessor::getValidChannelsSetWithNumChannels(int n) const {
  using Set = juce::AudioChannelSet;
  std::vector<Set> candidates{Set::discreteChannels(std::max(0, n))};
  switch (n) {
    case 1:
      candidates.push_back(Set::mono());
      break;
    case 2:
      candidates.push_back(Set::stereo());
      break;
    case 3:
      candidates.insert(candidates.end(), {Set::createLCR(), Set::createLRS()});
      break;
    case 4:
      candidates.insert(candidates.end(), {Set::quadraphonic(), Set::createLCRS()});
      break;
    case 5:
      candidates.insert(candidates.end(), {Set::create5point0(), Set::pentagonal()});
      break;
    case 6:
      candidates.insert(candidates.end(),
                        {Set::create5point1(), Set::create6point0(), Set::create6point0Music(), Set::hexagonal()});
      break;
    case 7:
      candidates.insert(candidates.end(), {Set::create7point0(), Set::create7point0SDDS(), Set::create6point1(),
                                           Set::create6point1Music()});
      break;
    case 8:
      candidates.insert(candidates.end(),
                        {Set::create7point1(), Set::create7point1SDDS(), Set::octagonal(), Set::create5point1point2()});
      break;
    case 9:
      candidates.push_back(Set::create7point0point2());
      break;
    case 10:
      candidates.insert(candidates.end(), {Set::create5point1point4(), Set::create7point1point2()});
      break;
    case 11:
      candidates.push_back(Set::create7point0point4());
      break;
    case 12:
      candidates.push_back(Set::create7point1point4());
      break;
    case 14:
      candidates.push_back(Set::create7point1point6());
      break;
    case 16:
      candidates.push_back(Set::create9point1point6());
      break;
    default:
      break;
  }
  for (const int square : {1, 4, 9, 16, 25, 36, 49, 64}) {
    if (n == square && n > 1) candidates.push_back(Set::ambisonic(int(std::lround(std::sqrt(double(n)))) - 1));
  }
  for (const auto& candidate : candidates) {
    if (hasNamedChannel(candidate)) return candidate;
  }
  Set fallback;
  for (int type = 0; type < m_maxOutputChannels; ++type) fallback.addChannel(Set::ChannelType(type));
  return fallback;
}

void PluginProcessor::setUpCustomChannelRouting() {
  const juce::String text = m_model->customChannelsRouting;
  for (int i = 0; i < kMaxChannels; ++i)
    m_routing[size_t(i)].store(parseRoutingEntry(text, i), std::memory_order_relaxed);
}
