#pragma once
// The server side of "zio.endpoint.EndpointDevice". The service answers from the shared device
// description and from device hooks that a concrete endpoint device implements; it translates
// between messages and hook calls and maps hook failures to statuses in one place.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "description/ServerInfo.h"
#include "endpoint/hooks/DeviceHooks.h"
#include "endpoint/service/TransferSession.h"
#include "zio/endpoint/endpoint_device.grpc.pb.h"

namespace zrpc {
class Server;
}  // namespace zrpc

struct notification_sample_rate_updated;
namespace endpoint_detail {
class CallPlaces;
}  // namespace endpoint_detail
class NotificationSession;
class StimuliSession;

// The service reaches the device only through DeviceHooks, which a concrete endpoint device
// implements.
class BaseRpcHandler : public zio::endpoint::EndpointDevice::Service, public DeviceHooks {
 public:
  // Starts the backend notification server when the description names a "notification" backend;
  // a failure to create or start it is thrown (std::runtime_error) and no service exists.
  explicit BaseRpcHandler(std::shared_ptr<ServerInfo> serverInfo);
  // Stops the backend notification server, then ends a connected Notifications stream and waits
  // for it. A device whose measurement-mode hook must see that end calls closeNotifications()
  // in its own destructor: by the time this one runs, the device's hooks are gone.
  ~BaseRpcHandler() override;
  BaseRpcHandler(const BaseRpcHandler&) = delete;
  BaseRpcHandler& operator=(const BaseRpcHandler&) = delete;

  ServerInfo& serverInfo() const { return *m_serverInfo; }

  // ---- Device description ----
  grpc::Status GetDeviceInfo(grpc::ServerContext*, const zio::endpoint::Void*, zio::endpoint::DeviceInfo*) override;
  grpc::Status GetMicInfo(grpc::ServerContext*, const zio::endpoint::Index*, zio::endpoint::MicInfo*) override;
  grpc::Status GetSpeakerInfo(grpc::ServerContext*, const zio::endpoint::Index*, zio::endpoint::SpeakerInfo*) override;
  grpc::Status GetStimuliInfo(grpc::ServerContext*, const zio::endpoint::Void*, zio::endpoint::StimuliInfo*) override;
  grpc::Status GetPinkNoiseInfo(grpc::ServerContext*, const zio::endpoint::Variant*,
                                zio::endpoint::PinkNoiseInfo*) override;
  grpc::Status GetLogSweepInfo(grpc::ServerContext*, const zio::endpoint::Variant*,
                               zio::endpoint::LogSweepInfo*) override;
  grpc::Status GetSlotInfo(grpc::ServerContext*, const zio::endpoint::Index*, zio::endpoint::SlotInfo*) override;
  grpc::Status GetSectionInfo(grpc::ServerContext*, const zio::endpoint::Index*, zio::endpoint::SectionInfo*) override;
  grpc::Status GetFilterInputInfo(grpc::ServerContext*, const zio::endpoint::Index*,
                                  zio::endpoint::FilterChannelInfo*) override;
  grpc::Status GetCellInfo(grpc::ServerContext*, const zio::endpoint::CellIndex*, zio::endpoint::CellInfo*) override;
  grpc::Status GetIIRInfo(grpc::ServerContext*, const zio::endpoint::Variant*, zio::endpoint::IIRInfo*) override;
  grpc::Status GetFIIRInfo(grpc::ServerContext*, const zio::endpoint::Variant*, zio::endpoint::FIIRInfo*) override;
  grpc::Status GetDRFIRInfo(grpc::ServerContext*, const zio::endpoint::Variant*, zio::endpoint::DRFIRInfo*) override;
  grpc::Status GetDelayGainInfo(grpc::ServerContext*, const zio::endpoint::Variant*,
                                zio::endpoint::DelayGainInfo*) override;

