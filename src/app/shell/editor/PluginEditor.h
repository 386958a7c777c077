#pragma once
// The main window's content: the main panel, the burger button, the device name, the output layout
// box, the version and account lines, the "(No Signal)" label, and two full-size overlays (the
// login panel and the error panel). The editor lays them out and binds the host parameters; the
// presenters fill the views and listen to them. Message thread only.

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
  // The burger menu (BurgerMenu.cpp).
  void showPopUpMenu();
  // Runs one menu item's action; 0 (dismissed) and unknown ids do nothing.
  void runMenuAction(int id);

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

// Makes the real editor (with its presenters) the one every processor creates.
void registerEditor();

// Builds the editor and its presenters as the processor's createEditor does.
juce::AudioProcessorEditor* createEditor(PluginProcessor& processor);

// Shows the error panel that goes with the model's sign-in state on the processor's active editor.
void displayError(PluginProcessor& processor);
// The same on a given editor (null: nothing).
void showSignInError(PluginProcessor& processor, PluginEditor* editor);

// Signs in with the typed credentials. The network call runs without the processor mutex; the DSP
// steps after a success run under it. The sign-in state, the relayout and the error panel follow
// when the model's session restore has answered. False when the sign-in call failed.
bool logInReloadData(PluginProcessor& processor, const std::string& email, const std::string& password);

// Signs out: an empty session replaces the stored one and the login panel comes back.
void logOutReloadData(PluginProcessor& processor);

// The items of the burger menu, in menu order; id 0 stands for a separator.
struct MenuItem {
  int id;
  const char* text;
};
const std::vector<MenuItem>& menuItems();
// The addresses the help items (9 to 13) and the account link open.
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
