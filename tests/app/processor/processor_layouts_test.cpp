// Channel sets and layouts, and the saved state, on a headless processor.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ProcessorTestSupport.h"
#include "app/base/ChannelTables.h"
#include "app/model/PluginData.h"
#include "support/TestSupport.h"

using namespace processortest;

namespace {

// Every test starts with cleared settings, so a value stored by one test cannot change the next.
// The tests are headless: they drive a processor through host values, prepares and state blocks,
// then read the result from the model.
class ProcessorLayouts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // GTEST_SKIP returns from SetUp at once, so the settings are not cleared, and the test body
    // does not run either.
    if (!ensureEnvironment(why)) GTEST_SKIP() << why;
    clearSettings();
  }

  // Layout ids count from 1 while the list counts from 0, hence the + 1. A name that is not in the
  // list gives -1 + 1 = 0, which is the id of no layout, so a misspelt name does not pick a
  // neighbour.
  static int idOf(PluginProcessor& processor, const juce::String& name) {
    return processor.getChannelSetList().indexOf(name) + 1;
  }
};

// Six speakers, each fed by its own input, so applying it must give a set of six discrete
// channels. Tests also compare this text character by character after a save and restore, so its
// line breaks and spaces are part of the expected value.
const char* kSixSpeakerDocument =
    R"({"inputInfo":[{"name":"A"},{"name":"B"},{"name":"C"},{"name":"D"},{"name":"E"},{"name":"F"}],
  "speakerInfo":[{"name":"A","type":"FULLRANGE_SPEAKER","group_id":1,"associated_input":{"i":0}},
                 {"name":"B","type":"FULLRANGE_SPEAKER","group_id":1,"associated_input":{"i":1}},
                 {"name":"C","type":"FULLRANGE_SPEAKER","group_id":2,"associated_input":{"i":2}},
                 {"name":"D","type":"SUBWOOFER_SPEAKER","group_id":3,"associated_input":{"i":3}},
                 {"name":"E","type":"FULLRANGE_SPEAKER","group_id":4,"associated_input":{"i":4}},
                 {"name":"F","type":"FULLRANGE_SPEAKER","group_id":4,"associated_input":{"i":5}}],
  "channelSet":"Custom"})";

}  // namespace

TEST_F(ProcessorLayouts, ListHasTheLayoutNamesInKeyOrderWithCustomLast) {
  auto processor = makeStandaloneProcessor();
  const auto& list = processor->getChannelSetList();
  ASSERT_EQ(list.size(), 33);
  // Pairs of id and name, picked from across the list. The ids are what the "channelSet" parameter
  // holds, so an entry inserted in the middle would give stored selections another meaning. Custom
  // has id 33, the size of the list, which makes it the last one.
  const std::vector<std::pair<int, const char*>> table = {{1, "1st Order Ambisonics"},
                                                          {2, "2nd Order Ambisonics"},
                                                          {3, "3rd Order Ambisonics"},
                                                          {5, "5th Order Ambisonics"},
                                                          {6, "2.1 Surround"},
                                                          {8, "4.1 Surround"},
                                                          {10, "5.1 Surround"},
                                                          {21, "7.1.4 Surround"},
                                                          {22, "9.1.4 Surround"},
                                                          {24, "LCR"},
                                                          {28, "Mono"},
                                                          {32, "Stereo"},
                                                          {33, "Custom"}};
  for (const auto& [id, name] : table) EXPECT_EQ(list[id - 1], name) << id;
}

