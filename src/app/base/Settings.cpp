#include "app/base/Settings.h"

#include "app/base/BoundedXml.h"
#include "app/base/OutsideText.h"
#include "core/BoundedFile.h"
#include "core/Utf8.h"
#include "log/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// True when a '&' starts anything but a predefined entity or a complete character reference: the
// program writes nothing else.
bool strayReference(const std::string& text) {
  static constexpr std::string_view kNamed[] = {"lt;", "gt;", "amp;", "quot;", "apos;"};
  for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
    const std::string_view rest = std::string_view(text).substr(at + 1);
    bool named = false;
    for (const std::string_view name : kNamed) {
      std::size_t i = 0;
      while (i < name.size() && i < rest.size() && rest[i] == name[i]) ++i;
      named = named || i == name.size();
    }
    if (named) continue;
    if (rest.empty() || rest[0] != '#') return true;
    std::size_t i = 1;
    const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
    if (hex) ++i;
    // Longer runs of digits than these name no character.
    const std::size_t first = i, most = hex ? 8 : 12;
    while (
        i < rest.size() && i - first < most &&
        (hex ? std::isxdigit(static_cast<unsigned char>(rest[i])) : std::isdigit(static_cast<unsigned char>(rest[i]))))
      ++i;
    if (i == first || i >= rest.size() || rest[i] != ';') return true;
  }
  return false;
}

// True when the text starts with the magic number of one of the framework's binary property forms
// ("PROP", or "CPRP" before a zlib stream), which the program never writes.
bool binaryForm(const std::string& text) { return text.compare(0, 4, "PROP") == 0 || text.compare(0, 4, "CPRP") == 0; }

boundedxml::Limits settingsLimits() {
  boundedxml::Limits limits;
  limits.maxDepth = kMaxSettingsNesting;
  return limits;
}

// The settings text read by the bounded reader once the program's own rules allow it.
boundedxml::Document readXml(const std::string& text) {
  boundedxml::Document document;
  // Only shortest-form UTF-8 is read: the program writes no other encoding. (A UTF-8 byte order
  // mark is well formed.)
  const std::size_t bad = utils::utf8InvalidAt(text);
  if (bad != std::string::npos)
    document.refusal = "is not well-formed UTF-8 (at byte " + std::to_string(bad) + "), which settings always are";
  else if (declares(text, "DOCTYPE") || declares(text, "ENTITY"))
    document.refusal = "declares a document type or entities, which settings never hold";
  else if (strayReference(text))
    document.refusal = "holds a '&' that starts no reference the settings use";
  else
    document = boundedxml::read(text, settingsLimits());
  return document;
}

juce::String fromUtf8(const std::string& text) { return juce::String::fromUTF8(text.data(), int(text.size())); }

// Why a settings text is not read (path names the file), or else its keys and values into values
// (only judged when values is null: nothing below refuses).
std::string parse(const std::string& text, const std::string& path, juce::StringPairArray* values) {
  if (binaryForm(text)) return "'" + path + "' is in a binary form, which settings never take";
  const boundedxml::Document document = readXml(text);
  if (!document.ok()) return "'" + path + "' " + document.refusal;
  const boundedxml::Node& root = document.nodes[0];
  if (root.tag != "PROPERTIES") return "'" + path + "' holds no settings (its element is not PROPERTIES)";
  if (values == nullptr) return {};
  // As the framework reads its properties: each VALUE names a key; its first child, written as one
  // line, or else its "val" attribute is the value; a later key replaces an earlier one. Keys are
  // told apart by their bytes, hashed: names that share a long start cost no more than others.
  std::vector<std::pair<const std::string*, juce::String>> entries;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const std::size_t index : root.children) {
    const boundedxml::Node& entry = document.nodes[index];
    const std::string* name = entry.attribute("name");
    if (entry.tag != "VALUE" || name == nullptr || name->empty()) continue;
    juce::String value;
    if (!entry.children.empty()) {
      value = boundedxml::toXmlElement(document, entry.children.front())
                  ->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader());
    } else if (const std::string* val = entry.attribute("val")) {
      value = fromUtf8(*val);
    }
    const auto [known, added] = at.emplace(*name, entries.size());
    if (added)
      entries.emplace_back(name, std::move(value));
    else
      entries[known->second].second = std::move(value);
  }
  values->clear();
  values->setIgnoresCase(false);
  // Appended in the file's order, so that a save writes the keys as they were. The list's own
  // set() would look each key up among those before it; the keys are distinct already. (The arrays
  // belong to values, which is no const object.)
  auto& keys = const_cast<juce::StringArray&>(values->getAllKeys());
  auto& texts = const_cast<juce::StringArray&>(values->getAllValues());
  keys.ensureStorageAllocated(int(entries.size()));
  texts.ensureStorageAllocated(int(entries.size()));
  for (auto& [name, value] : entries) {
    keys.add(fromUtf8(*name));
    texts.add(std::move(value));
  }
  return {};
}

