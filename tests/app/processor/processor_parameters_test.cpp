// Construction and host parameters: the parameter table, the bridges both ways, the device name.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ProcessorTestSupport.h"
#include "app/model/PluginData.h"
#include "support/TestSupport.h"

using namespace processortest;

namespace {

// Settings are cleared before a test body runs, so a value one test writes, such as "inputEQ",
// does not shape the processor another test constructs. Where the environment cannot be set up,
// the test is skipped rather than failed: a skip raised in SetUp keeps the body from running.
class ProcessorParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ensureEnvironment(why)) GTEST_SKIP() << why;
    clearSettings();
  }
};

// Values are in the parameter's own units, not the host's normalised 0 to 1, and flags are ranges
// from 0 to 1 like the rest.
struct Expected {
  const char* id;
  const char* name;
  float min, max, defaultValue;
};

// Matches by position, so the order of the parameters is checked as well as their content. A
// failed ASSERT leaves only this helper; the calling test goes on.
void expectTable(PluginProcessor& processor, const std::vector<Expected>& table) {
  const auto& parameters = processor.getParameters();
  ASSERT_EQ(parameters.size(), int(table.size()));
  for (size_t i = 0; i < table.size(); ++i) {
    // The ID, the range and the conversion belong to the ranged type, not to the base class the
    // processor lists, hence the cast and the null check before anything is read.
    auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(parameters[int(i)]);
    ASSERT_NE(parameter, nullptr);
    SCOPED_TRACE(table[i].id);
    EXPECT_EQ(parameter->getParameterID(), table[i].id);
    EXPECT_EQ(parameter->getName(100), table[i].name);
    EXPECT_FLOAT_EQ(parameter->getNormalisableRange().start, table[i].min);
    EXPECT_FLOAT_EQ(parameter->getNormalisableRange().end, table[i].max);
    // The default is kept normalised and must be converted before comparing: on a linear range
    // from -50 to 0, 0.75 becomes -12.5.
    EXPECT_FLOAT_EQ(parameter->convertFrom0to1(parameter->getDefaultValue()), table[i].defaultValue);
    EXPECT_TRUE(parameter->isAutomatable());
  }
}

}  // namespace

// Six common parameters and eight slot offsets make 14; the two EQ parameters make 16.
TEST_F(ProcessorParameters, TableHasFourteenParametersWithoutInputEqAndSixteenWithIt) {
  std::vector<Expected> table = {
      {"gain", "Gain", -50, 0, -12.5f},
      {"filterEnabled", "Filter Enabled", 0, 1, 1},
      {"delayCompensation", "Delay Compensation", 0, 1, 1},
      {"gainCompensation", "Gain Compensation", 0, 1, 1},
      {"filterSlot", "Filter Slot", 0, 7, 0},
      {"channelSet", "Channel Index", 1, 33, 1},
  };
  std::vector<Expected> offsets(8);
  // IDs count slots from 1 but names count from 0, so index 3 pairs "gainOffsetSlot4" with "Gain
  // Offset Filter Slot 3". Hosts and saved states refer to the IDs, so neither numbering can be
  // shifted to match the other.
  static const char* offsetIds[] = {"gainOffsetSlot1", "gainOffsetSlot2", "gainOffsetSlot3", "gainOffsetSlot4",
                                    "gainOffsetSlot5", "gainOffsetSlot6", "gainOffsetSlot7", "gainOffsetSlot8"};
  static const char* offsetNames[] = {"Gain Offset Filter Slot 0", "Gain Offset Filter Slot 1",
                                      "Gain Offset Filter Slot 2", "Gain Offset Filter Slot 3",
                                      "Gain Offset Filter Slot 4", "Gain Offset Filter Slot 5",
                                      "Gain Offset Filter Slot 6", "Gain Offset Filter Slot 7"};
  for (int i = 0; i < 8; ++i) offsets[size_t(i)] = {offsetIds[i], offsetNames[i], -10, 10, 0};

  {
    auto processor = makeStandaloneProcessor();
    auto without = table;
    without.insert(without.end(), offsets.begin(), offsets.end());
    expectTable(*processor, without);
    EXPECT_EQ(processor->getParameterState().getParameter("lowEQ"), nullptr);
    // The list's size has to agree with the "channelSet" range of 1 to 33 above.
    EXPECT_EQ(processor->getChannelSetList().size(), 33);
  }
  // Written between the two processors: the first is already gone, and the second finds the
  // setting when it is constructed.
  writeSetting("inputEQ", true);
  {
    auto processor = makeStandaloneProcessor();
    auto with = table;
    // The EQ parameters stand before the offsets, which moves the offsets from positions 6 to 13
    // to positions 8 to 15.
    with.push_back({"lowEQ", "Low EQ", -2, 7, 0});
    with.push_back({"highEQ", "High EQ", -3, 4, 0});
    with.insert(with.end(), offsets.begin(), offsets.end());
    expectTable(*processor, with);
  }
}

