// Fuzz target over reading settings: whatever the bytes (XML text, the framework's binary property
// forms, anything else), the bounded reader's tree is as deep and as large as it reports and within
// its bounds, and the framework's element built from it is that tree; opening the bytes as the
// application settings file (on a thread with a small stack, so that any recursion per level ends
// the run) either loads them or sets them aside, every key and value read is well-formed text, and
// what the program saves of them it reads back the same; the same bytes stored as an XML value are
// read only within the bounds.
//
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes its seed corpus there (good files, the
// hostile forms that once got past the checks, both binary forms) and exits.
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
#include "core/Utf8.h"
#include "log/log.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "settings fault: %s\n", what);
  std::abort();
}

void requireText(const juce::String& s, const char* what) {
  if (utils::utf8InvalidAt(s.toRawUTF8()) != std::string::npos) fault(what);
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
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    std::ofstream(folder + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
}

std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(seeds);
    std::exit(0);
  }
  // A private configuration folder; the refusals' WARNING records would only slow the run down.
  char home[] = "/tmp/zhp-settings-fuzz-XXXXXX";
  if (::mkdtemp(home) == nullptr) fault("no temporary folder");
  ::setenv("XDG_CONFIG_HOME", home, 1);
  static const std::string folder = home;
  std::atexit([] { juce::File(folder).deleteRecursively(); });
  zolva::log::setLogLevel(zolva::log::OFF);
  g_file = settings::applicationSettingsFile().getFullPathName().toStdString();
  settings::applicationSettingsFile().getParentDirectory().createDirectory();
  return 0;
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
  once->setNeedsToBeSaved(true);
  if (!once->save()) fault("a file read back was not saved");
  if (createPropertiesFile()->getAllProperties() != once->getAllProperties())
    fault("a saved file reads back otherwise");
}

void* openSettingsThread(void* bytes) {
  openSettings(*static_cast<const std::string*>(bytes));
  return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const juce::File folder = settings::applicationSettingsFile().getParentDirectory();
  for (const auto& f : folder.findChildFiles(juce::File::findFiles, false)) f.deleteFile();
  std::ofstream(g_file, std::ios::binary) << bytes;
  checkReader(bytes);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 << 10);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, openSettingsThread, const_cast<std::string*>(&bytes)) != 0)
    fault("no thread");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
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
