#pragma once
// The presenters connect the editor's passive views to the application model: they listen to the
// model's parameters and write the views, and listen to the views and act on the model. A
// PluginPresenter owns them and hands each new editor to every one; createEditor builds an editor
// with them. Message thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/model/PluginData.h"
#include "app/views/StateSlider.h"
#include "app/views/VolumeControllerView.h"
#include "app/calibration/ToolInstaller.h"
#include "parameter/Parameter.h"
#include "zio/endpoint/operation_mode.pb.h"

class PluginEditor;
class PluginProcessor;

class PresenterBase {
 public:
  virtual ~PresenterBase() = default;
  virtual void handleNewEditor(PluginEditor* editor) = 0;
};

class PluginPresenter : public juce::AsyncUpdater {
 public:
  PluginPresenter(std::shared_ptr<plugindata::PluginData> pluginData, PluginProcessor* processor);
  ~PluginPresenter() override;
  void handleAsyncUpdate() override;

  std::shared_ptr<plugindata::PluginData> pluginData;
  PluginProcessor* processor;
  std::vector<std::shared_ptr<PresenterBase>> presenterList;
};

class ProcessPresenter : public PresenterBase {
 public:
  ProcessPresenter(std::shared_ptr<plugindata::PluginData> pluginData, PluginProcessor* processor,
                   PluginEditor* editor);
  void handleNewEditor(PluginEditor*) override {}

  std::shared_ptr<plugindata::PluginData> pluginData;
  PluginProcessor* processor;
  PluginEditor* editor;
};

// Registered on the volume view; the volume reaches the processor through the editor's attachment.
class VolumeControllerPresenter : public PresenterBase, public VolumeControllerView::SliderListener {
 public:
  VolumeControllerPresenter(std::shared_ptr<plugindata::PluginData> pluginData, PluginProcessor* processor,
                            PluginEditor* editor);
  void handleNewEditor(PluginEditor* editor) override;
  ~VolumeControllerPresenter() override;
  void sliderVolumeChanged(juce::Slider*, float) override {}

  std::shared_ptr<plugindata::PluginData> pluginData;
  PluginProcessor* processor;
  PluginEditor* editor;
};

// The filter slots: one button and one state slider per slot, the slot details, the delete button.
class SlotListPresenter : public PresenterBase, public juce::Button::Listener, public StateSlider::SliderListener {
 public:
  SlotListPresenter(std::shared_ptr<plugindata::PluginData> pluginData, PluginProcessor* processor,
                    PluginEditor* editor);
  void handleNewEditor(PluginEditor* editor) override;
  ~SlotListPresenter() override;
  void buttonClicked(juce::Button* button) override;
  void sliderStateChanged(StateSlider* slider, int state) override;

  void initializeList();
  void refreshSingleSlot(int index);
  void refreshAllSlots();
  void updateSlotInfo();
  // The delete action after the question was answered with OK.
  void deleteActiveSlot();

  // The question before a slot is deleted; replaced by tests. Answers true for OK.
  std::function<bool()> confirmDelete;

  std::shared_ptr<plugindata::PluginData> pluginData;
  PluginProcessor* processor;
  PluginEditor* editor;
  parameter::Parameter<zio::endpoint::OperationMode>::View operationModeView;
  parameter::Parameter<ActiveSlot>::View activeSlotView;
  parameter::Parameter<int>::View slotsUpdatedView;
  parameter::Parameter<bool>::View speakersChangedView;
  parameter::Parameter<int>::View slotDeletedView;

 private:
  // The stored slot, or null when the store has none (or lost it to a deletion in between).
  std::shared_ptr<zio::endpoint::FilterSlot> storedSlot(int index) const;
  int activeIndex() const;
  // A slot chosen in the window that the device refuses (it goes back to the slot that played, or
  // to none): the window says why, as the answer to the click.
  void showRefusalOfChoice();
  static constexpr juce::uint32 kRefusalAnswerMs = 10000;
  int awaitedSlot = -1;
  std::uint64_t outcomesAtChoice = 0;
  juce::uint32 choiceTime = 0;
};

