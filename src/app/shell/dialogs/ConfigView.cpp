/*
 * Lets the user edit the program's settings and keeps them in the properties file. The constructor
 * loads the values, writes most of them back so that defaults get stored too, and then wires the
 * controls. Every later edit goes straight into the settings object through a callback, and the
 * destructor saves it. Gain and delay per channel are two XML elements with one attribute per
 * channel name; both run through the same code, told apart by the Table that gainTable() and
 * delayTable() build.
 */
#include "app/shell/dialogs/ConfigView.h"

#include <string>

#include "app/base/ChannelTables.h"
#include "app/base/OutsideFiles.h"
#include "app/base/Settings.h"
#include "log/log.h"

namespace {

constexpr const char* kRestartNotice = "Zolva Harth Processor needs to be restarted for changes to take effect.";
constexpr int kHighestPort = 65535;

// The result serves as an XML attribute name, which may not contain blanks: "Left Surround"
// becomes "LeftSurround". Changing this rule would orphan the values already stored under the old
// names.
juce::String withoutWhiteSpace(const juce::String& text) {
  juce::String result;
  for (auto c : text)
    if (!juce::CharacterFunctions::isWhitespace(c)) result += juce::String::charToString(c);
  return result;
}

void setUpValueField(juce::Label& field, juce::Component& owner) {
  // One click opens the editor. The last argument means that leaving the field commits the text
  // instead of discarding it, so the onTextChange handlers see it.
  field.setEditable(true, false, false);
  field.setBorderSize(juce::BorderSize<int>(1));
  field.setColour(juce::Label::backgroundColourId,
                  owner.getLookAndFeel().findColour(juce::ComboBox::backgroundColourId));
}

}  // namespace

// The settings have to exist before anything else, since readTable() and the click handlers use
// them. Initial values are put into the controls without notification, so that filling the dialog
// does not count as an edit.
ConfigView::ConfigView(juce::AudioProcessor* processorToKeep) : processor(processorToKeep) {
  settings = createPropertiesFile();

  const bool lfe = settings->getBoolValue("lfeAdd10dbGain", false);
  const bool bypass = settings->getBoolValue("bypassWhenRender", true);
  const bool customName = settings->getBoolValue("allowCustomName", false);
  const int restPort = settings->getIntValue("restAPI", 0);
  imagePath = settings->getValue("imagePath", "");
  readTable("channelGain", "GAIN", gainDocument);
  readTable("channelDelay", "DELAY", delayDocument);
  const bool disableScaling = settings->getBoolValue("disableScaling", false);

  // Stores the defaults of keys that were absent. It also normalises the port: an emptied field
  // was saved as empty text, is read as 0 and is written back as 0.
  settings->setValue("lfeAdd10dbGain", lfe);
  settings->setValue("bypassWhenRender", bypass);
  settings->setValue("allowCustomName", customName);
  settings->setValue("restAPI", restPort);
  settings->setValue("imagePath", imagePath);

  // Picture chooser.
  imageChooser = std::make_unique<PictureChooser>();
  addAndMakeVisible(*imageChooser);
  if (imagePath.isNotEmpty()) {
    // Read as the device icon reads it, so that the dialog shows the file the device serves.
    imageChooser->choose(outside::file(imagePath), false, juce::sendNotificationAsync);
  }
  // The asynchronous notice from choose() above arrives after this registration, so
  // filenameComponentChanged() runs for the initial picture as well and must leave an equivalent
  // stored path alone.
  imageChooser->addListener(this);
  chooserLabel.setText("Custom server picture: ", juce::dontSendNotification);
  chooserLabel.setJustificationType(juce::Justification::right);
  // An attached label follows its component and sits to its left, which is why resized() places no
  // labels.
  chooserLabel.attachToComponent(imageChooser.get(), true);

  // Channel boxes: the channel types of the group table, by their names without blanks.
  channelNames.push_back({});
  int id = 1;
  for (const auto& entry : plugindata::s_channelGroupMap) {
    const juce::String name = withoutWhiteSpace(juce::AudioChannelSet::getChannelTypeName(entry.first));
    gainChannelBox.addItem(name, id);
    delayChannelBox.addItem(name, id);
    channelNames.push_back(name);
    ++id;
  }
  addAndMakeVisible(gainChannelBox);
  addAndMakeVisible(delayChannelBox);
  gainLabel.setText("Speaker custom gain: ", juce::dontSendNotification);
  gainLabel.attachToComponent(&gainChannelBox, true);
  delayLabel.setText("Speaker custom delay: ", juce::dontSendNotification);
  delayLabel.attachToComponent(&delayChannelBox, true);
  // The Table is built anew on each call and refers to the members, so the handlers work on the
  // current document and controls.
  gainChannelBox.onChange = [this] { channelChosen(gainTable()); };
  delayChannelBox.onChange = [this] { channelChosen(delayTable()); };

  // Toggles.
  struct ToggleSetting {
    juce::ToggleButton& toggle;
    juce::Label& label;
    const char* text;
    const char* key;
    bool value;
  };
  for (const ToggleSetting& t :
       {ToggleSetting{lfeToggle, lfeLabel, "LFE 10dB gain: ", "lfeAdd10dbGain", lfe},
        ToggleSetting{customNameToggle, customNameLabel, "Allow custom name: ", "allowCustomName", customName},
        ToggleSetting{bypassToggle, bypassLabel, "Bypass when render: ", "bypassWhenRender", bypass},
        ToggleSetting{scalingToggle, scalingLabel, "Disable scale factor: ", "disableScaling", disableScaling}}) {
    t.toggle.setToggleState(t.value, juce::dontSendNotification);
    addAndMakeVisible(t.toggle);
    t.label.setText(t.text, juce::dontSendNotification);
    t.label.attachToComponent(&t.toggle, true);
    // The entry t is gone once the loop ends, so the click handler captures a pointer to the
    // member button and its own copy of the key.
    juce::ToggleButton* toggle = &t.toggle;
    const juce::String key = t.key;
    t.toggle.onClick = [this, toggle, key] { settings->setValue(key, toggle->getToggleState()); };
  }

  // Value fields.
  for (juce::Label* field : {&restPortField, &gainValueField, &delayValueField}) {
    setUpValueField(*field, *this);
    addAndMakeVisible(*field);
  }
  restPortField.setText(juce::String(restPort), juce::dontSendNotification);
  restPortLabel.setText("Rest API port: ", juce::dontSendNotification);
  restPortLabel.attachToComponent(&restPortField, true);
  restPortField.onTextChange = [this] { portEdited(); };
  gainValueField.onTextChange = [this] { valueEdited(gainTable()); };
  delayValueField.onTextChange = [this] { valueEdited(delayTable()); };

  helpLink.setButtonText("Help (opens in web browser)");
  // The opener gives it its action (without a shell); the button holds no address, or the framework
  // would open it through one too.
  helpLink.setJustificationType(juce::Justification::centredLeft);
  addAndMakeVisible(helpLink);

  footer.setText(kRestartNotice, juce::dontSendNotification);
  footer.setJustificationType(juce::Justification::centred);
  addAndMakeVisible(footer);
}

