// The slot list presenter and the server presenter on the real model.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "../CalibrationServer.h"
#include "EditorFixture.h"
#include "app/base/Settings.h"
#include "app/views/Theme.h"
#include "app/calibration/CalibrationTool.h"
#include "support/TestSupport.h"

namespace {

namespace ep = zio::endpoint;
using Rect = juce::Rectangle<int>;

std::shared_ptr<ep::FilterSlot> namedSlot(const std::string& name, juce::int64 created) {
  auto slot = std::make_shared<ep::FilterSlot>();
  slot->mutable_info()->set_name(name);
  slot->mutable_info()->set_description(name + " description");
  slot->mutable_info()->set_creation_time(created);
  auto* entry = slot->add_gain_delay();
  entry->set_gain_db(-3.5f);
  entry->set_delay_ms(1.5f);
  // A filter the device plays (a slot it refuses is never shown as the active one): each channel
  // passed through the dual-rate room correction.
  auto& section = (*slot->mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::DUAL_RATE_FILTER);
  auto& matrix = (*section.mutable_rates())[48000];
  for (int c = 0; c < 2; ++c) {
    auto* cell = matrix.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    auto* drfir = cell->mutable_drfir();
    drfir->mutable_fir_lo()->add_fir_taps(1.0f);
    for (int t = 1; t < 64; ++t) drfir->mutable_fir_lo()->add_fir_taps(0.0f);
    for (int t = 0; t < 64; ++t) drfir->mutable_fir_hi()->add_fir_taps(0.0f);
    drfir->set_delay_hi(52);
  }
  return slot;
}

class SlotListTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    if (IsSkipped()) return;
    // Prepared as the program's processor is, so the store stays at the stereo layout's folder.
    processortest::prepare(*processor, 2);
    for (int i = 0; i < model->filterManager->getNumberOfAvailableSlots(); ++i)
      if (model->filterManager->slotExists(i)) model->filterManager->deleteSlot(i);
  }
};

