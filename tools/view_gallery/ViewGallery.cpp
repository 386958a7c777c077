// Renders every view of the main panel in each of its states into PNG files, offscreen, with the
// application's look-and-feel and embedded resources: zhp-view-gallery OUTDIR

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/base/OutsideFiles.h"
#include "app/base/OutsideText.h"
#include "app/views/ClipIndicator.h"
#include "app/views/ImageCache.h"
#include "app/views/Meter.h"
#include "app/views/PluginCustomLookAndFeel.h"
#include "app/views/ProcessView.h"
#include "app/views/StateSlider.h"
#include "app/views/Theme.h"
#include "app/views/VolumeControllerView.h"

namespace {

// The name becomes the PNG's base name. The picture is drawn when render is called, so listing a
// scene builds no component.
struct Scene {
  std::string name;
  std::function<juce::Image()> render;
};

// At scale 1.0 the picture has one pixel per unit of the component's size, so callers must give
// the component its size first: a 90 by 400 view makes a 90 by 400 image.
juce::Image shot(juce::Component& c) { return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f); }

// A state slider as the slot list colours it.
void styleSlotSlider(StateSlider& slider) {
  const CustomLnF::PluginCustomLnF theme;
  slider.setTrackFillColour(theme.backgroundColour);
  slider.setTrackOutlineColour(theme.backgroundColour);
  slider.setHandleOutlineColour(theme.textColour);
  slider.setHandleFillColour(theme.textColour);
}

// The state applied is read back from the slider rather than taken from value, so the picture
// shows what the slider really holds after any limiting or snapping to its range.
juce::Image stateSlider(int states, double value) {
  StateSlider slider;
  slider.setSize(36, 20);
  styleSlotSlider(slider);
  slider.setNumStates(states);
  slider.slider.setValue(value, juce::sendNotificationSync);
  slider.applyState(static_cast<int>(slider.slider.getValue()));
  return shot(slider);
}

// The parent is disabled, not the view: a JUCE component counts as enabled only while its parents
// are. The parent is declared first so that it outlives its child.
juce::Image volumeView(bool enabled) {
  juce::Component parent;
  VolumeControllerView view;
  parent.addAndMakeVisible(view);
  // The range comes before the value, because setValue limits the value to the range in force.
  view.slider.setRange(-60.0, 0.0, 0.5);
  view.slider.setValue(-12.0, juce::dontSendNotification);
  view.setSize(90, 400);
  parent.setEnabled(enabled);
  return shot(view);
}

juce::Image meter(int width, float peak) {
  Meter m;
  m.setSize(width, 400);
  m.setLevel(peak);
  // No message loop runs in this program, so no timer would fire; the refresh is made by hand once
  // the level is set.
  m.refresh();
  return shot(m);
}

juce::Image clipLamp(bool clipped) {
  ClipIndicator lamp;
  lamp.setSize(38, 10);
  lamp.setClipped(clipped);
  return shot(lamp);
}

// Appends eight slots, "Filter 1" to "Filter 3" and then "Empty". active is a zero-based index, so
// 1 switches on the slider of "Filter 2".
void fillSlotList(SlotListView& list, int active) {
  for (int i = 0; i < 8; ++i) {
    list.slotButtons.push_back(std::make_unique<juce::TextButton>(i < 3 ? "Filter " + juce::String(i + 1) : "Empty"));
    list.stateSliders.push_back(std::make_unique<StateSlider>());
    styleSlotSlider(*list.stateSliders.back());
    list.stateSliders.back()->slider.setValue(i == active ? 1.0 : 0.0, juce::sendNotificationSync);
    // The list's vectors own the buttons and sliders; addAndMakeVisible only links them as
    // children.
    list.addAndMakeVisible(*list.slotButtons.back());
    list.addAndMakeVisible(*list.stateSliders.back());
  }
}

void fillSlotInfo(SlotInfoView& info) {
  info.dateValueLabel.setText("2026-12-13 23:50", juce::dontSendNotification);
  info.descriptionEditor.setText("Living room, listening position");
  info.channelInfoEditor.setText("Left gain: -2.5 dB\nLeft delay: 0.12 ms\n\nRight gain: -1.0 dB\nRight delay: 0 ms\n");
  info.setShow(true);
}

juce::Image slotInfo(bool show, bool progress) {
  SlotInfoView info;
  fillSlotInfo(info);
  info.setSize(480, 480);
  // Must follow fillSlotInfo, which ends by setting show to true.
  info.setShow(show);
  if (progress) {
    info.progressLabel.setText("Downloading 42 %", juce::dontSendNotification);
    info.progressLabel.setVisible(true);
  }
  return shot(info);
}

