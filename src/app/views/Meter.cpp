/*
 * Shows a level as a vertical bar that jumps up with a peak and falls by a given factor. setLevel
 * gathers the highest peak in an atomic; refresh takes it, resets it to zero and repaints only
 * when the bar's top moves to another pixel. resized draws the full-height gradient once, and
 * paint uncovers the part below the top.
 */
#include "app/views/Meter.h"

#include <cmath>

#include "app/views/Theme.h"

Meter::Meter() {
  const CustomLnF::PluginCustomLnF theme;
  midColour = theme.meterColour;
  topColour = theme.clipColour;
  bottomColour = theme.meterColour;
  backgroundColour = theme.backgroundColour;
}

Meter::~Meter() = default;

void Meter::setLevel(float peak) {
  if (std::isnan(peak)) return;
  float v = juce::jlimit(0.0f, 1.0f, peak);
  // Raises the level to the power 1/skew: with a skew of 2, 0.25 becomes 0.5. Zero is left out
  // because it has no logarithm.
  if (skew != 1.0f && v > 0.0f) v = std::exp(std::log(v) / skew);
  float current = level.load();
  // A failed exchange reloads current, so a higher peak stored meanwhile is not overwritten by a
  // lower one.
  while (current < v && !level.compare_exchange_weak(current, v)) {
  }
}

bool Meter::refresh(double keep) {
  const int before = barTop();
  const float l = level.exchange(0.0f);
  if (displayedLevel < l) {
    displayedLevel = l;
  } else {
    displayedLevel = static_cast<float>(static_cast<double>(displayedLevel) * keep);
  }
  if (barTop() == before) return false;
  repaint();
  return true;
}

int Meter::barTop() const {
  const int h = getHeight();
  return static_cast<int>(static_cast<float>(h) - displayedLevel * static_cast<float>(h));
}

void Meter::resized() {
  const int w = getWidth();
  const int h = getHeight();
  // The framework has no zero-sized images: such a bar shows its background only.
  if (w <= 0 || h <= 0) {
    gradientImage.reset();
    return;
  }
  gradientImage = std::make_unique<juce::Image>(juce::Image::ARGB, w, h, false);
  juce::Graphics g(*gradientImage);
  const float fw = static_cast<float>(w);
  const int split = static_cast<int>(rampStart * static_cast<float>(h));

  g.setGradientFill(
      juce::ColourGradient(midColour, 0.0f, rampStart * static_cast<float>(h), topColour, fw, 0.0f, false));
  g.fillRect(0, 0, w, split);
  g.setGradientFill(juce::ColourGradient(topColour, 0.0f, 0.0f, bottomColour, fw, static_cast<float>(split), false));
  g.fillRect(0, split, w, h);

  // Stripes two pixels high cut the bar into segments: 100 rows give q = 25 and a stripe every 4
  // rows. Below 4 rows q would be 0 and the next division would fail.
  if (h >= 4) {
    g.setColour(backgroundColour);
    const int q = h / 4;
    const int step = h / q;
    for (int k = 0; k <= q; ++k) g.fillRect(0, k * step, w, 2);
  }
}

void Meter::paint(juce::Graphics& g) {
  const int w = getWidth();
  const int h = getHeight();
  const int m = w < 6 ? 0 : (w <= 10 ? 1 : 2);
  g.setColour(backgroundColour);
  g.fillRoundedRectangle(getLocalBounds().toFloat(), static_cast<float>(m));
  g.setOpacity(1.0f);
  if (gradientImage == nullptr) return;
  const int top = barTop();
  const int destWidth = w - 4 * m;
  if (top >= h || destWidth <= 0) return;
  // Source and destination share the same top and height, so each colour stays at its height
  // instead of being squeezed into the bar.
  g.drawImage(*gradientImage, 2 * m, top, destWidth, h, m / 2, top, w, h);
}
