// The saved state: the host parameter tree in JUCE's value-tree stream form, with four properties
// of the model on its root.

#include <cstddef>
#include <string>

#include "description/ServerInfo.h"
#include "app/base/OutsideText.h"
#include "app/model/LayoutDocument.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"
#include "app/processor/StateStream.h"
#include "log/RateLimit.h"
#include "log/log.h"

namespace {

void write(const juce::ValueTree& tree, juce::MemoryBlock& destData) {
  destData.reset();
  juce::MemoryOutputStream stream(destData, false);
  tree.writeToStream(stream);
}

// The state is saved every few seconds, and the state that needs this came from outside (a
// stored file, a host): the line goes through the one limit for what outside parties cause.
void warnTrimmed(const std::string& text) {
  zolva::log::logLimited(zolva::log::remoteRequestLimit(), zolva::log::WARNING, "getStateInformation",
                         "processor state trimmed", text);
}

}  // namespace

void PluginProcessor::getStateInformation(juce::MemoryBlock& destData) {
  auto& model = *m_model;
  // The tree learns the parameters' latest values on a timer: bring it up to date first.
  m_state->copyState();
  juce::ValueTree tree = m_state->state;
  tree.setProperty(m_paramDeviceName, outside::text(model.serverInfo->getDeviceInfo().name()), nullptr);
  tree.setProperty(m_paramChannelMapping, model.channelMapping, nullptr);
  tree.setProperty(m_paramCustomChannelsConfig, model.customChannelsConfig, nullptr);
  tree.setProperty(m_paramCustomChannelsRouting, model.customChannelsRouting, nullptr);
  write(tree, destData);
  std::string refused = processorstate::streamRefusal(destData.getData(), destData.getSize());
  if (refused.empty()) return;
  // The program writes nothing it would refuse to read back. A state read within every bound grows
  // here by what the processor adds (parameters it lacked, the model's properties): it goes without
  // what the processor does not know of it, and else with its parameters alone.
  juce::ValueTree known(tree.getType());
  for (const juce::String& id :
       {m_paramDeviceName, m_paramChannelMapping, m_paramCustomChannelsConfig, m_paramCustomChannelsRouting})
    if (tree.hasProperty(id)) known.setProperty(id, tree.getProperty(id), nullptr);
  juce::ValueTree parameters(tree.getType());
  for (const juce::ValueTree& child : tree) {
    const juce::String id = child.getProperty("id").toString();
    if (!child.hasType("PARAM") || m_state->getParameter(id) == nullptr) continue;
    juce::ValueTree parameter("PARAM");
    parameter.setProperty("id", id, nullptr);
    parameter.setProperty("value", child.getProperty("value"), nullptr);
    known.appendChild(parameter.createCopy(), nullptr);
    parameters.appendChild(parameter, nullptr);
  }
  for (const juce::ValueTree& form : {known, parameters}) {
    write(form, destData);
    const std::string left = processorstate::streamRefusal(destData.getData(), destData.getSize());
    if (left.empty()) {
      warnTrimmed("The processor state " + refused + " as it would be saved; saved " +
                  (form == known ? "without what the processor does not know of it" : "with its parameters alone"));
      return;
    }
  }
  destData.reset();
  warnTrimmed("The processor state " + refused + " as it would be saved; nothing saved");
}

void PluginProcessor::setStateInformation(const void* data, int sizeInBytes) {
  auto& model = *m_model;
  // Any host may hand back bytes from anywhere: the framework's reader sees only a stream it reads in
  // bounded time and memory.
  const std::string refused = data != nullptr && sizeInBytes > 0
                                  ? processorstate::streamRefusal(data, static_cast<std::size_t>(sizeInBytes))
                                  : std::string("is empty");
  if (!refused.empty() && sizeInBytes > 0) ZLOGS_WARNING("Processor state not read: it " << refused);
  if (refused.empty()) {
    const juce::ValueTree tree = juce::ValueTree::readFromData(data, size_t(sizeInBytes));
    // Only a tree of our own type replaces the parameters: anything else is damaged or foreign.
    if (tree.isValid() && tree.hasType(m_state->state.getType())) m_state->replaceState(tree);
  }
  const juce::ValueTree tree = m_state->state;
  if (tree.hasProperty(m_paramDeviceName)) model.updateDeviceName(tree.getProperty(m_paramDeviceName).toString());
  if (tree.hasProperty(m_paramChannelMapping)) {
    model.channelMapping = tree.getProperty(m_paramChannelMapping);
    model.updateSpeakersFromAudioChannelSet(*model.serverInfo, model.outputChannelSet);
  }
  if (tree.hasProperty(m_paramCustomChannelsRouting)) {
    model.customChannelsRouting = tree.getProperty(m_paramCustomChannelsRouting).toString();
    setUpCustomChannelRouting();
  }
  if (tree.hasProperty(m_paramCustomChannelsConfig)) {
    // The document is read again at every layout change: one that is refused now is not taken, and
    // the layout the model has stays.
    const juce::String document = tree.getProperty(m_paramCustomChannelsConfig).toString();
    juce::var read;
    const std::string refused = document.isEmpty() ? std::string() : plugindata::readLayoutDocument(document, read);
    if (refused.empty()) {
      model.customChannelsConfig = document;
    } else {
      ZLOGS_WARNING("Processor state's custom layout document not read: " << refused);
    }
    const int selected = int(m_state->getRawParameterValue(m_paramChannels)->load());
    if (selected == m_channelSetList.size()) resetProcessorWithChannelSet(selected, true);
  }
  refreshAudioThreadLayout();
}
