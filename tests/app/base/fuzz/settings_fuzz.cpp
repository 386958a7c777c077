// Fuzz target over reading a settings file: whatever the bytes (XML text, the framework's binary
// property forms, anything else), opening them as the application settings file either loads
// them or sets them aside, and every key and value read is well-formed text; the same bytes stored
// as an XML value are parsed only within the bounds.
//
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes its seed corpus there (good files, the
// hostile forms that once got past the checks, both binary forms) and exits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

void writeSeeds(const std::string& folder) {
  const std::string lt = "\xc0\xbc";
  std::string deep = "<PROPERTIES>";
  for (int i = 0; i < 100; ++i) deep += lt + "a>";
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const juce::File folder = settings::applicationSettingsFile().getParentDirectory();
  for (const auto& f : folder.findChildFiles(juce::File::findFiles, false)) f.deleteFile();
  std::ofstream(g_file, std::ios::binary) << bytes;
  {
    const std::shared_ptr<juce::PropertiesFile> props = createPropertiesFile();
    juce::StringPairArray& all = props->getAllProperties();
    for (int i = 0; i < all.size(); ++i) {
      requireText(all.getAllKeys()[i], "a key that is no text was loaded");
      requireText(all.getAllValues()[i], "a value that is no text was loaded");
    }
    // A file that loaded holds nothing the checks refuse; one that did not is no longer there.
    const bool loaded = props->getAllProperties().size() > 0;
    if (loaded && !settings::xmlRefusal(bytes).empty()) fault("a refused text was loaded");
    if (loaded && (bytes.rfind("PROP", 0) == 0 || bytes.rfind("CPRP", 0) == 0)) fault("a binary form was loaded");
    (void)settings::xmlValue(*props, settings::key::channelGain);
  }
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
