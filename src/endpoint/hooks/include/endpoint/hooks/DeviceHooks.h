#pragma once
// What the endpoint service asks of the device behind it. The service sees the device only
// through this interface; the device implements it. Everything that crosses it is a protocol
// message or a plain record of backend_records.h.
//
// Hooks report failure by throwing: a zrpc::ClientException (a backend call failed), a grpc::Status
// (answered unchanged) or any other std::exception. Hooks run on gRPC worker threads, several at
// once, and on the backend notification server's tasks.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/hooks/backend_records.h"
#include "zio/endpoint/filter.pb.h"
#include "zio/endpoint/filter_slot.pb.h"
#include "zio/endpoint/filter_slot_info.pb.h"
#include "zio/endpoint/gain_info.pb.h"
#include "zio/endpoint/operation_mode.pb.h"
#include "zio/endpoint/stimuli.pb.h"

class DeviceHooks {
 public:
  virtual ~DeviceHooks();

  virtual void onStartStimuli(zio::endpoint::StimuliType type, int variant, const std::vector<int>& speakers) = 0;
  virtual float onStimuliProgress() = 0;
  virtual void onStopStimuli() = 0;
  virtual void onMeasurementModeEntered() = 0;
  virtual void onMeasurementModeExited() = 0;
  virtual bool hasCaptureBackend() const = 0;
  virtual bool hasPlaybackBackend() const = 0;
  virtual int getNumberOfConnectedMics() const = 0;
  // To GetDeviceInfo a std::exception from this hook means that the device has no microphone.
  virtual zio::endpoint::GainInfo onGetMicGainInfo() const = 0;
  virtual std::string onGetMicChannelInfo(int index) const = 0;
  virtual void onSetMicGain(float dB) = 0;
  virtual float onGetMicGain() const = 0;
  virtual zio::endpoint::GainInfo onGetSpeakerGainInfo() const = 0;
  virtual void onSetSpeakerGain(float dB) = 0;
  virtual float onGetSpeakerGain() const = 0;
  virtual zio::endpoint::GainInfo onGetStimuliGainInfo() const = 0;
  // The channel is already checked against the speaker list.
  virtual void onSetStimuliGain(int channel, float dB) = 0;
  virtual float onGetStimuliGain(int channel) const = 0;
  virtual zio::endpoint::OperationMode onGetOperationMode() const = 0;
  // Never called in measurement mode.
  virtual void onSetOperationMode(const zio::endpoint::OperationMode& mode) = 0;
  // The slot is already checked against the slot count. A copy: the stored slot may change
  // while the answer is built.
  virtual zio::endpoint::SlotInfo onGetSlotInfo(int slot) const = 0;
  virtual int onGetActiveSlot() const = 0;
  // The slot is already checked; never called in measurement mode.
  virtual void onSetActiveSlot(int slot) = 0;
  virtual void onSetFilterSlot(int slot, std::shared_ptr<zio::endpoint::FilterSlot> filter,
                               std::function<void(float)> progress) = 0;
  virtual void onSetFilterSlotSigned(int slot, const std::string& data) = 0;
  // Stores one transferred section into the slot that the transfer named.
  virtual void onSetFilterSection(int slot, int section, std::shared_ptr<zio::endpoint::FilterSection> filter,
                                  std::function<void(float)> progress) = 0;
  virtual void onFilterUpdated(int slot, const zio::endpoint::SlotInfoUpdate& update) = 0;
  virtual void onFilterSlotDeleted(int slot) = 0;
  // The filter type of the room-correction section; throws std::runtime_error when the device
  // has none.
  virtual zio::endpoint::FilterType onGetHarthFilterType() const = 0;
  // One record per filter section of the DSP, in section order.
  virtual std::vector<filter_control_section_info_msg> getBackendFilterSectionInfo() = 0;
  virtual backend_streaming_info getBackendStreamingInfo() = 0;
  virtual int onGetStimuliSampleRate() = 0;
  // Whether the DSP has a Teltra stage; without one, dual-rate and multi-rate cross terms are refused.
  virtual bool getBackendTeltraInfo() = 0;
};
