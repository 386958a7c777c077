// The two settings files: where they live, the defaults their readers get, immediate and delayed
// saving, and a file that does not parse, which is kept aside rather than overwritten.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "AppBaseTestSupport.h"
#include "app/base/BoundedXml.h"
#include "app/base/Logger.h"
#include "app/base/Settings.h"
#include "support/CpuCost.h"

namespace fs = std::filesystem;
using appbasetest::PrivateHome;
using appbasetest::ScopedEnv;
using testsupport::readText;

namespace {

std::string str(const juce::File& f) { return f.getFullPathName().toStdString(); }

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SettingsPaths, FollowXdgConfigHomeElseDotConfig) {
  PrivateHome home;
  struct Case {
    std::optional<std::string> xdg;
    std::string expectedConfig;
  };
  const Case cases[] = {
      {std::nullopt, home.path() + "/.config"},
      {"", home.path() + "/.config"},
      {"relative/config", home.path() + "/.config"},
      {home.path() + "/xdg", home.path() + "/xdg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(str(settings::configFolder()), c.expectedConfig);
    EXPECT_EQ(str(settings::applicationFolder()), c.expectedConfig + "/Zolva");
    EXPECT_EQ(str(settings::applicationSettingsFile()), c.expectedConfig + "/Zolva/Zolva_Harth_Processor.config");
    EXPECT_EQ(str(settings::windowSettingsFile()),
              c.expectedConfig + "/Zolva/Zolva_Harth_Processor/ZolvaHarthProcessor.settings");
  }
}

// A home or configuration folder whose name is not UTF-8 (0x80, a euro sign written on another
// system; an overlong C0 BC; then a long tail): the settings and the log go into that very folder.
TEST(SettingsPaths, FoldersWhoseNamesAreNotUtf8HoldTheSettingsAndTheLog) {
  const std::string tail(48, 'A');
  for (const std::string& name : {"home \x80 " + tail, "home \xc0\xbc" + tail}) {
    for (const bool xdg : {false, true}) {
      SCOPED_TRACE(testing::Message() << (xdg ? "XDG_CONFIG_HOME" : "HOME") << " " << testing::PrintToString(name));
      PrivateHome base;
      const fs::path folder = fs::path(base.path()) / name;
      fs::create_directories(folder);
      ScopedEnv home("HOME", xdg ? base.path() : folder.string());
      ScopedEnv config("XDG_CONFIG_HOME", xdg ? std::optional<std::string>(folder.string()) : std::nullopt);
      const fs::path expectedConfig = xdg ? folder : folder / ".config";
      {
        const std::shared_ptr<settings::SettingsFile> props = createPropertiesFile();
        props->setValue("name", "Studio");
        ASSERT_TRUE(props->save());
      }
      EXPECT_EQ(readText(expectedConfig / "Zolva" / "Zolva_Harth_Processor.config").find("Studio") != std::string::npos,
                true);
      EXPECT_EQ(createPropertiesFile()->getValue("name"), "Studio");
      if (!xdg) {
        const juce::File log = applog::Logger::logFile();
        ASSERT_TRUE(log.getParentDirectory().createDirectory());
        ASSERT_TRUE(log.replaceWithText("a record"));
        EXPECT_EQ(readText(folder / "Zolva" / "logs" / "ZolvaHarthProcessor" / "ZolvaHarthProcessor.log"), "a record");
      }
    }
  }
}

TEST(SettingsPaths, WindowFallbackUnderFirstXdgConfigDir) {
  PrivateHome home;
  const std::string tail = "/Zolva/Zolva_Harth_Processor/ZolvaHarthProcessor.settings";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/etc/xdg"},      {"", "/etc/xdg"}, {"/opt/a:/opt/b", "/opt/a"}, {"/opt/only", "/opt/only"},
      {"relative:/opt/b", "/etc/xdg"},
  };
  for (const auto& [dirs, root] : cases) {
    SCOPED_TRACE(dirs.value_or("(unset)"));
    ScopedEnv env("XDG_CONFIG_DIRS", dirs);
    EXPECT_EQ(str(settings::windowSettingsFallbackFile()), root + tail);
  }
}

TEST(SettingsFiles, OptionsOfBothFiles) {
  const auto app = settings::applicationSettingsOptions();
  EXPECT_EQ(app.applicationName, "Zolva_Harth_Processor");
  EXPECT_EQ(app.filenameSuffix, ".config");
  EXPECT_EQ(app.folderName, "Zolva/Zolva_Harth_Processor");
  EXPECT_EQ(app.millisecondsBeforeSaving, 0);
  EXPECT_EQ(app.storageFormat, juce::PropertiesFile::storeAsXML);
  EXPECT_FALSE(app.commonToAllUsers || app.ignoreCaseOfKeyNames || app.doNotSave);

  const auto window = settings::windowSettingsOptions();
  EXPECT_EQ(window.applicationName, "ZolvaHarthProcessor");
  EXPECT_EQ(window.filenameSuffix, ".settings");
  EXPECT_EQ(window.folderName, "Zolva/Zolva_Harth_Processor");
  EXPECT_EQ(window.millisecondsBeforeSaving, 3000);
  EXPECT_EQ(window.storageFormat, juce::PropertiesFile::storeAsXML);
  EXPECT_FALSE(window.commonToAllUsers || window.ignoreCaseOfKeyNames || window.doNotSave);
}

TEST(ApplicationSettings, FirstStartReadsDefaultsAndWritesNothing) {
  PrivateHome home;
  auto props = createPropertiesFile();
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->getFile(), settings::applicationSettingsFile());
  EXPECT_EQ(props->getIntValue(settings::key::fiirNfir, settings::fallback::fiirNfir), 1024);
  EXPECT_EQ(props->getIntValue(settings::key::fiirNiir, settings::fallback::fiirNiir), 30);
  EXPECT_EQ(props->getValue(settings::key::channelsConfig, settings::fallback::channelsConfig), "channels.json");
  EXPECT_EQ(props->getValue(settings::key::teltra, settings::fallback::teltra), "FULL");
  EXPECT_EQ(props->getValue(settings::key::filterType, settings::fallback::filterType), "DRFIR");
  EXPECT_DOUBLE_EQ(props->getDoubleValue(settings::key::testToneFreq, settings::fallback::testToneFreq), -1.0);
  EXPECT_EQ(props->getIntValue(settings::key::maxNumCellsLowRate, settings::fallback::maxNumCellsLowRate), -1);
  EXPECT_TRUE(props->getBoolValue(settings::key::bypassWhenRender, settings::fallback::bypassWhenRender));
  EXPECT_FALSE(props->getBoolValue(settings::key::inputEQ, settings::fallback::inputEQ));
  EXPECT_FALSE(props->containsKey(settings::key::name));
  EXPECT_FALSE(props->containsKey(settings::key::port));
  props.reset();
  EXPECT_FALSE(settings::applicationSettingsFile().exists());
  EXPECT_FALSE(settings::applicationFolder().exists());
}

TEST(ApplicationSettings, ChangeIsOnDiskAtOnceAndObjectsDoNotShare) {
  PrivateHome home;
  auto first = createPropertiesFile();
  auto second = createPropertiesFile();
  first->setValue(settings::key::restAPI, 8080);
  // Written on the caller's thread, before setValue returns.
  ASSERT_TRUE(settings::applicationSettingsFile().existsAsFile());
  EXPECT_EQ(createPropertiesFile()->getIntValue(settings::key::restAPI), 8080);
  // The older object keeps what it loaded, and its own save writes its whole copy.
  EXPECT_FALSE(second->containsKey(settings::key::restAPI));
  second->setValue(settings::key::imagePath, "/pics/a.png");
  auto third = createPropertiesFile();
  EXPECT_FALSE(third->containsKey(settings::key::restAPI));
  EXPECT_EQ(third->getValue(settings::key::imagePath), "/pics/a.png");
  // Flags are stored as "1"/"0" and read back as booleans.
  third->setValue(settings::key::lfeAdd10dbGain, true);
  EXPECT_NE(readText(str(settings::applicationSettingsFile())).find("name=\"lfeAdd10dbGain\" val=\"1\""),
            std::string::npos);
  EXPECT_TRUE(createPropertiesFile()->getBoolValue(settings::key::lfeAdd10dbGain, false));
}

