// Reading outside JSON (layout documents) costs time linear in its size up to the 1 MiB bound,
// whatever names it holds: a megabyte of different names (about 116,000 in objects of 256, which
// the framework's pool of names once took 11 to 31 s over), the most different names the reader
// takes followed by repeated ones, and the same size of the same 256 names again and again.
#include <benchmark/benchmark.h>

#include <string>

#include "app/base/OutsideJson.h"

namespace {

constexpr std::size_t kBytes = (std::size_t{1} << 20) - 16;

std::string namesDocument(std::size_t bytes, std::size_t distinct, char tag) {
  // In falling order: each new name goes first in the framework's sorted pool of names.
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text = "[{";
  for (std::size_t i = 0; text.size() + 12 < bytes; ++i) {
    if (i > 0 && i % 256 == 0) {
      text.back() = '}';
      text += ",{";
    }
    const std::size_t n = 62 * 62 * 62 - 1 - (i < distinct ? i : i % 256);
    text += '"';
    text += tag;
    text += kDigits[n / (62 * 62) % 62];
    text += kDigits[n / 62 % 62];
    text += kDigits[n % 62];
    text += "\":0,";
  }
  text.back() = '}';
  return text + "]";
}

void read(benchmark::State& state, std::size_t distinct) {
  const outside::JsonBounds bounds{std::size_t{1} << 20, 32, 256};
  char tag = 'a';
  for (auto _ : state) {
    // Names the framework has not pooled yet, with the last run's swept away.
    state.PauseTiming();
    tag = tag == 'z' ? 'a' : static_cast<char>(tag + 1);
    const std::string text = namesDocument(kBytes, distinct, tag);
    juce::StringPool::getGlobalPool().garbageCollect();
    state.ResumeTiming();
    benchmark::DoNotOptimize(outside::readJson(text, bounds).values);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

void BM_ReadDifferentNames(benchmark::State& state) { read(state, std::string::npos); }
void BM_ReadMostDifferentNamesThenRepeated(benchmark::State& state) { read(state, 4096); }
void BM_ReadRepeatedNames(benchmark::State& state) { read(state, 256); }

BENCHMARK(BM_ReadDifferentNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMostDifferentNamesThenRepeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRepeatedNames)->Unit(benchmark::kMillisecond);

}  // namespace
