#pragma once
// The main window's content: the main panel, the burger button, the device name, the output layout
// box, the version and account lines, the "(No Signal)" label, and two full-size overlays (the
// login panel and the error panel). The editor lays them out and binds the host parameters; the
// presenters (which build it) fill the views and listen to them, and the program registers the
// burger menu. Message thread only.

#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/views/ProcessView.h"
#include "parameter/Parameter.h"

class PluginProcessor;
class PluginEditor;
class PluginPresenter;

// Shown while no account is signed in or after a failed log-in.
class LoginView : public juce::Component {
 public:
  LoginView();
  void paint(juce::Graphics& g) override;
  void resized() override;

  juce::TextEditor emailField;
  juce::TextEditor passwordField;
  juce::TextButton loginButton{"Log in"};
  juce::HyperlinkButton accountLink;
  juce::DrawableImage logo;
  juce::Label title;
  // Shown when the sign-in goes to the local account service: what a first sign-in does there.
  juce::Label localAccountNote;
};

// One message with an optional link and an OK button over the whole editor.
class ErrorDisplayView : public juce::Component {
 public:
  explicit ErrorDisplayView(PluginEditor* editor);
  void paint(juce::Graphics& g) override;
  void resized() override;

  bool disableOnDismiss = false;
  PluginEditor* editor;
  juce::Label message;
  // The link's address is kept here, not in the button: a button with an address opens it itself
  // through a shell as well.
  juce::String linkAddress;
  juce::HyperlinkButton link;
  juce::TextButton okButton{"OK"};
  juce::DrawableImage warningIcon;
};

class PluginEditor : public juce::AudioProcessorEditor, public juce::Label::Listener {
 public:
  explicit PluginEditor(PluginProcessor& processor);
  ~PluginEditor() override;

  void paint(juce::Graphics& g) override;
  void resized() override;
  void setScaleFactor(float scale) override;
  void labelTextChanged(juce::Label* label) override;

  void displayError(juce::String message, juce::String linkText, juce::URL linkURL, bool disableOnDismiss);
  // Shows the burger menu the program registered (nothing without one). The menu reaches the
  // window and the dialogs, which the editor does not see.
  using Menu = void (*)(PluginEditor& editor);
  static void setMenu(Menu menu);
  void showPopUpMenu();

  PluginProcessor& getProcessor() { return processor; }
  void setPresenters(std::shared_ptr<PluginPresenter> presenters) { this->presenters = std::move(presenters); }

  ProcessView processView;
  juce::ImageButton burgerButton;
  std::shared_ptr<PluginPresenter> presenters;
  juce::Label versionLabel;
  juce::Label accountLabel;
  juce::ComboBox channelLayoutBox;
  juce::Label noSignalLabel;
  LoginView loginView;
  std::shared_ptr<ErrorDisplayView> errorView;
  std::vector<std::shared_ptr<juce::Slider>> gainOffsetSliders;
  juce::Label deviceNameLabel;

 private:
  PluginProcessor& processor;
  std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> volumeAttachment;
  std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> gainOffsetAttachments;
  std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> delayCompensationAttachment;
  std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> gainCompensationAttachment;
  std::unique_ptr<juce::ComboBoxParameterAttachment> channelLayoutAttachment;
  parameter::Parameter<int>::View slotDeletedView;
  parameter::Parameter<bool>::View speakersChangedView;
};

namespace editor {

// The addresses the burger menu's help items (9 to 13), the account link and the dialogs' help
// links open.
juce::String helpAddress(int id);
juce::String accountAddress();
juce::String advancedHelpAddress();
juce::String globalSettingsHelpAddress();
// Opens an address with xdg-open (started directly, never through a shell).
void openAddress(const juce::String& address);
// The desktop's sound settings programs, in the order they are tried, and the start of the first
// one installed; false (and an ERROR naming what to install) when none could be started.
const std::vector<std::string>& soundSettingsPrograms();
bool openSoundSettings();

}  // namespace editor
