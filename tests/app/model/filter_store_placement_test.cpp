/*
 * Checks how the output layout decides where filter slots are stored and which speakers get the
 * corrections from the settings. Each test applies layouts through applyLayout, which runs
 * updateSpeakers on the message thread, and then reads the store path, the slots, the log or the
 * device's override maps. A layout change switches the store to another folder, so slots come and
 * go with it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "ModelFixture.h"
#include "support/TestSupport.h"

namespace {

using modeltest::Model;
namespace ep = zio::endpoint;
using Set = juce::AudioChannelSet;

// With -1 instead of a slot number, the tests expect the folder of the layout itself, ending in a
// slash.
std::string storeFolder(Model& model) { return model->filterManager->filterStorePath(-1); }

// Callers check the outcome on the next line, so they rely on the lambda having finished when
// onMessageThread returns.
void applyLayout(Model& model, const Set& set) {
  model.onMessageThread([&](plugindata::PluginData& m) {
    m.updateSpeakers(set);
    return 0;
  });
}

// A custom layout document of ear-level speakers, subwoofers and height speakers.
juce::String layoutDocument(int ear, int sub, int height) {
  juce::String speakers, inputs;
  const auto add = [](juce::String& list, const juce::String& element) {
    list += (list.isEmpty() ? "" : ",") + element;
  };
  int n = 0;
  for (int i = 0; i < ear + sub + height; ++i, ++n) {
    // The index alone decides the type, in the order ear, sub, height. For 7, 1, 4, speakers S0 to
    // S6 are full range, S7 is the subwoofer and S8 to S11 are height speakers, each fed by the
    // input of the same index.
    const char* type = i < ear ? "FULLRANGE_SPEAKER" : i < ear + sub ? "SUBWOOFER_SPEAKER" : "DOLBY_ATMOS_SPEAKER";
    add(speakers, "{\"name\": \"S" + juce::String(i) + "\", \"type\": \"" + type +
                      "\", \"group_id\": 1, \"associated_input\": {\"i\": " + juce::String(i) + "}}");
    add(inputs, "{\"name\": \"I" + juce::String(i) + "\"}");
  }
  return "{\"inputInfo\": [" + inputs + "], \"speakerInfo\": [" + speakers + "], \"channelSet\": \"Custom\"}";
}

TEST(PluginDataFilterStore, EachOutputLayoutHasItsOwnFolder) {
  apptest::TempHome home;
  Model model(home);
  const std::string root = (home.config() / "Zolva" / "filters").string() + "/";
  EXPECT_EQ(model->filterStoreRoot, root);
  // Before the processor's first layout there is none: the store is parked in mono/custom_/.
  EXPECT_EQ(storeFolder(model), root + "mono/custom_/");

  const struct {
    Set set;
    std::string folder;
  } cases[] = {
      {Set::stereo(), root},
      {Set::mono(), root + "mono/1_channels/"},
      {Set::create7point1(), root + "multi/8_channels/"},
      {Set::create5point1(), root + "multi/6_channels/"},
      {Set::discreteChannels(2), root},
  };
  // One model goes through all rows, so each row also tests the switch away from the layout before
  // it.
  for (const auto& c : cases) {
    applyLayout(model, c.set);
    EXPECT_EQ(storeFolder(model), c.folder) << c.set.getDescription();
  }
  // A custom layout is named after its speakers.
  model->customChannelsConfig = layoutDocument(7, 1, 4);
  // The document has to be in place before the layout is applied, and the channel count matches
  // it: 7 + 1 + 4 = 12.
  applyLayout(model, Set::discreteChannels(12));
  EXPECT_EQ(storeFolder(model), root + "multi/custom_7_1_4/");
  EXPECT_EQ(model->serverInfo->getDeviceInfo().system_name(), "7.1.4");
}

TEST(PluginDataFilterStore, SameLayoutTwiceReloadsOnce) {
  apptest::TempHome home;
  Model model(home);
  // Capturing starts after construction, so the count covers just the two calls below.
  testsupport::LogCapture log;
  applyLayout(model, Set::create5point1());
  applyLayout(model, Set::create5point1());
  const std::string folder = model->filterStoreRoot + "multi/6_channels/";
  EXPECT_EQ(log.count(zolva::log::INFO, "Filter store path updated: " + folder), 1);
}

// Slots belong to the layout they were stored under.
TEST(PluginDataFilterStore, SlotStoredUnderOneLayoutIsSeenOnlyThere) {
  apptest::TempHome home;
  Model model(home);
  applyLayout(model, Set::create5point1());
  ep::FilterSlot slot;
  slot.mutable_info()->set_name("surround");
  model->filterManager->setFilterForSlot(4, std::make_shared<ep::FilterSlot>(slot), {}, "");
  EXPECT_TRUE(std::filesystem::is_directory(model->filterStoreRoot + "multi/6_channels/4"));

  applyLayout(model, Set::stereo());
  EXPECT_FALSE(model->filterManager->slotExists(4));
  // Returning to the first layout shows that the switch to stereo hid the slot and did not delete
  // it.
  applyLayout(model, Set::create5point1());
  ASSERT_TRUE(model->filterManager->slotExists(4));
  EXPECT_EQ(model->filterManager->getFilterInSlot(4)->info().name(), "surround");
}

// The corrections of the settings reach the device by speaker name, white space removed and case
// kept; what the settings do not name (or cannot say) leaves the device's maps alone.
TEST(PluginDataFilterStore, ChannelCorrectionsAreMatchedBySpeakerName) {
  const struct {
    const char* name;
    modeltest::Settings settings;
    // Keyed by speaker index. In the first row, topfrontright gets no entry because its case
    // differs, "0.25ms" is read as 0.25, and "abc" still makes an entry, of 0.
    std::map<int, double> gains, delays;
  } cases[] = {
      {"by name",
       {{"channelGain", "<GAIN Left=\"-1.5\" TopFrontLeft=\"2\" topfrontright=\"3\"/>"},
        {"channelDelay", "<DELAY Right=\"0.25ms\" Left=\"abc\"/>"}},
       {{0, -1.5}, {6, 2.0}},
       {{0, 0.0}, {1, 0.25}}},
      {"no attributes", {{"channelGain", "<GAIN/>"}}, {}, {}},
      {"no XML", {{"channelGain", "Left=-1.5"}, {"channelDelay", "1 ms everywhere"}}, {}, {}},
      {"absent", {}, {}, {}},
  };
  for (const auto& c : cases) {
    apptest::TempHome home;
    Model model(home, c.settings);
    testsupport::LogCapture log;
    applyLayout(model, Set::create5point1point4());  // Left, Right, ... Top Front Left at 6
    EXPECT_EQ(model->endpointDevice->channelGainOverrides(), c.gains) << c.name;
    EXPECT_EQ(model->endpointDevice->channelDelayOverrides(), c.delays) << c.name;
    // The name is a const char*, so it is turned into a string to compare text instead of
    // addresses.
    if (std::string(c.name) == "no XML") {
      EXPECT_TRUE(
          log.has(zolva::log::WARNING, "Setting 'channelGain' is no XML document; the corrections stay as they were"));
    }
  }
}

}  // namespace
