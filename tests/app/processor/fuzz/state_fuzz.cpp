// Fuzz target over the stored processor state's checks: whatever text and bytes come back from the
// window settings, the checks read only inside their buffers, and whatever they pass, the
// framework's own readers take as the checks saw it: the text decodes to its stated count, and the
// stream reads as a tree whose stream form the checks pass too and reads back the same, and the tree
// the framework built is within the bounds the check reports: its depth, its count of trees,
// properties and values, and its stream's size.
//
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes states there as a seed corpus and exits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <juce_data_structures/juce_data_structures.h>

#include "app/processor/StateStream.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "state fuzz: %s\n", what);
    std::abort();
  }
}

std::string streamOf(const juce::ValueTree& tree) {
  juce::MemoryOutputStream out;
  tree.writeToStream(out);
  return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

struct Extent {
  std::size_t depth = 0;
  std::size_t count = 0;
};

// Depth and count of a tree as the check counts them (a tree, each property and each value, array
// elements included, one level further down each), walked without recursion.
Extent extentOf(const juce::ValueTree& root) {
  Extent extent;
  std::vector<std::pair<juce::ValueTree, std::size_t>> trees{{root, 1}};
  std::vector<std::pair<const juce::var*, std::size_t>> values;
  while (!trees.empty()) {
    const auto [tree, depth] = trees.back();
    trees.pop_back();
    ++extent.count;
    extent.depth = std::max(extent.depth, depth);
    for (int i = 0; i < tree.getNumProperties(); ++i) {
      ++extent.count;  // the property
      values.emplace_back(&tree.getProperty(tree.getPropertyName(i)), depth + 1);
    }
    while (!values.empty()) {
      const auto [value, level] = values.back();
      values.pop_back();
      ++extent.count;
      extent.depth = std::max(extent.depth, level);
      if (const juce::Array<juce::var>* array = value->getArray())
        for (const juce::var& element : *array) values.emplace_back(&element, level + 1);
    }
    for (int i = 0; i < tree.getNumChildren(); ++i) trees.emplace_back(tree.getChild(i), depth + 1);
  }
  return extent;
}

// States of the shape the processor writes: parameters as children, the model's four properties.
void writeSeeds(const char* folder) {
  juce::ValueTree state("PluginProcessorState");
  for (const char* id : {"gain", "filterSlot", "channelSet"}) {
    juce::ValueTree parameter("PARAM");
    parameter.setProperty("id", id, nullptr);
    parameter.setProperty("value", 1.5, nullptr);
    state.appendChild(parameter, nullptr);
  }
  state.setProperty("deviceName", juce::String::fromUTF8("Salle d\xc3\xa9t\xc3\xa9"), nullptr);
  state.setProperty("channelMapping", juce::JSON::parse(R"([["5.1 Surround","L,R,Ls,Rs,C,Lfe"],["Stereo","L,R"]])"),
                    nullptr);
  state.setProperty("customChannelsConfig", "{\"speakerInfo\": []}", nullptr);
  state.setProperty("customChannelsRouting", "0100", nullptr);
  state.setProperty("flags", juce::var(juce::MemoryBlock("\x01\x02", 2)), nullptr);
  state.setProperty("count", juce::var(juce::int64{1} << 40), nullptr);
  state.setProperty("on", true, nullptr);
  const std::string stream = streamOf(state);
  const std::string text = juce::MemoryBlock(stream.data(), stream.size()).toBase64Encoding().toStdString();
  // Texts that hide XML nesting from a count (a comment inside a start tag, an unquoted value
  // ending a tag) in the layout the state carries.
  std::string behindComment = "<a <!-- \" -->>", unquoted = "<VALUE name=\"name\" val=\"Lounge\" x=1 \"";
  for (int i = 0; i < 2000; ++i) behindComment += "<b>", unquoted += "<a>";
  state.setProperty("customChannelsConfig", juce::String(behindComment + "\">"), nullptr);
  const std::string hiddenByComment = streamOf(state);
  state.setProperty("customChannelsConfig", juce::String(unquoted + "\"/>"), nullptr);
  const std::string hiddenByValue = streamOf(state);
  for (const auto& [name, bytes] :
       {std::make_pair("state.bin", stream), std::make_pair("state.txt", text),
        std::make_pair("comment-in-tag.bin", hiddenByComment), std::make_pair("unquoted-value.bin", hiddenByValue)}) {
    const std::string path = std::string(folder) + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "seed not written");
    std::fclose(file);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The text form, as the window settings hold it.
  if (processorstate::textRefusal(bytes).empty()) {
    juce::MemoryBlock decoded;
    require(decoded.fromBase64Encoding(juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size()))),
            "a passed text does not decode");
    require(decoded.getSize() == std::stoul(bytes.substr(0, bytes.find('.'))), "a passed text decodes to another size");
  }

  // The stream form.
  if (!processorstate::streamRefusal(data, size).empty()) return 0;
  const juce::ValueTree tree = juce::ValueTree::readFromData(data, size);
  require(tree.isValid(), "a passed stream reads as no tree");
  const Extent extent = extentOf(tree);
  require(extent.depth <= std::size_t(processorstate::kMaxStateNesting), "a passed stream reads deeper than the bound");
  require(extent.count <= processorstate::kMaxStateElements, "a passed stream reads to more elements than the bound");
  const std::string written = streamOf(tree);
  require(written.size() <= size, "a passed stream reads as a tree larger than the stream");
  require(processorstate::streamRefusal(written.data(), written.size()).empty(), "a tree's own stream is refused");
  require(streamOf(juce::ValueTree::readFromData(written.data(), written.size())) == written,
          "a tree's own stream reads back otherwise");
  return 0;
}