TEST(ApplicationSettings, HandEditedNameIsReadAtTheNextStart) {
  PrivateHome home;
  writeText(str(settings::applicationSettingsFile()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
            "  <VALUE name=\"name\" val=\"Studio A\"/>\n  <VALUE name=\"port\" val=\"50051\"/>\n</PROPERTIES>\n");
  auto props = createPropertiesFile();
  EXPECT_EQ(props->getValue(settings::key::name), "Studio A");
  EXPECT_EQ(props->getIntValue(settings::key::port), 50051);
}

TEST(ApplicationSettings, UnreadableFileIsKeptAsideBeforeDefaultsApply) {
  PrivateHome home;
  const fs::path file = str(settings::applicationSettingsFile());
  const std::string broken[] = {
      "<PROPERTIES><VALUE name=\"restAPI\" val=\"80",  // cut short
      "<SOMETHING_ELSE/>",                             // well-formed, not a settings file
      std::string("\x00\x01garbage\xff", 11),
  };
  int round = 0;
  for (const auto& content : broken) {
    SCOPED_TRACE(round);
    writeText(file, content);
    testsupport::LogCapture capture;
    auto props = createPropertiesFile();
    EXPECT_EQ(props->getIntValue(settings::key::restAPI, 0), 0);
    const fs::path aside = round == 0 ? fs::path(file.string() + ".corrupt")
                                      : fs::path(file.string() + ".corrupt." + std::to_string(round + 1));
    EXPECT_EQ(readText(aside), content);
    EXPECT_FALSE(fs::exists(file));
    bool warned = false;
    for (const auto& e : capture.events())
      warned |= e.level == zolva::log::WARNING && e.message.find(aside.string()) != std::string::npos;
    EXPECT_TRUE(warned);
    // Saving now writes a fresh file and leaves the kept copies alone.
    props->setValue(settings::key::restAPI, 1234);
    EXPECT_EQ(createPropertiesFile()->getIntValue(settings::key::restAPI), 1234);
    EXPECT_EQ(readText(aside), content);
    ++round;
  }
}

// Files the framework's parser must never see: it recurses once per element (a deep file ends the
// program) and reads whatever it is given whole (a device never ends).
TEST(Settings, FilesBeyondTheBoundsAreKeptAsideAndDefaultsApply) {
  std::string deep = "<PROPERTIES>";
  for (int i = 0; i < 200000; ++i) deep += "<VALUE>";
  const std::string large = "<PROPERTIES>" + std::string(settings::kMaxSettingsFileBytes, ' ') + "</PROPERTIES>";
  enum Kind { text, zeroLink, fifo };
  const struct {
    const char* name;
    Kind kind;
    std::string content;
    const char* reason;
  } cases[] = {
      {"nested 200,000 deep", text, deep, "nests elements deeper than 64"},
      {"beyond the size bound", text, large, "is larger than 16777216 bytes"},
      {"a link to /dev/zero", zeroLink, "", "is no regular file"},
      {"a FIFO", fifo, "", "is no regular file"},
  };
  for (const bool window : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (window ? " (window settings)" : " (application settings)"));
      PrivateHome home;
      const fs::path file = str(window ? settings::windowSettingsFile() : settings::applicationSettingsFile());
      fs::create_directories(file.parent_path());
      if (c.kind == text) writeText(file, c.content);
      if (c.kind == zeroLink) fs::create_symlink("/dev/zero", file);
      if (c.kind == fifo) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      }
      testsupport::LogCapture capture;
      std::optional<settings::WindowSettings> windowSettings;
      std::shared_ptr<settings::SettingsFile> props;
      if (window) {
        windowSettings.emplace();
      } else {
        props = createPropertiesFile();
      }
      settings::SettingsFile& values = window ? windowSettings->user() : *props;
      EXPECT_FALSE(values.getBoolValue(settings::key::startMinimized, false));
      const fs::path aside = file.string() + ".corrupt";
      const fs::file_status kept = fs::symlink_status(aside);
      if (c.kind == text) {
        EXPECT_EQ(fs::file_size(aside), c.content.size());
      } else if (c.kind == zeroLink) {
        EXPECT_EQ(fs::read_symlink(aside), "/dev/zero");
      } else {
        EXPECT_EQ(kept.type(), fs::file_type::fifo);
      }
      bool warned = false;
      for (const auto& e : capture.events())
        warned |= e.level == zolva::log::WARNING && e.message.find(aside.string()) != std::string::npos &&
                  e.message.find(c.reason) != std::string::npos;
      EXPECT_TRUE(warned);
      // A save writes a fresh file beside the kept one.
      values.setValue(settings::key::startMinimized, true);
      EXPECT_TRUE(values.saveIfNeeded());
      EXPECT_TRUE(fs::is_regular_file(file));
    }
  }
}

// The program never writes a document type or an entity: a settings text with one is corrupt. The
// framework's parser crashed on a recursive entity, read an external one from any file (a device
// or a FIFO never ends) and expanded references in quadratic time.
TEST(Settings, DocumentTypesAndEntitiesAreKeptAsideAndNeverExpanded) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const auto named = [](const std::string& value) {
    return "<PROPERTIES><VALUE name=\"name\" val=\"" + value + "\"/></PROPERTIES>\n";
  };
  std::string manyReferences;
  for (int i = 0; i < 100000; ++i) manyReferences += "&a;";
  std::u16string wide = u"\xfeff<!DOCTYPE PROPERTIES [<!ENTITY a \"&XXa;\">]><PROPERTIES/>";
  const struct {
    const char* name;
    std::string content;  // "@" stands for the test's own folder
    std::string reason = "declares a document type or entities, which settings never hold";
  } cases[] = {
      {"a recursive entity", "<!DOCTYPE PROPERTIES [ <!ENTITY a \"&XXa;\"> ]>" + named("&a;")},
      {"an external document type on /dev/zero", head + "<!DOCTYPE PROPERTIES SYSTEM \"/dev/zero\">" + named("&a;")},
      {"an external document type on a FIFO", "<!DOCTYPE PROPERTIES SYSTEM \"@/fifo\">" + named("&a;")},
      {"100,000 references", "<!DOCTYPE PROPERTIES [<!ENTITY a \"x\">]>" + named(manyReferences)},
      {"a parameter entity naming a file",
       "<!DOCTYPE PROPERTIES [<!ENTITY % s SYSTEM \"@/secret\"> <!ENTITY a %s; >]>" + named("&a;")},
      {"a lower-case document type", "<!doctype PROPERTIES>" + named("x")},
      {"an entity declared further on", "<PROPERTIES><!ENTITY a \"x\"><VALUE name=\"name\" val=\"&a;\"/></PROPERTIES>"},
      {"UTF-16 text", std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2),
       "is not well-formed UTF-8 (at byte 0), which settings always are"},
  };
  for (const bool window : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (window ? " (window settings)" : " (application settings)"));
      PrivateHome home;
      std::string content = c.content;
      for (std::size_t at = content.find('@'); at != std::string::npos; at = content.find('@', at))
        content.replace(at, 1, home.path());
      ASSERT_EQ(::mkfifo((home.path() + "/fifo").c_str(), 0600), 0);
      writeText(home.path() + "/secret", "SECRET");
      const fs::path file = str(window ? settings::windowSettingsFile() : settings::applicationSettingsFile());
      writeText(file, content);
      testsupport::LogCapture capture;
      std::optional<settings::WindowSettings> windowSettings;
      std::shared_ptr<settings::SettingsFile> props;
      if (window) {
        windowSettings.emplace();
      } else {
        props = createPropertiesFile();
      }
      settings::SettingsFile& values = window ? windowSettings->user() : *props;
      EXPECT_EQ(values.getValue(settings::key::name, "default"), "default");
      const fs::path aside = file.string() + ".corrupt";
      EXPECT_EQ(readText(aside), content);
      EXPECT_TRUE(capture.has(zolva::log::WARNING, "Settings file '" + file.string() + "' could not be read ('" +
                                                       file.string() + "' " + c.reason + "); kept as '" +
                                                       aside.string() + "', defaults apply"));
    }
  }
}

