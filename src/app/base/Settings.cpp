#include "app/base/Settings.h"

#include "core/BoundedFile.h"
#include "log/log.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace settings {
namespace {

const char* const kApplicationName = "Zolva_Harth_Processor";
const char* const kWindowApplicationName = "ZolvaHarthProcessor";
const char* const kMakerFolder = "Zolva";

// An absolute path from the environment, or an empty text (XDG requires absolute paths and asks to
// ignore relative ones).
juce::String absoluteFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value != '/') return {};
  return juce::String::fromUTF8(value);
}

juce::File windowFileUnder(const juce::File& root) {
  return root.getChildFile(kMakerFolder)
      .getChildFile(kApplicationName)
      .getChildFile(juce::String(kWindowApplicationName) + ".settings");
}

// The first free name of "<file>.corrupt", "<file>.corrupt.2", ...: an older set-aside copy is kept.
juce::File corruptSibling(const juce::File& file) {
  juce::File candidate = file.getSiblingFile(file.getFileName() + ".corrupt");
  for (int n = 2; candidate.exists(); ++n)
    candidate = file.getSiblingFile(file.getFileName() + ".corrupt." + juce::String(n));
  return candidate;
}

// True when the text holds "<!" directly followed by word, letters compared without case (the
// parser itself takes "<!DOCTYPE" as written and "<!entity" in any case).
bool declares(const std::string& text, const char* word) {
  const std::size_t length = std::strlen(word);
  for (std::size_t at = text.find("<!"); at != std::string::npos; at = text.find("<!", at + 2)) {
    if (text.size() - at - 2 < length) return false;
    std::size_t i = 0;
    while (i < length && std::toupper(static_cast<unsigned char>(text[at + 2 + i])) == word[i]) ++i;
    if (i == length) return true;
  }
  return false;
}

// Why a settings file must not reach the framework's parser (which reads all of it and recurses once
// per element); empty when it may.
std::string refusal(const juce::File& file) {
  const std::string path = file.getFullPathName().toStdString();
  std::string text;
  try {
    if (!utils::readBoundedFile(path, kMaxSettingsFileBytes, text)) return {};
  } catch (const utils::FileRefused& e) {
    return e.what();
  }
  // The framework reads a file that starts with a UTF-16 byte order mark as UTF-16: it is measured
  // as the parser will see it.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && ((byte(0) == 0xff && byte(1) == 0xfe) || (byte(0) == 0xfe && byte(1) == 0xff)))
    text = juce::String::createStringFromData(text.data(), static_cast<int>(text.size())).toStdString();
  const std::string refused = xmlRefusal(text);
  return refused.empty() ? refused : "'" + path + "' " + refused;
}

}  // namespace

std::string xmlRefusal(const std::string& text) {
  if (utils::xmlNesting(text, kMaxSettingsNesting) > kMaxSettingsNesting)
    return "nests elements deeper than " + std::to_string(kMaxSettingsNesting);
  if (declares(text, "DOCTYPE") || declares(text, "ENTITY"))
    return "declares a document type or entities, which settings never hold";
  return {};
}

std::unique_ptr<juce::XmlElement> xmlValue(const juce::PropertySet& settings, const char* key) {
  if (!settings.containsKey(key)) return nullptr;
  const juce::String text = settings.getValue(key);
  const std::string refused = xmlRefusal(text.toStdString());
  if (!refused.empty()) {
    ZLOGS_WARNING("Setting '" << key << "' not read: its text " << refused);
    return nullptr;
  }
  return juce::parseXML(text);
}

juce::File configFolder() {
  const juce::String xdg = absoluteFromEnvironment("XDG_CONFIG_HOME");
  if (xdg.isNotEmpty()) return juce::File(xdg);
  return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".config");
}

juce::File applicationFolder() { return configFolder().getChildFile(kMakerFolder); }

juce::File applicationSettingsFile() {
  return applicationFolder().getChildFile(juce::String(kApplicationName) + ".config");
}