// Writes out what the edits have so far changed in the settings object, then detaches from the
// chooser while both still exist.
ConfigView::~ConfigView() {
  settings->save();
  imageChooser->removeListener(this);
}

// Leaves document non-null on every path: the parsed table, or an empty element named rootTag.
// With no stored text the empty table is stored at once; text that fails to parse stays in the
// settings as it is.
void ConfigView::readTable(const char* key, const char* rootTag, std::unique_ptr<juce::XmlElement>& document) {
  const juce::String text = settings->getValue(key, "");
  if (text.isNotEmpty()) document = settings::xmlValue(*settings, key);
  if (document != nullptr) {
    settings->setValue(key, document->toString());
    return;
  }
  document = std::make_unique<juce::XmlElement>(rootTag);
  if (text.isEmpty()) {
    settings->setValue(key, document->toString());
    return;
  }
  // Hand-edited text that does not parse is not thrown away unseen: it stays in the file until
  // the user edits this table.
  ZLOGS_WARNING("Setting '" << key << "' is no XML document and is kept until edited: " << text.toStdString());
}

// The final flag chooses the accepted sign in valueEdited(): gains must be 0 or below, delays 0 or
// above.
ConfigView::Table ConfigView::gainTable() {
  return {gainChannelBox, gainValueField, gainDocument, "channelGain", false};
}

ConfigView::Table ConfigView::delayTable() {
  return {delayChannelBox, delayValueField, delayDocument, "channelDelay", true};
}

// Shows the stored value of the newly selected channel, or a blank field if the table has no
// attribute for it. No notification is sent, as that would run valueEdited() for a value nobody
// typed.
void ConfigView::channelChosen(const Table& table) {
  if (table.document == nullptr) return;
  const int id = table.box.getSelectedId();
  if (id <= 0 || id >= static_cast<int>(channelNames.size())) return;
  const juce::String& name = channelNames[static_cast<size_t>(id)];
  table.field.setText(table.document->getStringAttribute(name), juce::dontSendNotification);
}

