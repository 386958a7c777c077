/*
 * Makes list rows reorderable by dragging. Each row is both drag source and drop target: it marks
 * the nearer edge while something hovers over it, and on a drop asks itemData to move the source
 * row before or after itself. The list is refreshed later through a posted message.
 */
#include "app/shell/dialogs/DraggableListBox.h"

#include "app/views/Theme.h"

void DraggableListBoxItem::paint(juce::Graphics& g) {
  itemData.paintContents(rowNum, g, getLocalBounds());
  if (insertAfter || insertBefore) {
    g.setColour(CustomLnF::PluginCustomLnF().accentColour);
    g.fillRect(0, insertAfter ? getHeight() - 3 : 0, getWidth(), 3);
  }
}

void DraggableListBoxItem::mouseEnter(const juce::MouseEvent&) {
  savedCursor = getMouseCursor();
  setMouseCursor(juce::MouseCursor::DraggingHandCursor);
}

void DraggableListBoxItem::mouseExit(const juce::MouseEvent&) { setMouseCursor(savedCursor); }

void DraggableListBoxItem::mouseDrag(const juce::MouseEvent&) {
  if (auto* container = juce::DragAndDropContainer::findParentDragContainerFor(this)) {
    // With an empty image the framework drags a snapshot of this row.
    container->startDragging(kDragDescription, this, juce::ScaledImage(juce::Image(), 1.0), false);
  }
}

bool DraggableListBoxItem::isInterestedInDragSource(const SourceDetails&) { return true; }

void DraggableListBoxItem::updateInsertLines(const SourceDetails& details) {
  // In a row 20 pixels high, y 9 means before and y 10 means after.
  insertBefore = details.localPosition.y < getHeight() / 2;
  insertAfter = !insertBefore;
  repaint();
}

// Does not repaint, so the callers do.
void DraggableListBoxItem::hideInsertLines() {
  insertBefore = false;
  insertAfter = false;
}

void DraggableListBoxItem::itemDragEnter(const SourceDetails& details) { updateInsertLines(details); }

void DraggableListBoxItem::itemDragMove(const SourceDetails& details) { updateInsertLines(details); }

void DraggableListBoxItem::itemDragExit(const SourceDetails&) {
  hideInsertLines();
  repaint();
}

void DraggableListBoxItem::itemDropped(const SourceDetails& details) {
  const bool upperHalf = details.localPosition.y < getHeight() / 2;
  // Clear the marker before the list rebuilds its rows: the rebuild deletes this row, so it runs
  // after this call has returned.
  hideInsertLines();
  repaint();
  // Rows accept any drag source, so this cast filters out those that are not list rows.
  if (auto* source = dynamic_cast<DraggableListBoxItem*>(details.sourceComponent.get())) {
    if (upperHalf) {
      itemData.moveBefore(source->rowNum, rowNum);
    } else {
      itemData.moveAfter(source->rowNum, rowNum);
    }
    // The list may be gone before the posted call runs; the pointer is then null.
    juce::Component::SafePointer<DraggableListBox> list(&listBox);
    juce::MessageManager::callAsync([list] {
      if (list != nullptr) list->updateContent();
    });
  }
}

bool DraggableListBoxItem::shouldDrawDragImageWhenOver() { return true; }
