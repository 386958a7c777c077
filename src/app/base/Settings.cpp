#include "app/base/Settings.h"

#include "app/base/OutsideText.h"
#include "core/BoundedFile.h"
#include "core/Utf8.h"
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
  return outside::text(value);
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

// True when a processing instruction ("<?...?>") follows the first element's start: the parser
// loops for ever on one that text follows inside an element. The program writes none but the XML
// declaration in front of everything.
bool instructionInsideElements(const std::string& text) {
  std::size_t at = text.find('<');
  while (at != std::string::npos && at + 1 < text.size() && (text[at + 1] == '?' || text[at + 1] == '!'))
    at = text.find('<', at + 1);
  return at != std::string::npos && text.find("<?", at) != std::string::npos;
}

// True when a '&' starts anything but a predefined entity or a complete character reference: the
// parser reads past the end of a text that ends in an open one ("&#x"), and the program writes
// nothing else.
bool strayReference(const std::string& text) {
  static const char* const kNamed[] = {"amp;", "lt;", "gt;", "quot;", "apos;"};
  for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
    bool named = false;
    for (const char* name : kNamed) named |= text.compare(at + 1, std::strlen(name), name) == 0;
    if (named) continue;
    if (at + 1 >= text.size() || text[at + 1] != '#') return true;
    std::size_t i = at + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    // The parser's own bounds: 8 hexadecimal or 12 decimal digits.
    const std::size_t first = i, most = hex ? 8 : 12;
    while (
        i < text.size() && i - first < most &&
        (hex ? std::isxdigit(static_cast<unsigned char>(text[i])) : std::isdigit(static_cast<unsigned char>(text[i]))))
      ++i;
    if (i == first || i >= text.size() || text[i] != ';') return true;
  }
  return false;
}

// True when the text starts with the magic number of one of the framework's binary property forms
// ("PROP", or "CPRP" before a zlib stream), which it tries before XML whatever format is asked for.
bool binaryForm(const std::string& text) { return text.compare(0, 4, "PROP") == 0 || text.compare(0, 4, "CPRP") == 0; }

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
  // The program only writes XML: a binary form would be decoded (and a compressed one inflated
  // without bound) before anything here saw its content.
  if (binaryForm(text)) return "'" + path + "' is in a binary form, which settings never take";
  const std::string refused = xmlRefusal(text);
  return refused.empty() ? refused : "'" + path + "' " + refused;
}

// Why the keys and values the parser made of a file must not be used; empty when they may. Its
// character references can make text that no file may hold in plain bytes: "&#x400003C;" becomes
// an overlong '<', "&#xD800;" a surrogate.
std::string loadedRefusal(juce::PropertiesFile& properties, const juce::File& file) {
  juce::StringPairArray& all = properties.getAllProperties();
  for (int i = 0; i < all.size(); ++i) {
    const juce::String& key = all.getAllKeys()[i];
    const juce::String& value = all.getAllValues()[i];
    if (utils::utf8InvalidAt(key.toRawUTF8()) != std::string::npos ||
        utils::utf8InvalidAt(value.toRawUTF8()) != std::string::npos)
      return "'" + file.getFullPathName().toStdString() +
             "' refers to a character that is no text, which settings never hold";
  }
  return {};
}

}  // namespace

std::string xmlRefusal(const std::string& text) {
  // Only shortest-form UTF-8 decodes to the characters the checks below see: the framework's
  // decoder reads an overlong form as the ASCII character it hides ('<', '!'), and reads a UTF-16
  // text as UTF-16. The program writes neither. (A UTF-8 byte order mark is well formed.)
  const std::size_t bad = utils::utf8InvalidAt(text);
  if (bad != std::string::npos)
    return "is not well-formed UTF-8 (at byte " + std::to_string(bad) + "), which settings always are";
  if (utils::xmlNesting(text, kMaxSettingsNesting) > kMaxSettingsNesting)
    return "nests elements deeper than " + std::to_string(kMaxSettingsNesting);
  if (declares(text, "DOCTYPE") || declares(text, "ENTITY"))
    return "declares a document type or entities, which settings never hold";
  if (instructionInsideElements(text))
    return "holds a processing instruction inside its elements, which settings never hold";
  if (strayReference(text)) return "holds a '&' that starts no reference the settings use";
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
    first = outside::text(dirs).upToFirstOccurrenceOf(":", false, false);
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
  std::string refused = refusal(file);
  if (refused.empty()) {
    auto properties = std::make_unique<juce::PropertiesFile>(file, options);
    refused = loadedRefusal(*properties, file);
    // An empty file holds nothing to keep (a writer that died before its first byte); it loads as
    // an empty set and the next save replaces it.
    if (refused.empty() && (properties->isValidFile() || !file.existsAsFile() || file.getSize() == 0))
      return properties;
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
  std::string refused = refusal(commonFile);
  if (refused.empty()) {
    m_common = std::make_unique<juce::PropertiesFile>(commonFile, commonOptions);
    refused = loadedRefusal(*m_common, commonFile);
  }
  if (!refused.empty()) {
    ZLOGS_WARNING("Settings file not read (" << refused << "); its defaults do not apply");
    m_common = std::make_unique<juce::PropertiesFile>(juce::File(), commonOptions);
  }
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