TEST_F(ProcessorParameters, ConstructionLogsTheVersionAndPushesTheHostDefaultsToTheModel) {
  // The capture has to exist before the processor, since the messages looked for are logged during
  // construction.
  testsupport::LogCapture log;
  auto processor = makeStandaloneProcessor();
  bool created = false;
  for (const auto& event : log.events()) {
    // Only the start of the message is compared, so the test holds for any version number.
    if (event.function == "PluginProcessor" && event.message.rfind("Created: Zolva Harth Processor version: ", 0) == 0)
      created = true;
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(
      log.has(zolva::log::INFO, "uuid: " + processor->getDeviceInfo().unique_device_identifier(), "PluginProcessor"));

  auto& model = *processor->getModel();
  std::vector<int> selected;
  // The view is attached before the first pump, so it sees the host default arrive. The test then
  // looks at the first recorded index, because the refusal can add a later one.
  parameter::Parameter<ActiveSlot>::View view(&model.activeSlot,
                                              [&](const ActiveSlot& slot) { selected.push_back(slot.index); });
  pump();
  // The model's active slot starts at -1: the host default 0 reaches it (the empty store then
  // refuses it, and the model names none).
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(selected.front(), 0);
  EXPECT_FLOAT_EQ(model.speakerGain.get(), -12.5f);
  EXPECT_TRUE(model.operationMode.get().filtering_enabled());
  EXPECT_TRUE(model.operationMode.get().delay_enabled());
  EXPECT_TRUE(model.operationMode.get().gain_enabled());
}

// The host has eight offsets but the model has a single gainOffset, which has to follow whichever
// slot is selected.
TEST_F(ProcessorParameters, SlotAndGainOffsetBridgesCarryOnlyTheSelectedSlotsOffset) {
  auto processor = makeStandaloneProcessor();
  auto& model = *processor->getModel();
  std::vector<int> selected;
  parameter::Parameter<ActiveSlot>::View view(&model.activeSlot,
                                              [&](const ActiveSlot& slot) { selected.push_back(slot.index); });
  // Because IDs count from 1, this is the offset of slot index 3, and the next line sets that of
  // index 2. Selecting 3 must therefore give 2.5, and selecting 2 must give -1.
  setHost(*processor, "gainOffsetSlot4", 2.5f);
  setHost(*processor, "gainOffsetSlot3", -1.0f);
  pump();
  EXPECT_FLOAT_EQ(model.gainOffset.get(), 0.0f);  // slot 0 is selected: its offset is 0

  setHost(*processor, "filterSlot", 3);
  pump();
  EXPECT_NE(std::find(selected.begin(), selected.end(), 3), selected.end());  // selected (the store is empty)
  EXPECT_FLOAT_EQ(model.gainOffset.get(), 2.5f);

  setHost(*processor, "filterSlot", 2);
  pump();
  EXPECT_FLOAT_EQ(model.gainOffset.get(), -1.0f);
  // This ID belongs to slot index 4 while index 2 is selected.
  setHost(*processor, "gainOffsetSlot5", 7.0f);  // another slot's offset: the model keeps slot 2's
  pump();
  EXPECT_FLOAT_EQ(model.gainOffset.get(), -1.0f);
}

TEST_F(ProcessorParameters, ModelChangesReachTheHostParametersOnTheirGrid) {
  auto processor = makeStandaloneProcessor();
  auto& model = *processor->getModel();
  pump();

  // Another writer's gain off the 0.1 dB grid comes back snapped, and the model follows.
  model.speakerGain.set(-1, -12.34f);
  // Changes cross the bridge asynchronously, so the test pumps until the value arrives. The
  // tolerance of 1e-4 is far below the 0.04 between -12.34 and the snapped -12.3.
  ASSERT_TRUE(pumpUntil([&] { return std::abs(hostValue(*processor, "gain") - -12.3f) < 1e-4f; }));
  ASSERT_TRUE(pumpUntil([&] { return std::abs(model.speakerGain.get() - -12.3f) < 1e-4f; }));

  // An operation mode writes all three flags.
  zio::endpoint::OperationMode mode;
  // Filtering and delay leave their default of on while gain stays on, so a bridge that swapped
  // gain with either of the others would fail the checks below.
  mode.set_filtering_enabled(false);
  mode.set_gain_enabled(true);
  mode.set_delay_enabled(false);
  model.operationMode.set(-1, mode);
  ASSERT_TRUE(pumpUntil([&] { return hostValue(*processor, "filterEnabled") == 0.0f; }));
  EXPECT_EQ(hostValue(*processor, "gainCompensation"), 1.0f);
  EXPECT_EQ(hostValue(*processor, "delayCompensation"), 0.0f);

  // A slot chosen elsewhere moves "filterSlot"; -1 (none plays: the device refused the slot) leaves
  // the user's selection in "filterSlot", and the model keeps naming none.
  model.activeSlot.set(-1, ActiveSlot{5});
  ASSERT_TRUE(pumpUntil([&] { return hostValue(*processor, "filterSlot") == 5.0f; }));
  model.activeSlot.set(-1, ActiveSlot{-1});
  // The model's listeners run in order: once a later change has reached the host parameters, the
  // -1 has reached them too.
  model.speakerGain.set(-1, -6.0f);
  ASSERT_TRUE(pumpUntil([&] { return std::abs(hostValue(*processor, "gain") - -6.0f) < 1e-4f; }));
  EXPECT_EQ(hostValue(*processor, "filterSlot"), 5.0f);
  EXPECT_EQ(model.activeSlot.get().index, -1);
}

// Counts what the processor tells its host about itself.
struct HostDisplay : juce::AudioProcessorListener {
  // The listener interface requires both callbacks; parameter changes are left uncounted because
  // only display updates matter here.
  void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override { ++updates; }
  int updates = 0;
};

TEST_F(ProcessorParameters, SetDeviceNameRenamesOnlyOnAChange) {
  auto processor = makeStandaloneProcessor();
  auto& model = *processor->getModel();
  // Runs before the listener is added, so updates delivered here are not counted as renames.
  pump(50);
  HostDisplay host;
  processor->addListener(&host);
  const std::string current = model.serverInfo->getDeviceInfo().name();
  processor->setDeviceName(juce::String(current));
  EXPECT_EQ(model.serverInfo->getDeviceInfo().name(), current);
  EXPECT_EQ(host.updates, 0) << "the same name is no rename";
  processor->setDeviceName("Studio");
  EXPECT_EQ(model.serverInfo->getDeviceInfo().name(), "Studio");
  EXPECT_EQ(host.updates, 1) << "a new name updates the host's display once";
  processor->setDeviceName("Studio");
  EXPECT_EQ(host.updates, 1) << "the same name again is no rename";
  // The listener lives on the stack and is destroyed before the processor, so it must be detached
  // first or the processor would keep a dangling pointer.
  processor->removeListener(&host);
}

TEST_F(ProcessorParameters, UuidIsStableAndVersionFour) {
  const juce::String id = PluginProcessor::getUuId();
  EXPECT_EQ(id, PluginProcessor::getUuId());
  // The length is asserted before single characters are read. In the 36-character form, index 14
  // opens the third group and holds the version, and index 19 opens the fourth and holds the
  // variant, which is 8, 9, a or b.
  ASSERT_EQ(id.length(), 36);
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(juce::String("89ab").containsChar(id[19]));
}
