// The saved state read back: the checks that stand before the framework's value-tree reader, and
// the restore from the window settings that sets a state it must not read aside.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProcessorTestSupport.h"
#include "app/model/PluginData.h"
#include "app/processor/StateRestore.h"
#include "app/processor/StateStream.h"
#include "support/TestSupport.h"

using namespace processortest;

namespace {

// A name beyond ASCII, up to four bytes a character.
const char* const kUnicodeName = "Salle d\xc3\xa9t\xc3\xa9 \xe2\x99\xab \xf0\x9f\x94\x8a";
// The explicit length keeps the closing zero, 20 characters plus one, which ends a tree type in
// the stream. Built from the bare literal, the string would stop before it.
const std::string kRootType("PluginProcessorState\0", 21);

// Takes the size from the block, since the stream holds zero bytes that would end a C string
// early.
std::string bytesOf(const juce::MemoryBlock& block) {
  return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

// Builds the framework's variable-length integer: one byte giving how many bytes follow, then the
// value with its lowest byte first. Zero is the single byte 00, and 65537 becomes 03 01 00 01.
// Negative numbers, which the framework marks in the top bit of the first byte, cannot be built
// here.
std::string compressed(unsigned value) {
  std::string bytes(1, '\0');
  while (value != 0) {
    bytes += static_cast<char>(value & 0xff);
    value >>= 8;
    ++bytes[0];
  }
  return bytes;
}

// A root with one property "a" holding the given value bytes (size included) and no children.
std::string rootWithValue(const std::string& value) {
  return kRootType + compressed(1) + std::string("a\0", 2) + value + compressed(0);
}

// Each level is a tree of type "a" with no properties and one child, closed by a childless tree.
// The result is therefore depth + 1 levels: treesNested(32) nests 33 deep. Built in a loop, so
// 300,000 levels cost this helper no stack.
std::string treesNested(int depth) {
  std::string stream;
  for (int i = 0; i < depth; ++i) stream += std::string("a\0", 2) + compressed(0) + compressed(1);
  return stream + std::string("a\0", 2) + compressed(0) + compressed(0);
}

// Arrays inside arrays: the reader ignores an array's stated size and reads its elements.
std::string arraysNested(int depth) {
  std::string value;
  // Each level gives a stated size of 5, the array kind 7 and one element, whatever the nested
  // content really takes up. The innermost element is an empty value of size 0.
  for (int i = 0; i < depth; ++i) value += compressed(5) + "\x07" + compressed(1);
  return rootWithValue(value + compressed(0));
}

// A value: its size, then its kind and content.
std::string sized(const std::string& content) { return compressed(unsigned(content.size())) + content; }
// The stated size covers the kind byte and the closing zero too: text("a") has content 05 61 00
// and so a size of 3.
std::string text(const std::string& utf8) { return sized("\x05" + utf8 + '\0'); }

// A state as a processor writes it, with every kind of property the program stores.
std::string writtenState() {
  // This processor is gone when the function returns, so a test that reads the bytes back starts
  // from another processor with its own defaults.
  auto processor = makeStandaloneProcessor();
  auto& model = *processor->getModel();
  // Differs from the default of -12.5, so a test can tell a restored gain from one that was never
  // read.
  setHost(*processor, "gain", -20.0f);
  processor->setDeviceName(juce::String::fromUTF8(kUnicodeName));
  model.customChannelsRouting = "0100";
  model.customChannelsConfig = R"({"speakerInfo": []})";
  model.channelMapping = juce::JSON::parse(R"([["5.1 Surround","L,R,Ls,Rs,C,Lfe"],["Stereo","L,R"]])");
  // Values of every kind the framework writes, beyond those the processor puts there itself.
  juce::var kinds;
  // 1 << 40 does not fit in 32 bits, which forces the 64-bit kind. The binary value starts with a
  // zero byte and gives its length, so it cannot be taken for a C string.
  for (const juce::var& value :
       {juce::var(), juce::var::undefined(), juce::var(7), juce::var(juce::int64{1} << 40), juce::var(0.25),
        juce::var(true), juce::var(false), juce::var(juce::MemoryBlock("\x00\xff", 2)), juce::var(juce::String())})
    kinds.append(value);
  // Placed in the state tree itself, so the values go through the same writer as the processor's
  // own properties.
  processor->getParameterState().state.setProperty("kinds", kinds, nullptr);
  pump();
  juce::MemoryBlock saved;
  processor->getStateInformation(saved);
  return bytesOf(saved);
}

class ProcessorState : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ensureEnvironment(why)) GTEST_SKIP() << why;
    clearSettings();
  }
};