// The framework's decoder reads an overlong form as the ASCII character it hides, and reads the
// binary property forms before any XML, and loops for ever on a processing instruction inside an
// element that text follows: a settings text that is not well-formed UTF-8, is in a binary form or
// holds such an instruction is corrupt (the program writes none of them). The user's file and the window file are
// kept aside, the all-users file is passed over; a good file of each kind is read and kept.
TEST(Settings, TextsTheParserMisreadsAreRefusedBeforeItSeesThem) {
  const std::string lt2 = "\xc0\xbc", lt3 = "\xe0\x80\xbc", lt4 = "\xf0\x80\x80\xbc", bang = "\xc0\xa1";
  const auto named = [](const std::string& key, const std::string& value) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES><VALUE name=\"" + key + "\" val=\"" + value +
           "\"/></PROPERTIES>\n";
  };
  const auto recursive = [&](const std::string& lt, const std::string& b) {
    return lt + b + "DOCTYPE PROPERTIES [ " + lt + b + "ENTITY a \"&XXa;\"> ]>" + named("name", "&a;");
  };
  std::string deep = "<PROPERTIES>";
  for (int i = 0; i < 200000; ++i) deep += lt2 + "VALUE>";
  // A framework binary properties stream: a count, then each key and value NUL-terminated.
  const auto binary = [](const char* magic, bool compressed) {
    juce::MemoryOutputStream body;
    body.writeInt(1);
    body.writeString("name");
    body.writeString("binary");
    juce::MemoryOutputStream file;
    file.write(magic, 4);
    if (compressed) {
      juce::GZIPCompressorOutputStream zip(file);
      zip.write(body.getData(), body.getDataSize());
    } else {
      file.write(body.getData(), body.getDataSize());
    }
    return std::string(static_cast<const char*>(file.getData()), file.getDataSize());
  };
  // Nesting that only a reader which sees what the framework's parser sees would count: a comment
  // inside a start tag (which that parser skips as white space, a quote in it opening nothing),
  // a start tag without a name, and an unquoted value ending a tag.
  const auto hidden = [](const std::string& opening, const char* level, int levels, const std::string& closing) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>" + opening;
    for (int i = 0; i < levels; ++i) text += level;
    return text + closing + "</PROPERTIES>\n";
  };
  const std::string notXml = "is not well-formed XML";
  const std::string notUtf8 = "is not well-formed UTF-8";
  const std::string noText = "refers to a character that is no text, which settings never hold";
  const std::string inBinary = "is in a binary form, which settings never take";
  const struct {
    const char* name;
    std::string content;
    std::string reason;  // empty: a good file, read and kept
  } cases[] = {
      {"a recursive entity behind two-byte '<' and '!'", recursive(lt2, bang), notUtf8},
      {"a recursive entity behind two-byte '<'", recursive(lt2, "!"), notUtf8},
      {"a recursive entity behind three-byte '<'", recursive(lt3, "!"), notUtf8},
      {"a recursive entity behind four-byte '<'", recursive(lt4, "!"), notUtf8},
      {"an external document type on /dev/zero behind '<'",
       lt2 + "!DOCTYPE PROPERTIES SYSTEM \"/dev/zero\">" + named("name", "&a;"), notUtf8},
      {"an entity for the port behind '<'",
       lt2 + "!DOCTYPE PROPERTIES [ " + lt2 + "!ENTITY p \"47321\"> ]>" + named("port", "&p;"), notUtf8},
      {"an entity further on behind '<'",
       "<PROPERTIES>" + lt3 + "!ENTITY a \"x\"><VALUE name=\"name\" val=\"&a;\"/></PROPERTIES>", notUtf8},
      {"200,000 elements opened with '<'", deep, notUtf8},
      {"a stored value holding a document type behind '<'",
       named("channelGain", lt2 + "!DOCTYPE GAINS [" + lt2 + "!ENTITY a &quot;&amp;a;&quot;>]>&lt;GAINS/&gt;"),
       notUtf8},
      {"a Latin-1 byte",
       named("name",
             "K\xfc"
             "che"),
       notUtf8},
      {"a reference to an overlong '<' in a value",
       named("channelGain",
             "&#x400003C;!DOCTYPE GAINS [&#x400003C;!ENTITY a &quot;&amp;a;&quot;&gt;]&gt;&lt;GAINS/&gt;"),
       noText},
      {"a reference to a code point past any the framework's strings hold", named("name", "&#4194304;"), noText},
      {"a reference to NUL, which no framework string holds", named("name", "x&#0;"), noText},
      {"a processing instruction inside the elements",
       "<?xml version=\"1.0\"?>\n<PROPERTIES><?x?>y<VALUE name=\"name\" val=\"x\"/></PROPERTIES>\n",
       "holds a processing instruction inside its elements, which settings never hold"},
      {"an open character reference at the end", named("name", "x") + "&#x",
       "holds a '&' that starts no reference the settings use"},
      {"the binary form", binary("PROP", false), inBinary},
      {"the compressed binary form", binary("CPRP", true), inBinary},
      {"1,000,000 levels behind a comment inside a start tag", hidden("<a <!-- \" -->>", "<b>", 1000000, "\">"),
       notXml},
      {"1,000,000 levels behind a start tag without a name", hidden("< <!-- \" -->a>", "<b>", 1000000, "\">"), notXml},
      {"100,000 levels behind an unquoted value",
       hidden("<VALUE name=\"name\" val=\"Lounge\" x=1 \"", "<a>", 100000, "\"/>"), notXml},
      {"good: plain", named("name", "Lounge"), ""},
      {"good: non-ASCII text after a byte order mark",
       "\xef\xbb\xbf" + named("name",
                              "K\xc3\xbc"
                              "che \xe2\x82\xac"),
       ""},
      {"good: a value with escaped XML", named("channelGain", "&lt;GAINS Left=&quot;-3&quot;/&gt;"), ""},
      // What the framework's writer writes for a surrogate and for code points past U+10FFFF.
      {"good: references to a surrogate and past U+10FFFF", named("name", "&#xD800;&#55296;&#1114112;&#4194303;"), ""},
  };
  enum Kind { application, window, allUsers };
  for (const Kind kind : {application, window, allUsers}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == application ? " (application settings)"
                                          : kind == window    ? " (window settings)"
                                                              : " (all-users settings)"));
      PrivateHome home;
      ScopedEnv dirs("XDG_CONFIG_DIRS", home.path() + "/etc-xdg");
      const fs::path file = str(kind == application ? settings::applicationSettingsFile()
                                : kind == window    ? settings::windowSettingsFile()
                                                    : settings::windowSettingsFallbackFile());
      ASSERT_FALSE(c.content.empty());
      writeText(file, c.content);
      testsupport::LogCapture capture;
      std::optional<settings::WindowSettings> windowSettings;
      std::shared_ptr<settings::SettingsFile> props;
      if (kind == application) {
        props = createPropertiesFile();
      } else {
        windowSettings.emplace();
      }
      settings::SettingsFile& values = kind == application ? *props : windowSettings->user();
      const fs::path aside = file.string() + ".corrupt";
      const auto warned = [&](const std::string& text) {
        for (const auto& e : capture.events())
          if (e.level == zolva::log::WARNING && e.message.find(file.string()) != std::string::npos &&
              e.message.find(text) != std::string::npos)
            return true;
        return false;
      };
      if (c.reason.empty()) {
        // (The user's file reads through to the all-users file.)
        EXPECT_TRUE(values.getValue(settings::key::name).isNotEmpty() ||
                    values.getValue(settings::key::channelGain).isNotEmpty());
        EXPECT_FALSE(warned(""));
        EXPECT_EQ(readText(file), c.content);
        EXPECT_FALSE(fs::exists(aside));
        continue;
      }
      EXPECT_EQ(values.getValue(settings::key::name, "default"), "default");
      EXPECT_EQ(values.getIntValue(settings::key::port, 0), 0);
      EXPECT_TRUE(values.getValue(settings::key::channelGain).isEmpty());
      EXPECT_TRUE(warned(c.reason));
      if (kind == allUsers) {
        EXPECT_EQ(readText(file), c.content);
        EXPECT_TRUE(warned("its defaults do not apply"));
      } else {
        EXPECT_EQ(readText(aside), c.content);
        EXPECT_FALSE(fs::exists(file));
      }
    }
  }
}