  // ---- Gains and operation mode ----
  grpc::Status GetSpeakerGainInfo(grpc::ServerContext*, const zio::endpoint::Void*, zio::endpoint::GainInfo*) override;
  grpc::Status GetMicGainInfo(grpc::ServerContext*, const zio::endpoint::Void*, zio::endpoint::GainInfo*) override;
  grpc::Status GetStimuliGainInfo(grpc::ServerContext*, const zio::endpoint::Void*, zio::endpoint::GainInfo*) override;
  grpc::Status GetSpeakerGain(grpc::ServerContext*, const zio::endpoint::Void*, zio::endpoint::Gain*) override;
  grpc::Status GetMicGain(grpc::ServerContext*, const zio::endpoint::Void*, zio::endpoint::Gain*) override;
  grpc::Status GetStimuliGain(grpc::ServerContext*, const zio::endpoint::Index*, zio::endpoint::StimuliGain*) override;
  grpc::Status SetSpeakerGain(grpc::ServerContext*, const zio::endpoint::Gain*, zio::endpoint::Void*) override;
  grpc::Status SetMicGain(grpc::ServerContext*, const zio::endpoint::Gain*, zio::endpoint::Void*) override;
  grpc::Status SetStimuliGain(grpc::ServerContext*, const zio::endpoint::StimuliGain*, zio::endpoint::Void*) override;
  grpc::Status GetOperationMode(grpc::ServerContext*, const zio::endpoint::Void*,
                                zio::endpoint::OperationMode*) override;
  grpc::Status SetOperationMode(grpc::ServerContext*, const zio::endpoint::OperationMode*,
                                zio::endpoint::Void*) override;
  grpc::Status SetInputGainDelay(grpc::ServerContext*, const zio::endpoint::GainDelay*, zio::endpoint::Void*) override;

  // ---- Slot selection and maintenance ----
  grpc::Status GetActiveSlot(grpc::ServerContext*, const zio::endpoint::Void*, zio::endpoint::Index*) override;
  grpc::Status SetActiveSlot(grpc::ServerContext*, const zio::endpoint::Index*, zio::endpoint::Void*) override;
  grpc::Status UpdateSlotInfo(grpc::ServerContext*, const zio::endpoint::SlotInfoUpdate*,
                              zio::endpoint::Void*) override;
  grpc::Status DeleteSlot(grpc::ServerContext*, const zio::endpoint::Index*, zio::endpoint::Void*) override;

  // ---- Filter transfer ----
  grpc::Status BeginFilterTransfer(grpc::ServerContext*, const zio::endpoint::SlotInfo*, zio::endpoint::Void*) override;
  grpc::Status SetTransferCell(grpc::ServerContext*, const zio::endpoint::CellIndex*, zio::endpoint::Void*) override;
  grpc::Status SetCellFIIR(grpc::ServerContext*, const zio::endpoint::FIIR*, zio::endpoint::Void*) override;
  grpc::Status SetCellDRFIR(grpc::ServerContext*, const zio::endpoint::DRFIR*, zio::endpoint::Void*) override;
  grpc::Status SetCellIIR(grpc::ServerContext*, const zio::endpoint::IIR*, zio::endpoint::Void*) override;
  grpc::Status SetCellParametricIIR(grpc::ServerContext*, const zio::endpoint::ParametricIIR*,
                                    zio::endpoint::Void*) override;
  grpc::Status SetCellDelayGain(grpc::ServerContext*, const zio::endpoint::DelayGain*, zio::endpoint::Void*) override;
  grpc::Status SetCommonDRFIR(grpc::ServerContext*, const zio::endpoint::DRFIRCOMMON*, zio::endpoint::Void*) override;
  grpc::Status SetInputCrossoverInfo(grpc::ServerContext*, const zio::endpoint::CrossoverInfo*,
                                     zio::endpoint::Void*) override;
  grpc::Status SetFilterCell(grpc::ServerContext*, const zio::endpoint::FilterCell*, zio::endpoint::Void*) override;
  grpc::Status SetFilterCommon(grpc::ServerContext*, const zio::endpoint::FilterCommon*, zio::endpoint::Void*) override;
  grpc::Status SendFilterData(grpc::ServerContext*, grpc::ServerReader<zio::endpoint::DataChunk>*,
                              zio::endpoint::Void*) override;
  grpc::Status EndFilterTransfer(grpc::ServerContext*, const zio::endpoint::Index*,
                                 grpc::ServerWriter<zio::endpoint::Progress>*) override;
  // Reached only through SetFilterCell and SetFilterCommon.
  grpc::Status SetCellMRFIR(grpc::ServerContext*, const zio::endpoint::MRFIR*, zio::endpoint::Void*);
  grpc::Status SetCommonResample(grpc::ServerContext*, const zio::endpoint::ResampleCoeffsCommon*,
                                 zio::endpoint::Void*);

