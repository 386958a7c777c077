/*
 * A small light switched by setClipped: paint fills the inside with the clip colour while it is
 * on, otherwise with the border's own colour, so that the whole looks like one plain block.
 */
#include "app/views/ClipIndicator.h"

#include "app/views/Theme.h"

ClipIndicator::ClipIndicator() {
  const CustomLnF::PluginCustomLnF theme;
  outlineColour = theme.backgroundColour;
  clipColour = theme.clipColour;
}

ClipIndicator::~ClipIndicator() = default;

void ClipIndicator::setClipped(bool isClipped) {
  clipped = isClipped;
  repaint();
}

void ClipIndicator::paint(juce::Graphics& g) {
  const int w = getWidth();
  const int h = getHeight();
  g.setColour(outlineColour);
  g.setOpacity(1.0f);
  g.drawRect(0, 0, w, h, 1);
  g.setColour(clipped ? clipColour : outlineColour);
  g.fillRect(1, 1, w - 2, h - 2);
}

void ClipIndicator::resized() {}
