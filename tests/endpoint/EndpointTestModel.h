/*
 * Implements the device's model interface by handing out references to public members. A test that
 * sets or reads a member therefore works on the very Parameter object the device views, with no
 * copy between them. All parameters are built on the one manager held here.
 */
#pragma once
// The application model as the endpoint device sees it: the parameters it views, on a dispatcher
// with its own worker thread.

#include "endpoint/device/EndpointModel.h"

namespace endpointtest {

class TestModel : public EndpointModel {
 public:
  parameter::Parameter<zio::endpoint::OperationMode>& operationModeParameter() override { return operationMode; }
  parameter::Parameter<float>& speakerGainParameter() override { return speakerGain; }
  parameter::Parameter<float>& lowEqGainParameter() override { return lowEqGain; }
  parameter::Parameter<float>& highEqGainParameter() override { return highEqGain; }
  parameter::Parameter<float>& gainOffsetParameter() override { return gainOffset; }
  parameter::Parameter<ActiveSlot>& activeSlotParameter() override { return activeSlot; }
  parameter::Parameter<bool>& measurementModeParameter() override { return measurementMode; }
  parameter::Parameter<int>& slotsUpdatedParameter() override { return slotsUpdated; }
  parameter::Parameter<int>& slotsDeletedParameter() override { return slotsDeleted; }
  bool supportsInputEQ() const override { return inputEQ; }

  // A plain bool and not a Parameter: supportsInputEQ() returns whatever it holds at the time of
  // the call.
  bool inputEQ = false;
  // Must stay declared before the parameters: members are built in this order and destroyed in
  // reverse, so the manager exists for as long as they do.
  parameter::ParameterManager manager{nullptr};
  parameter::Parameter<zio::endpoint::OperationMode> operationMode{manager, {}, {}, {}};
  parameter::Parameter<float> speakerGain{manager, -12.5f, {}, {}};
  parameter::Parameter<float> lowEqGain{manager, 0.0f, {}, {}};
  parameter::Parameter<float> highEqGain{manager, 0.0f, {}, {}};
  parameter::Parameter<float> gainOffset{manager, 0.0f, {}, {}};
  parameter::Parameter<ActiveSlot> activeSlot{manager, {}, {}, {}};
  parameter::Parameter<bool> measurementMode{manager, false, {}, {}};
  // Starts at -1, so that setting 0 is already a change of value.
  parameter::Parameter<int> slotsUpdated{manager, -1, {}, {}};
  parameter::Parameter<int> slotsDeleted{manager, -1, {}, {}};
};

}  // namespace endpointtest