TEST_F(ProcessorLayouts, SelectionsApplyOnlyWhatTheDeviceCanPlay) {
  // The capture has to exist before the selections are made, because several steps are told apart
  // only by the message they log.
  testsupport::LogCapture log;
  auto processor = makeStandaloneProcessor();
  prepare(*processor, 8);
  auto& model = *processor->getModel();
  ASSERT_EQ(processor->getMaximumOutputChannels(), 8);

  // Id 1 is the parameter's default: it never changes anything.
  EXPECT_FALSE(processor->resetProcessorWithChannelSet(1, true));

  // The call returns false here although the layout is applied, and false again below where one is
  // refused. The return value therefore does not tell the two apart, and the model's channel set
  // is what shows the outcome.
  EXPECT_FALSE(processor->resetProcessorWithChannelSet(idOf(*processor, "5.1 Surround"), false));
  EXPECT_EQ(model.outputChannelSet, juce::AudioChannelSet::create5point1());
  EXPECT_EQ(model.serverInfo->state()->inputInfos.size(), 6u);
  EXPECT_EQ(processor->currentChannelSetToDropDownID(), idOf(*processor, "5.1 Surround"));

  // Without the force flag, a second request for the current layout stops at the "Same layout"
  // check.
  EXPECT_FALSE(processor->resetProcessorWithChannelSet(idOf(*processor, "5.1 Surround"), false));
  EXPECT_TRUE(log.has(zolva::log::INFO, "No change: Same layout"));

  // 7.1.4 needs 12 channels and the device has 8, so the 5.1 set chosen before must stay.
  EXPECT_FALSE(processor->resetProcessorWithChannelSet(idOf(*processor, "7.1.4 Surround"), false));
  EXPECT_TRUE(log.has(zolva::log::INFO, "No change: Not enough channels"));
  EXPECT_EQ(model.outputChannelSet, juce::AudioChannelSet::create5point1());

  // The custom document's speakers must fit as well.
  model.customChannelsConfig = kSixSpeakerDocument;
  // Six speakers fit the eight outputs, so the document is applied as six discrete channels.
  EXPECT_FALSE(processor->resetProcessorWithChannelSet(33, true));
  EXPECT_EQ(model.outputChannelSet, juce::AudioChannelSet::discreteChannels(6));
  EXPECT_EQ(processor->currentChannelSetToDropDownID(), 33);
  // The document has nine speakers and no inputs, one speaker more than the eight outputs. It is
  // refused even though the call is forced, so the limit goes by the speakers and the force flag
  // does not lift it.
  juce::String nine = "{\"inputInfo\":[],\"speakerInfo\":[";
  for (int i = 0; i < 9; ++i) nine << (i ? "," : "") << "{\"name\":\"S" << i << "\",\"type\":\"FULLRANGE_SPEAKER\"}";
  nine << "]}";
  model.customChannelsConfig = nine;
  // The 7.1.4 attempt has already logged the same message, so only a count that grows by one
  // proves that this call was refused too.
  const int before = log.count(zolva::log::INFO, "No change: Not enough channels");
  EXPECT_FALSE(processor->resetProcessorWithChannelSet(33, true));
  EXPECT_EQ(log.count(zolva::log::INFO, "No change: Not enough channels"), before + 1);
  EXPECT_EQ(model.outputChannelSet, juce::AudioChannelSet::discreteChannels(6));
}

TEST_F(ProcessorLayouts, BusLayoutsAndFallbackSets) {
  auto processor = makeStandaloneProcessor();
  auto layoutWith = [](int outputs) {
    juce::AudioProcessor::BusesLayout layout;
    layout.outputBuses.add(juce::AudioChannelSet::discreteChannels(outputs));
    return layout;
  };
  EXPECT_FALSE(processor->checkBusesLayoutSupported(layoutWith(0)));
  EXPECT_FALSE(processor->checkBusesLayoutSupported(layoutWith(37)));
  EXPECT_TRUE(processor->checkBusesLayoutSupported(layoutWith(16)));
  // The check is more than a query: once it accepts 16 outputs, that width is the processor's
  // maximum, with no prepare in between.
  EXPECT_EQ(processor->getMaximumOutputChannels(), 16);

  EXPECT_EQ(processor->getValidChannelsSetWithNumChannels(6), juce::AudioChannelSet::create5point1());
  EXPECT_EQ(processor->getValidChannelsSetWithNumChannels(12), juce::AudioChannelSet::create7point1point4());
  // No named layout has 13 channels. The fallback is wider than asked for: 16 channels whose type
  // values run from 0 to 15. That is not the same set as discreteChannels(16), whose types come
  // from JUCE's separate discrete range.
  const auto thirteen = processor->getValidChannelsSetWithNumChannels(13);
  ASSERT_EQ(thirteen.size(), 16);
  for (int type = 0; type < 16; ++type) EXPECT_EQ(int(thirteen.getTypeOfChannel(type)), type);
}

// The holder reopens the device after blocks ran (a one-channel open first, then two): the stored
// selection applies only when the device can play it, so the default id 1 (a four-channel set)
// never leaves a stereo device silent.
TEST_F(ProcessorLayouts, AReopenedDeviceGetsOnlyASelectionItCanPlay) {
  auto processor = makeStandaloneProcessor();
  ASSERT_FLOAT_EQ(hostValue(*processor, "channelSet"), 1.0f);
  juce::MidiBuffer midi;
  // The third open repeats the second, so a reopen at an unchanged width must keep stereo as well.
  const std::vector<std::pair<int, juce::AudioChannelSet>> opens = {
      {1, juce::AudioChannelSet::mono()}, {2, juce::AudioChannelSet::stereo()}, {2, juce::AudioChannelSet::stereo()}};
  for (const auto& [outputs, expected] : opens) {
    SCOPED_TRACE(outputs);
    prepare(*processor, outputs);
    EXPECT_EQ(processor->getOutputChannelSet(), expected);
    EXPECT_EQ(processor->getModel()->outputChannelSet, expected);
    juce::AudioBuffer<float> buffer(outputs, 512);
    buffer.clear();
    // A block runs after each prepare, so the next open meets a processor that has already played.
    processor->processBlock(buffer, midi);
  }

  // A selection that fits is kept across a reopen.
  setHost(*processor, "channelSet", float(idOf(*processor, "Mono")));
  // The host's new value has to be taken up before the device is reopened.
  pump();
  prepare(*processor, 1);
  prepare(*processor, 2);
  // Mono fits one output and two, so the wider reopen must not replace it with stereo as it did
  // for the default selection.
  EXPECT_EQ(processor->getOutputChannelSet(), juce::AudioChannelSet::mono());
}

