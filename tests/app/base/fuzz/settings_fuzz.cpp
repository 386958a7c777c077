// Fuzz target over reading settings: whatever the bytes (XML text, the framework's binary property
// forms, anything else), the bounded reader's tree is as deep and as large as it reports and within
// its bounds, and the framework's element built from it is that tree; opening the bytes as the
// application settings file (on a thread with a small stack, so that any recursion per level ends
// the run) either loads them or sets them aside, every key and value read is text the framework
// holds, and what the program saves of them it reads back the same; the same bytes made into a
// framework string, as a file name's bytes are, are saved as a key and as a value and read back
// the same; the same bytes stored as an XML value are read only within the bounds.
//
// An input "#repeat <count>\n<head>\0<unit>\0<tail>" stands for head, count copies of unit (each
// "\x01" in it the copy's number) and tail, up to a little past the settings' size bound: files
// at the bound that inputs of a few kilobytes reach.
//
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes its seed corpus there (good files, the
// hostile forms that once got past the checks, both binary forms, files at the bound) and exits.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/base/BoundedXml.h"
#include "app/base/Settings.h"
#include "log/log.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "settings fault: %s\n", what);
  std::abort();
}

// What the framework's writer makes of a string: it decodes each character (a byte that starts
// none stands for the character of its low bits; a decoded NUL ends the text) and writes it, as a
// reference past ASCII, which its reader reads as these bytes.
std::string written(const juce::String& s) {
  std::string encoded;
  for (auto p = s.getCharPointer();;) {
    const juce::juce_wchar c = p.getAndAdvance();
    if (c == 0) break;
    char buffer[8] = {};
    juce::CharPointer_UTF8 out(buffer);
    out.write(c);
    encoded += buffer;
  }
  return encoded;
}

// Text as the program reads it: what the framework's writer would write of it again, characters
// from U+0001 to U+3FFFFF (surrogates and code points past U+10FFFF included: a file name's bytes
// make them) each in the bytes the framework's encoder makes of it, so no overlong form hides a
// character.
void requireText(const juce::String& s, const char* what) {
  if (written(s) != s.toStdString()) fault(what);
}

// True when the string's first character past white space is '<', read in place (the framework's
// trimStart copies through String(CharPointer_UTF8), see below).
bool startsWithElement(const juce::String& s) {
  for (auto p = s.getCharPointer();;) {
    const juce::juce_wchar c = p.getAndAdvance();
    if (!juce::CharacterFunctions::isWhitespace(c)) return c == '<';
  }
}

// The bytes an input stands for (see above).
std::string expand(const std::string& input) {
  static const std::string kRepeat = "#repeat ";
  if (input.compare(0, kRepeat.size(), kRepeat) != 0) return input;
  const std::size_t line = input.find('\n');
  if (line == std::string::npos) return input;
  const std::size_t unitAt = input.find('\0', line);
  const std::size_t tailAt = unitAt == std::string::npos ? std::string::npos : input.find('\0', unitAt + 1);
  if (tailAt == std::string::npos) return input;
  const unsigned long count = std::strtoul(input.c_str() + kRepeat.size(), nullptr, 10);
  const std::string head = input.substr(line + 1, unitAt - line - 1);
  const std::string unit = input.substr(unitAt + 1, tailAt - unitAt - 1);
  const std::string tail = input.substr(tailAt + 1);
  const std::size_t most = settings::kMaxSettingsFileBytes + 4096;
  std::string out = head;
  for (unsigned long n = 0; n < count && out.size() < most && !unit.empty(); ++n) {
    for (const char c : unit) {
      if (c == '\x01')
        out += std::to_string(n);
      else
        out += c;
    }
  }
  out += tail;
  if (out.size() > most) out.resize(most);
  return out;
}

std::string repeated(unsigned long count, const std::string& head, const std::string& unit, const std::string& tail) {
  return "#repeat " + std::to_string(count) + "\n" + head + '\0' + unit + '\0' + tail;
}

std::string properties(const std::string& declaration, const std::string& key, const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + declaration + "<PROPERTIES><VALUE name=\"" + key +
         "\" val=\"" + value + "\"/></PROPERTIES>\n";
}

