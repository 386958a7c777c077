#include "app/shell/ProcessorAttachment.h"

#include <utility>

#include "log/log.h"

namespace shell {

ProcessorAttachment::ProcessorAttachment(juce::AudioProcessorPlayer& player, juce::AudioProcessor& processor,
                                         std::function<bool()> prepared)
    : m_player(player), m_processor(processor), m_prepared(std::move(prepared)) {}

void ProcessorAttachment::attach(juce::AudioIODevice* device) {
  const bool noOutputs = device != nullptr && device->getActiveOutputChannels().isZero();
  m_player.setProcessor(noOutputs ? nullptr : &m_processor);
}

bool ProcessorAttachment::keep(juce::AudioIODevice* device) {
  if (device == nullptr || !device->isPlaying() || device->getActiveOutputChannels().isZero()) return false;
  if (m_player.getCurrentProcessor() == &m_processor && m_prepared()) return false;
  ZLOG_WARNING("The device '%s' plays without the processor prepared for it: attached again",
               device->getName().toRawUTF8());
  // What the device's start would have done: the player takes the device's rate, block and connected
  // channels (it still has those of the start without outputs), then the processor, which it
  // prepares for them; a processor it holds it prepares again.
  const bool held = m_player.getCurrentProcessor() == &m_processor;
  m_player.audioDeviceAboutToStart(device);
  if (!held) m_player.setProcessor(&m_processor);
  return true;
}

}  // namespace shell
