/*
 * Fills an information page (logo, version, identifiers, licence texts) and an advanced page (gain
 * sliders, channel order, help link), and connects the channel order list to the processor.
 * ProcessorLayoutModel keeps no layout data of its own: it asks the processor for its model again
 * at every read or write and copes with there being none. AdvancedViewComponent owns both that
 * adapter and the list using it, and has to destroy the list first. The gain sliders are shared
 * with the caller and are only shown and arranged here.
 */
#include "app/shell/dialogs/AboutViewComponent.h"

#include <BinaryData.h>

#include "app/base/Settings.h"
#include "app/model/PluginData.h"
#include "app/processor/PluginProcessor.h"
#include "app/views/ImageCache.h"
#include "app/views/Theme.h"
#include "core/version.h"

// ---------------------------------------------------------------------------------------------
TextResourceDisplayComponent::TextResourceDisplayComponent(const char* resourceName) {
  editor.setMultiLine(true, true);
  editor.setReadOnly(true);
  editor.setCaretVisible(false);
  addAndMakeVisible(editor);
  int size = 0;
  const char* bytes = BinaryData::getNamedResource(resourceName, size);
  if (bytes != nullptr && size > 0) {
    // The false makes the stream read the embedded bytes in place; they live as long as the
    // program, so no copy is needed.
    juce::MemoryInputStream stream(bytes, static_cast<size_t>(size), false);
    editor.setText(stream.readEntireStreamAsString(), false);
  }
}

void TextResourceDisplayComponent::resized() { editor.setBounds(getLocalBounds()); }

// ---------------------------------------------------------------------------------------------
AboutViewComponent::AboutViewComponent(const juce::String& address, const juce::String& uuid) {
  // This already runs resized(), before the view has a size; the child components are members, so
  // they exist by the time the constructor body starts.
  setLogotype(resources::get<juce::Image>("zolva_logo_png"));
  for (auto* label : {&uuidValue, &addressValue, &versionCaption, &versionValue, &uuidCaption, &addressCaption})
    addAndMakeVisible(label);
  addAndMakeVisible(logotype);
  addAndMakeVisible(tabs);
  versionCaption.setText("Plugin version", juce::dontSendNotification);
  setAppVersion(juce::String(version::Belmot_Processor().toString()));
  uuidCaption.setText("UuId", juce::dontSendNotification);
  addressCaption.setText("IP", juce::dontSendNotification);
  const juce::Colour tabColour = CustomLnF::PluginCustomLnF().panelColour;
  // The false keeps the tab component from deleting its pages, which are members of this view.
  tabs.addTab("Licenses", tabColour, &licensesText, false);
  tabs.addTab("EULA", tabColour, &eulaText, false);
  uuidValue.setText(uuid, juce::dontSendNotification);
  addressValue.setText(address, juce::dontSendNotification);
}

// Comparing images checks for the same shared pixel data, not for equal pixels, so a separately
// loaded copy counts as new. The flag and the layout are updated either way, because resized()
// reserves the logo column only once hasLogotype is set.
void AboutViewComponent::setLogotype(juce::Image image) {
  if (image != shownLogotype) {
    shownLogotype = image;
    logotype.setImage(image);
    logotype.repaint();
  }
  hasLogotype = true;
  addAndMakeVisible(logotype);
  resized();
}

void AboutViewComponent::setAppName(juce::String text) { versionCaption.setText(text, juce::dontSendNotification); }

void AboutViewComponent::setAppVersion(juce::String text) { versionValue.setText(text, juce::dontSendNotification); }

