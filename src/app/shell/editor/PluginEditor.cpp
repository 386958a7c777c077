/*
 * Builds the plugin window's content, ties its controls to the processor's parameters, and covers
 * it with the login or error panel when needed. The PluginEditor constructor creates the views,
 * binds them and ends with setSize, which runs resized(); that method places everything and also
 * refreshes the layout box, the texts and the login panel from the processor's model. Picks by the
 * user travel through the attachments to the parameters, while changes in the model come back
 * through two parameter views. The model can be null, so each use of it is checked first. The menu
 * is one function pointer shared by all editors and stays null until setMenu is called.
 */
#include "app/shell/editor/PluginEditor.h"

#include <exception>

#include "app/base/OutsideText.h"
#include "app/base/ChannelTables.h"
#include "app/base/LocalAccountService.h"
#include "app/base/Settings.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"
#include "app/views/ImageCache.h"
#include "app/views/PluginCustomLookAndFeel.h"
#include "app/views/Theme.h"
#include "core/version.h"
#include "log/log.h"

namespace {

// Returned by value, because the look-and-feel object it is read from lives only for this
// expression.
juce::Colour background() { return CustomLnF::PluginCustomLnF().backgroundColour; }

}  // namespace

// ---------------------------------------------------------------------------------------------
LoginView::LoginView() {
  // Added first, so the faint logo lies behind the title, the fields and the buttons.
  addAndMakeVisible(logo);
  addAndMakeVisible(title);
  title.setText("Log in to your Zolva account", juce::dontSendNotification);
  title.setFont(juce::Font(35.0f, juce::Font::plain));
  title.setJustificationType(juce::Justification::centred);

  addAndMakeVisible(emailField);
  emailField.setFont(juce::Font(27.0f));
  emailField.setColour(juce::TextEditor::outlineColourId, juce::Colours::white);
  emailField.setTextToShowWhenEmpty("Email address", juce::Colours::grey);

  addAndMakeVisible(passwordField);
  passwordField.setFont(juce::Font(27.0f));
  passwordField.setPasswordCharacter('*');
  passwordField.setColour(juce::TextEditor::outlineColourId, juce::Colours::white);
  passwordField.setTextToShowWhenEmpty("Password", juce::Colours::grey);

  addAndMakeVisible(loginButton);
  accountLink.setButtonText("Create or manage your account");
  addAndMakeVisible(accountLink);
  // The browser is started without a shell. The button holds no address: with one, a click would
  // also open it through the framework, which hands it to a shell.
  accountLink.onClick = [] { editor::openAddress(editor::accountAddress()); };

  localAccountNote.setText(
      "The first sign-in with an e-mail address creates a local account on this computer,\n"
      "with that password (at least 8 characters). Later sign-ins check the password.",
      juce::dontSendNotification);
  localAccountNote.setFont(juce::Font(15.0f));
  localAccountNote.setJustificationType(juce::Justification::centred);
  // Added hidden, then shown only if the local account service is in use. The question is asked
  // once, here, so the note does not follow a later change while this view exists.
  addChildComponent(localAccountNote);
  localAccountNote.setVisible(localaccounts::inUse());
}

void LoginView::paint(juce::Graphics& g) { g.fillAll(background()); }

// Centres the form on the view. At 800 x 400, cx is 400 and cy is 200: the e-mail field lands at
// (200, 150), the password field at (200, 200), and the note runs from y 325 to 365, still inside
// the view. The logo keeps its natural size in the top left corner.
void LoginView::resized() {
  const int cx = getWidth() / 2;
  const int cy = getHeight() / 2;
  const juce::Image image = resources::get<juce::Image>("zolva_logo_w_png");
  logo.setImage(image);
  logo.setBounds(0, 0, image.getWidth(), image.getHeight());
  logo.setAlpha(0.2f);
  title.setBounds(cx - 250, cy - 125, 500, 40);
  emailField.setBounds(cx - 200, cy - 50, 400, 40);
  passwordField.setBounds(cx - 200, cy, 400, 40);
  loginButton.setBounds(cx - 50, cy + 50, 100, 40);
  accountLink.setBounds(cx - 250, cy + 100, 500, 20);
  localAccountNote.setBounds(cx - 300, cy + 125, 600, 40);
}