TEST_F(SlotListTest, ShowsStoredSlotsWithTheActiveOneHighlighted) {
  ASSERT_EQ(model->filterManager->getNumberOfAvailableSlots(), 8);
  model->filterManager->setFilterForSlot(0, namedSlot("Lounge", 0), {}, "");
  model->filterManager->setFilterForSlot(3, namedSlot("Night", 0), {}, "");
  auto mode = model->operationMode.get();
  mode.set_filtering_enabled(true);
  model->operationMode.set(-1, mode);
  model->activeSlot.set(-1, ActiveSlot{3});
  auto& e = makeEditor();
  processortest::pump(50);

  const CustomLnF::PluginCustomLnF theme;
  auto& buttons = e.processView.slotList.slotButtons;
  auto& sliders = e.processView.slotList.stateSliders;
  ASSERT_EQ(buttons.size(), 8u);
  struct Case {
    int index;
    const char* text;
    bool enabled;
    int x, width;
    juce::Colour colour;
    bool sliderVisible;
    bool sliderEnabled;
  };
  const Case cases[] = {
      {0, "Lounge", true, 50, 195, theme.buttonColour, true, false},
      {1, "", false, 50, 195, theme.panelColour, false, false},
      {3, "Night", true, 0, 300, theme.panelColour, true, true},
      {7, "", false, 50, 195, theme.panelColour, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto& b = *buttons[size_t(c.index)];
    EXPECT_EQ(b.getButtonText(), juce::String(c.text));
    EXPECT_EQ(b.isEnabled(), c.enabled);
    EXPECT_EQ(b.getX(), c.x);
    EXPECT_EQ(b.getWidth(), c.width);
    EXPECT_EQ(b.findColour(juce::TextButton::buttonColourId), c.colour);
    EXPECT_EQ(sliders[size_t(c.index)]->isVisible(), c.sliderVisible);
    if (c.sliderVisible) {
      EXPECT_EQ(sliders[size_t(c.index)]->isEnabled(), c.sliderEnabled);
    }
  }
  EXPECT_EQ(buttons[3]->findColour(juce::TextButton::textColourOffId), juce::Colours::white);
  EXPECT_EQ(buttons[0]->findColour(juce::TextButton::textColourOffId), juce::Colours::grey);
  EXPECT_EQ(int(sliders[3]->slider.getValue()), 1);
  EXPECT_EQ(int(sliders[0]->slider.getValue()), 0);
  // Keys '1' to '8'.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(buttons[size_t(i)]->isRegisteredForShortcut(juce::KeyPress('1' + i))) << i;

  // Slot details of the active slot.
  auto& info = e.processView.slotInfo;
  EXPECT_EQ(info.descriptionEditor.getText(), "Night description");
  EXPECT_EQ(info.gainValueLabel.getText(), "-3.5 dB");
  EXPECT_EQ(info.delayValueLabel.getText(), "1.5 ms");
  // One gain line and one delay line per speaker (values from the device's maps where it has them).
  const auto speakers = model->serverInfo->getSpeakerInfos();
  ASSERT_FALSE(speakers.empty());
  const juce::String first(speakers[0].name());
  EXPECT_TRUE(info.channelInfoEditor.getText().startsWith(first + " gain    : ")) << info.channelInfoEditor.getText();
  EXPECT_EQ(juce::StringArray::fromTokens(info.channelInfoEditor.getText(), "\n", "").size(),
            int(speakers.size()) * 3 + 1);
}

TEST_F(SlotListTest, ClicksSwitchSlotsAndTheActiveOneTogglesFiltering) {
  model->filterManager->setFilterForSlot(0, namedSlot("Lounge", 0), {}, "");
  model->filterManager->setFilterForSlot(3, namedSlot("Night", 0), {}, "");
  model->activeSlot.set(-1, ActiveSlot{3});
  auto mode = model->operationMode.get();
  mode.set_filtering_enabled(true);
  model->operationMode.set(-1, mode);
  auto& e = makeEditor();
  auto& buttons = e.processView.slotList.slotButtons;

  // The processor's host parameter is another listener of the filtering flag.
  buttons[3]->triggerClick();
  processortest::pumpUntil([&] { return !model->operationMode.get().filtering_enabled(); });
  EXPECT_FALSE(model->operationMode.get().filtering_enabled());
  EXPECT_EQ(model->activeSlot.get().index, 3);
  EXPECT_EQ(processortest::hostValue(*processor, PluginProcessor::m_paramFilterSlot), 3.0f);

  buttons[0]->triggerClick();
  processortest::pumpUntil([&] { return model->activeSlot.get().index == 0; });
  EXPECT_EQ(model->activeSlot.get().index, 0);
  EXPECT_EQ(model->endpointDevice->onGetActiveSlot(), 0);
  // Redrawn at once, not through the presenter's own listener.
  EXPECT_EQ(buttons[0]->getWidth(), 300);
  EXPECT_EQ(buttons[3]->getWidth(), 195);
  EXPECT_EQ(e.processView.slotInfo.descriptionEditor.getText(), "Lounge description");
}

// A store with empty slots is the normal case: a client selecting one and the list refreshing on
// every click read only the stored slots, so the log stays free of warnings however long it runs.
TEST_F(SlotListTest, EmptySlotsLeaveNoWarningsInTheLog) {
  model->filterManager->setFilterForSlot(0, namedSlot("Lounge", 0), {}, "");
  auto& e = makeEditor();
  testsupport::LogCapture log{zolva::log::TRACE};
  auto& button = *e.processView.slotList.slotButtons[0];
  for (int round = 0; round < 3; ++round) {
    model->activeSlot.set(-1, ActiveSlot{5});  // as a gRPC client selects it
    processortest::pumpUntil([&] { return model->endpointDevice->onGetActiveSlot() == 5; });
    processortest::pump(20);
    button.triggerClick();
    processortest::pumpUntil([&] { return model->activeSlot.get().index == 0; });
    processortest::pump(20);
  }
  EXPECT_EQ(model->activeSlot.get().index, 0);
  // The log counts slots as the window does, and says what plays on.
  bool said = false;
  for (const auto& event : log.events()) {
    said = said || (event.level == zolva::log::INFO &&
                    event.message.rfind("Slot 6 holds no filter for the current output layout; ", 0) == 0);
  }
  EXPECT_TRUE(said);
  // The stored slot of this fixture holds no filter the runtime plays: its refusal is the one error.
  for (const auto& event : log.events()) {
    if (event.message.rfind("Slot 1 cannot be played", 0) == 0) continue;
    EXPECT_LT(event.level, zolva::log::WARNING) << event.function << ": " << event.message;
  }
}

// A stored slot the device refuses, chosen in the window: the window says which filter cannot play
// and why, and the slot that played plays on.
TEST_F(SlotListTest, AChosenSlotTheDeviceRefusesSaysWhyInTheWindow) {
  // Designed for 44.1 kHz only, on a 48 kHz device.
  auto old = namedSlot("Old", 0);
  auto& rates = *(*old->mutable_sections())[0].mutable_rates();
  rates[44100] = rates[48000];
  rates.erase(48000);
  // Without full-rate taps, which the rate converters above 48 kHz need.
  auto lowRate = namedSlot("Low", 0);
  for (auto& cell : *(*(*lowRate->mutable_sections())[0].mutable_rates())[48000].mutable_cells())
    cell.mutable_drfir()->mutable_fir_hi()->clear_fir_taps();
  const struct {
    std::shared_ptr<ep::FilterSlot> slot;
    double rate;
    const char* said;
    const char* reason;
  } cases[] = {
      {old, 48000.0, "The filter \"Old\" cannot play on this device at 48000 Hz:\n", "sample rate not found"},
      {lowRate, 96000.0, "The filter \"Low\" cannot play on this device at 96000 Hz:\n", "full-rate"},
  };
  model->filterManager->setFilterForSlot(0, namedSlot("Lounge", 0), {}, "");
  auto& e = makeEditor();
  auto& buttons = e.processView.slotList.slotButtons;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    processortest::prepare(*processor, 2, c.rate);
    model->filterManager->setFilterForSlot(2, c.slot, {}, "");
    e.errorView->setVisible(false);
    buttons[0]->triggerClick();
    ASSERT_TRUE(processortest::pumpUntil([&] { return model->endpointDevice->onGetActiveSlot() == 0; }));
    processortest::pump(100);
    EXPECT_FALSE(e.errorView->isVisible()) << "a slot that plays shows no message";

    buttons[2]->triggerClick();
    ASSERT_TRUE(processortest::pumpUntil([&] { return e.errorView->isVisible(); }));
    const juce::String text = e.errorView->message.getText();
    EXPECT_TRUE(text.startsWith(c.said)) << text;
    EXPECT_TRUE(text.contains(c.reason)) << text;
    EXPECT_EQ(model->activeSlot.get().index, 0);
    EXPECT_EQ(model->endpointDevice->onGetActiveSlot(), 0);
  }

  // The slot just chosen is deleted, and the device restarts (one channel first, then two): that
  // the deleted slot is empty answers no click.
  e.errorView->setVisible(false);
  buttons[0]->triggerClick();
  processortest::pump(100);
  auto* slots = presenter<SlotListPresenter>();
  ASSERT_NE(slots, nullptr);
  slots->deleteActiveSlot();
  processortest::pump(100);
  processortest::prepare(*processor, 1);
  processortest::prepare(*processor, 2);
  processortest::pump(300);
  EXPECT_FALSE(e.errorView->isVisible()) << e.errorView->message.getText();
}

