/*
 * Shows the channels of the output layout as a list that can be reordered by dragging, and stores
 * the order when the component is destroyed. The list model, the row components and this component
 * share one itemData, whose entries are in display order. The stored mapping is an array of pairs
 * of layout description and order text, such as "Stereo" with "L,R,".
 */
#include "app/shell/dialogs/ChannelOrderComponent.h"

#include <map>

#include "app/base/Settings.h"

void MyListBoxItemData::paintContents(int row, juce::Graphics& g, juce::Rectangle<int> bounds) {
  if (row < 0 || row >= entries.size()) return;
  g.setColour(juce::Colour(0xff353130));
  g.fillRect(bounds);
  g.setColour(juce::Colour(0xff4c4b50));
  g.drawRect(bounds, 1);
  g.setColour(juce::Colour(0xffdeeceb));
  g.drawText("  " + entries[row]->name, bounds, juce::Justification::centredLeft, true);
}

// The index given to move() counts after the entry has been taken out, hence the minus one when
// moving down: in A B C D, moving 0 before 3 becomes move(0, 2) and gives B C A D. A target equal
// to the size means the end.
void MyListBoxItemData::moveBefore(int from, int target) {
  const int n = entries.size();
  if (from < 0 || from >= n || target < 0 || target > n) return;
  if (target == from || target == from + 1) return;
  entries.move(from, from < target ? target - 1 : target);
}

void MyListBoxItemData::moveAfter(int from, int target) {
  const int n = entries.size();
  if (from < 0 || from >= n || target < 0 || target >= n) return;
  if (target == from || from == target + 1) return;
  entries.move(from, from < target ? target : target + 1);
}

void MyListBoxItemData::deleteItem(int index) {
  if (index >= 0 && index < entries.size()) entries.remove(index);
}

juce::String MyListBoxItemData::orderText() const {
  juce::String text;
  for (const auto* entry : entries) text << entry->abbreviation << ",";
  return text;
}

juce::Component* MyListBoxModel::refreshComponentForRow(int row, bool, juce::Component* existing) {
  if (row < itemData.getNumItems()) {
    // Each refresh builds a new component, since a row's number is fixed when it is constructed.
    delete existing;
    return new MyListComponent(listBox, itemData, row);
  }
  if (dynamic_cast<MyListComponent*>(existing) != nullptr) return existing;
  // The list box owns what it hands in; a component of another kind is not kept.
  delete existing;
  return nullptr;
}

void MyListComponent::paint(juce::Graphics& g) {
  itemData.paintContents(rowNum, g, dataArea);
  DraggableListBoxItem::paint(g);
}

void MyListComponent::resized() { dataArea = getLocalBounds(); }

ChannelOrderComponent::ChannelOrderComponent(LayoutModel& layoutModel) : model(layoutModel) {
  fill(true);
  listBox.setModel(&listModel);
  listBox.setRowHeight(20);
  listBox.updateContent();
  addAndMakeVisible(listBox);
}

// Closing is what saves the order, and only if the setting is on. Pairs of other layouts are kept.
ChannelOrderComponent::~ChannelOrderComponent() {
  listBox.setModel(nullptr);
  auto settings = createPropertiesFile();
  if (!settings->getBoolValue("showCustomChannelOrder", false)) return;

  const juce::String description = model.outputChannelSet().getDescription();
  juce::var mapping;
  mapping.resize(0);
  const juce::var stored = model.channelMapping();
  if (const auto* pairs = stored.getArray()) {
    // Every pair of this layout goes, so the new one is the only one and the last.
    for (const auto& pair : *pairs) {
      const bool sameLayout = pair.isArray() && pair.size() > 0 && pair[0].toString() == description;
      if (!sameLayout) mapping.append(pair);
    }
  }
  juce::var pair;
  pair.append(description);
  pair.append(itemData.orderText());
  mapping.append(pair);
  // Listeners are told last, after the mapping is stored and the speakers are rebuilt.
  model.setChannelMapping(mapping);
  model.rebuildSpeakers();
  model.announceSpeakersChanged();
}

// The map sorts the types by position. If L, R and C report 1, 0 and 1, the list becomes R, L, C.
void ChannelOrderComponent::fill(bool storedOrder) {
  const juce::AudioChannelSet set = model.outputChannelSet();
  std::map<int, juce::AudioChannelSet::ChannelType> byPosition;
  juce::Array<juce::AudioChannelSet::ChannelType> sharingAPosition;
  int position = 0;
  for (auto type : set.getChannelTypes()) {
    const int index = storedOrder ? model.channelIndexForType(set, type) : position;
    ++position;
    // A type whose position another already holds would vanish: it follows the others instead.
    if (!byPosition.emplace(index, type).second) sharingAPosition.add(type);
  }
  itemData.entries.clear();
  auto add = [this](juce::AudioChannelSet::ChannelType type) {
    itemData.entries.add(new ChannelEntry{juce::AudioChannelSet::getChannelTypeName(type),
                                          juce::AudioChannelSet::getAbbreviatedChannelTypeName(type)});
  };
  for (const auto& entry : byPosition) add(entry.second);
  for (auto type : sharingAPosition) add(type);
}

// Changes only the list; the model keeps its mapping until the destructor runs.
void ChannelOrderComponent::resetToLayoutOrder() {
  fill(false);
  listBox.updateContent();
  repaint();
}

void ChannelOrderComponent::resized() { listBox.setBounds(getLocalBounds()); }