juce::PropertiesFile::Options applicationSettingsOptions() {
  juce::PropertiesFile::Options options;
  options.applicationName = kApplicationName;
  options.filenameSuffix = ".config";
  options.folderName = juce::String(kMakerFolder) + "/" + kApplicationName;
  options.osxLibrarySubFolder = "Application Support";
  options.commonToAllUsers = false;
  options.ignoreCaseOfKeyNames = false;
  options.doNotSave = false;
  options.millisecondsBeforeSaving = 0;
  options.storageFormat = juce::PropertiesFile::storeAsXML;
  return options;
}

juce::File windowSettingsFile() { return windowFileUnder(configFolder()); }

juce::File windowSettingsFallbackFile() {
  juce::String first;
  if (const char* dirs = std::getenv("XDG_CONFIG_DIRS"))
    first = juce::String::fromUTF8(dirs).upToFirstOccurrenceOf(":", false, false);
  return windowFileUnder(juce::File(first.startsWithChar('/') ? first : juce::String("/etc/xdg")));
}

juce::PropertiesFile::Options windowSettingsOptions() {
  juce::PropertiesFile::Options options;
  options.applicationName = kWindowApplicationName;
  options.filenameSuffix = ".settings";
  options.folderName = juce::String(kMakerFolder) + "/" + kApplicationName;
  options.osxLibrarySubFolder = "Application Support";
  options.commonToAllUsers = false;
  options.ignoreCaseOfKeyNames = false;
  options.doNotSave = false;
  options.millisecondsBeforeSaving = 3000;
  options.storageFormat = juce::PropertiesFile::storeAsXML;
  return options;
}

std::unique_ptr<juce::PropertiesFile> openPropertiesFile(const juce::File& file,
                                                         const juce::PropertiesFile::Options& options) {
  const std::string refused = refusal(file);
  if (refused.empty()) {
    auto properties = std::make_unique<juce::PropertiesFile>(file, options);
    // An empty file holds nothing to keep (a writer that died before its first byte); it loads as
    // an empty set and the next save replaces it.
    if (properties->isValidFile() || !file.existsAsFile() || file.getSize() == 0) return properties;
  }
  const std::string reason = refused.empty() ? std::string() : " (" + refused + ")";

  const juce::File aside = corruptSibling(file);
  if (file.moveFileTo(aside)) {
    ZLOGS_WARNING("Settings file '" << file.getFullPathName() << "' could not be read" << reason << "; kept as '"
                                    << aside.getFullPathName() << "', defaults apply");
    return std::make_unique<juce::PropertiesFile>(file, options);
  }
  ZLOGS_WARNING("Settings file '" << file.getFullPathName() << "' could not be read" << reason
                                  << " nor moved aside; defaults apply and the file is left as it is");
  auto readOnly = options;
  readOnly.doNotSave = true;
  // Nothing is read from a file the parser must not see.
  return std::make_unique<juce::PropertiesFile>(refused.empty() ? file : juce::File(), readOnly);
}

WindowSettings::WindowSettings() {
  auto commonOptions = windowSettingsOptions();
  commonOptions.commonToAllUsers = true;
  commonOptions.doNotSave = true;
  // The all-users file is never moved: one that must not be parsed is passed over.
  const juce::File commonFile = windowSettingsFallbackFile();
  const std::string refused = refusal(commonFile);
  if (!refused.empty()) ZLOGS_WARNING("Settings file not read (" << refused << "); its defaults do not apply");
  m_common = std::make_unique<juce::PropertiesFile>(refused.empty() ? commonFile : juce::File(), commonOptions);
  m_user = openPropertiesFile(windowSettingsFile(), windowSettingsOptions());
  m_user->setFallbackPropertySet(m_common.get());
}

WindowSettings::~WindowSettings() {
  m_user->saveIfNeeded();
  m_user.reset();
  m_common.reset();
}

}  // namespace settings

std::shared_ptr<juce::PropertiesFile> createPropertiesFile() {
  return settings::openPropertiesFile(settings::applicationSettingsFile(), settings::applicationSettingsOptions());
}
