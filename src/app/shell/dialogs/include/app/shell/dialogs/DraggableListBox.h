#pragma once
// A list whose rows are components that can be dragged onto each other to reorder the list. The
// data, the model and the row are small classes that a concrete list completes.

#include <juce_gui_basics/juce_gui_basics.h>

// The list's data.
class DraggableListBoxItemData {
 public:
  virtual ~DraggableListBoxItemData() = default;
  virtual int getNumItems() = 0;
  virtual void paintContents(int row, juce::Graphics& g, juce::Rectangle<int> bounds) = 0;
  // Moves entry `from` to stand before (after) entry `target`.
  virtual void moveBefore(int from, int target) = 0;
  virtual void moveAfter(int from, int target) = 0;
  virtual void deleteItem(int index) = 0;
  virtual void addItemAtEnd() = 0;
};

// The list box; drags of its rows start from here.
class DraggableListBox : public juce::ListBox, public juce::DragAndDropContainer {};

// Row count and row components; the rows draw themselves.
class DraggableListBoxModel : public juce::ListBoxModel {
 public:
  DraggableListBoxModel(DraggableListBox& list, DraggableListBoxItemData& data) : listBox(list), itemData(data) {}
  int getNumRows() override { return itemData.getNumItems(); }
  void paintListBoxItem(int, juce::Graphics&, int, int, bool) override {}

 protected:
  DraggableListBox& listBox;
  DraggableListBoxItemData& itemData;
};

// One row: source of a drag and target of a drop. While a drag is over it, a bar marks where the
// dragged row would land.
class DraggableListBoxItem : public juce::Component, public juce::DragAndDropTarget {
 public:
  static constexpr const char* kDragDescription = "DraggableListBoxItem";

  DraggableListBoxItem(DraggableListBox& list, DraggableListBoxItemData& data, int row)
      : rowNum(row), itemData(data), listBox(list) {}

  void paint(juce::Graphics& g) override;
  void mouseEnter(const juce::MouseEvent& e) override;
  void mouseExit(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  bool isInterestedInDragSource(const SourceDetails& details) override;
  void itemDragEnter(const SourceDetails& details) override;
  void itemDragMove(const SourceDetails& details) override;
  void itemDragExit(const SourceDetails& details) override;
  void itemDropped(const SourceDetails& details) override;
  bool shouldDrawDragImageWhenOver() override;

  int rowNum;
  DraggableListBoxItemData& itemData;
  DraggableListBox& listBox;
  juce::MouseCursor savedCursor;
  bool insertAfter = false;
  bool insertBefore = false;

 private:
  void updateInsertLines(const SourceDetails& details);
  void hideInsertLines();
};