// ---------------------------------------------------------------------------------------------
ErrorDisplayView::ErrorDisplayView(PluginEditor* owner) : editor(owner) {
  addAndMakeVisible(warningIcon);
  addAndMakeVisible(message);
  message.setText("Text", juce::dontSendNotification);
  message.setJustificationType(juce::Justification::centred);
  message.setFont(juce::Font(20.0f));
  addAndMakeVisible(link);
  link.setJustificationType(juce::Justification::centred);
  // False keeps the font at 18 points; otherwise the button would scale it to its own height.
  link.setFont(juce::Font(18.0f), false);
  // The address is read at the click, so the link follows the latest displayError call. With an
  // empty address the click does nothing and the panel stays open.
  link.onClick = [this] {
    if (linkAddress.isEmpty()) return;
    editor::openAddress(linkAddress);
  };
  addAndMakeVisible(okButton);
  // Only hides the panel, which is reused for the next error. When the error was shown with
  // disableOnDismiss, the whole editor is disabled too, and its child controls stop reacting with
  // it.
  okButton.onClick = [this] {
    setVisible(false);
    if (disableOnDismiss && editor != nullptr) editor->setEnabled(false);
  };
}

// Dims the editor with black at 0xcc of 0xff, which is 80 percent, then draws the panel with
// margins of 100 at the sides and 50 above and below. At 800 x 400 the panel is 600 x 300. The max
// calls keep its size at zero, not negative, in a smaller view.
void ErrorDisplayView::paint(juce::Graphics& g) {
  g.fillAll(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0xcc)));
  const int iw = std::max(getWidth(), 200) - 200;
  const int ih = std::max(getHeight(), 100) - 100;
  g.setColour(background());
  g.fillRect(100, 50, iw, ih);
}

// Uses the same panel size as paint(), so the two must change together. cx and cy are half the
// panel's size without its margins, so the true centre is (cx + 100, cy + 50). At 800 x 400, cx is
// 300: the message spans 125 to 675, the link 150 to 650 and the button 350 to 450, all centred on
// 400.
void ErrorDisplayView::resized() {
  const int iw = std::max(getWidth(), 200) - 200;
  const int ih = std::max(getHeight(), 100) - 100;
  const int cx = iw / 2;
  const int cy = ih / 2;
  const juce::Image icon = resources::get<juce::Image>("warning_png");
  warningIcon.setImage(icon);
  // Placed through the drawable's own box: a drawable puts its component bounds back at the
  // image's origin whenever the editor is moved into another parent (the window), which a plain
  // setBounds here would not survive.
  warningIcon.setBoundingBox(
      juce::Rectangle<int>(100, cy - icon.getHeight() / 2 + 50, icon.getWidth(), icon.getHeight()).toFloat());
  warningIcon.setAlpha(0.1f);
  message.setBounds(cx - 175, 50, 550, 150);
  link.setBounds(cx - 150, message.getBottom(), 500, 30);
  okButton.setBounds(cx + 50, cy + 100, 100, 40);
}