// At the origin with a size of 600 by 400, the logo column takes 148 (the 128 image with 10 on
// each side) and leaves 452: captions get 150, values 302. The rows end at 45, and the tabs start
// at 55 with a height of 335.
void AboutViewComponent::resized() {
  const int X = getX(), Y = getY(), W = getWidth(), H = getHeight();
  int x = X, w = W;
  if (hasLogotype) {
    const int L = std::min(W, 148);
    logotype.setBounds(X + 10, Y, 128, 128);
    x = X + L;
    w = W - L;
  }
  const int C = w / 3;
  // Three rows of 15: a header of 40 left the address row 10 high, its text cut in half.
  const int E = std::min(H, 45);
  // Each row takes at most 15 of what the rows above it left over: a height of 20 gives rows of
  // 15, 5 and 0.
  const int r1 = std::min(H, 15);
  const int r2 = std::min(E - r1, 15);
  const int r3 = std::min(E - r1 - r2, 15);
  versionCaption.setBounds(x, Y, C, r1);
  versionValue.setBounds(x + C, Y, w - C, r1);
  uuidCaption.setBounds(x, Y + r1, C, r2);
  uuidValue.setBounds(x + C, Y + r1, w - C, r2);
  addressCaption.setBounds(x, Y + r1 + r2, C, r3);
  addressValue.setBounds(x + C, Y + r1 + r2, w - C, r3);
  const int T = std::min(H - 10, Y + E);
  const int G = std::min(H - 10 - T, 10);
  tabs.setBounds(x, T + G, w - 10, H - 10 - T - G);
}

// ---------------------------------------------------------------------------------------------
ProcessorLayoutModel::ProcessorLayoutModel(PluginProcessor& owner) : processor(owner) {}

// Without a model the getters here return an empty value and the setters drop what they are given;
// the caller gets no sign of it.
juce::String ProcessorLayoutModel::layoutDocument() const {
  auto model = processor.getModel();
  return model ? model->customChannelsConfig : juce::String();
}

void ProcessorLayoutModel::setLayoutDocument(const juce::String& document) {
  if (auto model = processor.getModel()) model->customChannelsConfig = document;
}

juce::String ProcessorLayoutModel::routing() const {
  auto model = processor.getModel();
  return model ? model->customChannelsRouting : juce::String();
}

void ProcessorLayoutModel::setRouting(const juce::String& text) {
  if (auto model = processor.getModel()) model->customChannelsRouting = text;
}

juce::AudioChannelSet ProcessorLayoutModel::outputChannelSet() const {
  auto model = processor.getModel();
  return model ? model->outputChannelSet : juce::AudioChannelSet();
}

// Without a model the set's own channel order applies, so the order list can still be filled.
int ProcessorLayoutModel::channelIndexForType(const juce::AudioChannelSet& set,
                                              juce::AudioChannelSet::ChannelType type) const {
  auto model = processor.getModel();
  return model ? model->getChannelIndexForType(set, type) : set.getChannelIndexForType(type);
}

juce::var ProcessorLayoutModel::channelMapping() const {
  auto model = processor.getModel();
  return model ? model->channelMapping : juce::var();
}

void ProcessorLayoutModel::setChannelMapping(const juce::var& mapping) {
  if (auto model = processor.getModel()) model->channelMapping = mapping;
}

// Needs the model and its server info; if either is absent the speakers stay as they are.
void ProcessorLayoutModel::rebuildSpeakers() {
  auto model = processor.getModel();
  if (model && model->serverInfo) model->updateSpeakersFromAudioChannelSet(*model->serverInfo, model->outputChannelSet);
}

void ProcessorLayoutModel::announceSpeakersChanged() {
  if (auto model = processor.getModel()) model->speakersChanged.set(-1, true);
}

// Tells the host that state outside the parameters has changed, so that it can mark its session as
// modified, and then resets the processor.
void ProcessorLayoutModel::applyLayout() {
  processor.updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true));
  processor.reset();
}

juce::StringArray ProcessorLayoutModel::activeOutputNames() const {
  // The leading :: selects the free function; the bare name would find this method, which takes no
  // argument.
  return deviceManager != nullptr ? ::activeOutputNames(*deviceManager) : juce::StringArray();
}

