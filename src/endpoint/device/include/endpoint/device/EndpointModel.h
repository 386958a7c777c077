#pragma once
// What the endpoint device needs of the application model: the shared parameters it views and
// sets. The model outlives the device; its dispatcher runs the listeners one at a time.

#include "parameter/ActiveSlot.h"
#include "parameter/Parameter.h"
#include "zio/endpoint/operation_mode.pb.h"

class EndpointModel {
 public:
  virtual ~EndpointModel() = default;

  virtual parameter::Parameter<zio::endpoint::OperationMode>& operationModeParameter() = 0;
  // dB.
  virtual parameter::Parameter<float>& speakerGainParameter() = 0;
  virtual parameter::Parameter<float>& lowEqGainParameter() = 0;
  virtual parameter::Parameter<float>& highEqGainParameter() = 0;
  virtual parameter::Parameter<float>& gainOffsetParameter() = 0;
  virtual parameter::Parameter<ActiveSlot>& activeSlotParameter() = 0;
  virtual parameter::Parameter<bool>& measurementModeParameter() = 0;
  // The index of a slot whose filter or information changed, and of a deleted slot.
  virtual parameter::Parameter<int>& slotsUpdatedParameter() = 0;
  virtual parameter::Parameter<int>& slotsDeletedParameter() = 0;
  // Whether the runtime gets an input equaliser ("inputEQ" setting).
  virtual bool supportsInputEQ() const = 0;
};