TEST_F(SlotListTest, DeleteAsksAndOnlyOkDeletes) {
  model->filterManager->setFilterForSlot(2, namedSlot("Den", 0), {}, "");
  model->activeSlot.set(-1, ActiveSlot{2});
  auto& e = makeEditor();
  auto* slots = presenter<SlotListPresenter>();
  ASSERT_NE(slots, nullptr);
  int asked = 0;
  bool answer = false;
  slots->confirmDelete = [&] {
    ++asked;
    return answer;
  };
  e.processView.slotInfo.deleteButton.triggerClick();
  processortest::pumpUntil([&] { return asked == 1; });
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(model->filterManager->slotExists(2));
  EXPECT_EQ(e.processView.slotList.slotButtons[2]->getButtonText(), "Den");

  answer = true;
  e.processView.slotInfo.deleteButton.triggerClick();
  processortest::pumpUntil([&] { return asked == 2 && !model->filterManager->slotExists(2); });
  processortest::pump(30);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(model->filterManager->slotExists(2));
  EXPECT_EQ(e.processView.slotList.slotButtons[2]->getButtonText(), "");
  EXPECT_FALSE(e.processView.slotInfo.show);

  // A slot already deleted by another client: logged, nothing thrown, the list still refreshes.
  EXPECT_NO_THROW(slots->deleteActiveSlot());
}

