/*
 * Lays out the main panel and owns the level meters, whose number can change at run time. After
 * setNumOutputMeters the new meters have no bounds until resized runs.
 */
#include "app/views/ProcessView.h"

ProcessView::ProcessView(int numOutputMeters) {
  addAndMakeVisible(slotInfo);
  addAndMakeVisible(slotList);
  addAndMakeVisible(volumeView);
  addAndMakeVisible(clipIndicator);
  setNumOutputMeters(numOutputMeters);
}

ProcessView::~ProcessView() = default;

void ProcessView::setNumOutputMeters(int count) {
  for (auto& meter : meters) removeChildComponent(meter.get());
  meters.clear();
  // The server presenter compares with the count it asked for, so 0 keeps its two meters.
  const int n = count == 0 ? 2 : juce::jmax(count, 0);
  for (int i = 0; i < n; ++i) {
    meters.push_back(std::make_unique<Meter>());
    addAndMakeVisible(*meters.back());
  }
}

void ProcessView::resized() {
  const int w = juce::jmax(getWidth(), 20);
  const int h = juce::jmax(getHeight(), 20);
  const int n = static_cast<int>(meters.size());
  slotList.setBounds(0, 10, 250, h - 20);
  volumeView.setBounds(w - n - 98, 10, n + 88, h - 20);
  int m = 0;
  if (n > 0) {
    // The bars share n + 36 pixels in whole-pixel widths: 2 meters get 38 / 2 = 19 each, 5 get 41
    // / 5 = 8. The clip lamp is m * n wide to match them.
    m = (n + 36) / n;
    for (int i = 0; i < n; ++i) meters[static_cast<size_t>(i)]->setBounds(w - n - 56 + i * m, 35, m, h - 70);
  }
  slotInfo.setBounds(250, 10, w - volumeView.getWidth() - 270, h - 20);
  clipIndicator.setBounds(w - n - 56, 23, m * n, 10);
}
