#pragma once
// Which processor the holder's player plays, and the rule the device watch keeps: a device that
// plays on connected outputs has the processor, prepared since its last release.
//
// JACK opens a device before it has connected its ports, and starts it again once it sees them: the
// processor waits for that start. When the start does not come (the ports were connected but the
// device did not see them change, or a prepare did not finish), the device played on without the
// processor, silent until the next change of the graph; the watch now attaches it again.

#include <functional>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

namespace shell {

class ProcessorAttachment {
 public:
  // prepared: whether the processor finished a prepare since its last release (its own account).
  ProcessorAttachment(juce::AudioProcessorPlayer& player, juce::AudioProcessor& processor,
                      std::function<bool()> prepared);

  // At a device's start and after the holder reopened it: the player plays the processor on a device
  // with connected outputs, and nothing on one without (a layout of no channels, which the
  // processor refuses). Message thread.
  void attach(juce::AudioIODevice* device);
  // The watch: true when the device plays on connected outputs without the processor prepared for
  // it, which is then attached (and so prepared at the rate and block the device started with)
  // again. Message thread.
  bool keep(juce::AudioIODevice* device);

 private:
  juce::AudioProcessorPlayer& m_player;
  juce::AudioProcessor& m_processor;
  std::function<bool()> m_prepared;
};

}  // namespace shell