TEST_F(SlotListTest, IgnoresSlotIndexesOutsideTheList) {
  auto& e = makeEditor();
  auto* slots = presenter<SlotListPresenter>();
  ASSERT_NE(slots, nullptr);
  for (int index : {-5, -1, 8, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_NO_THROW(slots->refreshSingleSlot(index));
    model->slotsUpdated.set(-1, index);
    processortest::pump(20);
  }
  model->activeSlot.set(-1, ActiveSlot{99});
  processortest::pump(30);
  EXPECT_FALSE(e.processView.slotInfo.show);
}

TEST_F(SlotListTest, DatesShowInLocalTime) {
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  // 2024-03-01 13:07:30 UTC.
  const juce::int64 created = 1709298450000LL;
  model->filterManager->setFilterForSlot(1, namedSlot("Study", created), {}, "");
  model->activeSlot.set(-1, ActiveSlot{1});
  auto& e = makeEditor();
  auto* slots = presenter<SlotListPresenter>();
  struct Case {
    const char* tz;
    const char* text;
  };
  for (const Case& c :
       {Case{"UTC0", "2024-03-01 13:07"}, Case{"CET-1", "2024-03-01 14:07"}, Case{"EST5", "2024-03-01 08:07"}}) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    slots->updateSlotInfo();
    EXPECT_EQ(e.processView.slotInfo.dateValueLabel.getText(), juce::String(c.text));
  }
  if (saved)
    ::setenv("TZ", savedTz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// ---------------------------------------------------------------------------------------------
TEST(NoSignal, ThresholdIsFiftyBlockPeriodsRoundedUpToMilliseconds) {
  struct Case {
    int block, rate;
    long long ms;
  };
  for (const Case& c :
       {Case{512, 48000, 550}, Case{64, 44100, 100}, Case{48, 48000, 50}, Case{0, 48000, 0}, Case{512, 0, 0}}) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(ServerPresenter::noSignalThresholdMs(c.block, c.rate), c.ms);
  }
}

TEST_F(EditorFixture, MetersFollowThePeaksAndTheClipLampLightsAboveFullScale) {
  processortest::prepare(*processor, 2);
  auto& e = makeEditor();
  auto* server = presenter<ServerPresenter>();
  ASSERT_NE(server, nullptr);
  // Before any block the label shows.
  server->timerCallback();
  EXPECT_TRUE(e.noSignalLabel.isVisible());
  // An editor that is not on screen is fed (as below) at the slow tick.
  ASSERT_FALSE(e.isShowing());
  EXPECT_EQ(server->tickMs(), ServerPresenter::kHiddenTickMs);
  const int channels = model->endpointDevice->outputChannelCount();
  ASSERT_GT(channels, 0);
  EXPECT_EQ(int(e.processView.meters.size()), channels);

  struct Case {
    float peak;
    bool clipped;
  };
  for (const Case& c : {Case{1.0f, false}, Case{1.0001f, true}}) {
    SCOPED_TRACE(c.peak);
    e.processView.clipIndicator.setClipped(false);
    model->outputPeaks[0].store(c.peak);
    server->timerCallback();
    EXPECT_EQ(e.processView.clipIndicator.clipped, c.clipped);
    EXPECT_EQ(model->outputPeaks[0].load(), 0.0f);
  }
  // A click on the lamp turns it off; the next tick over full scale lights it again.
  server->mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 1.0f, 0.0f, 0.0f, 0.0f,
                                     0.0f, &e.processView.clipIndicator, &e.processView.clipIndicator,
                                     juce::Time::getCurrentTime(), {}, juce::Time::getCurrentTime(), 1, false));
  EXPECT_FALSE(e.processView.clipIndicator.clipped);
  model->outputPeaks[0].store(2.0f);
  server->timerCallback();
  EXPECT_TRUE(e.processView.clipIndicator.clipped);

  // The meters are rebuilt only when the device's count changes, not at every tick.
  auto* first = e.processView.meters.front().get();
  server->timerCallback();
  server->timerCallback();
  EXPECT_EQ(e.processView.meters.front().get(), first);
}