// The stream is a std::string because it holds zero bytes. The refusal is only the start of the
// expected reason, so the checker may add detail after it.
struct Hostile {
  const char* name;
  std::string stream;
  const char* refusal;
};

std::vector<Hostile> hostileStreams() {
  // Encoded as 04 ff ff ff 7f: a few bytes that claim over two billion items, which a reader must
  // reject before reserving room for them.
  const std::string huge = compressed(0x7fffffff);
  // The same streams are fed to the checker directly, to a processor as a host's blob and to the
  // restore as stored text, so a case added here is tested on all three paths. The last case
  // states its size correctly, so that the element count is what refuses it: 65537 empty values
  // against a limit of 65536.
  return {
      {"trees nested 300,000 deep", treesNested(300000), "nests deeper than 32 levels"},
      {"trees nested 33 deep", treesNested(32), "nests deeper than 32 levels"},
      {"arrays nested 300,000 deep", arraysNested(300000), "nests deeper than 32 levels"},
      {"an array claiming 2^31-1 elements", rootWithValue(compressed(5) + "\x07" + huge),
       "claims 2147483647 array element items"},
      {"2^31-1 children", kRootType + compressed(0) + huge, "claims 2147483647 child items"},
      {"2^31-1 properties", kRootType + huge, "claims 2147483647 property items"},
      {"a binary value claiming 2 GB", rootWithValue(huge + "\x08"), "claims 2147483647 value byte items"},
      {"a negative count", kRootType + "\x81\x01", "holds a negative property count"},
      {"a count of five bytes", kRootType + "\x05\x01\x00\x00\x00\x00", "holds a malformed property count"},
      {"a number whose size says it is longer", rootWithValue(compressed(9) + "\x01" + std::string(8, '\x01')),
       "holds a value whose stated size differs from its content"},
      {"an unknown kind of value", rootWithValue(compressed(3) + "\x63xy"), "holds a value of unknown kind 99"},
      {"an overlong '<' in a text value", rootWithValue(text("\xc0\xbc!DOCTYPE")),
       "holds a text value that is not valid UTF-8 ending in a zero byte"},
      {"an overlong '<' in a property name", kRootType + compressed(1) + std::string("\xe0\x80\xbc\0", 4),
       "holds a property name that is not valid UTF-8"},
      {"a surrogate in the tree type", std::string("\xed\xa0\x80\0", 4) + compressed(0) + compressed(0),
       "holds a tree type that is not valid UTF-8"},
      {"a property name twice, with empty binary values",
       kRootType + compressed(2) + std::string("a\0", 2) + sized("\x08") + std::string("a\0", 2) + sized("\x08") +
           compressed(0),
       "holds a property name twice"},
      {"an empty property name", kRootType + compressed(1) + std::string(1, '\0'), "holds an empty property name"},
      {"an empty child type", kRootType + compressed(0) + compressed(1) + std::string(3, '\0'),
       "holds an empty tree type"},
      {"a text value with a zero inside", rootWithValue(compressed(5) + "\x05" + std::string("a\0b\0", 4)),
       "holds a text value that is not valid UTF-8 ending in a zero byte"},
      {"2^16 + 1 empty values", rootWithValue(sized("\x07" + compressed(65537) + std::string(65537, '\0'))),
       "holds more than 65536 trees, properties and values"},
  };
}

// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The level has to match as well as the text: the same words logged at another level do not count.
bool warned(const testsupport::LogCapture& log, const std::string& start) {
  for (const auto& event : log.events())
    if (event.level == zolva::log::WARNING && startsWith(event.message, start)) return true;
  return false;
}

// Works on bytes alone and needs no processor, so it runs without the fixture and its environment.
TEST(StateStream, RefusesHostileStreamsWithTheirReason) {
  for (const auto& c : hostileStreams()) {
    const std::string refusal = processorstate::streamRefusal(c.stream.data(), c.stream.size());
    EXPECT_TRUE(startsWith(refusal, c.refusal)) << c.name << ": " << refusal;
  }
  // The filler has no zero byte to end a tree type, yet the expected reason is the size: the size
  // has to be checked before the content.
  const std::string large(processorstate::kMaxStateBytes + 1, 'a');
  EXPECT_EQ(processorstate::streamRefusal(large.data(), large.size()), "is larger than 8388608 bytes");
  EXPECT_EQ(processorstate::streamRefusal(nullptr, 0), "is empty");
}