// ---------------------------------------------------------------------------------------------
PluginEditor::PluginEditor(PluginProcessor& owner)
    : juce::AudioProcessorEditor(owner),
      processView(owner.getModel() && owner.getModel()->endpointDevice
                      ? owner.getModel()->endpointDevice->outputChannelCount()
                      : 0),
      processor(owner) {
  // The initialiser above reads the channel count from owner because processView is declared
  // before processor, which is not yet bound at that point.
  auto model = processor.getModel();
  auto& state = processor.getParameterState();

  // The processor's own device name is the fallback; the server's name replaces it when the model
  // has server info.
  deviceNameLabel.setText(outside::text(processor.getDeviceInfo().name()), juce::dontSendNotification);
  if (model && model->serverInfo)
    deviceNameLabel.setText(outside::text(model->serverInfo->getDeviceInfo().name()), juce::dontSendNotification);

  // Attachments refer to the controls they bind. They are declared after those controls in the
  // class, so they are destroyed first; keep that order.
  volumeAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
      state, PluginProcessor::m_paramGain, processView.volumeView.slider);
  delayCompensationAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
      state, PluginProcessor::m_paramDelayCompensation, processView.slotInfo.delayCompensationToggle);
  gainCompensationAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
      state, PluginProcessor::m_paramGainCompensation, processView.slotInfo.gainCompensationToggle);
  if (auto* channels = state.getParameter(PluginProcessor::m_paramChannels))
    channelLayoutAttachment = std::make_unique<juce::ComboBoxParameterAttachment>(*channels, channelLayoutBox);
  // A pick the processor refuses (a layout the device cannot play) leaves the box on the layout that
  // plays. Checked once every listener of the pick has run.
  channelLayoutBox.onChange = [this] {
    juce::Component::SafePointer<PluginEditor> weak(this);
    juce::MessageManager::callAsync([weak] {
      auto* self = weak.getComponent();
      // An empty box has no layout to go back to; resized() leaves it so when the channels come
      // from the user's JSON.
      if (self == nullptr || self->channelLayoutBox.getNumItems() == 0) return;
      const int playing = self->processor.currentChannelSetToDropDownID();
      // Silent, so the correction is neither stored as a pick nor runs this handler again.
      if (self->channelLayoutBox.getSelectedId() != playing)
        self->channelLayoutBox.setSelectedId(playing, juce::dontSendNotification);
    });
  };

  if (model) {
    juce::Component::SafePointer<PluginEditor> weak(this);
    slotDeletedView = parameter::Parameter<int>::View(&model->slotDeleted, [weak](const int&) {
      if (auto* self = weak.getComponent()) self->repaint();
    });
    // The box shows the layout the processor plays; only a pick by the user writes "channelSet".
    speakersChangedView = parameter::Parameter<bool>::View(&model->speakersChanged, [weak](const bool&) {
      if (auto* self = weak.getComponent())
        self->channelLayoutBox.setSelectedId(self->processor.currentChannelSetToDropDownID(),
                                             juce::dontSendNotification);
    });
  }

  // One slider per gain offset parameter, in the order of the ids, so an index means the same in
  // both vectors. The sliders live on the heap: the attachment's reference stays valid when the
  // vector grows.
  for (const auto& id : PluginProcessor::m_paramGainOffsets) {
    auto slider = std::make_shared<juce::Slider>();
    gainOffsetAttachments.push_back(
        std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(state, id, *slider));
    gainOffsetSliders.push_back(std::move(slider));
  }

  addAndMakeVisible(processView);
  addAndMakeVisible(deviceNameLabel);
  addAndMakeVisible(noSignalLabel);
  addAndMakeVisible(channelLayoutBox);
  channelLayoutBox.setJustificationType(juce::Justification::right);
  addAndMakeVisible(versionLabel);
  addAndMakeVisible(accountLabel);
  deviceNameLabel.setFont(juce::Font(19.0f));
  noSignalLabel.setFont(juce::Font(14.0f));
  noSignalLabel.setText("(No Signal)", juce::dontSendNotification);
  noSignalLabel.setColour(juce::Label::textColourId, juce::Colours::red);

  // The name is edited by double click, and losing focus keeps the typed text. The setting is read
  // once, so a change applies to the next editor.
  if (createPropertiesFile()->getBoolValue(settings::key::allowCustomName, false)) {
    deviceNameLabel.setEditable(false, true, false);
    deviceNameLabel.addListener(this);
  }

  addAndMakeVisible(burgerButton);
  // Later children lie in front: the login panel covers the controls, and the error panel covers
  // the login panel.
  addAndMakeVisible(loginView);

  errorView = std::make_shared<ErrorDisplayView>(this);
  addAndMakeVisible(*errorView);
  errorView->setVisible(false);

  const juce::Image burger = resources::get<juce::Image>("burger_menu_png");
  // The image is stretched to the button's bounds. Hovering has no image of its own, so the normal
  // one is drawn under a black tint of one third (0x55 of 0xff).
  burgerButton.setImages(false, true, false, burger, 1.0f, juce::Colours::transparentBlack, juce::Image(), 1.0f,
                         juce::Colours::black.withAlpha(static_cast<juce::uint8>(0x55)), juce::Image(), 1.0f,
                         juce::Colours::transparentBlack);

  // Must stay last: it calls resized() at once, which uses errorView without a null check.
  setSize(800, 400);
}

PluginEditor::~PluginEditor() {
  speakersChangedView = {};
  slotDeletedView = {};
  // The presenters listen to the views below: they go first.
  presenters.reset();
}

void PluginEditor::paint(juce::Graphics& g) { g.fillAll(background()); }