TEST_F(EditorFixture, OperationModeDrivesTheCompensationToggles) {
  auto& e = makeEditor();
  auto& info = e.processView.slotInfo;
  auto mode = model->operationMode.get();
  mode.set_filtering_enabled(false);
  mode.set_delay_enabled(true);
  mode.set_gain_enabled(false);
  model->operationMode.set(-1, mode);
  processortest::pumpUntil([&] { return !info.delayCompensationToggle.isEnabled(); });
  EXPECT_FALSE(info.delayCompensationToggle.isEnabled());
  EXPECT_TRUE(info.delayCompensationToggle.getToggleState());
  EXPECT_FALSE(info.gainCompensationToggle.getToggleState());
  mode.set_filtering_enabled(true);
  model->operationMode.set(-1, mode);
  processortest::pumpUntil([&] { return info.gainCompensationToggle.isEnabled(); });
  EXPECT_TRUE(info.gainCompensationToggle.isEnabled());

  model->measurementMode.set(-1, true);
  processortest::pumpUntil([&] { return !e.isEnabled(); });
  EXPECT_FALSE(e.isEnabled());
  model->measurementMode.set(-1, false);
  processortest::pumpUntil([&] { return e.isEnabled(); });
  EXPECT_TRUE(e.isEnabled());
}