TEST(StateStream, RefusesStateTextsTheFrameworkWouldDecodeWithoutBounds) {
  // Five bytes are 40 bits, and at six bits a character they need seven characters after the "5."
  // that gives the count.
  juce::MemoryBlock block("\x01\x02\x03\x04\x05", 5);
  const std::string good = block.toBase64Encoding().toStdString();
  ASSERT_EQ(processorstate::textRefusal(good), "");
  // The cases keep to one error at a time. "05.AAAAAAA" has the right seven characters and only a
  // leading zero too many; "5.AAAA" has four of the seven. The last two also have seven bytes
  // after the dot, so the length passes and the alphabet check has to catch them.
  const struct {
    std::string text;
    const char* refusal;
  } cases[] = {
      {"AAAA", "has no byte count"},
      {"2000000000.AAAA", "has no valid byte count"},
      {"99999999.AAAA", "claims more than 8388608 bytes"},
      {"-5.AAAA", "has no valid byte count"},
      {"05.AAAAAAA", "has no valid byte count"},
      {" 5.AAAAAAA", "has no valid byte count"},
      {".AAAA", "has no valid byte count"},
      {"5.AAAA", "does not hold as many characters as its byte count needs"},
      {good + "A", "does not hold as many characters as its byte count needs"},
      {"5.AAA=AAA", "holds characters outside its alphabet"},
      {"5.AAA\xc3\xa9"
       "AA",
       "holds characters outside its alphabet"},
  };
  for (const auto& c : cases) EXPECT_EQ(processorstate::textRefusal(c.text), c.refusal) << c.text;
}

TEST_F(ProcessorState, EveryStateTheProcessorWritesPassesAndEveryCutOfItIsRefused) {
  const std::string state = writtenState();
  ASSERT_EQ(processorstate::streamRefusal(state.data(), state.size()), "");
  const juce::MemoryBlock block(state.data(), state.size());
  EXPECT_EQ(processorstate::textRefusal(block.toBase64Encoding().toStdString()), "");
  // The reader ignores what follows its tree.
  const std::string followed = state + "tail";
  EXPECT_EQ(processorstate::streamRefusal(followed.data(), followed.size()), "");
  // Starts at 1 because the empty stream has its own reason, tested above. The stream has no end
  // mark, so a cut shows only as a count, size or string that the remaining bytes cannot satisfy.
  for (std::size_t size = 1; size < state.size(); ++size)
    EXPECT_NE(processorstate::streamRefusal(state.data(), size), "") << "cut at " << size << " of " << state.size();
}

TEST_F(ProcessorState, HostileBlobsFromAHostChangeNoParameter) {
  auto processor = makeStandaloneProcessor();
  auto& model = *processor->getModel();
  // Both values differ from a fresh processor's, so a reset to defaults would show as well as a
  // value taken from a blob. One processor takes all the streams in turn, so damage from an
  // earlier one would still show later.
  setHost(*processor, "gain", -30.0f);
  model.customChannelsRouting = "0302";
  testsupport::LogCapture log;
  for (const auto& c : hostileStreams()) {
    processor->setStateInformation(c.stream.data(), int(c.stream.size()));
    EXPECT_FLOAT_EQ(hostValue(*processor, "gain"), -30.0f) << c.name;
    EXPECT_EQ(model.customChannelsRouting, "0302") << c.name;
    EXPECT_TRUE(warned(log, std::string("Processor state not read: it ") + c.refusal)) << c.name;
  }
}

// The window settings file of a test, in a folder of its own.
struct WindowFile {
  // The members are built in this order because the file's path comes from the folder and the
  // settings open that file. Destruction runs in reverse, so the settings go before the folder.
  testsupport::TempDir dir{"zhp-state"};
  juce::File file{juce::String(dir.file("ZolvaHarthProcessor.settings"))};
  std::unique_ptr<settings::SettingsFile> settings;

  explicit WindowFile(const juce::String& state) {
    juce::PropertiesFile::Options options;
    // A negative delay turns off timed saving, so the file does not reach the disk merely because
    // a value was set.
    options.millisecondsBeforeSaving = -1;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    settings = settings::openPropertiesFile(file, options);
    // An unrelated entry, there to show that setting a state aside leaves the other settings
    // alone.
    settings->setValue("windowPosition", "10 20 300 400");
    // An empty state leaves the key out altogether, which is how a test gets the case of nothing
    // stored.
    if (state.isNotEmpty()) settings->setValue("filterState", state);
  }
};