// An XML value is parsed only within the same bounds: a value that declares entities or nests
// without bound is not read (the file itself loads: its other values apply).
TEST(Settings, XmlValuesAreParsedOnlyWithinTheBounds) {
  PrivateHome home;
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  std::string overlongDeep;
  for (int i = 0; i < 200000; ++i)
    overlongDeep +=
        "\xe0\x80\xbc"
        "a>";
  std::string behindComment = "<a <!-- \" -->>", unquoted = "<GAINS Left=\"-3\" x=1 \"", quadratic;
  for (int i = 0; i < 1000000; ++i) behindComment += "<b>";
  for (int i = 0; i < 100000; ++i) unquoted += "<a>";
  for (int i = 0; i < 800000; ++i) quadratic += "<b";
  const struct {
    const char* name;
    std::string value;
    bool parsed;
    const char* reason;
  } cases[] = {
      {"an element", "<GAINS Left=\"-3\"/>", true, ""},
      {"an element after the XML declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GAINS Left=\"-3\"/>", true,
       ""},
      {"1,000,000 levels behind a comment inside a start tag", behindComment + "\">", false,
       "is not well-formed XML (not well-formed (invalid token) at line 1, column 3)"},
      {"100,000 levels behind an unquoted value", unquoted + "\"/>", false,
       "is not well-formed XML (not well-formed (invalid token) at line 1, column 19)"},
      {"800,000 opened tags in one text", quadratic, false, "is not well-formed XML"},
      {"a comment beside an element", "<!-- kept --><GAINS Left=\"-3\"/>", true, ""},
      {"a document type", "<!DOCTYPE GAINS [<!ENTITY a \"&XXa;\">]><GAINS Left=\"&a;\"/>", false,
       "declares a document type or entities, which settings never hold"},
      {"an external document type", "<!DOCTYPE GAINS SYSTEM \"/dev/zero\"><GAINS Left=\"&a;\"/>", false,
       "declares a document type or entities, which settings never hold"},
      {"200,000 levels", deep, false, "nests elements deeper than 64"},
      {"a document type behind overlong '<'",
       "\xc0\xbc!DOCTYPE GAINS [\xf0\x80\x80\xbc!ENTITY a \"&XXa;\">]><GAINS Left=\"&a;\"/>", false,
       "is not well-formed UTF-8 (at byte 0), which settings always are"},
      {"a processing instruction inside the element", "<GAINS Left=\"-3\"><?x?>y</GAINS>", false,
       "holds a processing instruction inside its elements, which settings never hold"},
      {"an open character reference at the end", "<GAINS Left=\"-3\">&#x", false,
       "holds a '&' that starts no reference the settings use"},
      {"200,000 levels opened with overlong '<'", overlongDeep, false,
       "is not well-formed UTF-8 (at byte 0), which settings always are"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    juce::PropertySet values;
    // The bytes as they are (a reference such as "&#x400003C;" in the file makes such a value).
    values.setValue(settings::key::channelGain, juce::String(juce::CharPointer_UTF8(c.value.data()),
                                                             juce::CharPointer_UTF8(c.value.data() + c.value.size())));
    testsupport::LogCapture capture;
    const std::unique_ptr<juce::XmlElement> element = settings::xmlValue(values, settings::key::channelGain);
    EXPECT_EQ(element != nullptr, c.parsed);
    if (c.parsed) {
      EXPECT_EQ(element->getDoubleAttribute("Left"), -3.0);
    } else {
      const std::string expected = std::string("Setting 'channelGain' not read: its text ") + c.reason;
      bool warned = false;
      for (const auto& e : capture.events())
        warned |= e.level == zolva::log::WARNING && e.message.rfind(expected, 0) == 0;
      EXPECT_TRUE(warned) << expected;
    }
  }
  EXPECT_EQ(settings::xmlValue(juce::PropertySet(), settings::key::channelGain), nullptr);
}

// A stored value is text until it is asked for as XML: one that hides deep nesting from a count,
// or takes a reader quadratic time, loads as the text it is, stays that text through every save,
// and is refused (with a WARNING) only when read as XML. A value that reads as XML is stored as an
// element, as the framework stores it.
TEST(Settings, StoredValuesStayTextThroughSavesAndAreReadAsXmlOnlyWithinTheBounds) {
  std::string behindComment = "<a <!-- \" -->>", unquoted = "<GAINS Left=\"-3\" x=1 \"", quadratic;
  for (int i = 0; i < 1000000; ++i) behindComment += "<b>";
  behindComment += "\">";
  for (int i = 0; i < 100000; ++i) unquoted += "<a>";
  unquoted += "\"/>";
  for (int i = 0; i < 800000; ++i) quadratic += "<b";
  const std::pair<const char*, std::string> values[] = {
      {"1,000,000 levels behind a comment inside a start tag", behindComment},
      {"100,000 levels behind an unquoted value", unquoted},
      {"800,000 opened tags", quadratic},
  };
  for (const bool window : {false, true}) {
    for (const auto& [name, value] : values) {
      SCOPED_TRACE(std::string(name) + (window ? " (window settings)" : " (application settings)"));
      PrivateHome home;
      const char* key = window ? settings::key::audioSetup : settings::key::channelGain;
      const juce::String text = juce::String::fromUTF8(value.data(), int(value.size()));
      const fs::path file = str(window ? settings::windowSettingsFile() : settings::applicationSettingsFile());
      {
        // The file as the program writes it, the value escaped in an attribute.
        juce::XmlElement document("PROPERTIES");
        auto* entry = document.createNewChildElement("VALUE");
        entry->setAttribute("name", key);
        entry->setAttribute("val", text);
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(document.writeTo(juce::File(file.string())));
      }
      for (int save = 0; save < 2; ++save) {
        testsupport::LogCapture capture;
        std::optional<settings::WindowSettings> windowSettings;
        std::shared_ptr<settings::SettingsFile> props;
        if (window) {
          windowSettings.emplace();
        } else {
          props = createPropertiesFile();
        }
        settings::SettingsFile& stored = window ? windowSettings->user() : *props;
        EXPECT_TRUE(stored.getValue(key) == text);
        EXPECT_EQ(settings::xmlValue(stored, key), nullptr);
        bool warned = false;
        for (const auto& e : capture.events())
          warned |=
              e.level == zolva::log::WARNING &&
              e.message.rfind(std::string("Setting '") + key + "' not read: its text is not well-formed XML", 0) == 0;
        EXPECT_TRUE(warned);
        EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
        // A change saves every value.
        stored.setValue(settings::key::startMinimized, save == 0);
        EXPECT_TRUE(stored.saveIfNeeded());
      }
    }
  }
}

// Files the program wrote with the framework's own writer load to the same keys and values as the
// framework reads from them, and the program writes them again byte for byte: values holding XML
// (with or without a declaration) as elements, everything else as text.
TEST(Settings, FilesTheFrameworkWroteLoadAndSaveTheSame) {
  PrivateHome home;
  const juce::File file(juce::String(str(settings::windowSettingsFile())));
  file.getParentDirectory().createDirectory();
  // Made in one piece: the framework's string grows by copying itself on every append.
  const juce::String state = juce::String::repeatedString("AbC.+", 100000);
  const std::pair<const char*, juce::String> values[] = {
      {"name", juce::String::fromUTF8("K\xc3\xbc"
                                      "che \xe2\x82\xac <&> \"'")},
      {"channelGain", "<GAINS Left=\"-3\" Right=\"1.5\"/>"},
      {"audioSetup",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <DEVICESETUP deviceType=\"JACK\" "
       "audioOutputDeviceName=\"a &amp; b\"><NESTED x=\"1\">text &lt;here&gt;</NESTED></DEVICESETUP>"},
      {"windowPosition", "10 20 300 400"},
      {"filterState", state},
      {"empty", ""},
      {"notXml", "<b<b"},
  };
  auto options = settings::windowSettingsOptions();
  options.millisecondsBeforeSaving = -1;
  {
    juce::PropertiesFile framework(file, options);
    for (const auto& [key, value] : values) framework.setValue(key, value);
    ASSERT_TRUE(framework.save());
  }
  const juce::String written = file.loadFileAsString();
  juce::PropertiesFile framework(file, options);
  {
    auto ours = settings::openPropertiesFile(file, options);
    ASSERT_EQ(ours->getAllProperties().size(), framework.getAllProperties().size());
    for (const auto& [key, value] : values) EXPECT_TRUE(ours->getValue(key) == framework.getValue(key)) << key;
    ours->setNeedsToBeSaved(true);
    ASSERT_TRUE(ours->save());
  }
  EXPECT_TRUE(file.loadFileAsString() == written);
  EXPECT_FALSE(file.getSiblingFile(file.getFileName() + ".corrupt").exists());
}

// A value whose element follows text in the same parent: the framework's one-line writer would read
// through a null pointer for it. The file loads, with that value and the other settings in it.
TEST(Settings, AValueWithAnElementAfterTextLoads) {
  PrivateHome home;
  const juce::File file(juce::String(str(settings::windowSettingsFile())));
  file.getParentDirectory().createDirectory();
  ASSERT_TRUE(file.replaceWithText(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>"
      "<VALUE name=\"mixed\"><OUTER>text<INNER a=\"0123456789012345678901234567890123456789012345678901234567890123\">"
      "<LEAF/></INNER></OUTER></VALUE><VALUE name=\"plain\" val=\"kept\"/></PROPERTIES>"));
  auto options = settings::windowSettingsOptions();
  options.millisecondsBeforeSaving = -1;
  auto ours = settings::openPropertiesFile(file, options);
  EXPECT_TRUE(ours->getValue("mixed").contains("<LEAF/>")) << ours->getValue("mixed");
  EXPECT_TRUE(ours->getValue("plain") == "kept");
}

// As the framework makes a string of a file name's bytes (which need not be well-formed UTF-8).
juce::String fromUtf8(const std::string& text) {
  return juce::String(juce::CharPointer_UTF8(text.data()), juce::CharPointer_UTF8(text.data() + text.size()));
}

// The framework's writer writes each character XML 1.0 does not allow as a character reference
// ("&#27;", "&#55296;"): a value holding one (a picture chosen in the dialog whose file name holds
// bytes such as ED A0 80, a device's name) is saved, and every setting is there at the next start,
// in the user's file and in the window file.
TEST(Settings, ValuesWithCharactersWrittenAsReferencesKeepEverySettingAcrossARestart) {
  std::string controls;
  for (char c = 1; c < 0x20; ++c)
    if (c != '\t' && c != '\n' && c != '\r') controls += c;
  controls += "\xef\xbf\xbe\xef\xbf\xbf";  // U+FFFE, U+FFFF
  // A file name's bytes as the framework makes a string of them: a surrogate (ED A0 80), code
  // points past U+10FFFF (F4 90 80 80, and the largest, FF BF BF BF), a stray continuation byte,
  // and the private character the reader marks references with (F3 B0 80 80).
  const std::string fileName = "/pics/a\xed\xa0\x80-\xf4\x90\x80\x80-\xff\xbf\xbf\xbf-\xbf-\xf3\xb0\x80\x80.png";
  const std::pair<juce::String, juce::String> values[] = {
      {"name", "Studio A"},
      {"port", "50051"},
      {"dspGain", "-6.5"},
      {"imagePath", fromUtf8("/pics/logo\x1bx.png")},
      {"controls", fromUtf8(controls)},
      {"audioSetup", "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"Out&#27;1\"/>"},
      {"picture", juce::String(juce::CharPointer_UTF8(fileName.c_str()))},
      {fromUtf8("key \xed\xb0\x80"), "1"},
      {"outputs", "<OUTPUTS a=\"Speaker&#55296;\" b=\"&#1114112;\"/>"},
  };
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "window settings" : "application settings");
    PrivateHome home;
    const fs::path file = str(window ? settings::windowSettingsFile() : settings::applicationSettingsFile());
    testsupport::LogCapture capture;
    {
      std::optional<settings::WindowSettings> windowSettings;
      std::shared_ptr<settings::SettingsFile> props;
      if (window) {
        windowSettings.emplace();
      } else {
        props = createPropertiesFile();
      }
      settings::SettingsFile& stored = window ? windowSettings->user() : *props;
      for (const auto& [key, value] : values) stored.setValue(key, value);
      EXPECT_TRUE(stored.saveIfNeeded());
    }
    EXPECT_NE(readText(file).find("logo&#27;x.png"), std::string::npos);
    std::optional<settings::WindowSettings> windowSettings;
    std::shared_ptr<settings::SettingsFile> props;
    if (window) {
      windowSettings.emplace();
    } else {
      props = createPropertiesFile();
    }
    settings::SettingsFile& stored = window ? windowSettings->user() : *props;
    for (const auto& [key, value] : values) EXPECT_TRUE(stored.getValue(key) == value) << key;
    const auto setup = settings::xmlValue(stored, settings::key::audioSetup);
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->getStringAttribute("audioOutputDeviceName") == fromUtf8("Out\x1b"
                                                                               "1"));
    const auto outputs = settings::xmlValue(stored, "outputs");
    ASSERT_NE(outputs, nullptr);
    EXPECT_TRUE(outputs->getStringAttribute("a") == fromUtf8("Speaker\xed\xa0\x80"));
    EXPECT_TRUE(outputs->getStringAttribute("b") == fromUtf8("\xf4\x90\x80\x80"));
    EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
    for (const auto& e : capture.events()) EXPECT_NE(e.level, zolva::log::WARNING) << e.message;
  }
}

