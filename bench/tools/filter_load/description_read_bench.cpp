// Reading a device's description costs time linear in its size up to the 64 KiB the loader takes:
// a description made of the element names it looks for (which a search back from every match once
// read in 150 ms, 38 s of CPU for 256 answers), and a sound description of the same size.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "DeviceFinder.h"

namespace {

constexpr std::size_t kBytes = 64 * 1024;

std::string fill(const std::string& start, const std::string& unit, const std::string& end) {
  std::string text = start;
  while (text.size() + unit.size() + end.size() <= kBytes) text += unit;
  return text + std::string(kBytes - text.size() - end.size(), ' ') + end;
}

void read(benchmark::State& state, const std::string& document) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(filterload::parseDescription(document).grpcPort);
    } catch (const std::runtime_error&) {
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(document.size()));
}

void BM_ReadElementNames(benchmark::State& state) { read(state, fill("<", "friendlyName>", "")); }
void BM_ReadNamesBetweenBrackets(benchmark::State& state) { read(state, fill("", "<friendlyName", "")); }
void BM_ReadSoundDescription(benchmark::State& state) {
  read(state, fill("<root><device><friendlyName>Lounge</friendlyName><iconList>",
                   "<icon><mimetype>image/png</mimetype><width>48</width><height>48</height></icon>",
                   "</iconList><zolvans:X_port>50051</zolvans:X_port></device></root>"));
}

BENCHMARK(BM_ReadElementNames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadNamesBetweenBrackets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSoundDescription)->Unit(benchmark::kMicrosecond);

}  // namespace
