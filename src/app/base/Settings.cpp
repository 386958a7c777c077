#include "app/base/Settings.h"

#include "app/base/BoundedXml.h"
#include "app/base/OutsideFiles.h"
#include "app/base/OutsideText.h"
#include "core/BoundedFile.h"
#include "core/DurableFile.h"
#include "core/Utf8.h"
#include "log/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace settings {
namespace {

const char* const kApplicationName = "Zolva_Harth_Processor";
const char* const kWindowApplicationName = "ZolvaHarthProcessor";
const char* const kMakerFolder = "Zolva";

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

// The framework's string of text, which may hold what the reader reads from a reference the
// framework wrote (a surrogate, a code point past U+10FFFF) in the framework's own bytes.
juce::String fromUtf8(const std::string& text) {
  return juce::String(juce::CharPointer_UTF8(text.data()), juce::CharPointer_UTF8(text.data() + text.size()));
}

// Whether an element follows text in the same parent anywhere in `root`. The framework's one-line
// writer then writes that element indented, with the null line end of its one-line form: it reads
// from a null pointer. Such values are written with empty line ends instead.
bool elementAfterText(const juce::XmlElement& root) {
  std::vector<const juce::XmlElement*> pending{&root};
  while (!pending.empty()) {
    const juce::XmlElement* element = pending.back();
    pending.pop_back();
    bool afterText = false;
    for (const auto* child : element->getChildIterator()) {
      if (child->isTextElement()) {
        afterText = true;
        continue;
      }
      if (afterText) return true;
      pending.push_back(child);
    }
  }
  return false;
}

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
  // line, or else its "val" attribute is the value; a later key replaces an earlier one's value and
  // keeps its place. Keys are told apart in an ordered map, never by a hash whose collisions an
  // outside file could choose: n keys cost n log n comparisons, each no longer than the key.
  std::vector<std::pair<const std::string*, juce::String>> entries;
  std::map<std::string_view, std::size_t> at;
  for (const std::size_t index : root.children) {
    const boundedxml::Node& entry = document.nodes[index];
    const std::string* name = entry.attribute("name");
    if (entry.tag != "VALUE" || name == nullptr || name->empty()) continue;
    juce::String value;
    if (!entry.children.empty()) {
      const auto element = boundedxml::toXmlElement(document, entry.children.front());
      auto format = juce::XmlElement::TextFormat().singleLine().withoutHeader();
      if (elementAfterText(*element)) format.newLineChars = "";
      value = element->toString(format);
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

std::string writeSettings(const juce::StringPairArray& all, const std::string& path, juce::MemoryOutputStream& text);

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
  std::string refused = parse(text, path, &values);
  // What loads can be saved: a file that the program's own writer would take past a bound (it
  // writes a value to every key, and every character past ASCII as a reference) is refused now,
  // not at every later save.
  if (refused.empty() && values.size() > 0) {
    juce::MemoryOutputStream written;
    refused = writeSettings(values, path, written);
    if (!refused.empty()) refused += " once the program writes it";
  }
  return refused;
}

// True when the value's first character past white space is '<'. Read in place: a copy of the
// value (trimStart's) goes through the framework's one-argument constructor, which copies past its
// buffer when a value made from outside bytes holds an overlong or stray byte.
bool startsWithElement(const juce::String& value) {
  for (auto p = value.getCharPointer();;) {
    const juce::juce_wchar c = p.getAndAdvance();
    if (!juce::CharacterFunctions::isWhitespace(c)) return c == '<';
  }
}

// The element a value reads as, when it reads as XML within limits: such a value is stored as an
// element, as the framework stores it.
std::unique_ptr<juce::XmlElement> storedElement(const juce::String& value, const boundedxml::Limits& limits,
                                                std::size_t& count) {
  if (!startsWithElement(value)) return nullptr;
  const boundedxml::Document document = boundedxml::read(value.toStdString(), limits);
  if (!document.ok()) return nullptr;
  count = document.count;
  return boundedxml::toXmlElement(document);
}

// Fewer bytes than the framework's writer writes of text (a character past ASCII becomes a
// reference of six bytes or more), counted without writing.
std::size_t writtenAtLeast(const juce::String& text) {
  std::size_t bytes = 0;
  for (auto p = text.getCharPointer();;) {
    const juce::juce_wchar c = p.getAndAdvance();
    if (c == 0) return bytes;
    bytes += c < 0x80 ? 1 : 6;
  }
}

// The bytes the program writes for all into text, or why the reader would refuse them (path names
// the file): past the size bound, or more keys than the element bound holds.
std::string writeSettings(const juce::StringPairArray& all, const std::string& path, juce::MemoryOutputStream& text) {
  // What surely passes a bound is refused before the writer spends its time on it (at a start, on
  // a file made to be large).
  const std::size_t plain = 1 + 3 * std::size_t(all.size());
  if (plain > settingsLimits().maxNodes)
    return "'" + path + "' holds more than " + std::to_string(settingsLimits().maxNodes) +
           " elements, attributes and texts";
  std::size_t least = 0;
  for (int i = 0; i < all.size(); ++i) {
    least += writtenAtLeast(all.getAllKeys()[i]);
    // (A value stored as an element may be written shorter.)
    if (!startsWithElement(all.getAllValues()[i])) least += writtenAtLeast(all.getAllValues()[i]);
  }
  if (least > kMaxSettingsFileBytes)
    return "'" + path + "' would hold at least " + std::to_string(least) + " bytes, past the bound of " +
           std::to_string(kMaxSettingsFileBytes);
  // A value stored as an element sits two levels down and its elements count towards the file's:
  // one that would pass a bound stays text. Every key's element, name and value are counted first
  // (the file's root too), so that an element is judged by what the whole file will hold.
  boundedxml::Limits limits = settingsLimits();
  limits.maxDepth -= 2;
  std::size_t spare = limits.maxNodes > plain ? limits.maxNodes - plain : 0;
  juce::XmlElement document("PROPERTIES");
  // Last to first, each put in front: no list is walked.
  for (int i = all.size(); --i >= 0;) {
    auto* entry = new juce::XmlElement("VALUE");
    entry->setAttribute("name", all.getAllKeys()[i]);
    // An element takes its value attribute's place.
    limits.maxNodes = spare + 1;
    std::size_t count = 0;
    if (auto element = storedElement(all.getAllValues()[i], limits, count)) {
      entry->addChildElement(element.release());
      spare -= count - 1;
    } else {
      entry->setAttribute("val", all.getAllValues()[i]);
    }
    document.prependChildElement(entry);
  }
  document.writeTo(text, {});
  // The bytes are read back as a start reads them.
  if (text.getDataSize() > kMaxSettingsFileBytes)
    return "'" + path + "' would hold " + std::to_string(text.getDataSize()) + " bytes, past the bound of " +
           std::to_string(kMaxSettingsFileBytes);
  return parse(std::string(static_cast<const char*>(text.getData()), text.getDataSize()), path, nullptr);
}

// Why the last save of each file failed, as last logged: a failure is told once, not at every
// save that fails the same way, and its end is told too.
std::mutex g_failuresLock;
std::map<std::string, std::string> g_failures;

// True when why is news for path (and now remembered); an empty why ends the file's failure, true
// when there was one.
bool failureChanged(const std::string& path, const std::string& why) {
  const std::lock_guard<std::mutex> lock(g_failuresLock);
  const auto known = g_failures.find(path);
  if (why.empty()) {
    if (known == g_failures.end()) return false;
    g_failures.erase(known);
    return true;
  }
  if (known != g_failures.end() && known->second == why) return false;
  g_failures[path] = why;
  return true;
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
  // (XDG requires absolute paths and asks to ignore relative ones.)
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return outside::folder(xdg);
  return outside::homeFolder().getChildFile(".config");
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
  if (m_options.doNotSave || m_file == juce::File()) return false;
  const std::string path = m_file.getFullPathName().toStdString();
  // Each failure is told once (a timer or every change may save again), at WARNING when the
  // program refuses its own bytes, at ERROR when the system refuses to store them; the file keeps
  // every setting it held, and the change stays to be saved.
  const auto fail = [&](const std::string& why, bool refused) {
    if (failureChanged(path, why)) {
      if (refused) {
        ZLOGS_WARNING("Settings not saved (" << why << "); the file keeps what it held");
      } else {
        ZLOGS_ERROR("Settings not saved (" << why << "); the file keeps what it held");
      }
    }
    return false;
  };
  if (m_file.isDirectory()) return fail("'" + path + "' is a folder", false);
  const juce::Result folder = m_file.getParentDirectory().createDirectory();
  if (folder.failed())
    return fail("could not create the folder '" + m_file.getParentDirectory().getFullPathName().toStdString() +
                    "': " + folder.getErrorMessage().toStdString(),
                false);
  // The program writes nothing it would refuse to read: a text the reader refuses (past a bound:
  // size, elements, nesting) never replaces the file.
  juce::MemoryOutputStream text;
  const std::string refused = writeSettings(getAllProperties(), path, text);
  if (!refused.empty()) return fail(refused, true);
  // Checked at every step and synced: the old file stays whole unless the new one is complete.
  try {
    utils::writeFileDurably(path, std::string(static_cast<const char*>(text.getData()), text.getDataSize()));
  } catch (const std::exception& e) {
    return fail(e.what(), false);
  }
  if (failureChanged(path, {})) ZLOGS_INFO("Settings saved to '" << path << "' again");
  m_needsWriting = false;
  return true;
}

std::unique_ptr<SettingsFile> openPropertiesFile(const juce::File& file, const juce::PropertiesFile::Options& options) {
  // What a save killed mid-write left beside the file.
  utils::removeStaleTemporaries(file.getFullPathName().toStdString());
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
