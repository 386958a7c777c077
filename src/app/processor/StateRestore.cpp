#include "app/processor/StateRestore.h"

#include <exception>
#include <string>

#include "app/base/Settings.h"
#include "app/processor/StateStream.h"
#include "core/DurableFile.h"
#include "log/log.h"

namespace processorstate {
namespace {

// Why the stored text cannot be restored; empty when the state is in block and may be handed on.
std::string check(const juce::String& text, juce::MemoryBlock& state, const juce::String& type) {
  std::string refused = textRefusal(text.toStdString());
  if (!refused.empty()) return "its text " + refused;
  if (!state.fromBase64Encoding(text)) return "its text does not decode";
  refused = streamRefusal(state.getData(), state.getSize());
  if (!refused.empty()) return "its data " + refused;
  if (!juce::ValueTree::readFromData(state.getData(), state.getSize()).hasType(type))
    return "it holds no " + type.toStdString();
  return {};
}

// Keeps the text beside the settings file; the file's name, or empty when it could not be kept.
juce::File keepAside(const juce::PropertySet& settings, const char* key, const juce::String& text) {
  const auto* file = dynamic_cast<const settings::SettingsFile*>(&settings);
  if (file == nullptr || file->getFile() == juce::File()) return {};
  const juce::File settingsFile = file->getFile();
  const juce::String stem = settingsFile.getFileName() + "." + key + ".corrupt";
  juce::File aside = settingsFile.getSiblingFile(stem);
  for (int n = 2; aside.exists(); ++n) aside = settingsFile.getSiblingFile(stem + "." + juce::String(n));
  try {
    utils::FileWriteOptions options;
    options.createOnly = true;
    if (utils::writeFileDurably(aside.getFullPathName().toStdString(), text.toStdString(), options) ==
        utils::FileWrite::Kept)
      return {};
  } catch (const std::exception& e) {
    ZLOG_WARNING("%s", e.what());
    return {};
  }
  return aside;
}

}  // namespace

Restored restore(juce::PropertySet& settings, const char* key, juce::AudioProcessor& processor) {
  const juce::String text = settings.getValue(key);
  if (text.isEmpty()) return Restored::nothing;
  juce::MemoryBlock state;
  const std::string refused = check(text, state, "PluginProcessorState");
  if (refused.empty()) {
    processor.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    return Restored::restored;
  }
  // A value of the read-only fallback set stays where it is; the user's own value is replaced at the
  // next save anyway, so it goes only once a copy is kept.
  const juce::File aside = settings.containsKey(key) ? keepAside(settings, key, text) : juce::File();
  if (aside != juce::File()) {
    settings.removeValue(key);
    ZLOGS_WARNING("The stored processor state cannot be read (" << refused << "); kept as '" << aside.getFullPathName()
                                                                << "', the defaults apply");
  } else {
    ZLOGS_WARNING("The stored processor state cannot be read (" << refused << "); the defaults apply");
  }
  return Restored::refused;
}

}  // namespace processorstate