std::string binary(const char* magic, bool compressed) {
  juce::MemoryOutputStream body;
  body.writeInt(2);
  body.writeString("name");
  body.writeString("Lounge");
  body.writeString("port");
  body.writeString("47321");
  juce::MemoryOutputStream file;
  file.write(magic, 4);
  if (compressed) {
    juce::GZIPCompressorOutputStream zip(file);
    zip.write(body.getData(), body.getDataSize());
  } else {
    file.write(body.getData(), body.getDataSize());
  }
  return std::string(static_cast<const char*>(file.getData()), file.getDataSize());
}

// Depth and count (elements, attributes, text pieces) of the reader's tree, walked without recursion.
std::pair<std::size_t, std::size_t> extentOf(const boundedxml::Document& document) {
  std::size_t depth = 0, count = 0;
  std::vector<std::pair<std::size_t, std::size_t>> todo{{0, 1}};
  while (!todo.empty()) {
    const auto [index, level] = todo.back();
    todo.pop_back();
    const boundedxml::Node& node = document.nodes[index];
    count += 1 + node.attributes.size();
    if (!node.isText()) depth = std::max(depth, level);
    for (const std::size_t child : node.children) todo.emplace_back(child, level + 1);
  }
  return {depth, count};
}

// The same of the framework's element.
std::pair<std::size_t, std::size_t> extentOf(const juce::XmlElement& root) {
  std::size_t depth = 0, count = 0;
  std::vector<std::pair<const juce::XmlElement*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    const auto [element, level] = todo.back();
    todo.pop_back();
    // (The framework holds a text piece's text in an attribute of its own.)
    count += element->isTextElement() ? 1 : 1 + std::size_t(element->getNumAttributes());
    if (!element->isTextElement()) depth = std::max(depth, level);
    for (const auto* child : element->getChildIterator()) todo.emplace_back(child, level + 1);
  }
  return {depth, count};
}

void checkReader(const std::string& bytes) {
  const boundedxml::Limits limits;
  const boundedxml::Document document = boundedxml::read(bytes, limits);
  if (!document.ok()) {
    if (document.refusal.empty()) fault("the reader refused a text without a reason");
    return;
  }
  const auto extent = extentOf(document);
  if (extent.first != document.depth || extent.second != document.count) fault("the reader reports another tree");
  if (document.depth > limits.maxDepth || document.count > limits.maxNodes) fault("the reader passed its bounds");
  const std::unique_ptr<juce::XmlElement> element = boundedxml::toXmlElement(document);
  if (element == nullptr || extentOf(*element) != extent) fault("the framework's element is another tree");
}