// ---------------------------------------------------------------------------------------------
AdvancedViewComponent::AdvancedViewComponent(PluginProcessor* owner,
                                             std::vector<std::shared_ptr<juce::Slider>> gainOffsetSliders)
    : processor(owner) {
  // Sliders past the eighth are left out, in step with the eight columns of resized().
  for (size_t i = 0; i < gainOffsetSliders.size() && i < 8; ++i) {
    auto slider = gainOffsetSliders[i];
    sliders.push_back(slider);
    addAndMakeVisible(*slider);
    slider->setSliderStyle(juce::Slider::LinearVertical);
    slider->setTextBoxStyle(juce::Slider::TextBoxAbove, false, 30, 20);
    slider->setRange(-10.0, 10.0, 0.1);
    auto label = std::make_shared<juce::Label>();
    label->setText("Slot " + juce::String(static_cast<int>(i) + 1), juce::dontSendNotification);
    sliderLabels.push_back(label);
    addAndMakeVisible(*label);
  }
  gainOffsetLabel.setText("Filter slot gain offset: ", juce::dontSendNotification);
  if (!sliders.empty()) gainOffsetLabel.attachToComponent(sliders.front().get(), true);
  addAndMakeVisible(gainOffsetLabel);

  if (processor != nullptr) {
    // The list uses the layout model right up to its own destructor, so the model is created first
    // and must outlive it.
    layoutModel = std::make_unique<ProcessorLayoutModel>(*processor);
    channelOrder = std::make_unique<ChannelOrderComponent>(*layoutModel);
    addAndMakeVisible(*channelOrder);
    channelOrderLabel.setText("Internal channel order: ", juce::dontSendNotification);
    channelOrderLabel.attachToComponent(channelOrder.get(), true);
    addAndMakeVisible(channelOrderLabel);
  }
  addAndMakeVisible(resetButton);
  resetButton.onClick = [this] { resetChannelOrder(); };

  // The setting only hides the controls: with a processor the list exists in any case, and
  // resized() keeps its space free.
  const bool showOrder = createPropertiesFile()->getBoolValue(settings::key::showCustomChannelOrder, false);
  if (channelOrder) channelOrder->setVisible(showOrder);
  channelOrderLabel.setVisible(showOrder && channelOrder != nullptr);
  resetButton.setVisible(showOrder);

  helpLink.setButtonText("Help (opens in web browser)");
  helpLink.setJustificationType(juce::Justification::left);
  // The button holds no address: with one, the framework would also open it, through a shell.
  addAndMakeVisible(helpLink);
}

AdvancedViewComponent::~AdvancedViewComponent() {
  // The sliders stay with the editor, attached to their parameters.
  for (auto& slider : sliders) removeChildComponent(slider.get());
  gainOffsetLabel.attachToComponent(nullptr, false);
  channelOrderLabel.attachToComponent(nullptr, false);
  // The list's destructor may store its order through layoutModel, so it is destroyed here, while
  // that object still exists, whatever the order of the members.
  channelOrder.reset();
}

void AdvancedViewComponent::resetChannelOrder() {
  if (channelOrder) {
    channelOrder->resetToLayoutOrder();
    channelOrder->repaint();
  }
}

void AdvancedViewComponent::paint(juce::Graphics& g) {
  const int W = getWidth();
  g.setColour(CustomLnF::PluginCustomLnF().textColour.withAlpha(static_cast<juce::uint8>(0x80)));
  const int width = W > 50 ? W - 50 : 0;
  if (channelOrder) g.fillRect(25, channelOrder->getY() - 12, width, 1);
  g.fillRect(25, helpLink.getY() - 6, width, 1);
}

// At 650 by 420, 25 stays free on the right and 175 on the left for the attached labels, leaving
// 450 for eight columns of 56. Sliders start at 10, the order list at 150, the reset button at 360
// and the help link at 395, whose height of 25 just fills the view.
void AdvancedViewComponent::resized() {
  const int W = getWidth(), H = getHeight();
  const int A = W - std::min(W, 25);
  const int L = std::min(A, 175);
  const int S = A - L;
  const int c = S / 8;
  const int M = std::min(H, 10);
  for (size_t i = 0; i < sliders.size(); ++i) {
    const int x = L + c * static_cast<int>(i);
    sliders[i]->setBounds(x, M, c, 100);
    sliderLabels[i]->setBounds(x, M + 100, c, 20);
  }
  const int firstHeight = sliders.empty() ? 100 : sliders.front()->getHeight();
  const int F = std::min(H - M, firstHeight + 40);
  const int orderHeight = 200;
  if (channelOrder) channelOrder->setBounds(L, M + F, S, orderHeight);
  const int G = std::min(H - M - F, orderHeight + 10);
  resetButton.setBounds(A - 125, M + F + G, 125, 25);
  const int K = std::min(H - M - F - G, 35);
  helpLink.setBounds(L, M + F + G + K, S, std::min(H - M - F - G - K, 25));
}
