/*
 * Edits which speaker plays on which output. Choosing a channel set rebuilds the rows, and picking
 * an output in one row swaps it with the row that showed it. Closing the view is what commits: the
 * destructor turns the rows into a JSON layout document and a routing string, hands both to the
 * model and applies them. resized() also refills the output boxes, so it has to run after each
 * change to the rows. Box ids are 1-based, while outputs and inputs are 0-based.
 */
#include "app/shell/dialogs/CustomChannelsView.h"

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>

#include "app/base/ChannelTables.h"
#include "app/base/Settings.h"
#include "app/model/LayoutDocument.h"
#include "app/views/Theme.h"
#include "core/DurableFile.h"
#include "log/log.h"

namespace customChannels {

// Two decimal digits per speaker, with speaker j at characters 2j and 2j+1. This default sends
// each of the 36 speakers to the output of the same number: characters 20 and 21 are "10", the
// output of speaker 10.
const char* const DEFAULT_CHANNEL_ORDER = "000102030405060708091011121314151617181920212223242526272829303132333435";

namespace {

// The stripped names have to match the literals in speakerType() and the keys of groupTable, such
// as "TopSideLeft".
juce::String withoutWhiteSpace(const juce::String& text) {
  juce::String result;
  for (auto c : text)
    if (!juce::CharacterFunctions::isWhitespace(c)) result += juce::String::charToString(c);
  return result;
}

// Compares whole names without blanks. Any name in neither set, an empty one included, counts as
// full range.
juce::String speakerType(const juce::String& name) {
  static const std::set<juce::String> subwoofers{"LFE", "LFE2", "Subwoofer"};
  static const std::set<juce::String> heights{"TopSideLeft",   "TopSideRight", "TopFrontLeft",
                                              "TopFrontRight", "TopRearLeft",  "TopRearRight"};
  if (subwoofers.count(name) != 0) return "SUBWOOFER_SPEAKER";
  if (heights.count(name) != 0) return "DOLBY_ATMOS_SPEAKER";
  return "FULLRANGE_SPEAKER";
}

}  // namespace

// Takes a 0-based output, and a 0-based input or -1 for a speaker without one. The output box
// stays empty here; CustomChannelsView::resized() fills it, because the choices depend on the
// number of rows.
CustomSpeakerComponent::CustomSpeakerComponent(CustomChannelsView* owner, int outputIndex,
                                               const std::string& speakerName, int input)
    : output(outputIndex), name(speakerName), associatedInput(input), view(owner) {
  addAndMakeVisible(outputBox);
  addAndMakeVisible(nameLabel);
  addAndMakeVisible(inputLabel);
  nameLabel.setText(name, juce::dontSendNotification);
  inputLabel.setText(associatedInput == -1 ? juce::String() : "Input: " + juce::String(associatedInput + 1),
                     juce::dontSendNotification);

  for (const auto& entry : plugindata::s_channelGroupMap) {
    const juce::String key = withoutWhiteSpace(juce::AudioChannelSet::getChannelTypeName(entry.first));
    groupTable.emplace(key, entry.second);
    // "Subwoofer" is the name given to rows added by the button. It is no channel type, so it
    // borrows the group of LFE.
    if (key == "LFE") groupTable.emplace("Subwoofer", entry.second);
  }
  // A name outside the table (a hand-edited document) belongs to no group: 0.
  if (auto found = groupTable.find(name); found != groupTable.end()) groupId = found->second;
  type = speakerType(name);

  outputBox.onChange = [this] { outputChosen(); };
}

CustomSpeakerComponent::~CustomSpeakerComponent() = default;

// Swaps outputs between two rows. If this row has output 2 and the user picks id 6, the row
// showing id 6 is set to id 3 and this row's output becomes 5. The other row's own callback comes
// later and then sets its output to 2; it skips this row, whose output by then equals its old one.
void CustomSpeakerComponent::outputChosen() {
  const int chosen = outputBox.getSelectedId();
  // A box is cleared while it is refilled: a row without a selection keeps its output.
  if (chosen <= 0) return;
  // Keep the outputs a permutation: the row that showed this output takes over ours.
  for (auto& other : view->speakers) {
    if (other.get() == this || other->output == output) continue;
    if (other->outputBox.getSelectedId() == chosen)
      other->outputBox.setSelectedId(output + 1, juce::sendNotificationAsync);
  }
  output = chosen - 1;
}

void CustomSpeakerComponent::resized() {
  // Brings the box back in line with output, which holds the value between refills.
  outputBox.setSelectedId(output + 1, juce::sendNotificationAsync);
  const int h = getHeight();
  inputLabel.setBounds(0, 0, 55, h);
  nameLabel.setBounds(55, 0, 100, h);
  outputBox.setBounds(155, 0, getWidth() - 155, h);
}

void ViewportContainer::paint(juce::Graphics& g) { g.fillAll(CustomLnF::PluginCustomLnF().backgroundColour); }

// The channel sets are listed before the stored document is read, because its set is looked up in
// that list. Restoring the selection sends no notification and onChange is assigned last, since
// channelSetChosen() would throw away the restored rows and reset the routing.
CustomChannelsView::CustomChannelsView(LayoutModel& layoutModel) : model(layoutModel) {
  settings = createPropertiesFile();

  channelConfigLabel.setText("Channel Configuraton: ", juce::dontSendNotification);
  channelConfigLabel.setJustificationType(juce::Justification::right);
  addAndMakeVisible(channelConfigLabel);
  addAndMakeVisible(channelSetBox);
  int id = 1;
  for (const auto& entry : plugindata::s_channelSetMap) {
    const juce::AudioChannelSet& set = entry.second;
    const juce::String description = customchannelsets::getDescription(set);
    // Ids count the sets that were kept, not the map entries, so id - 1 is the index into
    // channelSets. Both must grow together.
    if (set.size() < 2 || description == "Custom") continue;
    channelSetBox.addItem(description, id++);
    channelSets.push_back(set);
  }

  const juce::String stored = model.layoutDocument();
  juce::var parsed;
  // The returned text is the reason for a refusal and is empty on success. With no stored document
  // nothing is parsed or logged, and the view starts without rows.
  const std::string refused = stored.isEmpty() ? std::string() : plugindata::readLayoutDocument(stored, parsed);
  if (!refused.empty()) ZLOG_WARNING("The stored custom layout document is not shown: %s", refused.c_str());
  if (parsed.isObject()) {
    const juce::String setName = parsed.getProperty("channelSet", juce::var()).toString();
    for (size_t i = 0; i < channelSets.size(); ++i) {
      if (customchannelsets::getDescription(channelSets[i]) == setName)
        channelSetBox.setSelectedId(static_cast<int>(i) + 1, juce::dontSendNotification);
    }
    if (const auto* speakerInfo = parsed.getProperty("speakerInfo", juce::var()).getArray()) {
      int row = 0;
      for (const auto& speaker : *speakerInfo) {
        // The routing has room for 36 speakers; a longer document shows its first 36.
        if (row >= kMaxSpeakers) break;
        const juce::var speakerName = speaker.getProperty("name", juce::var());
        const juce::var input = speaker.getProperty("associated_input", juce::var());
        // A speaker without an associated input gets -1, the mark of an added subwoofer.
        const int associated = input.hasProperty("i") ? static_cast<int>(input.getProperty("i", -1)) : -1;
        // The output comes from the model's routing string by row number; the document holds names
        // and inputs but no outputs.
        addRow(getChannelRouting(row),
               speakerName.isVoid() ? std::string("error") : speakerName.toString().toStdString(), associated);
        ++row;
      }
    }
  }

  outputsLabel.setText("Outputs: ", juce::dontSendNotification);
  outputsLabel.setJustificationType(juce::Justification::right);
  addAndMakeVisible(outputsLabel);
  addAndMakeVisible(viewport);
  addAndMakeVisible(addSubwooferButton);
  addAndMakeVisible(removeSubwooferButton);
  addSubwooferButton.addListener(this);
  removeSubwooferButton.addListener(this);
  channelSetBox.onChange = [this] { channelSetChosen(); };
}

// Without a selected channel set neither document nor routing is stored, but the layout is still
// applied. The model must have both texts before applyLayout().
CustomChannelsView::~CustomChannelsView() {
  const int selected = channelSetBox.getSelectedId();
  if (selected > 0 && selected <= static_cast<int>(channelSets.size())) {
    const juce::String text = document();
    model.setLayoutDocument(text);
    writeDocumentFile(text);
    // Positions beyond the rows keep their default. Two rows with outputs 1 and 0 give
    // "0100020304" and so on.
    juce::String routing(DEFAULT_CHANNEL_ORDER);
    for (size_t j = 0; j < speakers.size() && j < static_cast<size_t>(kMaxSpeakers); ++j) {
      // The box is preferred to output because a swap reaches the other row's output by an
      // asynchronous callback, which may not have run yet when the view closes.
      const int shown = speakers[j]->outputBox.getSelectedId();
      const int output = shown > 0 ? shown - 1 : speakers[j]->output;
      const juce::String digits = juce::String(output).paddedLeft('0', 2);
      routing = routing.replaceSection(static_cast<int>(2 * j), 2, digits.substring(digits.length() - 2));
    }
    model.setRouting(routing);
  }
  model.applyLayout();
  addSubwooferButton.removeListener(this);
  removeSubwooferButton.removeListener(this);
  // The viewport lets go of the container without deleting it. The rows go next, while the view
  // they point back to still exists.
  viewport.setViewedComponent(nullptr, false);
  speakers.clear();
}

// Needs a selected channel set, as the id minus 1 indexes channelSets at the end. The objects made
// with new are owned by the reference-counting var or Ptr that takes them.
juce::String CustomChannelsView::document() const {
  juce::Array<juce::var> inputs, speakerArray;
  for (const auto& row : speakers) {
    auto* speaker = new juce::DynamicObject();
    speaker->setProperty("name", row->name);
    speaker->setProperty("type", row->type);
    speaker->setProperty("group_id", row->groupId);
    // Rows with an input appear in both lists, added subwoofers in speakerInfo alone. Rows from
    // channelSetChosen() have inputs 0, 1, 2 and so on, so there "i" is also the position in
    // inputInfo.
    if (row->associatedInput >= 0) {
      auto* input = new juce::DynamicObject();
      input->setProperty("name", row->name);
      if (row->name == "LFE" || row->name == "LFE2") input->setProperty("type", "CHANNEL_TYPE_LFE");
      inputs.add(juce::var(input));
      auto* associated = new juce::DynamicObject();
      associated->setProperty("i", row->associatedInput);
      speaker->setProperty("associated_input", juce::var(associated));
    }
    speakerArray.add(juce::var(speaker));
  }
  juce::DynamicObject::Ptr root = new juce::DynamicObject();
  root->setProperty("inputInfo", inputs);
  root->setProperty("speakerInfo", speakerArray);
  root->setProperty("channelSet", customchannelsets::getDescription(
                                      channelSets[static_cast<size_t>(channelSetBox.getSelectedId() - 1)]));
  juce::MemoryOutputStream out;
  root->writeAsJSON(out, 0, false, 5);
  return out.toString();
}

// An empty setting turns the export off. A relative name is taken from the folder of the settings
// file, not from the working directory.
void CustomChannelsView::writeDocumentFile(const juce::String& text) {
  const juce::String name = settings->getValue("writeCustomConfigToFile", "");
  if (name.isEmpty()) return;
  const juce::File file =
      juce::File::isAbsolutePath(name) ? juce::File(name) : settings->getFile().getParentDirectory().getChildFile(name);
  // Replaced as a whole or not at all: a failed write keeps the old file.
  try {
    // Called from the destructor, where an escaping exception would end the program, so a failure
    // is caught and logged.
    utils::writeFileDurably(file.getFullPathName().toStdString(), text.toStdString());
  } catch (const std::exception& e) {
    ZLOGS_WARNING("The custom channel layout was not written to " << file.getFullPathName().toStdString() << ": "
                                                                  << e.what());
  }
}

// Index 3 reads characters 6 and 7. An index whose two digits are not both present gives output 0.
int CustomChannelsView::getChannelRouting(int index) const {
  const juce::String routing = model.routing();
  if (index < 0 || 2 * index + 1 >= routing.length()) return 0;
  // atoi reads decimal, so a leading zero does no harm: "08" is 8.
  return std::atoi(routing.substring(2 * index, 2 * index + 2).toRawUTF8());
}

// The new row has no bounds and no box entries until resized() runs.
void CustomChannelsView::addRow(int output, const std::string& name, int associatedInput) {
  speakers.push_back(std::make_unique<CustomSpeakerComponent>(this, output, name, associatedInput));
  container.addAndMakeVisible(*speakers.back());
}

// Starts over: the old rows go, added subwoofers included, and the routing returns to the default
// before the new rows read their outputs from it.
void CustomChannelsView::channelSetChosen() {
  speakers.clear();
  model.setRouting(DEFAULT_CHANNEL_ORDER);
  resized();
  const int selected = channelSetBox.getSelectedId();
  if (selected <= 0 || selected > static_cast<int>(channelSets.size())) return;
  const juce::AudioChannelSet set = channelSets[static_cast<size_t>(selected - 1)];
  // Keyed by the model's channel index, so the rows follow that order instead of the order in
  // which the set lists its types. An index without a type gives a row with a blank name.
  std::map<int, juce::String> names;
  for (auto channelType : set.getChannelTypes()) {
    names.emplace(model.channelIndexForType(set, channelType),
                  withoutWhiteSpace(juce::AudioChannelSet::getChannelTypeName(channelType)));
  }
  const int rows = juce::jmin(static_cast<int>(names.size()), kMaxSpeakers);
  for (int j = 0; j < rows; ++j) {
    auto found = names.find(j);
    addRow(getChannelRouting(j), found == names.end() ? std::string() : found->second.toStdString(), j);
  }
  resized();
}

void CustomChannelsView::buttonClicked(juce::Button* button) {
  if (button == &addSubwooferButton) {
    const int n = static_cast<int>(speakers.size());
    // The routing has room for 36 speakers.
    if (n >= kMaxSpeakers) return;
    std::set<int> shown;
    for (const auto& row : speakers) shown.insert(row->outputBox.getSelectedId() - 1);
    // Finds the lowest output that no row shows. With rows showing 0, 1 and 3 this is 2; with 0, 1
    // and 2 the search stops at n, which is 3.
    int k = 0;
    while (k < n && shown.count(k) != 0) ++k;
    addRow(k, "Subwoofer", -1);
    resized();
  } else if (button == &removeSubwooferButton) {
    if (speakers.empty()) return;
    // Remembered for resized(), which gives it to a row whose output no longer fits. Removing the
    // last of rows 0, 2, 1 leaves n at 2, so the row with output 2 takes over 1.
    lastRemovedOutput = speakers.back()->output;
    // Rows that carry an input belong to the channel set and stay.
    if (speakers.back()->associatedInput == -1) speakers.pop_back();
    resized();
  }
}

// Lays out the view and refreshes the rows. Every box offers as many outputs as there are rows,
// with "---" where the device has fewer active ones.
void CustomChannelsView::resized() {
  const int t = 0;  // the viewport's own scroll-bar thickness setting, never changed here
  const int w = 310 - t;
  const int n = static_cast<int>(speakers.size());
  channelConfigLabel.setBounds(10, 42, 155, 25);
  channelSetBox.setBounds(175, 42, w, 25);

  const juce::StringArray outputs = model.activeOutputNames();
  for (int i = 0; i < n; ++i) {
    auto& row = *speakers[static_cast<size_t>(i)];
    row.setBounds(0, 20 * i, w, 20);
    if (row.getParentComponent() != &container) container.addAndMakeVisible(row);
    row.setVisible(true);
    row.outputBox.clear(juce::sendNotificationAsync);
    for (int k = 0; k < n; ++k) row.outputBox.addItem(k < outputs.size() ? outputs[k] : juce::String("---"), k + 1);
    if (row.output >= n) row.output = lastRemovedOutput;
    row.outputBox.setSelectedId(row.output + 1, juce::sendNotificationAsync);
  }
  // The container is at least as tall as the viewport. Ten rows fill its 200 pixels exactly; an
  // eleventh makes it 220 and scrollable.
  container.setBounds(0, 0, w, n * 20 <= 200 ? 200 : n * 20);
  viewport.setBounds(175, channelSetBox.getBottom() + 10, w + t, 200);
  if (viewport.getViewedComponent() != &container) viewport.setViewedComponent(&container, false);
  outputsLabel.setBounds(10, viewport.getBounds().getCentreY() - 25, 155, 25);
  addSubwooferButton.setBounds(175, viewport.getBottom() + 10, 130, 25);
  removeSubwooferButton.setBounds(addSubwooferButton.getWidth() + 185, viewport.getBottom() + 10, 130, 25);
}

}  // namespace customChannels
