#pragma once
// The main panel: slot list on the left, details of the selected slot in the middle, the volume
// column with one level bar per output channel and the clip lamp on the right. A passive view: the
// editor and the presenters fill it and listen to its members.

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/views/ClipIndicator.h"
#include "app/views/Meter.h"
#include "app/views/SlotInfoView.h"
#include "app/views/SlotListView.h"
#include "app/views/VolumeControllerView.h"

class ProcessView : public juce::Component {
 public:
  explicit ProcessView(int numOutputMeters);
  ~ProcessView() override;

  // Replaces every meter: count new ones, 2 for a count of 0, none for a negative count. The caller
  // lays them out (resized) afterwards.
  void setNumOutputMeters(int count);

  void resized() override;

  SlotListView slotList;
  SlotInfoView slotInfo;
  VolumeControllerView volumeView;
  std::vector<std::unique_ptr<Meter>> meters;
  ClipIndicator clipIndicator;
};
