/*
 * Applies channel layouts to a model and checks the speakers, inputs and system name that come
 * out. A named channel set is described from its own channels, reordered by channelMapping if that
 * holds a valid order; a discrete set is described by the JSON text in customChannelsConfig. Both
 * fields therefore have to be set before the layout is applied. The start-up tests put the
 * document in the configuration folder instead, where it is read while the model is built. Tests
 * of refused input check that the description stays as it was and, where a message is expected,
 * that the log gives the reason.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ModelFixture.h"
#include "support/TestSupport.h"

namespace {

using modeltest::Model;
namespace ep = zio::endpoint;
using Set = juce::AudioChannelSet;

// Runs updateSpeakers on the message thread, by way of the fixture. The 0 is only a value for the
// lambda to return; nobody reads it.
void applyLayout(Model& model, const Set& set) {
  model.onMessageThread([&](plugindata::PluginData& m) {
    m.updateSpeakers(set);
    return 0;
  });
}

// The names come in speaker order, so an index into the result is also the speaker's position in
// the layout.
std::vector<std::string> speakerNames(Model& model) {
  std::vector<std::string> names;
  for (const auto& s : model->serverInfo->getSpeakerInfos()) names.push_back(s.name());
  return names;
}

// The stored channel order of one layout, as the channel order list writes it.
juce::var channelOrder(const Set& set, const juce::String& order) {
  // The result is a list holding one pair, [description, order]. The layout's description is the
  // key, so the order counts only for the set it was written for, for example the 5.1 description
  // with "L,R,Ls,Rs,C,Lfe".
  juce::Array<juce::var> pair{juce::var(set.getDescription()), juce::var(order)};
  return juce::var(juce::Array<juce::var>{juce::var(pair)});
}

TEST(PluginDataLayouts, NamedLayoutGivesSpeakersInputsAndSystemName) {
  apptest::TempHome home;
  Model model(home);
  applyLayout(model, Set::create5point1());
  const auto speakers = model->serverInfo->getSpeakerInfos();
  const auto inputs = model->serverInfo->getInputInfos();
  ASSERT_EQ(speakers.size(), 6u);
  ASSERT_EQ(inputs.size(), 6u);
  EXPECT_EQ(speakerNames(model),
            (std::vector<std::string>{"Left", "Right", "Centre", "LFE", "Left Surround", "Right Surround"}));
  // Left and right speakers of a pair share a group, while centre and LFE stand alone: 1 for the
  // front pair, 2 for the centre, 3 for the LFE, 4 for the surrounds. Index 3 is the LFE, which is
  // why the type checks below single it out.
  const int groups[] = {1, 1, 2, 3, 4, 4};
  for (int i = 0; i < 6; ++i) {
    const auto& s = speakers[size_t(i)];
    EXPECT_EQ(s.group_id(), groups[i]) << s.name();
    EXPECT_EQ(s.associated_input().i(), i);
    EXPECT_EQ(s.type(), i == 3 ? ep::SUBWOOFER_SPEAKER : ep::FULLRANGE_SPEAKER);
    EXPECT_EQ(inputs[size_t(i)].channel_index(), i);
    EXPECT_EQ(inputs[size_t(i)].type(), i == 3 ? ep::CHANNEL_TYPE_LFE : ep::CHANNEL_TYPE_DEFAULT);
  }
  EXPECT_EQ(model->serverInfo->getDeviceInfo().system_name(), "5.1");
  EXPECT_EQ(model->serverInfo->getDeviceInfo().num_speakers(), 6);
  EXPECT_EQ(model->outputChannelSet, Set::create5point1());
  EXPECT_EQ(model->inputChannelSet, Set::create5point1());
}

TEST(PluginDataLayouts, SystemNameCountsHeightAndLfeChannels) {
  // The name reads ear-level channels, LFE channels, height channels. 7.1.4 has 7 + 1 + 4 = 12
  // channels. A zero LFE count is still written, as in "2.0" and "7.0.2", but the third part is
  // dropped when there are no height channels.
  const struct {
    Set set;
    const char* name;
  } cases[] = {{Set::stereo(), "2.0"},
               {Set::create7point1point4(), "7.1.4"},
               {Set::create5point1point2(), "5.1.2"},
               {Set::create7point0point2(), "7.0.2"},
               {Set::mono(), "1.0"}};
  apptest::TempHome home;
  // One model serves the whole table, so each layout must fully replace the one before it. Going
  // from the twelve speakers of 7.1.4 to the eight of 5.1.2 would show any left over.
  Model model(home);
  for (const auto& c : cases) {
    applyLayout(model, c.set);
    EXPECT_EQ(model->serverInfo->getDeviceInfo().system_name(), c.name) << c.set.getDescription();
    EXPECT_EQ(model->serverInfo->getSpeakerInfos().size(), size_t(c.set.size()));
  }
}

// A stored order moves channels inside the layout; an order that is not a permutation of the
// layout's channels is refused as a whole.
TEST(PluginDataLayouts, ChannelOrderPlacesSpeakersOnlyWhenItIsAPermutation) {
  // centre and lfe are the positions expected afterwards. An accepted order puts them at 4 and 5,
  // as in L, R, Ls, Rs, C, Lfe; a refused or empty one leaves the layout's own order L, R, C, Lfe,
  // Ls, Rs, which has them at 2 and 3. Only a refused order warns; an empty one counts as none
  // given.
  const struct {
    juce::String order;
    int centre, lfe;
    bool warned;
  } cases[] = {
      {"L,R,Ls,Rs,C,Lfe", 4, 5, false},
      {"L,R,Ls,Rs,C,Lfe,", 4, 5, false},  // as the channel order list stores it
      {"L,R,Ls,Rs,C,Lfe,,", 2, 3, true},  // one comma after each name, no more
      {"", 2, 3, false},
      {"L,R,C", 2, 3, true},                // too short: Lfe, Ls, Rs would have no place
      {"L,R,C,C,Lfe,Ls", 2, 3, true},       // C twice, Rs missing
      {"L,R,Ls,Rs,C,Lfe,Tfl", 2, 3, true},  // a channel beyond the layout
      {"l,r,ls,rs,c,lfe", 2, 3, true},      // abbreviations are case-sensitive
  };
  for (const auto& c : cases) {
    // A new model for each case keeps the order and the layout of the previous case from carrying
    // over.
    apptest::TempHome home;
    Model model(home);
    model->channelMapping = channelOrder(Set::create5point1(), c.order);
    // Opened after construction, so that only warnings from applying the layout are counted.
    testsupport::LogCapture log;
    applyLayout(model, Set::create5point1());
    const auto names = speakerNames(model);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[size_t(c.centre)], "Centre") << c.order;
    EXPECT_EQ(names[size_t(c.lfe)], "LFE") << c.order;
    const auto speakers = model->serverInfo->getSpeakerInfos();
    // Reordering moves the names but not the wiring: the speaker at position i still takes input
    // i.
    for (size_t i = 0; i < speakers.size(); ++i) EXPECT_EQ(speakers[i].associated_input().i(), int(i));
    bool warned = false;
    for (const auto& e : log.events()) warned = warned || e.level == zolva::log::WARNING;
    EXPECT_EQ(warned, c.warned) << c.order;
    // Tfl is not part of 5.1, so its index is -1, even in the case whose stored order names it.
    EXPECT_EQ(model->getChannelIndexForType(Set::create5point1(), Set::topFrontLeft), -1);
  }
}

// Eight channels in the order L, R, C, Lfe, Ls, Rs, Tl, Tr. Five full-range speakers, one
// subwoofer and two Atmos speakers give the system name "5.1.2". The second input carries a
// channel_index of 7 although it stands at position 1, so that a reader which trusted that number
// would be caught. BadDocument cases cut their fragments out of this exact text, spaces included.
const char* const kDocument512 = R"({
  "inputInfo": [{"name": "L"}, {"name": "R", "channel_index": 7}, {"name": "C"}, {"name": "Lfe", "type": "CHANNEL_TYPE_LFE"},
                {"name": "Ls"}, {"name": "Rs"}, {"name": "Tl"}, {"name": "Tr"}],
  "speakerInfo": [
    {"name": "L", "type": "FULLRANGE_SPEAKER", "group_id": 1, "associated_input": {"i": 0}},
    {"name": "R", "type": "FULLRANGE_SPEAKER", "group_id": 1, "associated_input": {"i": 1}},
    {"name": "C", "type": "FULLRANGE_SPEAKER", "group_id": 2, "associated_input": {"i": 2}},
    {"name": "Sub", "type": "SUBWOOFER_SPEAKER", "group_id": 3, "associated_input": {"i": 3}},
    {"name": "Ls", "type": "FULLRANGE_SPEAKER", "group_id": 4, "associated_input": {"i": 4}},
    {"name": "Rs", "type": "FULLRANGE_SPEAKER", "group_id": 4, "associated_input": {"i": 5}},
    {"name": "Tl", "type": "DOLBY_ATMOS_SPEAKER", "group_id": 14, "associated_input": {"i": 6}},
    {"name": "Tr", "type": "DOLBY_ATMOS_SPEAKER", "group_id": 14, "associated_input": {"i": 7}}
  ],
  "channelSet": "Custom"
})";

TEST(PluginDataLayouts, CustomDocumentDescribesADiscreteLayout) {
  apptest::TempHome home;
  Model model(home);
  model->customChannelsConfig = kDocument512;
  juce::var json;
  // The count has to match the discrete set applied next, which also has eight channels.
  EXPECT_EQ(model->getJSONNumChannels(json), 8);
  applyLayout(model, Set::discreteChannels(8));
  const auto info = model->serverInfo->getDeviceInfo();
  EXPECT_EQ(info.system_name(), "5.1.2");
  EXPECT_EQ(info.num_speakers(), 8);
  const auto speakers = model->serverInfo->getSpeakerInfos();
  ASSERT_EQ(speakers.size(), 8u);
  EXPECT_EQ(speakers[3].type(), ep::SUBWOOFER_SPEAKER);
  EXPECT_EQ(speakers[7].group_id(), 14);
  const auto inputs = model->serverInfo->getInputInfos();
  ASSERT_EQ(inputs.size(), 8u);
  // The index comes from the position in the array: the R input, written with 7, is reported as 1.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(inputs[size_t(i)].channel_index(), i) << "the element's own index is not kept";
  EXPECT_EQ(inputs[3].type(), ep::CHANNEL_TYPE_LFE);
}

// A bad document is reported and changes nothing: the description keeps the layout it had.
TEST(PluginDataLayouts, BadDocumentChangesNothing) {
  const std::string good = kDocument512;
  // Replaces the first occurrence only. If the fragment is not in the document, find() gives npos
  // and replace() throws std::out_of_range, so an edit of the document that breaks a case stops
  // the test instead of silently passing the good text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    std::string document;
    const char* error;    // empty: the document does not count as one
    const char* refusal;  // why the reader refused it (empty: it was read)
  } cases[] = {
      {replaced("\"group_id\": 4, \"associated_input\": {\"i\": 5}", "\"volume\": 4"), "speakerInfo format error", ""},
      {replaced("\"speakerInfo\"", "\"speakers\""), "", ""},  // no speakers: nothing to apply
      {replaced("{\"name\": \"Tl\"}", "{\"name\": \"Tl\", \"colour\": 1}"), "inputInfo format error", ""},
      {replaced("\"inputInfo\"", "\"inputs\""), "inputInfo element not found", ""},
      {replaced("\"SUBWOOFER_SPEAKER\"", "\"HORN\""), "speakerInfo format error", ""},
      {replaced("\"group_id\": 1,", "\"group_id\": \"one\","), "speakerInfo format error", ""},
      {"{\"speakerInfo\": [{\"name\": \"x\"}], \"inputInfo\": " + std::string(100, '[') + std::string(100, ']') + "}",
       "", "nested deeper than 32 levels"},
      // Brackets hidden behind a single-quoted string, which the framework's parser read.
      {"{\"speakerInfo\": ['\"', " + std::string(900000, '['), "", "syntax error while parsing value"},
      {"not json", "", "syntax error"},
  };
  for (const auto& c : cases) {
    apptest::TempHome home;
    Model model(home);
    // A 5.1 layout goes in first. It differs from both the built-in description and the 5.1.2 of
    // the document, so the checks can tell "kept" from "reset" and from "applied".
    applyLayout(model, Set::create5point1());
    // A copy of the state, not a handle to it, so that the second layout cannot alter what is
    // compared.
    const auto before = *model->serverInfo->state();
    model->customChannelsConfig = c.document;
    testsupport::LogCapture log;
    applyLayout(model, Set::discreteChannels(8));
    const auto after = model->serverInfo->state();
    EXPECT_EQ(after->deviceInfo.system_name(), "5.1") << c.document;
    ASSERT_EQ(after->speakerInfos.size(), before.speakerInfos.size());
    ASSERT_EQ(after->inputInfos.size(), before.inputInfos.size());
    for (size_t i = 0; i < before.speakerInfos.size(); ++i)
      EXPECT_EQ(after->speakerInfos[i].name(), before.speakerInfos[i].name());
    // This looks at the first character: an empty text means that no message is demanded, not that
    // the log must be silent. A case with both texts empty checks only the unchanged description.
    if (*c.error) {
      EXPECT_TRUE(log.has(zolva::log::ERROR, std::string("Error parsing channels.json: ") + c.error)) << c.document;
    }
    if (*c.refusal) {
      bool warned = false;
      // rfind(text, 0) == 0 tests whether the message starts with the text. The reason is searched
      // for anywhere after that, as the parser's wording around it may vary.
      for (const auto& e : log.events())
        warned |= e.level == zolva::log::WARNING && e.message.rfind("Custom layout document not read: ", 0) == 0 &&
                  e.message.find(c.refusal) != std::string::npos;
      // The document is cut to 60 characters because one of the cases is 900,000 brackets long.
      EXPECT_TRUE(warned) << c.document.substr(0, 60);
    }
  }
}

TEST(PluginDataLayouts, SpeakersChangedIsToldOncePerChange) {
  apptest::TempHome home;
  Model model(home);
  std::atomic<int> heard{0};
  auto view = model.onMessageThread([&](plugindata::PluginData& m) {
    return std::make_shared<parameter::Parameter<bool>::View>(&m.speakersChanged, [&](const bool&) { ++heard; });
  });
  // Each layout is applied twice in a row or returns after another one. Starting from the empty
  // set, the expected counts are 1, 1, 2, 2, 3: a repeated layout adds nothing, but going back to
  // stereo counts as a change.
  const Set layouts[] = {Set::stereo(), Set::stereo(), Set::create5point1(), Set::create5point1(), Set::stereo()};
  int expected = 0;
  Set previous = model->outputChannelSet;
  for (const Set& set : layouts) {
    applyLayout(model, set);
    // The listener is called later, from a queued job, so the count is read only once the model
    // has settled.
    model.settle();
    if (set != previous) ++expected;
    previous = set;
    EXPECT_EQ(heard.load(), expected) << set.getDescription();
  }
  // The view is released on the message thread, where it was made, and while the model it points
  // into still exists.
  model.onMessageThread([&](plugindata::PluginData&) {
    view.reset();
    return 0;
  });
}

// The layout file is read at start-up only when it is not the default "channels.json" and the
// Teltra stage is on.
TEST(PluginDataLayouts, LayoutFileAtStartUp) {
  // A null setting or teltra leaves that key out, so the default applies. The third case shows
  // that the Teltra stage is on by default: the file is read with no teltra key given. write says
  // whether the document is put on disk, and expected whether the model starts with it.
  const struct {
    const char* file;
    const char* setting;
    const char* teltra;
    bool write, expected;
  } cases[] = {
      {"channels.json", nullptr, nullptr, true, false},  // the default name never counts
      {"channels.json", "channels.json", "FULL", true, false},
      {"studio.json", "studio.json", nullptr, true, true},
      {"studio.json", "studio.json", "IIR", true, true},
      {"studio.json", "studio.json", "NONE", true, false},
      {"studio.json", "studio.json", "FULL", false, false},  // missing
      {"layouts", "layouts", "FULL", false, false},          // a folder
  };
  for (const auto& c : cases) {
    apptest::TempHome home;
    const auto folder = home.config() / "Zolva";
    std::filesystem::create_directories(folder);
    // With write false, "studio.json" is simply absent, while "layouts" exists as a folder, so a
    // mere check for existence would not be enough to pass.
    if (c.write) {
      std::ofstream(folder / c.file) << kDocument512;
    } else if (std::string(c.file) == "layouts") {
      std::filesystem::create_directories(folder / c.file);
    }
    modeltest::Settings settings;
    if (c.setting) settings["channelsConfig"] = c.setting;
    if (c.teltra) settings["teltra"] = c.teltra;
    Model model(home, settings);
    EXPECT_EQ(model->startWithUserJSONChannels(), c.expected) << c.file;
    // The document must reach the description and both channel sets. Otherwise the two built-in
    // speakers remain and the output set is still empty, as no layout has been applied.
    if (c.expected) {
      EXPECT_EQ(model->serverInfo->getDeviceInfo().system_name(), "5.1.2");
      EXPECT_EQ(model->outputChannelSet, Set::discreteChannels(8));
      EXPECT_EQ(model->inputChannelSet, Set::discreteChannels(8));
    } else {
      EXPECT_EQ(model->serverInfo->getSpeakerInfos().size(), 2u) << c.file;
      EXPECT_EQ(model->outputChannelSet, Set());
    }
  }
}

// Layout files the framework's parser would have read leniently or without bound: brackets hidden
// behind a single-quoted string (which any count of brackets skips as a string to the end),
// brackets written as overlong forms, plain nesting. Each is refused with a WARNING and the model
// starts with its own layout; a sound file beside them is read.
TEST(PluginDataLayouts, HostileLayoutFilesAreRefusedWithAWarning) {
  // Repeats a whole string, which std::string(n, c) cannot do; the overlong bracket takes two
  // bytes.
  const auto times = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The reason is the part of the parser's message that tells the cases apart. The bytes c1 9b
  // would decode to 1 * 64 + 27 = 91, the code of '[', but UTF-8 forbids the longer form, so the
  // text must fail as badly encoded before its nesting matters. The last case holds two valid
  // documents in a row and must fail at the second.
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"brackets behind a single-quoted quote", "{\"speakerInfo\": ['\"', " + times(900000, "["),
       "syntax error while parsing value"},
      {"overlong brackets", "{\"speakerInfo\": " + times(200000, "\xc1\x9b") + "}", "not well-formed UTF-8"},
      {"900,000 brackets", times(900000, "["), "nested deeper than 32 levels"},
      {"a layout document written twice", std::string(kDocument512) + kDocument512, "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apptest::TempHome home;
    const auto folder = home.config() / "Zolva";
    std::filesystem::create_directories(folder);
    const auto file = folder / "studio.json";
    std::ofstream(file, std::ios::binary) << c.text;
    // The file is read while the model is built, so the capture has to be running by then.
    testsupport::LogCapture log;
    Model model(home, {{"channelsConfig", "studio.json"}});
    EXPECT_EQ(model->serverInfo->getSpeakerInfos().size(), 2u);
    EXPECT_EQ(model->outputChannelSet, Set());
    // The full path is part of the expected text, so a warning about some other file does not
    // count.
    const std::string said = "Layout file '" + file.string() + "' is no JSON document: ";
    bool named = false;
    for (const auto& e : log.events())
      named |= e.level == zolva::log::WARNING && e.message.rfind(said, 0) == 0 &&
               e.message.find(c.reason) != std::string::npos;
    EXPECT_TRUE(named) << said << c.reason;
  }
}

// A layout setting may name any file: a device or a huge one is not read (the program once read
// /dev/zero until it ran out of memory), and the model starts with its own layout.
TEST(PluginDataLayouts, LayoutFileBeyondItsBoundIsNotRead) {
  // The link has no end to read to and is refused by its kind; the large file is a regular one and
  // is refused by its size.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to /dev/zero" : "300 MB");
    apptest::TempHome home;
    const auto folder = home.config() / "Zolva";
    std::filesystem::create_directories(folder);
    const auto file = folder / "studio.json";
    if (link) {
      std::filesystem::create_symlink("/dev/zero", file);
    } else {
      std::ofstream(file) << kDocument512;
      // 300u << 20 is 314,572,800 bytes, 300 times the bound of 1,048,576. The file starts with a
      // valid document, so reading just its beginning and accepting that would show up as eight
      // speakers.
      std::filesystem::resize_file(file, 300u << 20);  // the document, then zero bytes (sparse)
    }
    testsupport::LogCapture log;
    Model model(home, {{"channelsConfig", "studio.json"}});
    EXPECT_EQ(model->serverInfo->getSpeakerInfos().size(), 2u);
    EXPECT_EQ(model->outputChannelSet, Set());
    // Both texts begin with the quote that closes the path opened in the expected message below.
    const std::string reason = link ? "' is no regular file" : "' is larger than 1048576 bytes";
    EXPECT_TRUE(log.has(zolva::log::WARNING, "Layout file not read: '" + file.string() + reason));
    // Refusing must leave the user's file alone: the link is still a link and the large file has
    // kept its size.
    EXPECT_TRUE(link ? std::filesystem::is_symlink(file) : std::filesystem::file_size(file) == 300u << 20);
  }
}

}  // namespace
