// One tick of the server presenter's meter timer with 36 output channels: every meter takes a peak,
// refreshes and paints. The tick runs every 50 ms; it should take well under 5 ms.

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/views/ProcessView.h"

namespace {

void BM_MeterTick36(benchmark::State& state) {
  juce::ScopedJuceInitialiser_GUI gui;
  ProcessView view(36);
  view.setSize(1400, 600);
  juce::Image canvas(juce::Image::ARGB, 1400, 600, true);
  float phase = 0.0f;
  for (auto _ : state) {
    phase += 0.37f;
    for (size_t i = 0; i < view.meters.size(); ++i) {
      view.meters[i]->setLevel(0.5f + 0.5f * std::sin(phase + static_cast<float>(i)));
      view.meters[i]->refresh();
    }
    juce::Graphics g(canvas);
    for (auto& meter : view.meters) {
      juce::Graphics::ScopedSaveState save(g);
      g.reduceClipRegion(meter->getBounds());
      g.setOrigin(meter->getPosition());
      meter->paintEntireComponent(g, false);
    }
    benchmark::DoNotOptimize(canvas.getPixelAt(700, 300));
  }
}
BENCHMARK(BM_MeterTick36)->Unit(benchmark::kMicrosecond);

}  // namespace
