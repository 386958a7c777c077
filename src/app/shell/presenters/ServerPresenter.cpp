#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <exception>

#include "app/base/OutsideText.h"
#include "app/base/Settings.h"
#include "app/processor/PluginProcessor.h"
#include "app/shell/editor/PluginEditor.h"
#include "log/log.h"
#include "app/calibration/CalibrationTool.h"
#include "app/shell/presenters/Presenters.h"
#include "server/InterfaceAddresses.h"

ServerPresenter::ServerPresenter(std::shared_ptr<plugindata::PluginData> data, PluginProcessor* processor,
                                 PluginEditor* editor)
    : pluginData(std::move(data)), processor(processor), editor(editor) {
  appPath = juce::String(calibration::toolPath());
  operationModeView = parameter::Parameter<zio::endpoint::OperationMode>::View(
      &pluginData->operationMode, [this](const zio::endpoint::OperationMode& mode) {
        if (this->editor == nullptr) return;
        auto& info = this->editor->processView.slotInfo;
        info.delayCompensationToggle.setEnabled(mode.filtering_enabled());
        info.gainCompensationToggle.setEnabled(mode.filtering_enabled());
        info.delayCompensationToggle.setToggleState(mode.delay_enabled(), juce::dontSendNotification);
        info.gainCompensationToggle.setToggleState(mode.gain_enabled(), juce::dontSendNotification);
      });
  measurementModeView = parameter::Parameter<bool>::View(&pluginData->measurementMode, [this](const bool& measuring) {
    if (this->editor != nullptr) this->editor->setEnabled(!measuring);
  });

  askToInstall = [this] {
    // Centred on the window, which may stand anywhere on the screen.
    juce::Component* over = this->editor;
    if (!calibration::downloadOffered()) {
      juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                       .withIconType(juce::MessageBoxIconType::InfoIcon)
                                       .withTitle(juce::translate(kNoToolTitle))
                                       .withMessage(juce::translate(kNoToolMessage))
                                       .withButton("OK")
                                       .withAssociatedComponent(over),
                                   nullptr);
      return;
    }
    const std::weak_ptr<int> alive = lifetime;
    juce::AlertWindow::showAsync(
        juce::MessageBoxOptions()
            .withIconType(juce::MessageBoxIconType::WarningIcon)
            .withTitle(juce::translate("Calibration Tool not Installed"))
            .withMessage(juce::translate("Click OK to download and install Zolva Harth calibration tool"))
            .withButton("OK")
            .withButton("Cancel")
            .withAssociatedComponent(over),
        [this, alive](int result) {
          if (result == 1 && !alive.expired()) downloadBelmot();
        });
  };
  shownSignInState = pluginData->signInState;
  shownAccount = pluginData->accountLabel;
  startTimer(kShownTickMs);
  if (this->editor != nullptr)
    paintTicks = std::make_unique<juce::VBlankAttachment>(this->editor, [this] { paintTick(); });
}

void ServerPresenter::handleNewEditor(PluginEditor* newEditor) {
  if (newEditor == nullptr) return;
  newEditor->burgerButton.addListener(this);
  newEditor->loginView.loginButton.addListener(this);
  newEditor->processView.clipIndicator.removeMouseListener(this);
  newEditor->processView.clipIndicator.addMouseListener(this, false);
  newEditor->processView.slotInfo.calibrateButton.addListener(this);
}

ServerPresenter::~ServerPresenter() {
  // First, while everything its completion reaches (startBelmot, the model) is still here.
  installer.reset();
  paintTicks.reset();
  lifetime.reset();
  measurementModeView = {};
  operationModeView = {};
  stopTimer();
  pluginData.reset();
}

void ServerPresenter::buttonClicked(juce::Button* button) {
  if (editor == nullptr) return;
  if (button == &editor->burgerButton) {
    editor->showPopUpMenu();
  } else if (button == &editor->loginView.loginButton) {
    const std::string email = editor->loginView.emailField.getText().toStdString();
    const std::string password = editor->loginView.passwordField.getText().toStdString();
    if (processor != nullptr) editor::logInReloadData(*processor, email, password);
  } else if (button == &editor->processView.slotInfo.calibrateButton) {
    if (startBelmot()) {
      editor->processView.slotInfo.progressLabel.setVisible(false);
      return;
    }
    if (askToInstall) askToInstall();
  }
}

