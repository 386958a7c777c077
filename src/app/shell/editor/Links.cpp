// Where the editor's links lead, and their opening: the browser and the desktop's sound settings
// start as programs of their own, never through a shell.

#include <string>
#include <vector>

#include "app/calibration/CalibrationTool.h"
#include "app/shell/editor/PluginEditor.h"
#include "log/log.h"

namespace editor {

// Placeholders under .invalid: no real host is ever reached before the maker fills them in.
juce::String helpAddress(int id) {
  switch (id) {
    case 9:
      return "https://docs.zolva.invalid/harth-processor/standalone-quick-start";
    case 10:
      return "https://docs.zolva.invalid/harth-processor/plugin-quick-start";
    case 11:
      return "https://docs.zolva.invalid/harth/quick-start";
    case 12:
      return "https://docs.zolva.invalid/harth-processor/teltra-setup";
    case 13:
      return "https://support.zolva.invalid/harth";
    default:
      return {};
  }
}

juce::String accountAddress() { return "https://account.zolva.invalid/manage"; }

juce::String advancedHelpAddress() { return "https://docs.zolva.invalid/harth-processor/advanced-settings"; }

juce::String globalSettingsHelpAddress() { return "https://docs.zolva.invalid/harth-processor/global-settings"; }

const std::vector<std::string>& soundSettingsPrograms() {
  // The desktop's own sound settings: PipeWire serves the PulseAudio interface, whose volume control
  // (Debian's pavucontrol, or its Qt twin) sets devices, profiles and levels.
  static const std::vector<std::string> programs = {"pavucontrol", "pavucontrol-qt"};
  return programs;
}

bool openSoundSettings() {
  std::string tried;
  for (const auto& program : soundSettingsPrograms()) {
    if (calibration::start(program, {}, true) >= 0) return true;
    tried += (tried.empty() ? "" : ", ") + program;
  }
  ZLOG_ERROR("Sound Settings: no volume control is installed (tried %s); install pavucontrol", tried.c_str());
  return false;
}

void openAddress(const juce::String& address) {
  if (address.isEmpty()) return;
  if (calibration::start("xdg-open", {address.toStdString()}, true) < 0)
    ZLOG_ERROR("xdg-open could not be started for %s", address.toRawUTF8());
}

}  // namespace editor
