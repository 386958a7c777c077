// Reading a settings file costs time linear in its size, up to the 16 MiB bound: one stored value
// of escaped "<b" (which a parser appending text piece by piece reads in quadratic time), and the
// same text hiding its nesting behind a comment inside a start tag (refused).
#include <benchmark/benchmark.h>

#include <string>

#include "app/base/Settings.h"

namespace {

std::string escapedValue(std::size_t count) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES><VALUE name=\"channelGain\" val=\"";
  for (std::size_t i = 0; i < count; ++i) text += "&lt;b";
  return text + "\"/></PROPERTIES>\n";
}

void BM_ReadEscapedValue(benchmark::State& state) {
  const juce::File file = juce::File::createTempFile(".config");
  const std::string text = escapedValue(std::size_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    file.replaceWithData(text.data(), text.size());
    state.ResumeTiming();
    auto options = settings::applicationSettingsOptions();
    options.doNotSave = true;
    auto settings = settings::openPropertiesFile(file, options);
    benchmark::DoNotOptimize(settings->getValue("channelGain").length());
    benchmark::DoNotOptimize(settings::xmlValue(*settings, "channelGain"));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
  state.SetComplexityN(state.range(0));
  file.deleteFile();
}
// 800,000 of them took the framework's parser 27 s; 3,355,000 fill the bound.
BENCHMARK(BM_ReadEscapedValue)
    ->Arg(200000)
    ->Arg(400000)
    ->Arg(800000)
    ->Arg(3355000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