void ServerPresenter::mouseDown(const juce::MouseEvent& event) {
  if (editor != nullptr && event.eventComponent == &editor->processView.clipIndicator)
    editor->processView.clipIndicator.setClipped(false);
}

bool ServerPresenter::startBelmot() {
  const std::string path = appPath.toStdString();
  struct stat entry {};
  if (path.empty() || ::stat(path.c_str(), &entry) != 0 || downloadRunning()) return false;

  std::vector<std::string> arguments;
  try {
    const auto addresses = upnp::service::get_local_ip_addresses_v4();
    const int port = pluginData->deviceServer ? pluginData->deviceServer->port() : 0;
    arguments = {"-a", addresses.at(0) + ":" + std::to_string(port)};
  } catch (const std::exception&) {
    // The tool still starts: the user can give it the device's address there.
    ZLOG_ERROR("could not get IP");
    arguments.clear();
  }
  if (calibration::start(path, arguments) < 0) ZLOG_ERROR("could not start %s: %s", path.c_str(), std::strerror(errno));
  return true;
}

bool ServerPresenter::downloadRunning() const { return installer != nullptr && installer->running(); }

bool ServerPresenter::downloadBelmot() {
  if (downloadRunning()) return false;
  ++attempt;
  spinnerCount = 0;
  calibration::ToolInstaller::Options options;
  options.url = calibration::downloadUrl();
  options.toolPath = appPath.toStdString();
  const juce::String setting =
      pluginData != nullptr && pluginData->settings != nullptr
          ? pluginData->settings->getValue(settings::key::calibrationToolKey, settings::fallback::calibrationToolKey)
          : juce::String(settings::fallback::calibrationToolKey);
  std::string why;
  if (!calibration::signingKey(setting.trim().toStdString(), options.key, why)) {
    refusedStart = why;
    ZLOG_ERROR("Calibration tool download not started: %s", why.c_str());
    return false;
  }
  refusedStart.clear();
  if (installer == nullptr) installer = std::make_unique<calibration::ToolInstaller>();
  // Runs on the message thread, never after the installer is gone.
  return installer->start(std::move(options), [this](bool succeeded) {
    if (succeeded) startBelmot();
  });
}

void ServerPresenter::showProgress() {
  using Phase = calibration::Progress::Phase;
  std::string text;
  Phase phase = Phase::idle;
  if (!refusedStart.empty()) {
    phase = Phase::failed;
    text = "Error occured during download: " + refusedStart;
  } else if (installer != nullptr) {
    const auto progress = installer->progress();
    phase = progress.phase;
    text = calibration::progressText(progress, spinnerCount);
  }
  // Idle or connecting: the label keeps its look and text.
  if (text.empty()) return;
  auto& label = editor->processView.slotInfo.progressLabel;
  // Shown at every tick while downloading; the installation and the outcome show it once, when
  // they begin, so an attempt too quick for any tick to see its download still shows how it ended,
  // and a refresh of the slot details that hides it later is not undone.
  if (phase == Phase::downloading || phase != shownPhase || attempt != shownAttempt) label.setVisible(true);
  shownPhase = phase;
  shownAttempt = attempt;
  editor->processView.slotInfo.setProgressText(outside::text(text));
}

long long ServerPresenter::noSignalThresholdMs(int blockSize, int sampleRate) {
  if (blockSize <= 0 || sampleRate <= 0) return 0;
  const double period = static_cast<double>(blockSize) * 1000.0 / static_cast<double>(sampleRate);
  return static_cast<long long>(std::ceil(period)) * 50;
}

bool ServerPresenter::signalPresent() const {
  const auto& device = pluginData->endpointDevice;
  if (!device || !device->hasRuntime()) return false;
  const auto last = device->lastProcessTime();
  if (last.time_since_epoch().count() <= 0) return false;
  const long long threshold = noSignalThresholdMs(device->preparedBlockSize(), device->preparedSampleRate());
  if (threshold <= 0) return false;
  const auto since = std::chrono::steady_clock::now() - last;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() < threshold * 1000000LL;
}