  // The most bytes one filter transfer may hold, its cells and uploaded bytes together; a cell or
  // an upload beyond it is refused before it is stored.
  static constexpr size_t kDefaultTransferDataLimit = TransferSession::kDefaultDataLimit;
  void setTransferDataLimit(size_t bytes);
  // SendFilterData: one upload runs at a time (a further one is refused RESOURCE_EXHAUSTED with a
  // text); one that brings no bytes for the idle timeout, or runs past the time limit, is
  // cancelled, keeping the bytes it took before.
  static constexpr int kMaxFilterDataUploads = TransferSession::kMaxUploads;
  static constexpr std::chrono::milliseconds kDefaultFilterDataIdleTimeout = TransferSession::kDefaultUploadIdleTimeout;
  static constexpr std::chrono::milliseconds kDefaultFilterDataTimeLimit = TransferSession::kDefaultUploadTimeLimit;
  void setFilterDataIdleTimeout(std::chrono::milliseconds timeout);
  // A transfer belongs to the connection that began it: the others' calls to it are refused
  // FAILED_PRECONDITION. One whose client calls nothing for the idle timeout (and runs no upload)
  // ends, storing nothing.
  static constexpr std::chrono::milliseconds kDefaultTransferIdleTimeout = TransferSession::kDefaultIdleTimeout;
  void setTransferIdleTimeout(std::chrono::milliseconds timeout);
  void setFilterDataTimeLimit(std::chrono::milliseconds limit);

  // StartStimuli calls that may run at once (a level calibration plays until it is cancelled; the
  // device plays one stimulus, and the second place is for a start that follows a cancelled one
  // before that call has wound down), and EndFilterTransfer calls that may hand a transfer to the
  // device at once (the store writes it).
  static constexpr int kMaxStimuliStarts = 2;
  static constexpr int kMaxTransferEnds = 1;

  // The calls of this service that a client may hold open, or that run long, each holding one of
  // the server's threads: the Notifications client, one recording, one stream, the filter data
  // uploads, the stimuli starts and the transfer ends. A further one is refused at once
  // (RESOURCE_EXHAUSTED with a text); every other call ends on its own.
  static constexpr int kMaxHeldCalls = 1 + 1 + 1 + kMaxFilterDataUploads + kMaxStimuliStarts + kMaxTransferEnds;

  // ---- Measurement stimuli ----
  // Keeps the stimulus and its speakers for the next start. Speakers outside the description's
  // list, more entries than a sequence can hold, or a level calibration without a speaker are
  // refused (INVALID_ARGUMENT) and the previous stimulus stays.
  grpc::Status PrepareStimuli(grpc::ServerContext*, const zio::endpoint::StimuliPrepare*,
                              zio::endpoint::Void*) override;
  // Plays the prepared stimulus and reports its progress about every 500 ms until it reaches 1.
  // kMaxStimuliStarts run at once; a further one is refused RESOURCE_EXHAUSTED
  // "Too many stimuli in progress".
  grpc::Status StartStimuli(grpc::ServerContext*, const zio::endpoint::StimuliStart*,
                            grpc::ServerWriter<zio::endpoint::Progress>*) override;
  // The same while the capture backend's microphone signal streams back; one at a time.
  grpc::Status StartRecordingStimuli(grpc::ServerContext*, const zio::endpoint::StimuliStart*,
                                     grpc::ServerWriter<zio::endpoint::AudioBuffers>*) override;

  // ---- Streaming ----
  grpc::Status GetStreamingInfo(grpc::ServerContext*, const zio::endpoint::Void*,
                                zio::endpoint::StreamingInfo*) override;
  // Blocks from the client go to the playback backend; with a capture backend its blocks stream
  // back. Without capture every block the device wants is asked for with an empty message. One
  // stream at a time: a further one is refused RESOURCE_EXHAUSTED "Another stream is in progress".
  // A stream in which nothing moves either way for the idle timeout is cancelled.
  grpc::Status StartStreaming(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<zio::endpoint::AudioBuffers, zio::endpoint::AudioBuffers>*) override;

  static constexpr std::chrono::milliseconds kDefaultStreamingIdleTimeout{10000};
  void setStreamingIdleTimeout(std::chrono::milliseconds timeout) { m_streamingIdleTimeout.store(timeout.count()); }