// The keys and values of a settings file, or why it is not read. A missing or empty file holds
// none (an empty one is what a writer that died before its first byte leaves; the next save
// replaces it).
std::string load(const juce::File& file, juce::StringPairArray& values) {
  const std::string path = file.getFullPathName().toStdString();
  std::string text;
  try {
    if (!utils::readBoundedFile(path, kMaxSettingsFileBytes, text)) return {};
  } catch (const utils::FileRefused& e) {
    return e.what();
  }
  if (text.empty()) return {};
  return parse(text, path, &values);
}

// The element a value reads as, when it reads as XML within limits: such a value is stored as an
// element, as the framework stores it.
std::unique_ptr<juce::XmlElement> storedElement(const juce::String& value, const boundedxml::Limits& limits,
                                                std::size_t& count) {
  if (!value.trimStart().startsWithChar('<')) return nullptr;
  const boundedxml::Document document = boundedxml::read(value.toStdString(), limits);
  if (!document.ok()) return nullptr;
  count = document.count;
  return boundedxml::toXmlElement(document);
}

}  // namespace

std::string xmlRefusal(const std::string& text) { return readXml(text).refusal; }

std::unique_ptr<juce::XmlElement> xmlValue(const juce::PropertySet& settings, const char* key) {
  if (!settings.containsKey(key)) return nullptr;
  const boundedxml::Document document = readXml(settings.getValue(key).toStdString());
  if (!document.ok()) {
    ZLOGS_WARNING("Setting '" << key << "' not read: its text " << document.refusal);
    return nullptr;
  }
  return boundedxml::toXmlElement(document);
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

SettingsFile::SettingsFile(const juce::File& file, const juce::PropertiesFile::Options& options,
                           const juce::StringPairArray& values)
    : juce::PropertySet(options.ignoreCaseOfKeyNames), m_file(file), m_options(options) {
  // Copied whole: adding them one by one would look each key up among the others.
  getAllProperties() = values;
  getAllProperties().setIgnoresCase(options.ignoreCaseOfKeyNames);
}

SettingsFile::~SettingsFile() {
  stopTimer();
  saveIfNeeded();
}

bool SettingsFile::saveIfNeeded() {
  const juce::ScopedLock lock(getLock());
  return !m_needsWriting || save();
}

bool SettingsFile::needsToBeSaved() const {
  const juce::ScopedLock lock(getLock());
  return m_needsWriting;
}

void SettingsFile::setNeedsToBeSaved(bool needed) {
  const juce::ScopedLock lock(getLock());
  m_needsWriting = needed;
}

void SettingsFile::propertyChanged() {
  const juce::ScopedLock lock(getLock());
  m_needsWriting = true;
  if (m_options.millisecondsBeforeSaving > 0)
    startTimer(m_options.millisecondsBeforeSaving);
  else if (m_options.millisecondsBeforeSaving == 0)
    saveIfNeeded();
}

void SettingsFile::timerCallback() { saveIfNeeded(); }

bool SettingsFile::save() {
  const juce::ScopedLock lock(getLock());
  stopTimer();
  if (m_options.doNotSave || m_file == juce::File() || m_file.isDirectory() ||
      !m_file.getParentDirectory().createDirectory())
    return false;
  // A value stored as an element sits two levels down and its elements count towards the file's:
  // one that would pass a bound stays text.
  boundedxml::Limits limits = settingsLimits();
  limits.maxDepth -= 2;
  std::size_t budget = limits.maxNodes - 1;
  juce::XmlElement document("PROPERTIES");
  const juce::StringPairArray& all = getAllProperties();
  // Last to first, each put in front: no list is walked.
  for (int i = all.size(); --i >= 0;) {
    auto* entry = new juce::XmlElement("VALUE");
    entry->setAttribute("name", all.getAllKeys()[i]);
    budget -= std::min<std::size_t>(budget, 3);
    limits.maxNodes = budget;
    std::size_t count = 0;
    if (auto element = storedElement(all.getAllValues()[i], limits, count)) {
      entry->addChildElement(element.release());
      budget -= std::min(budget, count - 1);
    } else {
      entry->setAttribute("val", all.getAllValues()[i]);
    }
    document.prependChildElement(entry);
  }
  juce::MemoryOutputStream text;
  document.writeTo(text, {});
  // The program writes nothing it would refuse to read: the bytes are read back as a start reads
  // them, and a text the reader refuses (past a bound: size, elements, nesting) never replaces the
  // file, which keeps every setting it holds.
  const std::string path = m_file.getFullPathName().toStdString();
  std::string refused;
  if (text.getDataSize() > kMaxSettingsFileBytes) {
    refused = "'" + path + "' would hold " + std::to_string(text.getDataSize()) + " bytes, past the bound of " +
              std::to_string(kMaxSettingsFileBytes);
  } else {
    refused = parse(std::string(static_cast<const char*>(text.getData()), text.getDataSize()), path, nullptr);
  }
  if (!refused.empty()) {
    ZLOGS_WARNING("Settings not saved (" << refused << "); the file keeps what it held");
    return false;
  }
  // Beside the file first, then in its place, as the framework writes a document.
  juce::TemporaryFile temporary(m_file);
  if (!temporary.getFile().replaceWithData(text.getData(), text.getDataSize()) ||
      !temporary.overwriteTargetFileWithTemporary())
    return false;
  m_needsWriting = false;
  return true;
}

std::unique_ptr<SettingsFile> openPropertiesFile(const juce::File& file, const juce::PropertiesFile::Options& options) {
  juce::StringPairArray values;
  const std::string refused = load(file, values);
  if (refused.empty()) return std::make_unique<SettingsFile>(file, options, values);

  const juce::File aside = corruptSibling(file);
  if (file.moveFileTo(aside)) {
    ZLOGS_WARNING("Settings file '" << file.getFullPathName() << "' could not be read (" << refused << "); kept as '"
                                    << aside.getFullPathName() << "', defaults apply");
    return std::make_unique<SettingsFile>(file, options);
  }
  ZLOGS_WARNING("Settings file '" << file.getFullPathName() << "' could not be read (" << refused
                                  << ") nor moved aside; defaults apply and the file is left as it is");
  auto readOnly = options;
  readOnly.doNotSave = true;
  return std::make_unique<SettingsFile>(file, readOnly);
}

WindowSettings::WindowSettings() {
  auto commonOptions = windowSettingsOptions();
  commonOptions.commonToAllUsers = true;
  commonOptions.doNotSave = true;
  // The all-users file is never moved: one that is not read is passed over.
  const juce::File commonFile = windowSettingsFallbackFile();
  juce::StringPairArray commonValues;
  const std::string refused = load(commonFile, commonValues);
  if (!refused.empty()) {
    ZLOGS_WARNING("Settings file not read (" << refused << "); its defaults do not apply");
    commonValues.clear();
  }
  m_common = std::make_unique<SettingsFile>(commonFile, commonOptions, commonValues);
  m_user = openPropertiesFile(windowSettingsFile(), windowSettingsOptions());
  m_user->setFallbackPropertySet(m_common.get());
}

WindowSettings::~WindowSettings() {
  m_user->saveIfNeeded();
  m_user.reset();
  m_common.reset();
}

}  // namespace settings

std::shared_ptr<settings::SettingsFile> createPropertiesFile() {
  return settings::openPropertiesFile(settings::applicationSettingsFile(), settings::applicationSettingsOptions());
}