// Empty text removes the channel's attribute. A number of the permitted sign is stored as typed,
// and anything else puts the old value back. For gain, "-3.5" is accepted while "3" is refused
// because it is above 0.
void ConfigView::valueEdited(const Table& table) {
  const int id = table.box.getSelectedId();
  if (id <= 0 || id >= static_cast<int>(channelNames.size()) || table.document == nullptr) return;
  const juce::String& name = channelNames[static_cast<size_t>(id)];
  const juce::String text = table.field.getText();
  bool accepted = text.isEmpty();
  if (accepted) {
    table.document->removeAttribute(name);
  } else if (text.containsOnly("0123456789.-")) {
    const double value = text.getDoubleValue();
    if (table.allowPositive ? value >= 0.0 : value <= 0.0) {
      table.document->setAttribute(name, text);
      accepted = true;
    }
  }
  if (accepted) {
    // This write also replaces a stored text that readTable() could not parse and had left in
    // place.
    settings->setValue(table.key, table.document->toString());
    return;
  }
  // The restored value passes through a double and gets six decimals: a stored "-3.5" reappears as
  // "-3.500000". The document itself is unchanged.
  const juce::String restored = table.document->hasAttribute(name)
                                    ? juce::String(std::to_string(table.document->getDoubleAttribute(name)))
                                    : juce::String();
  table.field.setText(restored, juce::dontSendNotification);
}

// Accepts digits up to 65535 or an empty field. The length is tested first so that a long number
// cannot overflow the integer conversion: "123456" fails on length, "70000" on the limit.
void ConfigView::portEdited() {
  const juce::String text = restPortField.getText();
  // A port is at most 65535: larger numbers would be cut to another port at start-up.
  if (text.containsOnly("0123456789") &&
      (text.isEmpty() || (text.length() <= 5 && text.getIntValue() <= kHighestPort))) {
    settings->setValue("restAPI", text);
    return;
  }
  // The notification runs portEdited() once more with the number from the settings; if that is
  // within range, it is accepted and written back.
  restPortField.setText(juce::String(settings->getIntValue("restAPI", 0)), juce::sendNotificationSync);
}

void ConfigView::filenameComponentChanged(juce::FilenameComponent* changed) {
  if (changed != imageChooser.get()) return;
  // Takes the text rather than the file object, because choose() puts a name there that still
  // leads to the file at the next start. Empty text clears the stored path.
  const juce::String text = changed->getCurrentFileText();
  // The stored text stays while it names the file shown (a relative path written by hand too).
  if (text.isNotEmpty() && imagePath.isNotEmpty() && outside::file(text) == outside::file(imagePath)) return;
  imagePath = text;
  settings->setValue("imagePath", imagePath);
}

// At width 550, base is 500 and column 335, so left is 190. The channel box is 170 wide (190 to
// 360) and the value field starts 175 further in, at 365, and ends at 525, leaving a margin of 25.
void ConfigView::resized() {
  const int w = getWidth();
  const int base = w - 50;
  const int column = static_cast<int>(0.67 * base);
  const int left = w - 25 - column;
  const int boxWidth = column - static_cast<int>(0.33 * base);
  const int fieldOffset = static_cast<int>(0.35 * base);

  auto area = getLocalBounds();
  footer.setBounds(area.removeFromBottom(28));
  area.removeFromTop(20);
  bool first = true;
  // Each call cuts the next 28-pixel row off area, with a 10-pixel gap before every row but the
  // first. The order of the calls below is therefore the order on screen.
  auto nextRow = [&] {
    if (!first) area.removeFromTop(10);
    first = false;
    const auto row = area.removeFromTop(28);
    return juce::Rectangle<int>(left, row.getY(), column, row.getHeight());
  };
  restPortField.setBounds(nextRow());
  for (const Table& table : {gainTable(), delayTable()}) {
    const auto row = nextRow();
    table.box.setBounds(row.withWidth(boxWidth));
    table.field.setBounds(row.withLeft(left + fieldOffset));
  }
  lfeToggle.setBounds(nextRow());
  bypassToggle.setBounds(nextRow());
  customNameToggle.setBounds(nextRow());
  imageChooser->setBounds(nextRow());
  scalingToggle.setBounds(nextRow());
  helpLink.setBounds(nextRow());
}