void writeSeeds(const std::string& folder) {
  const std::string lt = "\xc0\xbc";
  std::string deep = "<PROPERTIES>";
  for (int i = 0; i < 100; ++i) deep += lt + "a>";
  // Nesting hidden from a count: a comment inside a start tag (a quote in it opening nothing), a
  // start tag without a name, an unquoted value ending a tag; in the file and escaped in a value.
  std::string behindComment = "<a <!-- \" -->>", nameless = "< <!-- \" -->a>",
              unquoted = "<VALUE name=\"name\" val=\"Lounge\" x=1 \"",
              escapedComment = "&lt;a &lt;!-- &quot; --&gt;&gt;";
  for (int i = 0; i < 2000; ++i)
    behindComment += "<b>", nameless += "<b>", unquoted += "<a>", escapedComment += "&lt;b&gt;";
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>";
  std::string quadratic;
  for (int i = 0; i < 2000; ++i) quadratic += "&lt;b";
  // One start tag past the attribute bound.
  std::string crowded = "<VALUE name=\"x\"";
  for (int i = 0; i < 300; ++i) crowded += " a" + std::to_string(i) + "=\"\"";
  const std::vector<std::string> seeds = {
      properties("", "name", "Lounge"),
      "\xef\xbb\xbf" + properties("", "name",
                                  "K\xc3\xbc"
                                  "che \xe2\x82\xac"),
      properties("", "channelGain", "&lt;GAINS Left=&quot;-3&quot;/&gt;"),
      properties("<!DOCTYPE PROPERTIES [ <!ENTITY a \"&XXa;\"> ]>", "name", "&a;"),
      properties(lt + "!DOCTYPE PROPERTIES [ " + lt + "!ENTITY a \"&XXa;\"> ]>", "name", "&a;"),
      properties("\xe0\x80\xbc\xc0\xa1"
                 "DOCTYPE PROPERTIES SYSTEM \"/dev/zero\">",
                 "port", "&a;"),
      properties("", "channelGain", "&#x400003C;!DOCTYPE GAINS&gt;&lt;GAINS/&gt;"),
      deep,
      head + behindComment + "\"></PROPERTIES>\n",
      head + nameless + "\"></PROPERTIES>\n",
      head + unquoted + "\"/></PROPERTIES>\n",
      properties("", "channelGain", escapedComment + "&quot;&gt;"),
      properties("", "channelGain", quadratic),
      head + "<VALUE name=\"channelGain\"><GAINS Left=\"-3\"><x>y</x></GAINS></VALUE></PROPERTIES>\n",
      // References to characters XML does not allow, which the framework writes; the private
      // character that carries them through the parser, plainly and as references.
      properties("", "imagePath", "/pics/logo&#27;x&#65535;.png"),
      head +
          "<VALUE name=\"audioSetup\"><SETUP "
          "a=\"&#1;\xf3\xb0\x80\x80&#xF0000;\">&#x1f;<![CDATA[&#27;\xf3\xb0\x80\x9b]]>"
          "</SETUP></VALUE></PROPERTIES>\n",
      head + crowded + "/></PROPERTIES>\n",
      binary("PROP", false),
      binary("CPRP", true),
      // Files at the element and size bounds: keys without a value, which the writer gives one;
      // one value filling the size bound, and one past it; references to surrogates and code points
      // past U+10FFFF; an XML value that fills the element bound.
      repeated(5500, head, "<VALUE name=\"k\x01\"/>", "</PROPERTIES>\n"),
      repeated(5400, head, "<VALUE name=\"k\x01\"/>", "</PROPERTIES>\n"),
      repeated(settings::kMaxSettingsFileBytes - 96, head + "<VALUE name=\"filterState\" val=\"", "x",
               "\"/></PROPERTIES>\n"),
      repeated(settings::kMaxSettingsFileBytes, head + "<VALUE name=\"filterState\" val=\"", "x",
               "\"/></PROPERTIES>\n"),
      repeated(1000, head, "<VALUE name=\"p\x01&#55296;\" val=\"&#1114112;&#4194303;&#xDFFF;\"/>", "</PROPERTIES>\n"),
      repeated(16370, head + "<VALUE name=\"channelGain\"><a>", "<b/>", "</a></VALUE></PROPERTIES>\n"),
      // Bytes made into a value, white space first: a copy of it through the framework's
      // one-argument constructor once wrote past its block (a stray byte, overlong forms, a cut
      // sequence, each followed by more text).
      " \x80" + std::string(64, 'A'),
      "\t\xc0\xbc\xc0\xbc\xc0\xbc\xc0\xbc" + std::string(64, 'A'),
      "  \xe0\xd9" + std::string(64, 'A'),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    std::ofstream(folder + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
}

std::string g_file;
// Inputs past this many bytes are checked more lightly (see below).
constexpr std::size_t kLarge = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(seeds);
    std::exit(0);
  }
  // A private configuration folder; the refusals' WARNING records would only slow the run down.
  // In memory where the system offers it: every save is synced, which on a disk would take most of
  // the run.
  char memory[] = "/dev/shm/zhp-settings-fuzz-XXXXXX";
  char disk[] = "/tmp/zhp-settings-fuzz-XXXXXX";
  char* home = ::mkdtemp(memory) != nullptr ? memory : ::mkdtemp(disk);
  if (home == nullptr) fault("no temporary folder");
  ::setenv("XDG_CONFIG_HOME", home, 1);
  static const std::string folder = home;
  std::atexit([] { juce::File(folder).deleteRecursively(); });
  zolva::log::setLogLevel(zolva::log::OFF);
  g_file = settings::applicationSettingsFile().getFullPathName().toStdString();
  settings::applicationSettingsFile().getParentDirectory().createDirectory();
  return 0;
}