// Everything in the editor that is not the slot list: burger button, sign-in, "Calibrate", the
// compensation toggles, the editor's enabled state while measuring, and the ticks that feed the
// meters, the clip lamp, the "(No Signal)" label and the calibration tool's download progress: the
// editor's window's paint ticks while it is on screen, a 50 ms timer while the editor shows without
// them, and a slow one while it is not on screen.
class ServerPresenter : public PresenterBase,
                        public juce::Button::Listener,
                        public juce::TextEditor::Listener,
                        private juce::Timer,
                        public StateSlider::SliderListener,
                        public juce::MouseListener {
 public:
  ServerPresenter(std::shared_ptr<plugindata::PluginData> pluginData, PluginProcessor* processor, PluginEditor* editor);
  void handleNewEditor(PluginEditor* editor) override;
  ~ServerPresenter() override;
  void sliderStateChanged(StateSlider*, int) override {}
  void buttonClicked(juce::Button* button) override;
  void mouseDown(const juce::MouseEvent& event) override;
  void timerCallback() override;

  // Starts the calibration tool; false when it is not installed or while its download runs.
  bool startBelmot();
  // Starts the checked download and installation of the tool, which is started when it succeeds;
  // false (nothing started) while one runs, or when the signing key setting holds no key.
  bool downloadBelmot();
  bool downloadRunning() const;

  // The timer's period while the editor is on screen without paint ticks (also the step the bars
  // fall by 5 % in), and while it is not on screen or the paint ticks feed it.
  static constexpr int kShownTickMs = 50;
  static constexpr int kHiddenTickMs = 500;
  // How long a minimised window may go unnoticed (the tick stays fast that long) and the reverse.
  static constexpr int kMinimisedCheckMs = 500;
  int tickMs() const { return getTimerInterval(); }

  // The "(No Signal)" threshold in milliseconds for a block size and rate (0 when either is 0).
  static long long noSignalThresholdMs(int blockSize, int sampleRate);
  // Whether the label is to be hidden now.
  bool signalPresent() const;

  // What "Calibrate" shows when the tool is missing, centred on the editor's window: the question
  // whose "OK" calls downloadBelmot() where a download is offered (calibration::downloadOffered),
  // otherwise the note below on how filters reach this computer. Replaced by tests.
  std::function<void()> askToInstall;
  // The calibration tool runs on macOS only: here a measured room correction comes in through the
  // filter loader, as the README's first use shows.
  static constexpr const char* kNoToolTitle = "Calibration Tool not Available";
  static constexpr const char* kNoToolMessage =
      "The calibration tool does not run on this computer.\n\n"
      "Filters are loaded on this computer with zhp-filter-load, from one WAV impulse response per "
      "loudspeaker, for example into slot 1:\n\n"
      "build/bin/zhp-filter-load --slot 1 --name Lounge left.wav right.wav\n\n"
      "The README says more.";

  std::shared_ptr<plugindata::PluginData> pluginData;
  PluginProcessor* processor;
  PluginEditor* editor;
  juce::String appPath;
  int spinnerCount = 0;
  parameter::Parameter<zio::endpoint::OperationMode>::View operationModeView;
  parameter::Parameter<bool>::View measurementModeView;

 private:
  // The meter count last asked of the panel: compared with the device's channel count, so a count
  // the panel cannot show (0 gives 2 meters) does not rebuild the meters at every tick.
  int requestedMeters = -1;
  // The sign-in state and account the editor was last laid out for.
  plugindata::SignInState shownSignInState = plugindata::signedOut;
  juce::String shownAccount;

  // Whether the editor is on screen: visible up to a window that is not minimised.
  bool editorOnScreen();
  // One tick of the editor's window's paint pace: the same work as the timer's while on screen.
  void paintTick();
  // Feeds the meters, the clip lamp, the labels and the progress (the work of a tick).
  void update();
  std::unique_ptr<juce::VBlankAttachment> paintTicks;
  // When the last paint tick fed the editor, and when the last update ran (hi-res milliseconds).
  double lastPaintTickMs = 0.0;
  double lastUpdateMs = 0.0;
  // When the progress label was last brought up to date (hi-res milliseconds).
  double lastProgressMs = 0.0;
  // The window last asked whether it is minimised, its answer, and when.
  const juce::ComponentPeer* minimisedPeer = nullptr;
  bool minimised = false;
  juce::uint32 minimisedCheckedAt = 0;

  // The progress label for the current attempt (nothing while idle or connecting).
  void showProgress();
  // Why the last attempt could not start (the key setting); empty when it started.
  std::string refusedStart;
  // The attempt and phase the label was last shown for.
  int attempt = 0;
  int shownAttempt = 0;
  calibration::Progress::Phase shownPhase = calibration::Progress::Phase::idle;
  // Ends with the presenter: the box's answer after that does nothing.
  std::shared_ptr<int> lifetime = std::make_shared<int>(0);
  // Reset first in the destructor: it cancels the attempt and joins its thread, and its completion
  // (which starts the tool) never runs afterwards.
  std::unique_ptr<calibration::ToolInstaller> installer;
};

namespace editor {

// Builds the editor and its presenters as the processor's createEditor does.
juce::AudioProcessorEditor* createEditor(PluginProcessor& processor);

// Shows the error panel that goes with the model's sign-in state on the processor's active editor.
void displayError(PluginProcessor& processor);
// The same on a given editor (null: nothing).
void showSignInError(PluginProcessor& processor, PluginEditor* editor);

// Signs in with the typed credentials. The network call runs without the processor mutex; the DSP
// is prepared again under it after a success. The sign-in state, the relayout and the error panel
// follow when the model's session restore has answered. False when the sign-in call failed.
bool logInReloadData(PluginProcessor& processor, const std::string& email, const std::string& password);

// Signs out: an empty session replaces the stored one and the login panel comes back.
void logOutReloadData(PluginProcessor& processor);

}  // namespace editor