// Gives the framework's text form, the byte count, a dot and then the characters, which is what
// the settings hold and textRefusal checks.
juce::String textOf(const std::string& stream) {
  return juce::MemoryBlock(stream.data(), stream.size()).toBase64Encoding();
}

TEST_F(ProcessorState, HostileStoredStateIsKeptAsideWithAWarningAndTheDefaultsApply) {
  std::vector<std::pair<std::string, juce::String>> cases;
  for (const auto& c : hostileStreams()) cases.emplace_back(c.name, textOf(c.stream));
  // Two texts that fail before any bytes are decoded, and then a well-formed stream whose root
  // type is not the processor's.
  cases.emplace_back("a text claiming 2,000,000,000 bytes", "2000000000.AAAA");
  cases.emplace_back("a text that does not name a count", "AAAA.AAAA");
  cases.emplace_back("a tree of another type", textOf(std::string("Other\0", 6) + compressed(0) + compressed(0)));
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    WindowFile window(text);
    auto processor = makeStandaloneProcessor();
    // Started after the processor is constructed, so only messages from the restore are searched.
    testsupport::LogCapture log;
    EXPECT_EQ(processorstate::restore(*window.settings, "filterState", *processor), processorstate::Restored::refused);
    // The copy is named after the settings file and the key, and stands beside the file. It must
    // hold the stored text unchanged, while the key itself leaves the settings so that the same
    // state is not read again.
    const juce::File aside = window.file.getSiblingFile("ZolvaHarthProcessor.settings.filterState.corrupt");
    EXPECT_EQ(aside.loadFileAsString(), text);
    EXPECT_FALSE(window.settings->containsKey("filterState"));
    EXPECT_EQ(window.settings->getValue("windowPosition"), "10 20 300 400");
    EXPECT_FLOAT_EQ(hostValue(*processor, "gain"), -12.5f);
    bool warned = false;
    // One and the same warning has to say that the state cannot be read and give the full path of
    // the copy.
    for (const auto& event : log.events())
      warned |= event.level == zolva::log::WARNING && event.message.find("cannot be read") != std::string::npos &&
                event.message.find(aside.getFullPathName().toStdString()) != std::string::npos;
    EXPECT_TRUE(warned);
  }
}

TEST_F(ProcessorState, ASecondRefusedStateKeepsTheFirstCopy) {
  WindowFile window(textOf(treesNested(100)));
  auto processor = makeStandaloneProcessor();
  processorstate::restore(*window.settings, "filterState", *processor);
  // A different text from the first, so the two copies can be told apart: the first keeps its name
  // and the second gets the suffix ".2".
  window.settings->setValue("filterState", "2000000000.AAAA");
  processorstate::restore(*window.settings, "filterState", *processor);
  EXPECT_EQ(window.file.getSiblingFile("ZolvaHarthProcessor.settings.filterState.corrupt").loadFileAsString(),
            textOf(treesNested(100)));
  EXPECT_EQ(window.file.getSiblingFile("ZolvaHarthProcessor.settings.filterState.corrupt.2").loadFileAsString(),
            "2000000000.AAAA");
}

TEST_F(ProcessorState, RefusedStateOfTheAllUsersFileIsLeftThere) {
  WindowFile common(textOf(treesNested(100)));
  juce::PropertySet user;
  // The user's set holds no state itself and finds it through the fallback. The state is still
  // read and refused, but the entry and its file belong to the shared settings, so neither a
  // removal nor a copy may happen there.
  user.setFallbackPropertySet(common.settings.get());
  auto processor = makeStandaloneProcessor();
  EXPECT_EQ(processorstate::restore(user, "filterState", *processor), processorstate::Restored::refused);
  EXPECT_EQ(common.settings->getValue("filterState"), textOf(treesNested(100)));
  EXPECT_FALSE(common.file.getSiblingFile("ZolvaHarthProcessor.settings.filterState.corrupt").exists());
}

