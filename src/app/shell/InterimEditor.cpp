/*
 * Supplies a plain editor that only fills its area with the theme's background colour, and
 * registers its factory with the processor.
 */
#include "app/shell/InterimEditor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "app/processor/PluginProcessor.h"
#include "app/views/Theme.h"

namespace shell {

namespace {

class InterimEditor : public juce::AudioProcessorEditor {
 public:
  // JUCE expects an editor to have its size by the end of its constructor.
  explicit InterimEditor(PluginProcessor& processor) : juce::AudioProcessorEditor(processor) { setSize(800, 400); }
  void paint(juce::Graphics& g) override { g.fillAll(CustomLnF::PluginCustomLnF().backgroundColour); }
};

}  // namespace

void registerInterimEditor() {
  PluginProcessor::setEditorFactory([](PluginProcessor& processor) { return new InterimEditor(processor); });
}

}  // namespace shell
