/*
 * Shows one of two faces, chosen by setShow: the details of a slot, or a hint with the calibrate
 * button under it. setShow switches the visibility of the children and then runs resized, because
 * the button's place depends on the face. The progress line is laid out apart from the rest: its
 * height follows from its text, so both setProgressText and resized go through
 * layoutProgressLabel, which tries line counts with fitsInLines.
 */
#include "app/views/SlotInfoView.h"

#include <algorithm>
#include <cmath>

#include "app/views/ImageCache.h"
#include "app/views/Theme.h"

SlotInfoView::SlotInfoView() {
  const CustomLnF::PluginCustomLnF theme;
  const juce::Font valueFont(static_cast<float>(theme.fontHeight));

  for (juce::TextEditor* editor : {&descriptionEditor, &channelInfoEditor}) {
    editor->setFont(valueFont);
    editor->setMultiLine(true, true);
    editor->setReadOnly(true);
    editor->setInterceptsMouseClicks(true, false);
  }
  channelInfoEditor.setScrollbarsShown(true);
  for (juce::Label* label : {&dateValueLabel, &delayValueLabel, &gainValueLabel}) label->setFont(valueFont);

  const juce::Image trashcan = resources::get<juce::Image>("trashcan_png");
  deleteButton.setImages(false, true, true, trashcan, 1.0f, juce::Colour(0x00000000), trashcan, 1.0f,
                         juce::Colour(0x55000000), trashcan, 1.0f, juce::Colour(0x00ff0000));

  calibrateButton.setColour(juce::TextButton::buttonColourId, theme.buttonColour);
  progressLabel.setJustificationType(juce::Justification::centred);
  // Squeezed glyphs or a trailing ellipsis would hide the end of a failure reason: wrap instead.
  progressLabel.setMinimumHorizontalScale(1.0f);
  dateCreatedLabel.setText("Date created", juce::dontSendNotification);
  filterDescriptionLabel.setText("Filter Description", juce::dontSendNotification);
  noFilterLabel.setText(
      "No filter, use the \"Calibrate\" button to start\nZolva Harth calibration tool to create a filter.",
      juce::dontSendNotification);
  noFilterLabel.setJustificationType(juce::Justification::centred);

  for (juce::Component* child : std::initializer_list<juce::Component*>{
           &dateCreatedLabel, &dateValueLabel, &delayValueLabel, &gainValueLabel, &deleteButton,
           &filterDescriptionLabel, &descriptionEditor, &channelInfoEditor, &delayCompensationToggle,
           &gainCompensationToggle, &calibrateButton, &noFilterLabel, &progressLabel}) {
    addAndMakeVisible(child);
  }
  // The loop above has just made it visible. setShow hides it again at each switch, and
  // setProgressText changes only its text and bounds, so showing it is left to the caller.
  progressLabel.setVisible(false);
}

SlotInfoView::~SlotInfoView() = default;

void SlotInfoView::setShow(bool visible) {
  show = visible;
  for (juce::Component* child : std::initializer_list<juce::Component*>{
           &dateCreatedLabel, &dateValueLabel, &delayValueLabel, &gainValueLabel, &deleteButton, &descriptionEditor,
           &filterDescriptionLabel, &channelInfoEditor, &delayCompensationToggle, &gainCompensationToggle}) {
    child->setVisible(visible);
  }
  noFilterLabel.setVisible(!visible);
  progressLabel.setVisible(false);
  resized();
}

void SlotInfoView::setProgressText(const juce::String& text) {
  // Written at every tick of a download: the same line needs no new layout.
  if (text == progressLabel.getText()) return;
  progressLabel.setText(text, juce::dontSendNotification);
  layoutProgressLabel();
}

