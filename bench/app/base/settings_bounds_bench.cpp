// Reading settings at their bounds costs no more than reading a benign text of the same size: keys
// that share a long start (4,094 sharing 3,900 characters, 16.1 MB), and one start tag holding as
// many attributes as 16 MiB do (refused).
#include <benchmark/benchmark.h>

#include <string>

#include "app/base/Settings.h"

namespace {

// The keys' shared start comes first (the bound case) or last (benign): the same bytes.
std::string keysFile(bool shared) {
  const std::string start(3900, 'p');
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
  for (int i = 0; i < 4094; ++i) {
    const std::string number = std::to_string(10000 + i);
    text += "  <VALUE name=\"" + (shared ? start + number : number + start) + "\" val=\"1\"/>\n";
  }
  return text + "</PROPERTIES>\n";
}

void BM_ReadKeys(benchmark::State& state) {
  const juce::File file = juce::File::createTempFile(".config");
  const std::string text = keysFile(state.range(0) != 0);
  file.replaceWithData(text.data(), text.size());
  auto options = settings::applicationSettingsOptions();
  options.doNotSave = true;
  for (auto _ : state) {
    auto settings = settings::openPropertiesFile(file, options);
    if (settings->getAllProperties().size() != 4094) state.SkipWithError("the keys were not read");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
  file.deleteFile();
}
// 1: keys sharing their start; 0: the same keys with it at their end.
BENCHMARK(BM_ReadKeys)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One start tag of 16 MiB of attributes (the bound case), or one value of the same size.
std::string attributesText(bool crowded) {
  const std::size_t size = 16u << 20;
  std::string text = "<PROPERTIES><VALUE name=\"x\" ";
  if (crowded) {
    for (int i = 0; text.size() < size - 32; ++i) text += "a" + std::to_string(i) + "=\"\" ";
    return text + "/></PROPERTIES>";
  }
  text += "val=\"";
  text += std::string(size - text.size() - 16, 'v');
  return text + "\"/></PROPERTIES>";
}

void BM_ReadCrowdedStartTag(benchmark::State& state) {
  const bool crowded = state.range(0) != 0;
  const std::string text = attributesText(crowded);
  for (auto _ : state) {
    const std::string refusal = settings::xmlRefusal(text);
    if (refusal.empty() == crowded) state.SkipWithError("the text was not judged as expected");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
// 1: 1.3 million attributes in one start tag (refused); 0: a value of the same size (read).
BENCHMARK(BM_ReadCrowdedStartTag)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