// ---------------------------------------------------------------------------------------------
class CalibrateTest : public EditorFixture {
 protected:
  // A stub tool that writes its arguments, one a line, beside itself.
  std::string makeTool(const std::string& name) {
    const std::string path = folder.path().string() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << folder.path().string()
                        << "/args.txt\"\n";
    ::chmod(path.c_str(), 0755);
    ::setenv("ZHP_CALIBRATION_TOOL", path.c_str(), 1);
    return path;
  }
  std::string recorded() {
    const juce::File file(folder.path().string() + "/args.txt");
    for (int i = 0; i < 200 && !file.existsAsFile(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return file.loadFileAsString().toStdString();
  }
  void TearDown() override {
    ::unsetenv("ZHP_CALIBRATION_TOOL");
    EditorFixture::TearDown();
  }
  testsupport::TempDir folder;
};

// The user can still give the tool the device's address there: it starts, without arguments.
TEST_F(CalibrateTest, WithoutAnAddressStartsTheToolWithoutArguments) {
  makeTool("ZolvaHarth");
  makeEditor();
  auto* server = presenter<ServerPresenter>();
  server->appPath = juce::String(calibration::toolPath());
  testsupport::LogCapture log{zolva::log::INFO};
  // Only loopback in this namespace.
  EXPECT_TRUE(server->startBelmot());
  EXPECT_EQ(recorded(), "");  // waits for the stub's record
  EXPECT_TRUE(juce::File(folder.path().string() + "/args.txt").existsAsFile());
  EXPECT_TRUE(log.has(zolva::log::ERROR, "could not get IP"));
  processortest::pumpUntil([] {
    calibration::reapFinished();
    return calibration::runningCount() == 0;
  });
}

TEST_F(CalibrateTest, StartsOnceWithTheFirstAddressAndTheServerPort) {
  // An address of this test's own namespace.
  ASSERT_EQ(std::system("ip link add zhpcal0 type veth peer name zhpcal1 && ip addr add 10.77.0.1/24 dev zhpcal0 && "
                        "ip link set zhpcal0 up && ip link set zhpcal1 up"),
            0);
  makeTool("ZolvaHarth");
  auto& e = makeEditor();
  auto* server = presenter<ServerPresenter>();
  server->appPath = juce::String(calibration::toolPath());
  e.processView.slotInfo.progressLabel.setVisible(true);
  e.processView.slotInfo.calibrateButton.triggerClick();
  // The stub writes its file after it started: wait for the whole record.
  const juce::File args(folder.path().string() + "/args.txt");
  processortest::pumpUntil([&] { return args.loadFileAsString().endsWithChar('\n'); });
  const int port = model->deviceServer ? model->deviceServer->port() : 0;
  EXPECT_EQ(recorded(), "-a\n10.77.0.1:" + std::to_string(port) + "\n");
  EXPECT_FALSE(e.processView.slotInfo.progressLabel.isVisible());
  processortest::pumpUntil([] {
    calibration::reapFinished();
    return calibration::runningCount() == 0;
  });
  EXPECT_EQ(calibration::runningCount(), 0);
  std::system("ip link del zhpcal0");
}

TEST_F(CalibrateTest, MissingToolIsNotStarted) {
  ::setenv("ZHP_CALIBRATION_TOOL", (folder.path().string() + "/absent").c_str(), 1);
  makeEditor();
  auto* server = presenter<ServerPresenter>();
  server->appPath = juce::String(calibration::toolPath());
  EXPECT_FALSE(server->startBelmot());
}

// ---------------------------------------------------------------------------------------------
// The download behind "Calibrate" against the local download server (calibration_server.py).
// What the label draws of its own text: laid out as its look-and-feel lays it out inside the
// label's bounds, every character is there at its natural width (none squeezed, no ellipsis), and
// rendered offscreen, a text wider than one line leaves ink on more than one line.
::testing::AssertionResult showsWholeText(juce::Label& label) {
  auto& lf = label.getLookAndFeel();
  const juce::Font font = lf.getLabelFont(label);
  const auto area = lf.getLabelBorderSize(label).subtractedFrom(label.getLocalBounds()).toFloat();
  const int maxLines = std::max(1, static_cast<int>(area.getHeight() / font.getHeight()));
  juce::GlyphArrangement natural;
  natural.addLineOfText(font, label.getText().trim(), 0.0f, 0.0f);
  juce::GlyphArrangement drawn;
  drawn.addFittedText(font, label.getText(), area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                      label.getJustificationType(), maxLines, label.getMinimumHorizontalScale());
  // A wrapped line drops the blank it breaks at: the inked glyphs are compared.
  const auto inked = [](juce::GlyphArrangement& arrangement) {
    std::vector<juce::PositionedGlyph> found;
    for (int i = 0; i < arrangement.getNumGlyphs(); ++i)
      if (!arrangement.getGlyph(i).isWhitespace()) found.push_back(arrangement.getGlyph(i));
    return found;
  };
  const auto want = inked(natural);
  const auto got = inked(drawn);
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " glyphs drawn of " << want.size() << " in "
                                         << label.getBounds().toString();
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].getCharacter() != got[i].getCharacter() ||
        std::abs((want[i].getRight() - want[i].getLeft()) - (got[i].getRight() - got[i].getLeft())) > 0.01f)
      return ::testing::AssertionFailure() << "glyph " << i << " altered in " << label.getBounds().toString();
  }
  const juce::Image shot = label.createComponentSnapshot(label.getLocalBounds(), true, 1.0f);
  const auto ground = shot.getPixelAt(0, 0);
  int top = shot.getHeight(), bottom = -1;
  for (int y = 0; y < shot.getHeight(); ++y)
    for (int x = 0; x < shot.getWidth(); ++x)
      if (shot.getPixelAt(x, y) != ground) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (bottom < 0) return ::testing::AssertionFailure() << "nothing rendered";
  const bool wide = natural.getBoundingBox(0, -1, true).getWidth() > area.getWidth();
  if (wide && bottom - top + 1 <= static_cast<int>(font.getHeight()))
    return ::testing::AssertionFailure() << "a text wider than the label rendered on one line";
  return ::testing::AssertionSuccess();
}

class DownloadTest : public EditorFixture {
 protected:
  static void TearDownTestSuite() {
    delete s_server;
    delete s_served;
    s_server = nullptr;
    s_served = nullptr;
  }