  // ---- Change notifications ----
  grpc::Status Notifications(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<zio::endpoint::NotificationInfo, zio::endpoint::ClientNotificationInfo>*) override;

  // ---- Filter information ----
  grpc::Status GetFilterInfo(grpc::ServerContext*, const zio::endpoint::FilterInfoQuery*,
                             zio::endpoint::FilterInfo*) override;
  // Reached only through GetFilterInfo.
  grpc::Status GetMRFIRInfo(grpc::ServerContext*, const zio::endpoint::Variant*, zio::endpoint::MRFIRInfo*);
  grpc::Status GetResampleInfo(grpc::ServerContext*, const zio::endpoint::Variant*, zio::endpoint::ResampleInfo*);

  // Re-reads the configuration, rebuilds what the device backends contribute and tells the
  // notification client that the device information changed.
  virtual void notifyConfigUpdate();
  // Rebuilds the sections, the filter types and variants per section, the gain ranges and the
  // cross-terms flag from the device. Throws std::runtime_error when the description holds no
  // filter type per section and not exactly one section, and passes on a failing
  // onGetHarthFilterType; every other failure is logged and what was built so far is kept.
  void updateServerInfoFromBackends();
  // Rebuilds the streaming information and the microphone count from the device's streams, then
  // the sweep information for the stimuli rate. Throws when capture and playback disagree.
  void updateStreamingInfoFromBackends();

  // Queues a change for the connected Notifications client; without a client it is dropped.
  void addNotification(zio::endpoint::ChangeType type);
  // listener(true) when a Notifications client connects, listener(false) when its call ends.
  // Listeners must not call addNotification or addDeviceConnectionListener.
  void addDeviceConnectionListener(std::function<void(bool)> listener);

  // OK, or INVALID_ARGUMENT naming what is out of range. Accepts a null cell.
  grpc::Status isCellIndexValid(const zio::endpoint::CellIndex* cell) const;

  // The default: the first kind the description lists variants for, in the order FIIR, dual-rate
  // FIR, multi-rate FIR; throws std::runtime_error "No filters defined for harth section" when it
  // lists none.
  zio::endpoint::FilterType onGetHarthFilterType() const override;

 protected:
  // Ends a connected Notifications stream and waits until its call has returned, running the
  // measurement-mode exit hook when the client was in measurement mode. Later Notifications
  // calls are refused. Safe to call more than once.
  void closeNotifications();

  // The open filter transfer.
  TransferSession& transfer() { return *m_transfer; }

  bool crossTermsDisabled() const { return m_crossTermsDisabled.load(); }

 private:
  void onBackendChange(uint32_t change);
  void onBackendSampleRate(const notification_sample_rate_updated& update);
  // The steps every cell setter shares; fill sets the cell's filter.
  grpc::Status setCell(const char* function, const grpc::ServerContext* context, int variant, size_t variants,
                       float samplerate, const std::function<void(zio::endpoint::FilterCell&)>& fill);
  grpc::Status setCommon(const char* function, const grpc::ServerContext* context, int variant, size_t variants,
                         const std::function<void(zio::endpoint::FilterCommon&)>& fill);
  // SetFilterCell's hand-over to the setter of the cell's kind.
  grpc::Status setFilterCellOfKind(grpc::ServerContext* context, const zio::endpoint::FilterCell* request,
                                   zio::endpoint::Void* response);
  // What PrepareStimuli refuses, OK for a stimulus the device can play.
  grpc::Status checkStimulus(const zio::endpoint::StimuliPrepare& stimulus) const;

  const std::shared_ptr<ServerInfo> m_serverInfo;
  // The sessions the RPCs share: the filter transfer, the change notifications and the stimuli.
  const std::unique_ptr<TransferSession> m_transfer;
  const std::unique_ptr<NotificationSession> m_notifications;
  const std::unique_ptr<StimuliSession> m_stimuli;

  std::unique_ptr<zrpc::Server> m_backendServer;

  std::atomic<bool> m_crossTermsDisabled{false};
  // Held by the one running StartStreaming call; only ever try-locked.
  std::mutex m_streamingMutex;
  std::atomic<std::chrono::milliseconds::rep> m_streamingIdleTimeout{kDefaultStreamingIdleTimeout.count()};
  // Held by the running EndFilterTransfer calls.
  std::unique_ptr<endpoint_detail::CallPlaces> m_transferEnds;
};
