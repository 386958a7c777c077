#pragma once
// The application's two settings files and where every application file lives.
//
// Everything derives from one folder: $XDG_CONFIG_HOME, or ~/.config when that is unset, empty or
// relative (JUCE's own defaults would put the files straight into the home folder and never read
// XDG_CONFIG_HOME):
//   <config>/Zolva/Zolva_Harth_Processor.config                        application settings
//   <config>/Zolva/Zolva_Harth_Processor/ZolvaHarthProcessor.settings  window settings
// with the window file of <first entry of $XDG_CONFIG_DIRS, else /etc/xdg> as a read-only fallback.
//
// Both files are in the framework's properties format (XML). A file that exists but does not parse is moved aside
// as "<name>.corrupt" (WARNING record) before its defaults apply, so nothing the user saved is
// overwritten unseen.

#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <memory>
#include <string>

namespace settings {

// The user's configuration folder; not created here.
juce::File configFolder();
// <config>/Zolva: holds the application settings file, the filter store, the custom channel
// layout document and the session file.
juce::File applicationFolder();

juce::File applicationSettingsFile();
juce::PropertiesFile::Options applicationSettingsOptions();

juce::File windowSettingsFile();
// The same file under the system's configuration folder, shared by all users; only read.
juce::File windowSettingsFallbackFile();
juce::PropertiesFile::Options windowSettingsOptions();

// Bounds of a settings file: a regular file of at most this many bytes whose elements nest at most
// this deep (the files hold a few kilobytes, two or three levels). A file beyond them is treated
// like one that does not parse.
inline constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;
inline constexpr std::size_t kMaxSettingsNesting = 64;

// Why an XML text of the settings (a whole file, or a value stored as XML) is not read; empty when
// it is. Settings are read by the program's own bounded reader (BoundedXml.h), never by the
// framework's parser. Refused: text that is not well-formed UTF-8 (the program writes no other
// encoding, and an overlong form hides the ASCII character it stands for), any document type or
// entity declaration (nothing is ever expanded, nor read from the file or device one names), a
// '&' that starts no predefined entity or complete character reference, and whatever the reader
// refuses: nesting beyond kMaxSettingsNesting, more elements than it takes, a processing
// instruction inside the elements, text that is not well-formed XML.
std::string xmlRefusal(const std::string& text);

// The XML value of a key, read only when xmlRefusal allows it (else a WARNING names the key and
// why). Null when the key is absent, refused or no XML.
std::unique_ptr<juce::XmlElement> xmlValue(const juce::PropertySet& settings, const char* key);

// A settings file: keys and values in the framework's properties format, which the program reads
// with its own bounded reader and writes from its own tree, so the framework's parser never sees the
// file nor a value from it. Saves as the framework's properties file does: at once on every change
// when the options ask for no delay, after the delay otherwise (a timer on the message thread), and
// when destroyed; a value that reads as XML is stored as an element. The bytes of a save are read
// back as a start reads them first: a text the reader would refuse (past the size, element or
// nesting bounds) is never written, and the file keeps what it held (WARNING record). The bytes go
// through the checked, synced writer (core/DurableFile): when the system refuses them (a full disk,
// a read-only folder, a folder in the file's place) the old file stays whole and save() returns
// false (ERROR record). Each failure of a file is told once, however often saves fail the same way,
// and the next save that succeeds says so (INFO record). A file whose keys and values the writer
// would take past a bound is refused when it is opened, so that what loads can be saved.
class SettingsFile : public juce::PropertySet, private juce::Timer {
 public:
  // Holds values (already read) for file; reads nothing itself.
  SettingsFile(const juce::File& file, const juce::PropertiesFile::Options& options,
               const juce::StringPairArray& values = {});
  ~SettingsFile() override;
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  const juce::File& getFile() const noexcept { return m_file; }
  // Writes every value now; false when the file was not written (or must not be).
  bool save();
  bool saveIfNeeded();
  bool needsToBeSaved() const;
  void setNeedsToBeSaved(bool needed);

 protected:
  void propertyChanged() override;

 private:
  void timerCallback() override;

