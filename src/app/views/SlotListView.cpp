/*
 * Stacks the slot buttons evenly from top to bottom, with the matching state slider left of each.
 */
#include "app/views/SlotListView.h"

SlotListView::SlotListView() = default;

SlotListView::~SlotListView() = default;

void SlotListView::resized() {
  const int n = static_cast<int>(slotButtons.size());
  if (n == 0) return;
  int usable = juce::jmax(getHeight() - 18, 0);
  usable -= juce::jmin(usable, 20);
  // Height 318 with 5 slots: usable is 280, pitch 56, so buttons are 53 high and start every 57
  // pixels.
  const int pitch = usable / n;
  for (int i = 0; i < n; ++i) {
    const int y = 9 + i * (pitch + 1);
    const int height = pitch - 3;
    if (auto& button = slotButtons[static_cast<size_t>(i)]) button->setBounds(50, y, 195, height);
    if (i < static_cast<int>(stateSliders.size()) && stateSliders[static_cast<size_t>(i)]) {
      stateSliders[static_cast<size_t>(i)]->setBounds(7, y + (height - 20) / 2, 36, 20);
    }
  }
}