void PluginEditor::resized() {
  const int w = getWidth();
  const int h = getHeight();
  auto model = processor.getModel();

  // Refilling the box is no choice of the user's: a notification here would let the parameter
  // attachment store whatever layout the processor passes through while its device opens (one
  // channel first, then two) as the user's "channelSet", and the parameter would then force it.
  channelLayoutBox.clear(juce::dontSendNotification);
  if (!(model && model->startWithUserJSONChannels())) {
    const auto& names = processor.getChannelSetList();
    const int n = names.size();
    // Item ids are the list index plus one, since a combo box uses id 0 for "nothing selected".
    for (int i = 0; i < n; ++i) channelLayoutBox.addItem(names[i], i + 1);
    channelLayoutBox.setSelectedId(processor.currentChannelSetToDropDownID(), juce::dontSendNotification);
    // Everything but the last item is disabled, then the layouts that fit are enabled again. With
    // five names, a limit of 6 and sets of 2, 6 and 8 channels at ids 2 to 4, ids 2 and 3 become
    // available and 4 does not. A name missing from the table stays disabled.
    for (int id = 1; id < n; ++id) channelLayoutBox.setItemEnabled(id, false);
    int limit = processor.getMaximumOutputChannels();
    // The standalone program offers at most 8 channels: a device with 16 gives a limit of 8.
    if (processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone && limit >= 9) limit = 8;
    // The box shows the layouts by name: the processor's table knows the set behind each name.
    const auto& sets = processor.getChannelSetTable();
    for (int i = 0; i < n; ++i) {
      const auto found = sets.find(names[i].toStdString());
      if (found != sets.end() && found->second.size() <= limit) channelLayoutBox.setItemEnabled(i + 1, true);
    }
    // Whatever their size, the first item cannot be picked and the last one can. With a single
    // item the second call wins.
    if (n > 0) {
      channelLayoutBox.setItemEnabled(1, false);
      channelLayoutBox.setItemEnabled(n, true);
    }
  }

  loginView.setBounds(0, 0, w, h);
  // Hidden first and shown again at the end only when signed out or after a failed sign-in;
  // without a model it stays hidden. A new sign-in state therefore needs another resized() to take
  // effect here.
  loginView.setVisible(false);
  errorView->setBounds(0, 0, w, h);
  channelLayoutBox.setBounds(w - 150, 0, 150, 20);
  versionLabel.setBounds(0, h - 32, 300, 17);
  versionLabel.setText(processor.getName() + " v" + juce::String(version::Belmot_Processor().toString()),
                       juce::dontSendNotification);
  accountLabel.setBounds(0, h - 17, 300, 17);
  accountLabel.setText("Signed in as: " + (model ? model->accountLabel : juce::String()), juce::dontSendNotification);
  // The margin shrinks with a very narrow window, so w - m never goes below zero.
  const int m = std::min(w, 27);
  processView.setBounds(m, 15, w - m, h - 15);
  burgerButton.setBounds(0, 0, 40, 40);
  deviceNameLabel.setBounds(m + (w - m) / 2 - 100, 2, 225, 20);
  noSignalLabel.setBounds(35, 0, 150, 20);
  if (model && (model->signInState == plugindata::signedOut || model->signInState == plugindata::signInFailed))
    loginView.setVisible(true);
}

// With scaling disabled in the settings the host's factor is dropped, and the editor keeps the
// scale it has.
void PluginEditor::setScaleFactor(float scale) {
  if (createPropertiesFile()->getBoolValue(settings::key::disableScaling, false)) return;
  juce::AudioProcessorEditor::setScaleFactor(scale);
}

void PluginEditor::labelTextChanged(juce::Label* label) {
  if (label == &deviceNameLabel) processor.setDeviceName(label->getText());
}

// Each call replaces the previous error, as there is one panel. An empty URL clears the stored
// address, so a link left over from an earlier error cannot be opened.
void PluginEditor::displayError(juce::String message, juce::String linkText, juce::URL linkURL, bool disableOnDismiss) {
  errorView->message.setText(message, juce::dontSendNotification);
  if (errorView->link.getButtonText() != linkText) {
    errorView->link.setButtonText(linkText);
    errorView->link.repaint();
  }
  // True keeps the URL's query parameters in the address.
  errorView->linkAddress = linkURL.isEmpty() ? juce::String() : linkURL.toString(true);
  errorView->setVisible(true);
  errorView->disableOnDismiss = disableOnDismiss;
}

// ---------------------------------------------------------------------------------------------
namespace {

PluginEditor::Menu s_menu = nullptr;

}  // namespace

void PluginEditor::setMenu(Menu menu) { s_menu = menu; }

// Does nothing until a menu has been registered.
void PluginEditor::showPopUpMenu() {
  if (s_menu != nullptr) s_menu(*this);
}