TEST_F(ProcessorState, GoodStoredStateIsRestoredAndStaysInPlace) {
  const juce::String text = textOf(writtenState());
  WindowFile window(text);
  auto processor = makeStandaloneProcessor();
  EXPECT_EQ(processorstate::restore(*window.settings, "filterState", *processor), processorstate::Restored::restored);
  pump();
  EXPECT_FLOAT_EQ(hostValue(*processor, "gain"), -20.0f);
  EXPECT_EQ(processor->getModel()->serverInfo->getDeviceInfo().name(), kUnicodeName);
  EXPECT_EQ(processor->getModel()->customChannelsRouting, "0100");
  EXPECT_EQ(window.settings->getValue("filterState"), text);
  EXPECT_EQ(window.dir.entries(), std::vector<std::string>{});  // nothing written beside it

  WindowFile empty{juce::String()};
  EXPECT_EQ(processorstate::restore(*empty.settings, "filterState", *processor), processorstate::Restored::nothing);
}

// A stored state just within every bound (its bytes, its elements, its depth) that the processor
// does not write itself: once restored, the processor adds its parameters and the model's
// properties. What it saves at quit still loads at the next start, parameters included.
TEST_F(ProcessorState, StateJustWithinTheBoundsSurvivesASaveAndALoad) {
  // 31 trees under the root; an array of empty values and one binary value fill the elements and
  // the bytes up to the bounds.
  std::string children = compressed(1);
  // Thirty trees with one child each and a last one without make 31. Under the root that is 32
  // levels, the deepest nesting accepted.
  for (int i = 0; i < 30; ++i) children += std::string("c\0", 2) + compressed(0) + compressed(1);
  children += std::string("c\0", 2) + compressed(0) + compressed(0);
  // Subtracts what else counts as an element: the root, the two properties, their two values and
  // the 31 nested trees, 36 in all. With a limit of 65536, that leaves 65500 array elements.
  const std::size_t values = processorstate::kMaxStateElements - 1 - 2 - 2 - 31;
  const std::string array = sized("\x07" + compressed(unsigned(values)) + std::string(values, '\0'));
  const auto streamWith = [&](std::size_t padding) {
    return kRootType + compressed(2) + std::string("a\0", 2) + array + std::string("b\0", 2) +
           sized("\x08" + std::string(padding, '\x5a')) + children;
  };
  // Padding also lengthens its own size field, so the first guess stays 8 bytes short and the
  // loops close the gap. Here the field grows from 2 bytes to 4, which leaves the stream 6 bytes
  // short and the first loop adding 6.
  std::size_t padding = processorstate::kMaxStateBytes - streamWith(0).size() - 8;
  while (streamWith(padding).size() < processorstate::kMaxStateBytes) ++padding;
  while (streamWith(padding).size() > processorstate::kMaxStateBytes) --padding;
  const std::string stream = streamWith(padding);
  ASSERT_EQ(stream.size(), processorstate::kMaxStateBytes);
  ASSERT_EQ(processorstate::streamRefusal(stream.data(), stream.size()), "");
  // One byte more must be refused, which shows that the accepted stream really lies on the limit.
  const std::string over = streamWith(padding + 1);
  ASSERT_NE(processorstate::streamRefusal(over.data(), over.size()), "");

  WindowFile window(textOf(stream));
  auto processor = makeStandaloneProcessor();
  ASSERT_EQ(processorstate::restore(*window.settings, "filterState", *processor), processorstate::Restored::restored);
  pump();
  // These changes come after the restore, so the save has to make room for them in a state that
  // already fills the bounds.
  setHost(*processor, "gain", -20.0f);
  processor->setDeviceName(juce::String::fromUTF8(kUnicodeName));
  pump();
  juce::MemoryBlock saved;
  testsupport::LogCapture log;
  // The program saves the state every few seconds: what it leaves out is said once, not each time.
  for (int i = 0; i < 4; ++i) processor->getStateInformation(saved);
  EXPECT_EQ(processorstate::streamRefusal(saved.getData(), saved.getSize()), "");
  int trimmed = 0;
  // Counts the messages over all four saves, so a notice repeated on each save would give 4
  // instead of 1.
  for (const auto& event : log.events()) trimmed += startsWith(event.message, "The processor state ") ? 1 : 0;
  EXPECT_EQ(trimmed, 1);

  WindowFile next(saved.toBase64Encoding());
  // A second processor stands in for the next start. It begins with default values, so the gain
  // and name checked below can only come from the saved state.
  auto restarted = makeStandaloneProcessor();
  EXPECT_EQ(processorstate::restore(*next.settings, "filterState", *restarted), processorstate::Restored::restored);
  pump();
  EXPECT_FLOAT_EQ(hostValue(*restarted, "gain"), -20.0f);
  EXPECT_EQ(restarted->getModel()->serverInfo->getDeviceInfo().name(), kUnicodeName);
}

}  // namespace