// A value made from a file name's bytes the way the framework makes one, white space first and then
// a stray byte, an overlong form or a cut sequence followed by more text, is saved and read back as
// the framework decodes it: deciding whether it is stored as an element copies nothing past a block.
TEST(Settings, ValuesOfRawBytesAfterWhiteSpaceAreSavedAndReadBack) {
  const std::string tail(3000, 'A');
  std::string overlong;
  for (int i = 0; i < 1500; ++i) overlong += "\xc0\xbc";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a stray byte", " \x80" + tail},
      {"overlong forms", "\t\xc0\xbc" + overlong},
      {"a cut sequence", "  \xe0\xd9" + tail},
  };
  PrivateHome home;
  {
    const std::shared_ptr<settings::SettingsFile> props = createPropertiesFile();
    props->setValue("port", 50051);
    for (const auto& c : cases) props->setValue(c.name, fromUtf8(c.bytes));
    ASSERT_TRUE(props->save());
  }
  const std::shared_ptr<settings::SettingsFile> reread = createPropertiesFile();
  EXPECT_EQ(reread->getIntValue("port"), 50051);
  for (const auto& c : cases) {
    // What the framework decodes of the bytes (a stray byte is a NUL to it, which ends the text).
    std::string decoded;
    const std::string bytes = c.bytes;
    for (auto p = juce::CharPointer_UTF8(bytes.c_str());;) {
      const juce::juce_wchar ch = p.getAndAdvance();
      if (ch == 0) break;
      char buffer[8] = {};
      juce::CharPointer_UTF8(buffer).write(ch);
      decoded += buffer;
    }
    EXPECT_EQ(reread->getValue(c.name).toStdString(), decoded) << c.name;
  }
}

