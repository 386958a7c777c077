#pragma once
// The application model as far as the endpoint device needs it: the parameters the device views,
// on a dispatcher with its own worker thread (the host's message thread), and the model's own
// listeners that carry each change into the device's DSP.

#include <initializer_list>
#include <vector>

#include "endpoint/device/EndpointDeviceImpl.h"
#include "endpoint/device/EndpointModel.h"

namespace endpointhost {

class HostModel : public EndpointModel {
 public:
  explicit HostModel(bool inputEQ) : m_inputEQ(inputEQ) {}

  parameter::Parameter<zio::endpoint::OperationMode>& operationModeParameter() override { return operationMode; }
  parameter::Parameter<float>& speakerGainParameter() override { return speakerGain; }
  parameter::Parameter<float>& lowEqGainParameter() override { return lowEqGain; }
  parameter::Parameter<float>& highEqGainParameter() override { return highEqGain; }
  parameter::Parameter<float>& gainOffsetParameter() override { return gainOffset; }
  parameter::Parameter<ActiveSlot>& activeSlotParameter() override { return activeSlot; }
  parameter::Parameter<bool>& measurementModeParameter() override { return measurementMode; }
  parameter::Parameter<int>& slotsUpdatedParameter() override { return slotsUpdated; }
  parameter::Parameter<int>& slotsDeletedParameter() override { return slotsDeleted; }
  bool supportsInputEQ() const override { return m_inputEQ; }

  // The model's listeners: every change reaches the device on the dispatcher thread. The device
  // must outlive the views (destroy them with unbind first).
  void bind(EndpointDeviceImpl* device) {
    m_modeView = parameter::Parameter<zio::endpoint::OperationMode>::View(
        &operationMode, [device](const zio::endpoint::OperationMode& mode) { device->setStateToDSP(mode); });
    m_views.emplace_back(&speakerGain, [device](const float& dB) { device->setMasterGainToDSP(dB); });
    m_views.emplace_back(&lowEqGain, [device](const float& dB) { device->setLowEqToDSP(dB); });
    m_views.emplace_back(&highEqGain, [device](const float& dB) { device->setHighEqToDSP(dB); });
    m_views.emplace_back(&gainOffset, [device](const float&) { device->setGainOffsetToDSP(); });
    m_activeSlotView = parameter::Parameter<ActiveSlot>::View(
        &activeSlot, [device](const ActiveSlot& slot) { device->activeSlotChanged(slot.index); });
  }
  void unbind() {
    m_activeSlotView = {};
    m_views.clear();
    m_modeView = {};
    manager.waitDispatcherDone();
  }

  // After audio was prepared: the DSP takes every value the model holds. The slot counters are
  // left out: they announce events, and replaying an old deletion would bypass a slot that has
  // been stored and selected since.
  void syncToDSP() {
    for (parameter::ParameterBase* p : std::initializer_list<parameter::ParameterBase*>{
             &operationMode, &speakerGain, &lowEqGain, &highEqGain, &gainOffset, &activeSlot}) {
      p->sync(-1);
    }
  }

  parameter::ParameterManager manager{nullptr};
  parameter::Parameter<zio::endpoint::OperationMode> operationMode{manager, {}, {}, {}};
  parameter::Parameter<float> speakerGain{manager, 0.0f, {}, {}};
  parameter::Parameter<float> lowEqGain{manager, 0.0f, {}, {}};
  parameter::Parameter<float> highEqGain{manager, 0.0f, {}, {}};
  parameter::Parameter<float> gainOffset{manager, 0.0f, {}, {}};
  parameter::Parameter<ActiveSlot> activeSlot{manager, {}, {}, {}};
  parameter::Parameter<bool> measurementMode{manager, false, {}, {}};
  parameter::Parameter<int> slotsUpdated{manager, -1, {}, {}};
  parameter::Parameter<int> slotsDeleted{manager, -1, {}, {}};

 private:
  const bool m_inputEQ;
  parameter::Parameter<zio::endpoint::OperationMode>::View m_modeView;
  std::vector<parameter::Parameter<float>::View> m_views;
  parameter::Parameter<ActiveSlot>::View m_activeSlotView;
};

}  // namespace endpointhost
