#pragma once
// The column of filter slots: one button per slot, each with its state slider beside it. The
// slot-list presenter fills both vectors and adds the components as children.

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/views/StateSlider.h"

class SlotListView : public juce::Component {
 public:
  SlotListView();
  ~SlotListView() override;

  void resized() override;

  std::vector<std::unique_ptr<juce::TextButton>> slotButtons;
  std::vector<std::unique_ptr<StateSlider>> stateSliders;
};