// Files the previous version wrote hold such references (its reader read them): they load whole,
// with every other setting, and a save writes them again.
TEST(Settings, FilesThePreviousVersionWroteWithCharacterReferencesLoadWhole) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n";
  const struct {
    bool window;
    std::string content;
    std::vector<std::pair<const char*, std::string>> expected;
  } cases[] = {
      {true,
       head +
           "  <VALUE name=\"audioSetup\">\n    <DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"USB&#27;[0]\" "
           "audioDeviceRate=\"48000.0\"/>\n  </VALUE>\n  <VALUE name=\"windowPosition\" val=\"10 20 300 400\"/>\n"
           "  <VALUE name=\"startMinimized\" val=\"1\"/>\n</PROPERTIES>\n",
       {{"audioSetup",
         "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"USB&#27;[0]\" audioDeviceRate=\"48000.0\"/>"},
        {"windowPosition", "10 20 300 400"},
        {"startMinimized", "1"}}},
      {false,
       head + "  <VALUE name=\"imagePath\" val=\"/pics/logo&#27;x&#65535;.png\"/>\n  <VALUE name=\"restAPI\" "
              "val=\"8080\"/>\n"
              "  <VALUE name=\"dspGain\" val=\"-6.5\"/>\n</PROPERTIES>\n",
       {{"imagePath", "/pics/logo\x1bx\xef\xbf\xbf.png"}, {"restAPI", "8080"}, {"dspGain", "-6.5"}}},
      {true,
       head + "  <VALUE name=\"filterState\" val=\"slot=3;volume=-20\"/>\n  <VALUE name=\"audioSetup\">\n"
              "    <DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"Speaker&#55296;\" "
              "audioInputDeviceName=\"In&#1114112;\"/>\n  </VALUE>\n"
              "  <VALUE name=\"windowPosition\" val=\"10 20 300 400\"/>\n</PROPERTIES>\n",
       {{"filterState", "slot=3;volume=-20"},
        {"audioSetup",
         "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"Speaker&#55296;\" "
         "audioInputDeviceName=\"In&#1114112;\"/>"},
        {"windowPosition", "10 20 300 400"}}},
      {false,
       head + "  <VALUE name=\"imagePath\" val=\"/pics/a&#55296;b&#1114112;.png\"/>\n"
              "  <VALUE name=\"restAPI\" val=\"8080\"/>\n</PROPERTIES>\n",
       {{"imagePath",
         "/pics/a\xed\xa0\x80"
         "b\xf4\x90\x80\x80.png"},
        {"restAPI", "8080"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window ? "window settings" : "application settings");
    PrivateHome home;
    const fs::path file = str(c.window ? settings::windowSettingsFile() : settings::applicationSettingsFile());
    writeText(file, c.content);
    std::optional<settings::WindowSettings> windowSettings;
    std::shared_ptr<settings::SettingsFile> props;
    if (c.window) {
      windowSettings.emplace();
    } else {
      props = createPropertiesFile();
    }
    settings::SettingsFile& stored = c.window ? windowSettings->user() : *props;
    EXPECT_EQ(stored.getAllProperties().size(), int(c.expected.size()));
    for (const auto& [key, value] : c.expected) EXPECT_TRUE(stored.getValue(key) == fromUtf8(value)) << key;
    EXPECT_EQ(readText(file), c.content);
    EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
    if (c.window) {
      const auto setup = settings::xmlValue(stored, settings::key::audioSetup);
      ASSERT_NE(setup, nullptr);
      EXPECT_TRUE(setup->getStringAttribute("audioOutputDeviceName").startsWith("USB") ||
                  setup->getStringAttribute("audioOutputDeviceName") == fromUtf8("Speaker\xed\xa0\x80"));
    }
    stored.setNeedsToBeSaved(true);
    EXPECT_TRUE(stored.save());
    std::optional<settings::WindowSettings> again;
    std::shared_ptr<settings::SettingsFile> againProps;
    if (c.window) {
      again.emplace();
    } else {
      againProps = createPropertiesFile();
    }
    settings::SettingsFile& reread = c.window ? again->user() : *againProps;
    EXPECT_EQ(reread.getAllProperties().size(), int(c.expected.size()));
    for (const auto& [key, value] : c.expected) EXPECT_TRUE(reread.getValue(key) == fromUtf8(value)) << key;
  }
}

// A save is judged by the reader first: bytes it would refuse (past the element bound or the size
// bound) never replace the file, which keeps every setting it held; up to the bounds a save is read
// back whole at the next start.
TEST(Settings, ASaveItsReaderWouldRefuseKeepsTheFileAndEverySettingInIt) {
  const auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a>";
    for (int i = 0; i < levels; ++i) text += "</a>";
    return text;
  };
  const auto keys = [](int count) {
    std::map<juce::String, juce::String> added;
    for (int i = 0; i < count; ++i) added.emplace("k" + juce::String(i), "1");
    return added;
  };
  // An element of this many children.
  const auto wide = [](int children) { return "<a>" + juce::String::repeatedString("<b/>", children) + "</a>"; };
  const std::pair<const char*, juce::String> kept[] = {{"name", "Studio A"}, {"port", "50051"}, {"dspGain", "-6.5"}};
  // The file's root, and each VALUE with its name and value.
  const int fits = int((boundedxml::Limits().maxNodes - 1) / 3) - int(std::size(kept));
  // The children of an XML value that fill the bound: besides the root, the kept keys, the value's
  // own VALUE and name, and its element.
  const int fill = int(boundedxml::Limits().maxNodes) - 1 - 3 * int(std::size(kept)) - 2 - 1;
  const struct {
    const char* name;
    std::map<juce::String, juce::String> added;
    bool saved;
    std::string reason;
    int element = -1;  // 1: stored as an element, 0: as text
  } cases[] = {
      {"as many keys as the element bound holds", keys(fits), true, ""},
      {"one key past the element bound", keys(fits + 1), false, "holds more than 16384 elements, attributes and texts"},
      {"a value nested 62 deep (an element)", {{"channelGain", nested(62)}}, true, ""},
      {"a value nested 63 deep (text)", {{"channelGain", nested(63)}}, true, ""},
      // Judged by what the whole file holds, the keys before it too: one element more than fits is
      // stored as text.
      {"an XML value that fills the element bound", {{"zValue", wide(fill)}}, true, "", 1},
      {"an XML value a few elements past what fits (text)", {{"zValue", wide(fill + 4)}}, true, "", 0},
      {"a value of 17 MiB",
       {{"filterState", juce::String::repeatedString("x", 17 << 20)}},
       false,
       "past the bound of 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    const fs::path file = str(settings::applicationSettingsFile());
    for (const auto& [key, value] : kept) createPropertiesFile()->setValue(key, value);
    const std::string before = readText(file);
    testsupport::LogCapture capture;
    {
      auto props = createPropertiesFile();
      props->getAllProperties().addMap(c.added);
      props->setNeedsToBeSaved(true);
      EXPECT_EQ(props->save(), c.saved);
      bool warned = false;
      for (const auto& e : capture.events())
        warned |= e.level == zolva::log::WARNING &&
                  e.message.rfind("Settings not saved ('" + file.string() + "'", 0) == 0 &&
                  e.message.find(c.reason) != std::string::npos &&
                  e.message.find("the file keeps what it held") != std::string::npos;
      EXPECT_EQ(warned, !c.saved);
      props->setNeedsToBeSaved(false);
    }
    if (!c.saved) {
      EXPECT_EQ(readText(file), before);
    }
    if (c.element >= 0) {
      EXPECT_EQ(readText(file).find("<b/>") != std::string::npos, c.element == 1);
    }
    auto reread = createPropertiesFile();
    EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
    for (const auto& [key, value] : kept) EXPECT_TRUE(reread->getValue(key) == value) << key;
    EXPECT_EQ(reread->getAllProperties().size(), int(std::size(kept) + (c.saved ? c.added.size() : 0)));
    if (c.saved && c.added.count("channelGain")) {
      const auto element = settings::xmlValue(*reread, settings::key::channelGain);
      ASSERT_NE(element, nullptr);
      int depth = 1;
      for (auto* e = element.get(); e->getFirstChildElement() != nullptr; e = e->getFirstChildElement()) ++depth;
      EXPECT_EQ(depth, c.added.at("channelGain").length() / 7);
    }
  }
}

// Keys that share a long start load as fast as keys of the same size that do not (a list that
// compares each key with every earlier one takes the square of their count times that start).
TEST(Settings, KeysSharingALongStartLoadAsFastAsOthersOfTheSameSize) {
  PrivateHome home;
  const int count = 1000;
  const std::string start(1500, 'p');
  const auto file = [&](bool shared) {
    const juce::File made(juce::String(home.path()) + (shared ? "/shared.config" : "/benign.config"));
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    for (int i = 0; i < count; ++i) {
      const std::string number = std::to_string(10000 + i);
      text += "<VALUE name=\"" + (shared ? start + number : number + start) + "\" val=\"1\"/>\n";
    }
    writeText(made.getFullPathName().toStdString(), text + "</PROPERTIES>\n");
    return made;
  };
  auto options = settings::applicationSettingsOptions();
  options.doNotSave = true;
  const auto seconds = [&](const juce::File& made) {
    return testsupport::leastCpuSeconds(
        3, [&](int) { ASSERT_EQ(settings::openPropertiesFile(made, options)->getAllProperties().size(), count); });
  };
  const double shared = seconds(file(true)), benign = seconds(file(false));
  // A quadratic list takes some hundred times the benign load.
  EXPECT_LT(shared, 4 * benign) << shared << " s against " << benign << " s";
}

// A key written twice reads as the framework's reader read it: the later value, in the place of the
// first.
TEST(Settings, AKeyWrittenTwiceKeepsTheLaterValueInTheFirstPlace) {
  PrivateHome home;
  const fs::path file = str(settings::applicationSettingsFile());
  writeText(file,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"restAPI\" val=\"8080\"/>\n"
            "  <VALUE name=\"name\" val=\"Studio A\"/>\n  <VALUE name=\"restAPI\" val=\"9090\"/>\n</PROPERTIES>\n");
  juce::PropertiesFile framework(juce::File(file.string()), settings::applicationSettingsOptions());
  auto props = createPropertiesFile();
  EXPECT_EQ(props->getAllProperties().getAllKeys(), framework.getAllProperties().getAllKeys());
  EXPECT_EQ(props->getAllProperties().getAllValues(), framework.getAllProperties().getAllValues());
  EXPECT_EQ(props->getAllProperties().getAllKeys(), juce::StringArray({"restAPI", "name"}));
  EXPECT_EQ(props->getIntValue(settings::key::restAPI), 9090);
}

// What loads can be saved: the writer gives every key a value and writes every character past
// ASCII as a reference, so a file is judged at its start by what the writer will make of it. Keys
// written without a value load, up to the bound the writer keeps, and take a change; past it the
// file is kept aside at once rather than refusing every later save.
TEST(Settings, AFileThatLoadsIsOneTheProgramCanSave) {
  const auto valueless = [](int count) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"port\" val=\"50051\"/>\n";
    for (int i = 0; i < count; ++i) text += "  <VALUE name=\"k" + std::to_string(i) + "\"/>\n";
    return text + "</PROPERTIES>\n";
  };
  // Each key the writer writes takes three nodes; the root one.
  const int fits = int((boundedxml::Limits().maxNodes - 1) / 3) - 1;
  std::string wide = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES><VALUE name=\"name\" val=\"";
  for (int i = 0; i < 3 << 20; ++i) wide += "\xc3\xa9";  // 6 MiB here, 18 MiB as "&#233;"
  wide += "\"/></PROPERTIES>\n";
  const struct {
    const char* name;
    std::string content;
    const char* reason;  // empty: loads, and saves a change
  } cases[] = {
      // With the port, and the picture added below, as many keys as fit.
      {"valueless keys up to the bound", valueless(fits - 2), ""},
      {"valueless keys past the bound", valueless(5500),
       "holds more than 16384 elements, attributes and texts once the program writes it"},
      {"text that the writer's references take past the size bound", wide,
       "bytes, past the bound of 16777216 once the program writes it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    const fs::path file = str(settings::applicationSettingsFile());
    writeText(file, c.content);
    testsupport::LogCapture capture;
    auto props = createPropertiesFile();
    const fs::path aside = file.string() + ".corrupt";
    if (*c.reason == '\0') {
      EXPECT_EQ(props->getIntValue(settings::key::port), 50051);
      EXPECT_EQ(props->getAllProperties().size(), fits - 1);
      props->setValue(settings::key::imagePath, "/pics/a.png");
      EXPECT_FALSE(props->needsToBeSaved());
      auto reread = createPropertiesFile();
      EXPECT_EQ(reread->getValue(settings::key::imagePath), "/pics/a.png");
      EXPECT_EQ(reread->getAllProperties().size(), fits);
      EXPECT_FALSE(fs::exists(aside));
      for (const auto& e : capture.events()) EXPECT_LT(e.level, zolva::log::WARNING) << e.message;
      continue;
    }
    EXPECT_EQ(props->getAllProperties().size(), 0);
    EXPECT_EQ(readText(aside), c.content);
    bool warned = false;
    for (const auto& e : capture.events())
      warned |= e.level == zolva::log::WARNING && e.message.find(aside.string()) != std::string::npos &&
                e.message.find(c.reason) != std::string::npos;
    EXPECT_TRUE(warned);
    // The fresh file takes changes.
    props->setValue(settings::key::restAPI, 8080);
    EXPECT_EQ(createPropertiesFile()->getIntValue(settings::key::restAPI), 8080);
  }
}

// Keys the standard library's string hash (whose seed is fixed) gives one value: a shared start,
// then for each key a block of eight bytes of its own and one that cancels it in the hash's state.
// The same keys with a block that cancels nothing are the distinct keys of the same size. Only
// printable characters that an attribute holds as they are.
std::vector<std::string> keysOfOneHash(int count, std::size_t startLength, bool collide) {
  constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ull;
  std::uint64_t inverse = mul;  // (Newton's iteration for the inverse modulo 2^64)
  for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
  const auto mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const auto block = [&](std::uint64_t k) { return mix(k * mul) * mul; };
  const auto unblock = [&](std::uint64_t v) { return mix(v * inverse) * inverse; };
  const auto load = [](const char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
  };
  const std::string start(startLength, 'k');
  const std::size_t length = startLength + 16;
  std::uint64_t state = 0xc70f6907ull ^ (length * mul);
  for (std::size_t at = 0; at < startLength; at += 8) state = (state ^ block(load(start.data() + at))) * mul;
  const auto printable = [](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      const auto c = char((v >> (8 * i)) & 0xFF);
      if (c < 0x20 || c > 0x7E || c == '"' || c == '&' || c == '<') return false;
    }
    return true;
  };
  std::vector<std::string> keys;
  for (std::uint64_t n = 0; int(keys.size()) < count; ++n) {
    char own[9];
    std::snprintf(own, sizeof own, "%08llx", static_cast<unsigned long long>(n));
    const std::uint64_t after = (state ^ block(load(own))) * mul;
    // The state after the second block is the same for every key, or one of each key's own.
    const std::uint64_t target = collide ? 0x5eed5eed5eed5eedull : 0x5eed5eed5eed5eedull + n;
    const std::uint64_t cancel = unblock(after ^ target);
    if (!printable(cancel)) continue;
    std::string key = start + own;
    key.append(reinterpret_cast<const char*>(&cancel), 8);
    keys.push_back(std::move(key));
  }
  return keys;
}

// Reading keys stays linear however they were chosen: keys that share one hash value load within a
// small factor of distinct keys of the same size (a hash table takes the square of their count).
TEST(Settings, KeysChosenToShareAHashLoadAsFastAsDistinctKeys) {
  PrivateHome home;
  const int count = 5000;
  const auto file = [&](bool collide) {
    const std::vector<std::string> keys = keysOfOneHash(count, 1008, collide);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    for (const auto& key : keys) text += "<VALUE name=\"" + key + "\" val=\"1\"/>\n";
    const std::string path = home.path() + (collide ? "/colliding.config" : "/distinct.config");
    writeText(path, text + "</PROPERTIES>\n");
    return std::make_pair(juce::File(path), keys);
  };
  const auto [colliding, collidingKeys] = file(true);
  const auto [distinct, distinctKeys] = file(false);
  const std::hash<std::string_view> hash;
  for (const auto& key : collidingKeys) {
    if (hash(key) != hash(collidingKeys.front()))
      GTEST_SKIP() << "the standard library's string hash is not the one these keys were made for";
  }
  EXPECT_NE(hash(distinctKeys[0]), hash(distinctKeys[1]));
  auto options = settings::applicationSettingsOptions();
  options.doNotSave = true;
  const auto seconds = [&](const juce::File& made) {
    return testsupport::leastCpuSeconds(
        3, [&](int) { ASSERT_EQ(settings::openPropertiesFile(made, options)->getAllProperties().size(), count); });
  };
  const double shared = seconds(colliding), benign = seconds(distinct);
  EXPECT_LT(shared, 3 * benign) << shared << " s against " << benign << " s";
}

// The files on the pieces the tests below break.
struct FileUnderTest {
  bool window;
  std::optional<settings::WindowSettings> windowSettings;
  std::shared_ptr<settings::SettingsFile> props;

  explicit FileUnderTest(bool isWindow) : window(isWindow) {
    if (window) {
      windowSettings.emplace();
    } else {
      props = createPropertiesFile();
    }
  }
  settings::SettingsFile& stored() { return window ? windowSettings->user() : *props; }
  // As the program ends: the window settings and the last owner of the application file save.
  void quit() {
    windowSettings.reset();
    props.reset();
  }
};

// A save that the system refuses (a full disk, a read-only folder, a folder in the file's place)
// keeps the old file whole and no temporary file, returns false, and is told once however often
// it is tried again, at quit too; the next save that succeeds says so.
TEST(Settings, SavesTheSystemRefusesKeepTheOldFileAndAreToldOnce) {
  enum Fault { fullDisk, readOnlyFolder, folderInPlace };
  const struct {
    const char* name;
    Fault fault;
    std::string reason;  // "@" stands for the file
  } faults[] = {
      // A limit on the size of files fails a write as a full disk does.
      {"a full disk", fullDisk, "Could not write '@': File too large"},
      {"a read-only folder", readOnlyFolder, "Could not create a temporary file for '@': Permission denied"},
      {"a folder in the file's place", folderInPlace, "'@' is a folder"},
  };
  for (const bool window : {false, true}) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(f.name) + (window ? " (window settings)" : " (application settings)"));
      PrivateHome home;
      const fs::path file = str(window ? settings::windowSettingsFile() : settings::applicationSettingsFile());
      {
        FileUnderTest old(window);
        old.stored().setValue(settings::key::name, "Studio A");
        old.stored().setValue(settings::key::restAPI, 8080);
        ASSERT_TRUE(old.stored().saveIfNeeded());
      }
      const std::string before = readText(file);
      std::string reason = f.reason;
      reason.replace(reason.find('@'), 1, file.string());
      testsupport::LogCapture capture;
      FileUnderTest changed(window);
      // (At the start a folder there is moved aside like any file that does not load.)
      if (f.fault == folderInPlace) {
        fs::remove(file);
        fs::create_directory(file);
      }
      const auto underFault = [&](const std::function<void()>& act) {
        if (f.fault == fullDisk) {
          rlimit old{};
          ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
          const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
          rlimit small = old;
          small.rlim_cur = 4096;
          ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
          act();
          ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
          std::signal(SIGXFSZ, oldHandler);
        } else if (f.fault == readOnlyFolder) {
          ::chmod(file.parent_path().c_str(), 0555);
          ::chmod(home.path().c_str(), 0755);
          testsupport::runUnprivileged(act);
          ::chmod(file.parent_path().c_str(), 0755);
        } else {
          act();
        }
      };
      underFault([&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
          changed.stored().setValue(settings::key::filterState, juce::String::repeatedString("s", 20000 + attempt));
          changed.stored().setValue(settings::key::restAPI, 9000 + attempt);
          EXPECT_FALSE(changed.stored().save());
          EXPECT_TRUE(changed.stored().needsToBeSaved());
        }
        changed.quit();
      });
      int told = 0;
      for (const auto& e : capture.events()) {
        if (e.message.find("Settings not saved") == std::string::npos) continue;
        ++told;
        EXPECT_EQ(e.level, zolva::log::ERROR);
        EXPECT_EQ(e.message, "Settings not saved (" + reason + "); the file keeps what it held");
      }
      EXPECT_EQ(told, 1);
      if (f.fault == folderInPlace) {
        EXPECT_TRUE(fs::is_directory(file));
        fs::remove(file);
      } else {
        EXPECT_EQ(readText(file), before);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
          left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{file.filename().string()});
      }
      // Once the fault is gone, a change is saved, and the log says so.
      FileUnderTest later(window);
      later.stored().setValue(settings::key::restAPI, 9090);
      EXPECT_TRUE(later.stored().save());
      EXPECT_TRUE(capture.has(zolva::log::INFO, "Settings saved to '" + file.string() + "' again"));
      later.quit();
      EXPECT_EQ(FileUnderTest(window).stored().getIntValue(settings::key::restAPI), 9090);
    }
  }
}