namespace {
// The glyphs that carry ink, in order; a wrapped line drops the blank it breaks at.
juce::Array<juce::PositionedGlyph> inked(juce::GlyphArrangement& arrangement) {
  juce::Array<juce::PositionedGlyph> found;
  for (int i = 0; i < arrangement.getNumGlyphs(); ++i)
    if (!arrangement.getGlyph(i).isWhitespace()) found.add(arrangement.getGlyph(i));
  return found;
}

// True when the label's fitted drawing of the text in this many lines keeps every character at
// its natural width (no squeezing, no ellipsis).
bool fitsInLines(const juce::Font& font, const juce::String& text, float width, int lines) {
  // The reference is the trimmed text on one line of unlimited width, so its glyphs have their
  // natural widths. The fitted copy is compared with it glyph by glyph: an ellipsis or lost text
  // changes the count or a character, squeezing changes a width. The 0.01 below only absorbs float
  // rounding.
  juce::GlyphArrangement natural;
  natural.addLineOfText(font, text.trim(), 0.0f, 0.0f);
  juce::GlyphArrangement fitted;
  // The 1.0f repeats the minimum horizontal scale set on progressLabel; the two must agree, or the
  // test would judge a different drawing from the one on screen.
  fitted.addFittedText(font, text, 0.0f, 0.0f, width, font.getHeight() * static_cast<float>(lines),
                       juce::Justification::centred, lines, 1.0f);
  const auto want = inked(natural);
  const auto got = inked(fitted);
  if (want.size() != got.size()) return false;
  for (int i = 0; i < want.size(); ++i) {
    const auto& a = want.getReference(i);
    const auto& b = got.getReference(i);
    if (a.getCharacter() != b.getCharacter() ||
        std::abs(a.getRight() - a.getLeft() - (b.getRight() - b.getLeft())) > 0.01f)
      return false;
  }
  return true;
}
}  // namespace

void SlotInfoView::layoutProgressLabel() {
  constexpr int width = 400;
  constexpr int oneLineHeight = 20;
  constexpr int maxLines = 8;
  auto& lf = progressLabel.getLookAndFeel();
  const juce::Font font = lf.getLabelFont(progressLabel);
  const auto border = lf.getLabelBorderSize(progressLabel);
  const juce::String text = progressLabel.getText();
  const float textWidth = static_cast<float>(width - border.getLeftAndRight());
  // The smallest count that fits wins. At 8 the loop stops without a test, so a still longer text
  // gets the height of 8 lines and may be cut short.
  int lines = 1;
  while (lines < maxLines && !fitsInLines(font, text, textWidth, lines)) ++lines;
  // Rounding up leaves room for the last line: at a font height of 15.5, three lines need 46.5, so
  // the label gets 47 plus the border.
  const int height =
      lines == 1 ? oneLineHeight
                 : static_cast<int>(std::ceil(font.getHeight() * static_cast<float>(lines))) + border.getTopAndBottom();
  // The top edge stays 100 pixels below the middle, so a taller label grows downwards.
  progressLabel.setBounds(getWidth() / 2 - 200, getHeight() / 2 + 100, width, std::max(oneLineHeight, height));
}

void SlotInfoView::paint(juce::Graphics& g) {
  const CustomLnF::PluginCustomLnF theme;
  g.setColour(theme.panelColour);
  g.fillRoundedRectangle(getLocalBounds().toFloat(), 10.0f);
  if (show) {
    g.setColour(theme.textColour.withAlpha(static_cast<juce::uint8>(0x80)));
    g.fillRect(10, filterDescriptionLabel.getY() + 22, juce::jmax(getWidth() - 20, 0), 1);
  }
}

void SlotInfoView::resized() {
  const int w = getWidth();
  const int h = getHeight();
  deleteButton.setBounds(w - 50, h - 50, 40, 40);
  delayCompensationToggle.setBounds(10, h - 50, 200, 20);
  gainCompensationToggle.setBounds(10, h - 27, 200, 20);
  noFilterLabel.setBounds(w / 2 - 200, h / 2 - 60, 400, 60);
  if (show) {
    // Reads the delete button's position, so that one has to be placed first. This button ends 5
    // pixels left of it: at w = 500 they start at 345 and 450.
    calibrateButton.setBounds(deleteButton.getX() - 105, h - 44, 100, 30);
  } else {
    calibrateButton.setBounds(w / 2 - 50, h / 2, 100, 30);
  }
  layoutProgressLabel();

  // Rows are cut from the top until nothing is left; in a low view the last ones shrink to 0
  // instead of overlapping. At h = 220 the area has 200: 25 + 2 + 160 leave 13 for the label and 0
  // for the description.
  juce::Rectangle<int> area(10, 10, juce::jmax(w - 20, 0), juce::jmax(h - 20, 0));
  auto row = area.removeFromTop(25);
  dateCreatedLabel.setBounds(row.removeFromLeft(200));
  row.removeFromLeft(6);
  dateValueLabel.setBounds(row);
  area.removeFromTop(2);
  channelInfoEditor.setBounds(area.removeFromTop(160));
  filterDescriptionLabel.setBounds(area.removeFromTop(25));
  descriptionEditor.setBounds(area.removeFromTop(95));
}