  void SetUp() override {
    EditorFixture::SetUp();
    if (IsSkipped()) return;
    // Started once, inside the private network the processor tests run in.
    if (s_server == nullptr) {
      s_served = new testsupport::TempDir("zhp-download-served");
      s_server = new testsupport::CalibrationServer;
      const std::string script = std::string(ZHP_SOURCE_DIR) + "/tests/app/shell/calibration_server.py";
      s_server->start(script, s_served->path().string(), s_why);
    }
    if (s_server->port == 0) GTEST_SKIP() << s_why;
    ::unsetenv("ZHP_CALIBRATION_TOOL");
    ::unsetenv("ZHP_CALIBRATION_TOOL_KEY");
    ::setenv("XDG_DATA_HOME", (data.path() / "data").c_str(), 1);
    ::setenv("ZHP_TEST_INSTALL_RECORD", (data.path() / "installer.txt").c_str(), 1);
  }
  void TearDown() override {
    EditorFixture::TearDown();
    for (const char* name :
         {"ZHP_CALIBRATION_TOOL_URL", "ZHP_CALIBRATION_TOOL", "XDG_DATA_HOME", "ZHP_TEST_INSTALL_RECORD"})
      ::unsetenv(name);
  }

  // The server presenter of a new editor, downloading from the case's folder, the archives' key in
  // the setting.
  ServerPresenter* serverFor(const std::string& which) {
    ::setenv("ZHP_CALIBRATION_TOOL_URL",
             ("http://127.0.0.1:" + std::to_string(s_server->port) + "/" + which + "/zolvaharth-latest.zip").c_str(),
             1);
    model->settings->setValue(settings::key::calibrationToolKey, juce::String(s_server->keyText));
    makeEditor();
    auto* server = presenter<ServerPresenter>();
    if (server != nullptr) server->appPath = juce::String(calibration::toolPath());
    return server;
  }
  int requests(const std::string& path) {
    std::ifstream in(s_served->path() / "requests.log");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == path ? 1 : 0;
    return count;
  }
  PluginEditor& e() { return dynamic_cast<PluginEditor&>(*editorPtr); }
  juce::Label& label() { return e().processView.slotInfo.progressLabel; }

  testsupport::TempDir data{"zhp-download"};
  static testsupport::TempDir* s_served;
  static testsupport::CalibrationServer* s_server;
  static std::string s_why;
};

testsupport::TempDir* DownloadTest::s_served = nullptr;
testsupport::CalibrationServer* DownloadTest::s_server = nullptr;
std::string DownloadTest::s_why;

TEST_F(DownloadTest, OkDownloadsOnceWithTheKeySettingAndShowsTheOutcome) {
  auto* server = serverFor("good");
  ASSERT_NE(server, nullptr);
  int asked = 0;
  server->askToInstall = [&] { ++asked; };
  e().processView.slotInfo.calibrateButton.triggerClick();
  processortest::pump(30);
  EXPECT_EQ(asked, 1);

  const int before = requests("/good/zolvaharth-latest.zip");
  EXPECT_TRUE(server->downloadBelmot());
  // The second "OK" while the first attempt runs, and "Calibrate" meanwhile, start nothing.
  EXPECT_FALSE(server->downloadBelmot());
  EXPECT_FALSE(server->startBelmot());
  ASSERT_TRUE(processortest::pumpUntil([&] { return !server->downloadRunning(); }, 60000));
  // The window is not on screen here, so the presenter ticks at its slow rate; a tick that came
  // while the attempt ran (a busy machine's) showed its progress first.
  const juce::String installed = "Successfully installed, starting Zolva Harth calibration tool...";
  processortest::pumpUntil([&] { return label().isVisible() && label().getText() == installed; }, 20000);
  EXPECT_EQ(requests("/good/zolvaharth-latest.zip"), before + 1);
  EXPECT_TRUE(juce::File(calibration::toolPath()).existsAsFile());
  EXPECT_TRUE(label().isVisible());
  EXPECT_EQ(label().getText(), installed);
  EXPECT_TRUE(showsWholeText(label()));
  // The tool is there now: "Calibrate" starts it (no address in this namespace: nothing runs) and
  // hides the line.
  e().processView.slotInfo.calibrateButton.triggerClick();
  processortest::pump(120);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(label().isVisible());
}