// The all-users file is never moved: one beyond the bounds is passed over.
TEST(WindowSettings, AllUsersFileBeyondTheBoundsIsPassedOver) {
  PrivateHome home;
  const std::string system = home.path() + "/etc-xdg";
  ScopedEnv dirs("XDG_CONFIG_DIRS", system);
  std::string deep = "<PROPERTIES><VALUE name=\"startMinimized\" val=\"1\"/>";
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  const fs::path commonFile = str(settings::windowSettingsFallbackFile());
  writeText(commonFile, deep);
  testsupport::LogCapture capture;
  settings::WindowSettings window;
  EXPECT_FALSE(window.user().getBoolValue(settings::key::startMinimized, false));
  EXPECT_EQ(fs::file_size(commonFile), deep.size());
  EXPECT_TRUE(capture.has(zolva::log::WARNING, "Settings file not read ('" + commonFile.string() +
                                                   "' nests elements deeper than 64); its defaults do not apply"));
}

TEST(ApplicationSettings, EmptyFileLoadsAsEmptySetWithoutBeingKept) {
  PrivateHome home;
  writeText(str(settings::applicationSettingsFile()), "");
  auto props = createPropertiesFile();
  EXPECT_FALSE(fs::exists(str(settings::applicationSettingsFile()) + ".corrupt"));
  props->setValue(settings::key::imagePath, "x");
  EXPECT_EQ(createPropertiesFile()->getValue(settings::key::imagePath), "x");
}