TEST_F(ProcessorLayouts, RoutingTextParsesTwoDigitsPerChannel) {
  auto processor = makeStandaloneProcessor();
  auto& model = *processor->getModel();
  // Each pair of characters gives the source input of one output. "0100" splits into "01" and
  // "00", so output 0 takes input 1 and output 1 takes input 0. "0A" reads as 0, " 2" as 2, and
  // "-1" stays negative. The empty text comes last on purpose: it follows a row that left 2 and
  // -1, so it also shows that old entries are reset.
  const std::vector<std::pair<const char*, std::vector<int>>> table = {
      {"0100", {1, 0, 0, 0}},
      {"0A03", {0, 3, 0, 0}},
      {" 2-1", {2, -1, 0, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const auto& [text, expected] : table) {
    model.customChannelsRouting = text;
    processor->setUpCustomChannelRouting();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(processor->getRouting(int(i)), expected[i]) << text << i;
    // Entries beyond the end of the text read as 0.
    EXPECT_EQ(processor->getRouting(35), 0);
  }
}

TEST_F(ProcessorLayouts, SavedStateRoundTripsOnAFreshProcessor) {
  juce::MemoryBlock saved;
  {
    // This processor is destroyed at the end of the block, before the second one is made, so the
    // two never exist side by side and the saved block carries the state across.
    auto processor = makeStandaloneProcessor();
    prepare(*processor, 8);
    auto& model = *processor->getModel();
    setHost(*processor, "gain", -20.0f);
    setHost(*processor, "filterSlot", 4);
    setHost(*processor, "gainOffsetSlot2", 1.5f);
    processor->setDeviceName("Living Room");
    model.customChannelsRouting = "0100";
    model.customChannelsConfig = kSixSpeakerDocument;
    model.channelMapping = juce::JSON::parse(R"([["5.1 Surround","L,R,Ls,Rs,C,Lfe"]])");
    pump();
    processor->getStateInformation(saved);
  }
  auto processor = makeStandaloneProcessor();
  auto& model = *processor->getModel();
  // The view records each slot the model is given. Slot 4 is replaced again soon after, so reading
  // the final value would miss it, and the view must be attached before the state is restored.
  std::vector<int> selected;
  parameter::Parameter<ActiveSlot>::View view(&model.activeSlot,
                                              [&](const ActiveSlot& slot) { selected.push_back(slot.index); });
  processor->setStateInformation(saved.getData(), int(saved.getSize()));
  pump();
  EXPECT_FLOAT_EQ(hostValue(*processor, "gain"), -20.0f);
  EXPECT_FLOAT_EQ(hostValue(*processor, "filterSlot"), 4.0f);
  EXPECT_FLOAT_EQ(hostValue(*processor, "gainOffsetSlot2"), 1.5f);
  EXPECT_EQ(model.serverInfo->getDeviceInfo().name(), "Living Room");
  EXPECT_EQ(model.customChannelsRouting, "0100");
  // The test does not call setUpCustomChannelRouting, so restoring the state must parse the
  // routing text as well as store it.
  EXPECT_EQ(processor->getRouting(0), 1);
  EXPECT_EQ(model.customChannelsConfig, kSixSpeakerDocument);
  // The order list is compared as serialised JSON. JUCE writes a space after the comma between
  // elements, which is why the expected text differs from the one parsed above.
  EXPECT_EQ(juce::JSON::toString(model.channelMapping, true), R"([["5.1 Surround", "L,R,Ls,Rs,C,Lfe"]])");
  pump();
  // The model is asked for slot 4 (which the empty store then refuses: the model names none).
  EXPECT_NE(std::find(selected.begin(), selected.end(), 4), selected.end());
  EXPECT_FLOAT_EQ(model.speakerGain.get(), -20.0f);
}

TEST_F(ProcessorLayouts, DamagedOrPartialStateKeepsWhatItDoesNotName) {
  auto processor = makeStandaloneProcessor();
  auto& model = *processor->getModel();
  setHost(*processor, "gain", -30.0f);
  model.customChannelsRouting = "0302";
  // The second blob needs an explicit length because it contains a zero byte, at which a plain C
  // string would end.
  const std::vector<std::string> blobs = {std::string(), std::string("\x07garbage\xff\x00\x01", 12),
                                          std::string(4096, '\xff')};
  for (const auto& blob : blobs) {
    processor->setStateInformation(blob.data(), int(blob.size()));
    EXPECT_FLOAT_EQ(hostValue(*processor, "gain"), -30.0f);
    EXPECT_EQ(model.customChannelsRouting, "0302");
  }

  // A tree without the routing property keeps the model's routing.
  juce::ValueTree tree("PluginProcessorState");
  juce::MemoryBlock block;
  juce::MemoryOutputStream stream(block, false);
  tree.writeToStream(stream);
  // The stream may keep its block larger than the data while it is open. Flushing trims the block,
  // so the getSize() below covers just the tree.
  stream.flush();
  processor->setStateInformation(block.getData(), int(block.getSize()));
  EXPECT_EQ(model.customChannelsRouting, "0302");
}

TEST_F(ProcessorLayouts, CustomDocumentInStateReappliesOnlyWhileCustomIsSelected) {
  auto processor = makeStandaloneProcessor();
  prepare(*processor, 8);
  auto& model = *processor->getModel();
  // Saves a state that holds the six-speaker document under the given selection, then empties the
  // model's document. After that, only a restore can bring the document back.
  auto stateWithDocument = [&](float channelSet) {
    setHost(*processor, "channelSet", channelSet);
    pump();
    model.customChannelsConfig = kSixSpeakerDocument;
    juce::MemoryBlock block;
    processor->getStateInformation(block);
    model.customChannelsConfig = "";
    return block;
  };
  const juce::MemoryBlock named = stateWithDocument(float(idOf(*processor, "Stereo")));
  processor->setStateInformation(named.getData(), int(named.getSize()));
  // The document is in this state too, but Stereo is selected, so it must not turn the output into
  // six channels.
  EXPECT_EQ(model.outputChannelSet, juce::AudioChannelSet::stereo());

  const juce::MemoryBlock custom = stateWithDocument(33.0f);
  processor->setStateInformation(custom.getData(), int(custom.getSize()));
  EXPECT_EQ(model.outputChannelSet, juce::AudioChannelSet::discreteChannels(6));
}

// A stored state passes every check of the stream while its custom document is text the framework's
// parser read without bound (brackets behind a single-quoted string): the document is refused with
// a WARNING, the model keeps the document and layout it had, and the state saved next holds that.
TEST_F(ProcessorLayouts, HostileCustomDocumentInStateIsRefusedAndTheLayoutKept) {
  auto processor = makeStandaloneProcessor();
  prepare(*processor, 8);
  auto& model = *processor->getModel();
  setHost(*processor, "channelSet", 33.0f);
  pump();
  const std::string hostile = "{\"speakerInfo\": ['\"', " + std::string(900000, '[');
  // The text goes straight into the model so that the saved state is a well-formed stream with
  // only its document unreadable.
  model.customChannelsConfig = juce::String(hostile);
  juce::MemoryBlock block;
  processor->getStateInformation(block);
  // A good document is put back and applied before the restore, which gives the refusal a known
  // document and layout to preserve.
  model.customChannelsConfig = kSixSpeakerDocument;
  ASSERT_FALSE(processor->resetProcessorWithChannelSet(33, true));
  ASSERT_EQ(model.outputChannelSet, juce::AudioChannelSet::discreteChannels(6));

  testsupport::LogCapture log;
  processor->setStateInformation(block.getData(), int(block.getSize()));
  pump();
  bool warned = false;
  // rfind with position 0 matches only at the start of the message. The text between that prefix
  // and "syntax error" is left open, so the parser's exact wording may change.
  for (const auto& e : log.events())
    warned |= e.level == zolva::log::WARNING &&
              e.message.rfind("Processor state's custom layout document not read: ", 0) == 0 &&
              e.message.find("syntax error") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_EQ(model.customChannelsConfig, kSixSpeakerDocument);
  EXPECT_EQ(model.outputChannelSet, juce::AudioChannelSet::discreteChannels(6));
  juce::MemoryBlock saved;
  processor->getStateInformation(saved);
  // The saved block is read directly as a tree, which shows what the next session would load and
  // not merely what the model holds now.
  const juce::ValueTree tree = juce::ValueTree::readFromData(saved.getData(), saved.getSize());
  EXPECT_EQ(tree.getProperty("customChannelsConfig").toString(), kSixSpeakerDocument);
}
