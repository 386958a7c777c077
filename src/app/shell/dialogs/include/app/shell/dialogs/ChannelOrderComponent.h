#pragma once
// The internal channel order of the current output layout as a list whose rows can be dragged into
// a new order. When the component goes (the dialog closes) and "showCustomChannelOrder" is on, the
// order is stored in the model, which rebuilds its speakers.

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/shell/dialogs/DraggableListBox.h"
#include "app/shell/dialogs/LayoutModel.h"

// One channel of the list.
struct ChannelEntry {
  juce::String name;
  juce::String abbreviation;
};

class MyListBoxItemData : public DraggableListBoxItemData {
 public:
  int getNumItems() override { return entries.size(); }
  void paintContents(int row, juce::Graphics& g, juce::Rectangle<int> bounds) override;
  void moveBefore(int from, int target) override;
  void moveAfter(int from, int target) override;
  void deleteItem(int index) override;
  void addItemAtEnd() override {}

  // Every abbreviation in list order, each followed by ",".
  juce::String orderText() const;

  juce::OwnedArray<ChannelEntry> entries;
};

class MyListBoxModel : public DraggableListBoxModel {
 public:
  using DraggableListBoxModel::DraggableListBoxModel;
  juce::Component* refreshComponentForRow(int row, bool selected, juce::Component* existing) override;
};

class MyListComponent : public DraggableListBoxItem {
 public:
  using DraggableListBoxItem::DraggableListBoxItem;
  void paint(juce::Graphics& g) override;
  void resized() override;

  juce::Rectangle<int> dataArea;
};

class ChannelOrderComponent : public juce::Component {
 public:
  explicit ChannelOrderComponent(LayoutModel& model);
  ~ChannelOrderComponent() override;

  void resized() override;
  // Replaces the order by the layout's own channel order.
  void resetToLayoutOrder();

  MyListBoxItemData itemData;
  DraggableListBox listBox;
  MyListBoxModel listModel{listBox, itemData};
  LayoutModel& model;

 private:
  void fill(bool storedOrder);
};