  const juce::File m_file;
  const juce::PropertiesFile::Options m_options;
  bool m_needsWriting = false;
};

// Opens a settings file; a file that exists, is not empty and does not load (or is beyond the
// bounds above) is first moved aside (see above). When it cannot be moved aside the returned object
// never saves, so the file stays as it was.
std::unique_ptr<SettingsFile> openPropertiesFile(const juce::File& file, const juce::PropertiesFile::Options& options);

// The window settings: the user's file, backed by the read-only all-users file for keys the user's
// file lacks. Saves 3000 ms after a change (timer on the message thread) and when destroyed.
class WindowSettings {
 public:
  WindowSettings();
  ~WindowSettings();
  WindowSettings(const WindowSettings&) = delete;
  WindowSettings& operator=(const WindowSettings&) = delete;

  SettingsFile& user() { return *m_user; }
  SettingsFile& common() { return *m_common; }
  bool saveIfNeeded() { return m_user->saveIfNeeded(); }

 private:
  std::unique_ptr<SettingsFile> m_common;
  std::unique_ptr<SettingsFile> m_user;
};

// Keys of the application settings file, with the defaults their readers pass.
namespace key {
inline constexpr const char* name = "name";
inline constexpr const char* fiirNfir = "fiirNfir";
inline constexpr const char* fiirNiir = "fiirNiir";
inline constexpr const char* channelsConfig = "channelsConfig";
inline constexpr const char* port = "port";
inline constexpr const char* restAPI = "restAPI";
inline constexpr const char* teltra = "teltra";
inline constexpr const char* testToneFreq = "testToneFreq";
inline constexpr const char* oneLaneMode = "oneLaneMode";
inline constexpr const char* dspGain = "dspGain";
inline constexpr const char* plainTextExport = "plainTextExport";
inline constexpr const char* filterType = "filterType";
inline constexpr const char* lfeAdd10dbGain = "lfeAdd10dbGain";
inline constexpr const char* enableStreaming = "enableStreaming";
inline constexpr const char* maxNumCellsLowRate = "maxNumCellsLowRate";
inline constexpr const char* routeAllToStereo = "routeAllToStereo";
inline constexpr const char* channelGain = "channelGain";
inline constexpr const char* channelDelay = "channelDelay";
inline constexpr const char* imagePath = "imagePath";
inline constexpr const char* inputEQ = "inputEQ";
inline constexpr const char* bypassWhenRender = "bypassWhenRender";
inline constexpr const char* disableScaling = "disableScaling";
inline constexpr const char* allowCustomName = "allowCustomName";
inline constexpr const char* writeCustomConfigToFile = "writeCustomConfigToFile";
inline constexpr const char* showCustomChannelOrder = "showCustomChannelOrder";
// The public key (64 hexadecimal digits) that signs the calibration tool's archive; empty for the
// key built into the program. ZHP_CALIBRATION_TOOL_KEY overrides it.
inline constexpr const char* calibrationToolKey = "calibrationToolKey";

// Window settings file.
inline constexpr const char* filterState = "filterState";
inline constexpr const char* audioSetup = "audioSetup";
inline constexpr const char* windowPosition = "windowPosition";
inline constexpr const char* startMinimized = "startMinimized";
inline constexpr const char* closeMinimizeToTray = "closeMinimizeToTray";
}  // namespace key

namespace fallback {
inline constexpr int fiirNfir = 1024;
inline constexpr int fiirNiir = 30;
inline constexpr const char* channelsConfig = "channels.json";
inline constexpr int port = 0;
inline constexpr int restAPI = 0;
inline constexpr const char* teltra = "FULL";
inline constexpr double testToneFreq = -1.0;
inline constexpr bool oneLaneMode = false;
inline constexpr double dspGain = 0.0;
inline constexpr bool plainTextExport = false;
inline constexpr const char* filterType = "DRFIR";
inline constexpr bool lfeAdd10dbGain = false;
inline constexpr bool enableStreaming = false;
inline constexpr int maxNumCellsLowRate = -1;
inline constexpr bool routeAllToStereo = false;
inline constexpr const char* imagePath = "";
inline constexpr bool inputEQ = false;
inline constexpr bool bypassWhenRender = true;
inline constexpr bool disableScaling = false;
inline constexpr bool allowCustomName = false;
inline constexpr const char* writeCustomConfigToFile = "";
inline constexpr bool showCustomChannelOrder = false;
inline constexpr const char* calibrationToolKey = "";
inline constexpr bool startMinimized = false;
inline constexpr bool closeMinimizeToTray = false;
}  // namespace fallback

}  // namespace settings

// A new object on the application settings file at every call, loaded from the file's content now;
// every change is written at once on the caller's thread. Never null.
std::shared_ptr<settings::SettingsFile> createPropertiesFile();
