// Fuzz target over the stored processor state's checks: whatever text and bytes come back from the
// window settings, the checks read only inside their buffers, and whatever they pass, the
// framework's own readers take as the checks saw it: the text decodes to its stated count, and the
// stream reads as a tree whose stream form the checks pass too and reads back the same.
//
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes states there as a seed corpus and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
  for (const auto& [name, bytes] : {std::make_pair("state.bin", stream), std::make_pair("state.txt", text)}) {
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
  const std::string written = streamOf(tree);
  require(processorstate::streamRefusal(written.data(), written.size()).empty(), "a tree's own stream is refused");
  require(streamOf(juce::ValueTree::readFromData(written.data(), written.size())) == written,
          "a tree's own stream reads back otherwise");
  return 0;
}