// The bytes made into a framework string (as a file name's bytes are) are saved as a value and as
// a key beside a few settings, and read back the same.
void saveArbitraryText(const std::string& bytes) {
  // The bytes up to the first NUL as they are, as the framework's fromUTF8 keeps them (its
  // String(CharPointer_UTF8) would size its copy by the characters it decodes, then copy bytes).
  const std::size_t end = std::min(bytes.find('\0'), bytes.size());
  if (end > settings::kMaxSettingsFileBytes / 16) return;
  const juce::String text(juce::CharPointer_UTF8(bytes.data()), juce::CharPointer_UTF8(bytes.data() + end));
  const std::string expected = written(text);
  const juce::String key(juce::CharPointer_UTF8(expected.c_str()));
  settings::applicationSettingsFile().deleteFile();
  const bool asKey = key.isNotEmpty() && key != settings::key::port && key != settings::key::imagePath;
  {
    const std::shared_ptr<settings::SettingsFile> props = createPropertiesFile();
    props->setValue(settings::key::port, 50051);
    props->setValue(settings::key::imagePath, text);
    // (As a key in the framework's form: a key is copied through String(CharPointer_UTF8), see above.)
    if (asKey) props->setValue(key, "1");
    if (!props->save()) fault("a framework string was not saved");
  }
  const std::shared_ptr<settings::SettingsFile> reread = createPropertiesFile();
  if (reread->getIntValue(settings::key::port) != 50051) fault("a framework string cost another setting");
  // (A value that reads as XML is stored as an element, and read back in the framework's form.)
  if (!startsWithElement(text) && reread->getValue(settings::key::imagePath).toStdString() != expected)
    fault("a framework string was read back otherwise");
  if (asKey && reread->getValue(key) != "1") fault("a framework string as a key was read back otherwise");
}

// Opens the settings file as the program does, on a thread with a small stack.
void openSettings(const std::string& bytes) {
  const std::shared_ptr<settings::SettingsFile> props = createPropertiesFile();
  juce::StringPairArray& all = props->getAllProperties();
  for (int i = 0; i < all.size(); ++i) {
    requireText(all.getAllKeys()[i], "a key that is no text was loaded");
    requireText(all.getAllValues()[i], "a value that is no text was loaded");
  }
  // A file that loaded holds nothing the checks refuse; one that did not is no longer there.
  const bool loaded = all.size() > 0;
  if (loaded && !settings::xmlRefusal(bytes).empty()) fault("a refused text was loaded");
  if (loaded && (bytes.rfind("PROP", 0) == 0 || bytes.rfind("CPRP", 0) == 0)) fault("a binary form was loaded");
  (void)settings::xmlValue(*props, settings::key::channelGain);
  if (!loaded) return;
  // What the program writes it reads back: every key, and (once a value that reads as XML is in the
  // form the framework writes elements in) every value.
  props->setNeedsToBeSaved(true);
  if (!props->save()) fault("a loaded file was not saved");
  const std::shared_ptr<settings::SettingsFile> once = createPropertiesFile();
  if (once->getAllProperties().getAllKeys() != all.getAllKeys()) fault("a saved file reads back other keys");
  // (A large file is saved and read back once: under the sanitizers each round takes seconds.)
  if (bytes.size() > kLarge) return;
  once->setNeedsToBeSaved(true);
  if (!once->save()) fault("a file read back was not saved");
  if (createPropertiesFile()->getAllProperties() != once->getAllProperties())
    fault("a saved file reads back otherwise");
}

void* openSettingsThread(void* bytes) {
  openSettings(*static_cast<const std::string*>(bytes));
  return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t input) {
  const std::string bytes = expand(std::string(reinterpret_cast<const char*>(data), input));
  const std::size_t size = bytes.size();
  const juce::File folder = settings::applicationSettingsFile().getParentDirectory();
  for (const auto& f : folder.findChildFiles(juce::File::findFiles, false)) f.deleteFile();
  std::ofstream(g_file, std::ios::binary) << bytes;
  // (Opening the file reads it with the same reader.)
  if (size <= kLarge) checkReader(bytes);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 << 10);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, openSettingsThread, const_cast<std::string*>(&bytes)) != 0)
    fault("no thread");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  saveArbitraryText(bytes);
  if (size > kLarge) return 0;
  // The bytes as a value stored as XML, exactly as they are.
  juce::PropertySet value;
  value.setValue(settings::key::channelGain,
                 juce::String(juce::CharPointer_UTF8(bytes.data()), juce::CharPointer_UTF8(bytes.data() + size)));
  const std::unique_ptr<juce::XmlElement> element = settings::xmlValue(value, settings::key::channelGain);
  // A framework string ends at its first NUL, for the checks and the parser alike.
  if (element != nullptr && !settings::xmlRefusal(bytes.substr(0, bytes.find('\0'))).empty())
    fault("a refused value was parsed");
  return 0;
}