TEST(ApplicationSettings, UnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  PrivateHome home;
  const fs::path file = str(settings::applicationSettingsFile());
  writeText(file, "<PROPERTIES><broken");
  ::chmod(file.parent_path().c_str(), 0555);
  ::chmod(home.path().c_str(), 0755);
  testsupport::runUnprivileged([&] {
    auto props = createPropertiesFile();
    props->setValue(settings::key::restAPI, 99);
    EXPECT_EQ(props->getIntValue(settings::key::restAPI), 99);
  });
  ::chmod(file.parent_path().c_str(), 0755);
  EXPECT_EQ(readText(file), "<PROPERTIES><broken");
  EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
}

TEST(WindowSettings, UserFileFallsBackToTheAllUsersFileAndSavesOnlyItself) {
  PrivateHome home;
  const std::string system = home.path() + "/etc-xdg";
  ScopedEnv dirs("XDG_CONFIG_DIRS", system + ":/nowhere");
  const fs::path commonFile = str(settings::windowSettingsFallbackFile());
  ASSERT_EQ(commonFile.string().rfind(system, 0), 0u);
  const std::string commonText =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
      "  <VALUE name=\"startMinimized\" val=\"1\"/>\n  <VALUE name=\"windowPosition\" val=\"10 10 400 300\"/>\n"
      "</PROPERTIES>\n";
  writeText(commonFile, commonText);
  {
    settings::WindowSettings window;
    EXPECT_EQ(window.user().getFile(), settings::windowSettingsFile());
    EXPECT_TRUE(window.user().getBoolValue(settings::key::startMinimized, false));
    EXPECT_FALSE(window.user().getBoolValue(settings::key::closeMinimizeToTray, false));
    window.user().setValue(settings::key::windowPosition, "20 20 640 480");
    window.user().setValue(settings::key::filterState, "AAAA");
    // The change waits for the save delay (or the object's end).
    EXPECT_FALSE(settings::windowSettingsFile().exists());
    EXPECT_EQ(window.user().getValue(settings::key::windowPosition), "20 20 640 480");
  }
  juce::PropertiesFile reread(settings::windowSettingsFile(), settings::windowSettingsOptions());
  EXPECT_EQ(reread.getValue(settings::key::windowPosition), "20 20 640 480");
  EXPECT_EQ(reread.getValue(settings::key::filterState), "AAAA");
  EXPECT_FALSE(reread.containsKey(settings::key::startMinimized));
  EXPECT_EQ(readText(commonFile), commonText);
  // The processor state belongs to the window file, never to the application settings.
  EXPECT_FALSE(createPropertiesFile()->containsKey(settings::key::filterState));
}

}  // namespace