juce::Image processView(int meters, bool clipped, bool disabled) {
  ProcessView view(meters);
  fillSlotList(view.slotList, 1);
  fillSlotInfo(view.slotInfo);
  view.volumeView.slider.setRange(-60.0, 0.0, 0.5);
  view.setSize(1000, 500);
  for (size_t i = 0; i < view.meters.size(); ++i) {
    // Spreads the levels evenly and keeps them off both ends: two meters get 1/3 and 2/3, eight
    // get 1/9 to 8/9, and a single one gets 0.5.
    view.meters[i]->setLevel(static_cast<float>(i + 1) / static_cast<float>(view.meters.size() + 1));
    view.meters[i]->refresh();
  }
  view.clipIndicator.setClipped(clipped);
  view.setEnabled(!disabled);
  return shot(view);
}

// Calls the look-and-feel directly, so the hovered and pressed looks come from the two flags and
// need no mouse. The image starts cleared, so whatever is not painted stays transparent.
juce::Image buttonBackground(PluginCustomLookAndFeel& lnf, bool over, bool down) {
  juce::TextButton button("Calibrate");
  button.setSize(100, 30);
  juce::Image image(juce::Image::ARGB, 100, 30, true);
  juce::Graphics g(image);
  lnf.drawButtonBackground(g, button, CustomLnF::PluginCustomLnF().buttonColour, over, down);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "--help" || arg == "-h") {
    std::printf("usage: zhp-view-gallery OUTDIR\n");
    return 0;
  }
  // A lone "-" passes as a folder name; anything longer that starts with "-" is reported as an
  // unknown option.
  if (argc != 2 || (arg.size() > 1 && arg[0] == '-')) {
    if (arg.size() > 1 && arg[0] == '-') std::fprintf(stderr, "zhp-view-gallery: unknown option %s\n", arg.c_str());
    std::fprintf(stderr, "usage: zhp-view-gallery OUTDIR\n");
    return 2;
  }
  // Lives until main returns, so JUCE is still running when the components, the look-and-feel and
  // the cached images are released.
  juce::ScopedJuceInitialiser_GUI gui;
  int failures = 0;
  {
    PluginCustomLookAndFeel lnf;
    // JUCE keeps only a pointer here. It is set before any scene builds a component, so they all
    // pick up this look.
    juce::LookAndFeel::setDefaultLookAndFeel(&lnf);
    // A relative argument is resolved against the working folder; getChildFile takes an absolute
    // path as it is.
    const juce::File folder = outside::workingFolder().getChildFile(outside::text(argv[1]));
    if (!folder.createDirectory()) {
      std::fprintf(stderr, "cannot create %s\n", folder.getFullPathName().toRawUTF8());
      return 1;
    }
    const std::vector<Scene> scenes{
        {"state_slider_off", [] { return stateSlider(2, 0.0); }},
        {"state_slider_on", [] { return stateSlider(2, 1.0); }},
        {"state_slider_single", [] { return stateSlider(1, 1.0); }},
        {"volume_view_enabled", [] { return volumeView(true); }},
        {"volume_view_disabled", [] { return volumeView(false); }},
        {"meter_silent", [] { return meter(19, 0.0f); }},
        {"meter_half", [] { return meter(19, 0.125f); }},
        {"meter_full", [] { return meter(19, 1.0f); }},
        {"meter_narrow", [] { return meter(5, 0.3f); }},
        {"meter_wide", [] { return meter(37, 0.7f); }},
        {"clip_lamp_off", [] { return clipLamp(false); }},
        {"clip_lamp_on", [] { return clipLamp(true); }},
        {"slot_info_details", [] { return slotInfo(true, false); }},
        {"slot_info_no_filter", [] { return slotInfo(false, false); }},
        {"slot_info_progress", [] { return slotInfo(false, true); }},
        {"process_view_1_meter", [] { return processView(1, false, false); }},
        {"process_view_2_meters", [] { return processView(2, false, false); }},
        {"process_view_8_meters_clipped", [] { return processView(8, true, false); }},
        {"process_view_disabled", [] { return processView(2, false, true); }},
        {"button_normal", [&lnf] { return buttonBackground(lnf, false, false); }},
        {"button_hovered", [&lnf] { return buttonBackground(lnf, true, false); }},
        {"button_pressed", [&lnf] { return buttonBackground(lnf, false, true); }},
    };
    for (const auto& scene : scenes) {
      const juce::Image image = scene.render();
      const juce::File file = folder.getChildFile(juce::String(scene.name) + ".png");
      // FileOutputStream opens an existing file at its end, so without this a second run would
      // append the new PNG after the old one.
      file.deleteFile();
      juce::FileOutputStream out(file);
      if (!image.isValid() || !out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out)) {
        std::fprintf(stderr, "could not write %s\n", file.getFullPathName().toRawUTF8());
        // One failed scene does not stop the rest; the count only turns the exit status into 1.
        ++failures;
        continue;
      }
      std::printf("%s\n", file.getFullPathName().toRawUTF8());
    }
    // Drops the default pointer before lnf goes out of scope.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
  }
  resources::clearImageCache();
  return failures == 0 ? 0 : 1;
}