TEST_F(DownloadTest, RefusalsShowTheirReasonEvenWhenTooQuickForATick) {
  struct Case {
    const char* which;
    const char* setting;  // nullptr: the archives' key
    const char* text;
  };
  const Case cases[] = {
      {"tampered", nullptr, "Error occured during download: the archive's signature does not match"},
      {"nosig", nullptr, "Error occured during download: the signature: the server answered HTTP status 404"},
      {"good", "not a key", "Error occured during download: the calibration tool key setting is not a key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    auto* server = serverFor(c.which);
    ASSERT_NE(server, nullptr);
    if (c.setting != nullptr) model->settings->setValue(settings::key::calibrationToolKey, juce::String(c.setting));
    const int before = requests(std::string("/") + c.which + "/zolvaharth-latest.zip.sig");
    server->downloadBelmot();
    ASSERT_TRUE(processortest::pumpUntil([&] { return !server->downloadRunning(); }, 60000));
    // The window is not on screen here, so the presenter ticks at its slow rate; a tick that came
    // while the attempt ran (a busy machine's) showed its progress first.
    processortest::pumpUntil(
        [&] { return label().isVisible() && label().getText().toStdString().rfind(c.text, 0) == 0; }, 20000);
    EXPECT_TRUE(label().isVisible());
    EXPECT_EQ(label().getText().toStdString().rfind(c.text, 0), 0u) << label().getText();
    EXPECT_TRUE(showsWholeText(label()));
    EXPECT_FALSE(juce::File(data.path().string() + "/installer.txt").exists());
    EXPECT_FALSE(juce::File(calibration::toolPath()).exists());
    if (c.setting != nullptr) {
      EXPECT_EQ(requests(std::string("/") + c.which + "/zolvaharth-latest.zip.sig"), before);
    }
    // A refresh of the slot details hides the final line, and it stays hidden.
    e().processView.slotInfo.setShow(false);
    processortest::pump(1200);  // more than one slow tick
    EXPECT_FALSE(label().isVisible());
  }
}

TEST_F(DownloadTest, ClosingTheEditorMidDownloadReturnsPromptly) {
  // The tool is present: while the download runs it is still not started.
  ::setenv("ZHP_CALIBRATION_TOOL", "/bin/true", 1);
  auto* server = serverFor("silent");
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->downloadBelmot());
  ASSERT_TRUE(processortest::pumpUntil([&] { return requests("/silent/zolvaharth-latest.zip.sig") > 0; }, 30000));
  EXPECT_FALSE(server->startBelmot());
  const auto begin = std::chrono::steady_clock::now();
  closeEditor();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  processortest::pump(100);
}

TEST(CalibrationTool, PathComesFromTheEnvironmentThenTheUsersDataFolder) {
  ::setenv("ZHP_CALIBRATION_TOOL", "/x/tool", 1);
  EXPECT_EQ(calibration::toolPath(), "/x/tool");
  ::unsetenv("ZHP_CALIBRATION_TOOL");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(calibration::toolPath(), "/data/zolva/harth/ZolvaHarth");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(calibration::toolPath(), "/home/u/.local/share/zolva/harth/ZolvaHarth");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(CalibrationTool, APathWithShellCharactersIsOneFile) {
  testsupport::TempDir folder;
  // The tool's name holds a command separator: it must run as that one file.
  // Run through a shell, this name would also create zhp-pwned in the working folder.
  const std::string path = folder.path().string() + "/Tool;touch zhp-pwned";
  std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"" << folder.path().string() << "/args.txt\"\n";
  ::chmod(path.c_str(), 0755);
  const pid_t child = calibration::start(path, {"-a", "10.0.0.1:50051"});
  ASSERT_GT(child, 0);
  const juce::File args(folder.path().string() + "/args.txt");
  for (int i = 0; i < 250 && calibration::runningCount() > 0; ++i) {
    calibration::reapFinished();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(calibration::runningCount(), 0);
  EXPECT_EQ(args.loadFileAsString().trim(), "-a 10.0.0.1:50051");
  EXPECT_FALSE(juce::File::getCurrentWorkingDirectory().getChildFile("zhp-pwned").exists());
}

}  // namespace
