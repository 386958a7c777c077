// Where the editor's links lead, and their opening: the browser and the desktop's sound settings
// start as programs of their own, never through a shell.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace {

// The socket of the PulseAudio server the volume control talks to: PULSE_SERVER's first entry when
// it is a local socket ("unix:PATH" or PATH), else the user's runtime folder's pulse/native. Empty
// when the server is named otherwise (another transport, not looked at here).
std::string pulseSocket() {
  if (const char* named = std::getenv("PULSE_SERVER"); named != nullptr && *named != '\0') {
    std::string first(named);
    first = first.substr(0, first.find(' '));
    if (first.rfind("unix:", 0) == 0) return first.substr(5);
    return first.rfind('/', 0) == 0 ? first : std::string();
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/pulse/native" : std::string();
}

// Whether something takes connections at the socket (a full queue counts: a server is there).
bool answers(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return true;  // not ours to judge
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
  ::close(fd);
  return reached;
}

}  // namespace

bool openSoundSettings() {
  // Without the PulseAudio server the volume control only says it is waiting for a connection:
  // the log says what is missing.
  const std::string socket = pulseSocket();
  if (!socket.empty() && !answers(socket))
    ZLOG_WARNING(
        "Sound Settings: no PulseAudio server answers at %s, so the volume control cannot show the "
        "devices; start PipeWire's (systemctl --user start pipewire-pulse.socket pipewire-pulse)",
        socket.c_str());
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