bool ServerPresenter::editorOnScreen() {
  // What Component::isShowing answers, but whether the window manager has the window minimised is a
  // round trip to the X server (the window's WM_STATE): asked at most every kMinimisedCheckMs, the
  // rest (visibility up to the window, the window itself) is read from memory at every tick.
  if (editor == nullptr) return false;
  for (const juce::Component* c = editor; c != nullptr; c = c->getParentComponent())
    if (!c->isVisible()) return false;
  auto* peer = editor->getPeer();
  if (peer == nullptr) {
    minimisedPeer = nullptr;
    return false;
  }
  const juce::uint32 now = juce::Time::getMillisecondCounter();
  if (peer != minimisedPeer || now - minimisedCheckedAt >= static_cast<juce::uint32>(kMinimisedCheckMs)) {
    minimised = peer->isMinimised();
    minimisedPeer = peer;
    minimisedCheckedAt = now;
  }
  return !minimised;
}

void ServerPresenter::timerCallback() {
  // While the editor's window is on screen, its paint ticks feed it (JUCE runs them for every window
  // anyway, so they wake nothing of their own) and the timer stands by at the slow pace. Otherwise
  // the timer feeds it: fast while the editor shows without paint ticks, slow while nothing is on
  // screen to feed (the window in the tray or minimised: peaks are kept until then, the clip lamp
  // still lights), and fast again at the first tick that finds the editor shown.
  const double now = juce::Time::getMillisecondCounterHiRes();
  const bool painting = lastPaintTickMs > 0.0 && now - lastPaintTickMs < kHiddenTickMs;
  const int tick = !painting && editorOnScreen() ? kShownTickMs : kHiddenTickMs;
  if (getTimerInterval() != tick) startTimer(tick);
  if (!painting) update();
}

void ServerPresenter::paintTick() {
  if (!editorOnScreen()) return;
  lastPaintTickMs = juce::Time::getMillisecondCounterHiRes();
  update();
}

void ServerPresenter::update() {
  // The bars fall at the same speed whatever the pace of the calls: by kFallKeep per kShownTickMs.
  const double now = juce::Time::getMillisecondCounterHiRes();
  const double since = lastUpdateMs > 0.0 ? juce::jlimit(0.0, double(kHiddenTickMs), now - lastUpdateMs) : kShownTickMs;
  lastUpdateMs = now;
  const double keep = std::pow(Meter::kFallKeep, since / kShownTickMs);
  calibration::reapFinished();
  if (editor == nullptr) return;
  auto& model = *pluginData;
  auto& panel = editor->processView;

  const int channels = model.endpointDevice ? model.endpointDevice->outputChannelCount() : 0;
  const int shown = juce::jlimit(0, plugindata::PluginData::kMaxOutputChannels, channels);
  if (shown != requestedMeters) {
    requestedMeters = shown;
    panel.setNumOutputMeters(shown);
    panel.resized();
  }
  const int fed = std::min(shown, static_cast<int>(panel.meters.size()));
  for (int j = 0; j < fed; ++j) {
    const float peak = model.outputPeaks[size_t(j)].exchange(0.0f);
    panel.meters[size_t(j)]->setLevel(peak);
    panel.meters[size_t(j)]->refresh(keep);
    if (peak > 1.0f) panel.clipIndicator.setClipped(true);
  }
  for (int j = fed; j < plugindata::PluginData::kMaxOutputChannels; ++j) model.outputPeaks[size_t(j)].store(0.0f);

  editor->noSignalLabel.setVisible(!signalPresent());

  // At the timer's own pace whatever feeds the ticks: the spinner turns a step per call.
  if (lastProgressMs <= 0.0 || now - lastProgressMs >= kShownTickMs - 1) {
    lastProgressMs = now;
    showProgress();
  }

  // A session restore (start-up, log-in, log-out) answers later, possibly before any tick saw it
  // running: whatever sign-in state it leaves then shows.
  if (!model.isRestoringCloudSession() &&
      (model.signInState != shownSignInState || model.accountLabel != shownAccount)) {
    shownSignInState = model.signInState;
    shownAccount = model.accountLabel;
    editor->resized();
    if (processor != nullptr) editor::displayError(*processor);
  }
}
