// Signing in and out from the editor: the cloud calls, the session file, the DSP prepared again
// for the signed-in account, and the panels that go with the sign-in state.

#include <exception>
#include <mutex>
#include <string>

#include "app/base/OutsideText.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"
#include "app/shell/editor/PluginEditor.h"
#include "app/shell/presenters/Presenters.h"
#include "log/log.h"

namespace editor {
namespace {

// The cloud client's text for the failed log-in, fit for one line of the error panel: it comes from
// the service, so control characters go and a long text is cut.
juce::String failureReason() {
  char text[512] = {};
  zc_last_errmsg(text, sizeof text);
  text[sizeof text - 1] = 0;
  juce::String clean;
  // Checked: the framework's own conversion of these bytes writes past its buffer when they hold
  // overlong sequences.
  for (const juce::juce_wchar c : outside::text(text)) clean += (c < 0x20 || c == 0x7f) ? juce::juce_wchar(' ') : c;
  clean = clean.trim();
  return clean.length() > 200 ? clean.substring(0, 200) + "..." : clean;
}

}  // namespace

void showSignInError(PluginProcessor& processor, PluginEditor* pluginEditor) {
  ZLOG_DEBUG("%s", "");
  auto model = processor.getModel();
  if (pluginEditor == nullptr || !model) return;
  switch (model->signInState) {
    case plugindata::signInFailed: {
      juce::String message = "Error when signing in.\nCheck your user name and password and try again.";
      // The service's own reason, such as the length a new account's password needs.
      if (model->signInFailureReason.isNotEmpty()) message << "\n(" << model->signInFailureReason << ")";
      pluginEditor->displayError(message, {}, {}, false);
      break;
    }
    case plugindata::serverUnreachable:
      pluginEditor->displayError(
          " Unable to connect to the authentication server. \nPlease make sure you are connected to the internet.", {},
          {}, false);
      break;
    case plugindata::signedIn:
    case plugindata::signedOut:
      break;
  }
}

void displayError(PluginProcessor& processor) {
  showSignInError(processor, dynamic_cast<PluginEditor*>(processor.getActiveEditor()));
}

bool logInReloadData(PluginProcessor& processor, const std::string& email, const std::string& password) {
  auto model = processor.getModel();
  if (!model) return false;
  ZLOG_DEBUG("%s", "");

  // The sign-in talks to the service: the audio plays on meanwhile (no processor mutex).
  zc_session_handle fresh = 0;
  zc_session_create(&fresh, nullptr, 0);
  const int result = zc_user_login(fresh, email.c_str(), password.c_str());
  // The session held before is replaced, never leaked.
  if (model->cloudSession != 0 && model->cloudSession != fresh) zc_session_destroy(model->cloudSession);
  model->cloudSession = fresh;

  auto* pluginEditor = dynamic_cast<PluginEditor*>(processor.getActiveEditor());
  if (result != ZC_RESULT_SUCCESS) {
    ZLOG_ERROR("zc_user_login failed (%d)", result);
    model->signInFailureReason = failureReason();
    model->signInState = plugindata::signInFailed;
    if (pluginEditor != nullptr) pluginEditor->resized();
    displayError(processor);
    return false;
  }
  model->signInFailureReason.clear();
  plugindata::writeSessionFile(fresh);
  // A failure from an earlier try is over; the stored session's answer (account, state) arrives on
  // the message thread, and the server presenter then lays the editor out and shows its error.
  model->signInState = plugindata::signedOut;
  model->restoreCloudSession();

  // The DSP is rebuilt under the processor mutex, which silences the audio thread's blocks: the
  // sound fades out first and in again after, never cut mid-waveform.
  processor.runWithOutputFaded([&] {
    bool synced = false;
    if (model->endpointDevice && model->serverInfo && processor.getSampleRate() > 0 && processor.getBlockSize() > 0) {
      try {
        processor.prepareDsp();
        synced = true;
      } catch (const std::exception& e) {
        ZLOG_ERROR("The DSP could not be prepared again: %s", e.what());
      }
    }
    if (!synced) model->parameterManager.syncAllBackends();
    processor.buildChannelsDropdownMenu();
  });
  if (pluginEditor != nullptr) pluginEditor->resized();
  if (!model->isRestoringCloudSession()) displayError(processor);
  return true;
}

void logOutReloadData(PluginProcessor& processor) {
  auto model = processor.getModel();
  if (!model) return;
  try {
    ZLOG_DEBUG("%s", "");
  } catch (const std::runtime_error&) {
  }
  // The service calls run without the processor mutex: the audio plays on.
  zc_session_destroy(model->cloudSession);
  model->cloudSession = 0;
  zc_session_create(&model->cloudSession, nullptr, 0);
  plugindata::writeSessionFile(model->cloudSession);
  model->restoreCloudSession();
  if (auto* pluginEditor = dynamic_cast<PluginEditor*>(processor.getActiveEditor())) {
    // Signed out, the password goes with the account: the next person at the desk starts blank.
    pluginEditor->loginView.passwordField.clear();
    pluginEditor->resized();
  }
}

}  // namespace editor
