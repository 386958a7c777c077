// The device picture's decode at start-up: what a sound picture of the largest size costs, and what
// the hostile ones cost before their bound refuses them (a progressive JPEG of many scans kept the
// model from becoming ready for eleven minutes; a small PNG with megabytes of compressed data cost
// thirteen seconds). Target: every hostile case well below a second, so that the model becomes ready
// within a second of a start without a picture.

#include <benchmark/benchmark.h>

#include <string>

#include <juce_graphics/juce_graphics.h>

#include "PictureBytes.h"
#include "app/model/PictureDecoder.h"

namespace {

using Format = plugindata::PictureHeader::Format;
using namespace picturebytes;

void decode(benchmark::State& state, const std::string& bytes, Format format) {
  std::string refusal;
  for (auto _ : state) {
    plugindata::DecodedPicture picture;
    refusal = plugindata::decodePicture(bytes, format, picture);
    benchmark::DoNotOptimize(picture.rgba.data());
  }
  state.SetLabel(refusal.empty() ? "decoded" : "refused: " + refusal);
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

std::string largestPng() {
  juce::Image image(juce::Image::ARGB, 4096, 4096, false);
  juce::Graphics g(image);
  g.setGradientFill(juce::ColourGradient(juce::Colours::red, 0, 0, juce::Colours::blue, 4096, 4096, false));
  g.fillAll();
  juce::MemoryOutputStream out;
  juce::PNGImageFormat().writeImageToStream(image, out);
  return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

void BM_SoundPngOfTheLargestSize(benchmark::State& state) {
  static const std::string png = largestPng();
  decode(state, png, Format::png);
}

void BM_SoundJpegOfTheLargestSize(benchmark::State& state) {
  static const std::string jpeg = written(juce::JPEGImageFormat(), 4096, 4096);
  decode(state, jpeg, Format::jpeg);
}

// 4096 x 4096, one DC scan, then sound AC scans up to the 4 MiB a picture file may have.
void BM_ProgressiveJpegOfManyScans(benchmark::State& state) {
  static const std::string jpeg = progressiveJpeg(4096, 4096, 140000);
  decode(state, jpeg, Format::jpeg);
}

// The same with empty 10-byte scans, 419,000 of them.
void BM_ProgressiveJpegOfManyEmptyScans(benchmark::State& state) {
  static const std::string jpeg = progressiveJpeg(4096, 4096, 419000, true);
  decode(state, jpeg, Format::jpeg);
}

// 64 x 64 pixels behind 3.9 MB of compressed data (empty deflate blocks in 64 KiB chunks).
void BM_PngWithMegabytesOfData(benchmark::State& state) {
  static const std::string png = pngOf(ihdr(64, 64, 8, 6), zeroRows(64, 256), 780000, 65536);
  decode(state, png, Format::png);
}

}  // namespace

BENCHMARK(BM_SoundPngOfTheLargestSize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SoundJpegOfTheLargestSize)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProgressiveJpegOfManyScans)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProgressiveJpegOfManyEmptyScans)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PngWithMegabytesOfData)->Unit(benchmark::kMillisecond)->MinTime(2.0);
