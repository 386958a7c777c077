// The editor's layout, its overlays per sign-in state and its output-layout box.

#include <gtest/gtest.h>

#include "EditorFixture.h"
#include "app/base/Settings.h"

namespace {

using Rect = juce::Rectangle<int>;

TEST_F(EditorFixture, LaysOutAtItsSizeAndBelowTheMarginWidth) {
  auto& e = makeEditor();
  EXPECT_EQ(e.getWidth(), 800);
  EXPECT_EQ(e.getHeight(), 400);

  struct Case {
    int w, h;
    Rect panel, burger, deviceName, noSignal, box, version, account;
  };
  const Case cases[] = {
      {800,
       400,
       {27, 15, 773, 385},
       {0, 0, 40, 40},
       {313, 2, 225, 20},
       {35, 0, 150, 20},
       {650, 0, 150, 20},
       {0, 368, 300, 17},
       {0, 383, 300, 17}},
      // Narrower than the margin: the panel sits at x = width with no width.
      {20,
       400,
       {20, 15, 0, 385},
       {0, 0, 40, 40},
       {-80, 2, 225, 20},
       {35, 0, 150, 20},
       {-130, 0, 150, 20},
       {0, 368, 300, 17},
       {0, 383, 300, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    e.setSize(c.w, c.h);
    EXPECT_EQ(e.processView.getBounds(), c.panel);
    EXPECT_EQ(e.burgerButton.getBounds(), c.burger);
    EXPECT_EQ(e.deviceNameLabel.getBounds(), c.deviceName);
    EXPECT_EQ(e.noSignalLabel.getBounds(), c.noSignal);
    EXPECT_EQ(e.channelLayoutBox.getBounds(), c.box);
    EXPECT_EQ(e.versionLabel.getBounds(), c.version);
    EXPECT_EQ(e.accountLabel.getBounds(), c.account);
    EXPECT_EQ(e.loginView.getBounds(), Rect(0, 0, c.w, c.h));
    EXPECT_EQ(e.errorView->getBounds(), Rect(0, 0, c.w, c.h));
  }
  EXPECT_TRUE(e.versionLabel.getText().startsWith("Zolva Harth Processor v"));
  EXPECT_EQ(e.noSignalLabel.getText(), "(No Signal)");
  // The gain-offset sliders are the editor's but never shown by it.
  ASSERT_EQ(e.gainOffsetSliders.size(), 8u);
  for (auto& s : e.gainOffsetSliders) EXPECT_EQ(s->getParentComponent(), nullptr);
}

TEST_F(EditorFixture, OverlaysFollowTheSignInState) {
  auto& e = makeEditor();
  struct Case {
    plugindata::SignInState state;
    bool login;
    bool error;
    const char* message;
  };
  const Case cases[] = {
      {plugindata::signedIn, false, false, ""},
      {plugindata::signedOut, true, false, ""},
      {plugindata::signInFailed, true, true,
       "Error when signing in.\nCheck your user name and password and try again."},
      {plugindata::serverUnreachable, false, true,
       " Unable to connect to the authentication server. \nPlease make sure you are connected to the internet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state));
    e.errorView->setVisible(false);
    model->signInState = c.state;
    e.resized();
    editor::displayError(*processor);
    EXPECT_EQ(e.loginView.isVisible(), c.login);
    EXPECT_EQ(e.errorView->isVisible(), c.error);
    if (c.error) {
      EXPECT_EQ(e.errorView->message.getText(), juce::String(c.message));
    }
  }
  // OK hides the panel; the editor stays usable (the callers pass false).
  e.errorView->okButton.triggerClick();
  EXPECT_TRUE(processortest::pumpUntil([&] { return !e.errorView->isVisible(); }));
  EXPECT_TRUE(e.isEnabled());
  e.displayError("x", "", juce::URL(), true);
  e.errorView->okButton.triggerClick();
  EXPECT_TRUE(processortest::pumpUntil([&] { return !e.isEnabled(); }));
}

TEST_F(EditorFixture, ErrorPanelBelowItsMarginsPlacesControlsAsForAnEmptyBox) {
  auto& e = makeEditor();
  auto& panel = *e.errorView;
  panel.setSize(150, 80);
  EXPECT_EQ(panel.message.getBounds(), Rect(-175, 50, 550, 150));
  EXPECT_EQ(panel.link.getBounds(), Rect(-150, 200, 500, 30));
  EXPECT_EQ(panel.okButton.getBounds(), Rect(50, 100, 100, 40));
  panel.setSize(800, 400);
  // Inner box 600 x 300: centre (300, 150).
  EXPECT_EQ(panel.message.getBounds(), Rect(125, 50, 550, 150));
  EXPECT_EQ(panel.okButton.getBounds(), Rect(350, 250, 100, 40));
}

// Where the warning icon really lands: the shown panel rendered with and without it, and every
// pixel that differs lies in the icon's place at the left edge of the box, vertically centred.
TEST_F(EditorFixture, ErrorPanelDrawsItsWarningIconAtTheBoxLeftEdge) {
  auto& e = makeEditor();
  auto& panel = *e.errorView;
  // As in the program, the editor is placed into its window after it was laid out; the size does
  // not change for the first case.
  juce::Component window;
  window.setSize(e.getWidth(), e.getHeight());
  window.addAndMakeVisible(e);
  struct Case {
    int w, h;
  };
  for (const auto& c : {Case{800, 400}, Case{640, 300}}) {
    SCOPED_TRACE(c.w);
    e.setSize(c.w, c.h);
    e.displayError("Something went wrong", "", juce::URL(), false);
    ASSERT_TRUE(panel.isVisible());
    const auto icon = panel.warningIcon.getImage();
    ASSERT_TRUE(icon.isValid());
    const int cy = (c.h - 100) / 2;
    const Rect expected(100, cy - icon.getHeight() / 2 + 50, icon.getWidth(), icon.getHeight());

    const juce::Image with = e.createComponentSnapshot(e.getLocalBounds(), true, 1.0f);
    panel.warningIcon.setVisible(false);
    const juce::Image without = e.createComponentSnapshot(e.getLocalBounds(), true, 1.0f);
    panel.warningIcon.setVisible(true);

    Rect drawn;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        if (with.getPixelAt(x, y) != without.getPixelAt(x, y)) drawn = drawn.getUnion(Rect(x, y, 1, 1));
    EXPECT_FALSE(drawn.isEmpty());
    EXPECT_TRUE(expected.contains(drawn))
        << "drawn at " << drawn.toString() << ", expected within " << expected.toString();
    // Faint, not hidden: a tenth of the icon over the box.
    EXPECT_NEAR(panel.warningIcon.getAlpha(), 0.1f, 0.005f);
    panel.okButton.triggerClick();
  }
  window.removeChildComponent(&e);
}

TEST_F(EditorFixture, LayoutBoxEnablesTheSetsTheDeviceCanPlay) {
  // Up to 8 channels on a big device (the virtual device carries 8); the first item never, Custom always.
  const std::vector<const char*> upToEight = {"2.1 Surround", "3.1 Surround",
                                              "4.1 Surround", "5.0 Surround",
                                              "5.1 Surround", "5.1.2 Surround",
                                              "6.0 Surround", "6.1 Surround",
                                              "7.0 Surround", "7.0 Surround SDDS",
                                              "7.1 Surround", "7.1 Surround SDDS",
                                              "LCR",          "LCRS",
                                              "LRS",          "Hexagonal",
                                              "Mono",         "Octagonal",
                                              "Pentagonal",   "Quadraphonic",
                                              "Stereo",       "Custom"};
  struct Case {
    int outputs;
    std::vector<const char*> enabled;
  };
  const Case cases[] = {{2, {"Mono", "Stereo", "Custom"}}, {8, upToEight}, {12, upToEight}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs);
    closeEditor();
    processor = processortest::makePlainProcessor();
    model = processor->getModel();
    processortest::prepare(*processor, c.outputs);
    auto& e = makeEditor();
    e.resized();
    ASSERT_EQ(e.channelLayoutBox.getNumItems(), 33);
    juce::StringArray enabled;
    for (int id = 1; id <= e.channelLayoutBox.getNumItems(); ++id)
      if (e.channelLayoutBox.isItemEnabled(id)) enabled.add(e.channelLayoutBox.getItemText(id - 1));
    juce::StringArray expected;
    for (const char* name : c.enabled) expected.add(name);
    EXPECT_EQ(enabled.joinIntoString(", "), expected.joinIntoString(", "));
  }
}

// Laying the editor out shows the processor's layout; only the user's pick reaches "channelSet"
// (and through it the processor).
TEST_F(EditorFixture, LayoutBoxShowsTheLayoutAndOnlyAPickStoresIt) {
  processortest::prepare(*processor, 2);
  const float before = processortest::hostValue(*processor, "channelSet");
  auto& e = makeEditor();
  for (int pass = 0; pass < 3; ++pass) e.resized();
  processortest::pump(100);
  EXPECT_EQ(e.channelLayoutBox.getSelectedId(), processor->currentChannelSetToDropDownID());
  EXPECT_EQ(e.channelLayoutBox.getText(), "Stereo");
  EXPECT_FLOAT_EQ(processortest::hostValue(*processor, "channelSet"), before);

  const int mono = processor->getChannelSetList().indexOf("Mono") + 1;
  e.channelLayoutBox.setSelectedId(mono, juce::sendNotificationSync);
  processortest::pumpUntil([&] { return processor->getOutputChannelSet() == juce::AudioChannelSet::mono(); });
  EXPECT_FLOAT_EQ(processortest::hostValue(*processor, "channelSet"), float(mono));
  EXPECT_EQ(processor->getOutputChannelSet(), juce::AudioChannelSet::mono());
}

// A layout the device cannot play (a custom document of six speakers on two outputs) is refused:
// the box goes back to the layout that plays.
TEST_F(EditorFixture, ARefusedPickLeavesTheBoxOnTheLayoutThatPlays) {
  processortest::prepare(*processor, 2);
  juce::String document = "{\"inputInfo\":[],\"speakerInfo\":[";
  for (int i = 0; i < 6; ++i)
    document << (i ? "," : "") << "{\"name\":\"S" << i << "\",\"type\":\"FULLRANGE_SPEAKER\"}";
  document << "]}";
  model->customChannelsConfig = document;
  auto& e = makeEditor();
  ASSERT_EQ(e.channelLayoutBox.getText(), "Stereo");
  e.channelLayoutBox.setSelectedId(e.channelLayoutBox.getNumItems(), juce::sendNotificationSync);
  processortest::pumpUntil([&] { return e.channelLayoutBox.getText() == "Stereo"; }, 2000);
  EXPECT_EQ(e.channelLayoutBox.getText(), "Stereo");
  EXPECT_EQ(processor->getOutputChannelSet(), juce::AudioChannelSet::stereo());
}

TEST_F(EditorFixture, LayoutBoxStaysEmptyWithAUserLayoutFile) {
  const juce::File folder = settings::applicationSettingsFile().getParentDirectory();
  folder.createDirectory();
  const juce::File layout = folder.getChildFile("my-room.json");
  ASSERT_TRUE(layout.replaceWithText(R"({"speakers":[]})"));
  processortest::writeSetting(settings::key::channelsConfig, "my-room.json");
  processor = processortest::makePlainProcessor();
  model = processor->getModel();
  ASSERT_TRUE(model->startWithUserJSONChannels());
  auto& e = makeEditor();
  e.resized();
  EXPECT_EQ(e.channelLayoutBox.getNumItems(), 0);
  processortest::clearSettings();
  layout.deleteFile();
}

TEST_F(EditorFixture, DeviceNameEditsOnlyWhenAllowedAndOnDoubleClick) {
  {
    auto& e = makeEditor();
    EXPECT_FALSE(e.deviceNameLabel.isEditableOnDoubleClick());
    EXPECT_FALSE(e.deviceNameLabel.isEditableOnSingleClick());
  }
  closeEditor();
  processortest::writeSetting(settings::key::allowCustomName, true);
  auto& e = makeEditor();
  EXPECT_TRUE(e.deviceNameLabel.isEditableOnDoubleClick());
  EXPECT_FALSE(e.deviceNameLabel.isEditableOnSingleClick());
  e.deviceNameLabel.setText("Living Room", juce::sendNotificationSync);
  EXPECT_EQ(juce::String(model->serverInfo->getDeviceInfo().name()), "Living Room");
  processortest::clearSettings();
}

TEST_F(EditorFixture, ScalingFollowsTheSetting) {
  processortest::writeSetting(settings::key::disableScaling, true);
  auto& e = makeEditor();
  e.setScaleFactor(2.0f);
  EXPECT_FLOAT_EQ(e.getTransform().mat00, 1.0f);
  processortest::clearSettings();
  e.setScaleFactor(2.0f);
  EXPECT_FLOAT_EQ(e.getTransform().mat00, 2.0f);
}

TEST_F(EditorFixture, PresentersReachOnlyALiveActiveEditor) {
  auto& e = makeEditor();
  // Until the update ran (it has, in makeEditor), the burger button had no listener; now the server
  // presenter listens to the buttons of the editor handed in.
  auto* volume = presenter<VolumeControllerPresenter>();
  ASSERT_NE(volume, nullptr);
  // Registering twice leaves one registration.
  volume->handleNewEditor(&e);
  volume->handleNewEditor(&e);
  EXPECT_EQ(e.processView.volumeView.listeners.size(), 1);

  // No active editor when the update runs: nobody is handed anything.
  PluginPresenter orphan(model, processor.get());
  struct Probe : PresenterBase {
    int calls = 0;
    void handleNewEditor(PluginEditor*) override { ++calls; }
  };
  auto probe = std::make_shared<Probe>();
  orphan.presenterList.push_back(probe);
  orphan.handleAsyncUpdate();
  EXPECT_EQ(probe->calls, 1);
  closeEditor();
  orphan.handleAsyncUpdate();
  EXPECT_EQ(probe->calls, 1);
}

}  // namespace
