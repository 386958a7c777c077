// The filter transfer: a slot built cell by cell, or a signed envelope uploaded as bytes, handed
// to the device at the end of the transfer with progress reported to the client.

#include <algorithm>
#include <atomic>
#include <bitset>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "CallHook.h"
#include "CallPlaces.h"
#include "Caller.h"
#include "IdleDeadline.h"
#include "NotificationSession.h"
#include "core/ScopeGuard.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "endpoint/service/TransferSession.h"
#include "log/RateLimit.h"
#include "log/log.h"
#include "zrpc/ClientContext.h"

namespace ep = zio::endpoint;
using endpoint_detail::answerAll;
using endpoint_detail::callerOf;
using endpoint_detail::callHook;
using endpoint_detail::IdleDeadline;
using endpoint_detail::kTranslated;
using endpoint_detail::statusOfFailure;

namespace {

// The share of the progress that precedes the hand-over to the device.
constexpr float kProgressBeforeHooks = 0.33f;

grpc::Status variantOutOfRange() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "variant out of range"); }

bool inRange(int variant, size_t variants) { return variant >= 0 && static_cast<size_t>(variant) < variants; }

// Cells are filed under their sample rate in whole Hz, truncated; a rate that is no number or does
// not fit an int has no key.
bool rateKey(float samplerate, int& key) {
  if (!std::isfinite(samplerate)) return false;
  const double whole = std::trunc(static_cast<double>(samplerate));
  if (whole < INT_MIN || whole > INT_MAX) return false;
  key = static_cast<int>(whole);
  return true;
}

}  // namespace

void BaseRpcHandler::setTransferDataLimit(size_t bytes) { m_transfer->setDataLimit(bytes); }

void BaseRpcHandler::setTransferIdleTimeout(std::chrono::milliseconds timeout) { m_transfer->setIdleTimeout(timeout); }

grpc::Status BaseRpcHandler::setCell(const char* function, const grpc::ServerContext* context, int variant,
                                     size_t variants, float samplerate,
                                     const std::function<void(ep::FilterCell&)>& fill) {
  // A cell refused for any reason would be missing from the filter: the transfer cannot end in a
  // slot.
  const std::string caller = callerOf(context);
  if (!inRange(variant, variants)) return m_transfer->refused(variantOutOfRange(), caller);
  int rate = 0;
  if (!rateKey(samplerate, rate))
    return m_transfer->refused(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "sample rate out of range"), caller);
  try {
    return m_transfer->refused(m_transfer->addCell(rate, fill, caller), caller);
  } catch (...) {
    return m_transfer->refused(statusOfFailure(function, answerAll(grpc::StatusCode::INTERNAL)), caller);
  }
}

grpc::Status BaseRpcHandler::setCommon(const char* function, const grpc::ServerContext* context, int variant,
                                       size_t variants, const std::function<void(ep::FilterCommon&)>& fill) {
  const std::string caller = callerOf(context);
  if (!inRange(variant, variants)) return m_transfer->refused(variantOutOfRange(), caller);
  try {
    return m_transfer->refused(m_transfer->addCommon(fill, caller), caller);
  } catch (...) {
    return m_transfer->refused(statusOfFailure(function, answerAll(grpc::StatusCode::INTERNAL)), caller);
  }
}

grpc::Status BaseRpcHandler::BeginFilterTransfer(grpc::ServerContext* context, const ep::SlotInfo* request, ep::Void*) {
  ZLOG_DEBUG("Slot %d", request->slot_index());
  const auto state = serverInfo().state();
  if (request->slot_index() < 0 || request->slot_index() >= state->deviceInfo.num_filter_slots())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Slot index out of range");
  // A slot's channel counts come from the sections.
  if (state->sections.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "No filter sections configured");
  ep::SlotInfo info(*request);
  info.set_num_inputs(state->sections.front().num_inputs());
  info.set_num_outputs(state->sections.back().num_outputs());
  m_transfer->begin(info, callerOf(context));
  return grpc::Status::OK;
}

grpc::Status BaseRpcHandler::SetTransferCell(grpc::ServerContext* context, const ep::CellIndex* request, ep::Void*) {
  ZLOG_DEBUG("Cell: section=%d, in=%d, out=%d", request->section_idx(), request->input_idx(), request->output_idx());
  const std::string caller = callerOf(context);
  // The cells that follow would land at the position set before.
  auto status = isCellIndexValid(request);
  if (!status.ok()) return m_transfer->refused(status, caller);
  return m_transfer->refused(m_transfer->setCell(*request, caller), caller);
}

grpc::Status BaseRpcHandler::SetCellFIIR(grpc::ServerContext* context, const ep::FIIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, context, request->info().variant(), serverInfo().state()->fiirInfos.size(),
                 request->info().samplerate(), [&](ep::FilterCell& cell) { cell.mutable_fiir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellDRFIR(grpc::ServerContext* context, const ep::DRFIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, context, request->info().variant(), serverInfo().state()->drfirInfos.size(),
                 request->info().samplerate(), [&](ep::FilterCell& cell) { cell.mutable_drfir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellIIR(grpc::ServerContext* context, const ep::IIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, context, request->info().variant(), serverInfo().state()->iirInfos.size(),
                 request->info().samplerate(), [&](ep::FilterCell& cell) { cell.mutable_iir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellParametricIIR(grpc::ServerContext* context, const ep::ParametricIIR* request,
                                                  ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, context, request->info().variant(), serverInfo().state()->iirInfos.size(),
                 request->info().samplerate(),
                 [&](ep::FilterCell& cell) { cell.mutable_parametric_iir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellDelayGain(grpc::ServerContext* context, const ep::DelayGain* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, context, request->info().variant(), serverInfo().state()->delayGainInfos.size(),
                 request->info().samplerate(),
                 [&](ep::FilterCell& cell) { cell.mutable_delay_gain()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellMRFIR(grpc::ServerContext* context, const ep::MRFIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, context, request->info().variant(), serverInfo().state()->mrfirInfos.size(),
                 request->info().samplerate(), [&](ep::FilterCell& cell) { cell.mutable_mrfir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCommonDRFIR(grpc::ServerContext* context, const ep::DRFIRCOMMON* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCommon(__func__, context, request->info().variant(), serverInfo().state()->drfirInfos.size(),
                   [&](ep::FilterCommon& common) { common.mutable_drfir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCommonResample(grpc::ServerContext* context, const ep::ResampleCoeffsCommon* request,
                                               ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->variant());
  return setCommon(__func__, context, request->variant(), serverInfo().state()->resampleInfos.size(),
                   [&](ep::FilterCommon& common) { common.mutable_resample()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetFilterCell(grpc::ServerContext* context, const ep::FilterCell* request,
                                           ep::Void* response) {
  return m_transfer->refused(setFilterCellOfKind(context, request, response), callerOf(context));
}

grpc::Status BaseRpcHandler::setFilterCellOfKind(grpc::ServerContext* context, const ep::FilterCell* request,
                                                 ep::Void* response) {
  // The position is always the transfer cell: the message's own indexes are not used.
  switch (request->filter_case()) {
    case ep::FilterCell::kIir:
      return SetCellIIR(context, &request->iir(), response);
    case ep::FilterCell::kParametricIir:
      return SetCellParametricIIR(context, &request->parametric_iir(), response);
    case ep::FilterCell::kFiir:
      return SetCellFIIR(context, &request->fiir(), response);
    case ep::FilterCell::kDrfir:
      return SetCellDRFIR(context, &request->drfir(), response);
    case ep::FilterCell::kFir:
      return SetCellFIR(context, &request->fir(), response);
    case ep::FilterCell::kDelayGain:
      return SetCellDelayGain(context, &request->delay_gain(), response);
    case ep::FilterCell::kMrfir:
      return SetCellMRFIR(context, &request->mrfir(), response);
    default:
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid filter type");
  }
}

grpc::Status BaseRpcHandler::SetFilterCommon(grpc::ServerContext* context, const ep::FilterCommon* request,
                                             ep::Void* response) {
  switch (request->common_case()) {
    case ep::FilterCommon::kDrfir:
      return SetCommonDRFIR(context, &request->drfir(), response);
    case ep::FilterCommon::kResample:
      return SetCommonResample(context, &request->resample(), response);
    default:
      return m_transfer->refused(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid filter type"),
                                 callerOf(context));
  }
}

grpc::Status BaseRpcHandler::SetInputCrossoverInfo(grpc::ServerContext* context, const ep::CrossoverInfo* request,
                                                   ep::Void*) {
  ZLOG_DEBUG("Crossover for channel '%d' is: %f", request->channel_index(),
             static_cast<double>(request->crossover_freq()));
  const std::string caller = callerOf(context);
  return m_transfer->refused(m_transfer->addCrossover(request->channel_index(), request->crossover_freq(), caller),
                             caller);
}

grpc::Status BaseRpcHandler::SendFilterData(grpc::ServerContext* context, grpc::ServerReader<ep::DataChunk>* reader,
                                            ep::Void*) {
  // An upload holds one of the server's threads while it waits for its client: uploads held open
  // by anyone on the network would leave none for the other calls. So one runs at a time, one
  // that brings no bytes for a while is ended (empty chunks keep nothing alive), and so is one
  // that takes longer than any filter needs.
  // Bytes outside a transfer would wait for the next one and spoil its offsets, and bytes into
  // another client's transfer would spoil that one.
  const std::string caller = callerOf(context);
  const grpc::Status open = m_transfer->check(caller);
  if (!open.ok()) return open;
  if (!m_transfer->beginUpload()) {
    zolva::log::logRemoteRefusal(__func__, "upload in progress",
                                 "Filter data upload refused: another one is in progress");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Another filter data upload is in progress");
  }
  // The place goes before the client can see the call end, however it ends: a client that begins
  // again at once is not refused for the upload it was just told about. A deadline cancels the call
  // while this thread still waits in a read, and the cancellation reaches the client at once: the
  // watcher lets the place go first (nothing of this call is taken after its deadline passed).
  std::atomic<bool> released{false};
  const auto releasePlace = [this, &released] {
    if (!released.exchange(true)) m_transfer->endUpload();
  };
  const auto release = util::onScopeExit(releasePlace);
  const auto idleTimeout = m_transfer->uploadIdleTimeout();
  const auto timeLimit = m_transfer->uploadTimeLimit();
  IdleDeadline deadline(
      [context, &releasePlace] {
        releasePlace();
        context->TryCancel();
      },
      idleTimeout, timeLimit);
  ep::DataChunk chunk;
  uint64_t taken = 0;
  while (!context->IsCancelled() && deadline.beginWait()) {
    const bool read = reader->Read(&chunk);
    // A chunk that came as the deadline ended the call is not taken: the client is told that the
    // call was cancelled, and the bytes taken are the ones before it.
    if (!deadline.endWait(read && !chunk.data().empty()) || !read) break;
    auto status = m_transfer->appendData(chunk, caller);
    if (!status.ok()) return status;
    taken += chunk.data().size();
  }
  switch (deadline.expired()) {
    case IdleDeadline::Expired::idle:
      ZLOGS_WARNING("Filter data upload ended: nothing came for " << idleTimeout.count() << " ms");
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          "Filter data upload idle for too long: " + std::to_string(taken) + " bytes taken");
    case IdleDeadline::Expired::timeLimit:
      ZLOGS_WARNING("Filter data upload ended: it ran for " << timeLimit.count() << " ms");
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          "Filter data upload took too long: " + std::to_string(taken) + " bytes taken");
    case IdleDeadline::Expired::no:
      break;
  }
  return grpc::Status::OK;
}

void BaseRpcHandler::setFilterDataIdleTimeout(std::chrono::milliseconds timeout) {
  m_transfer->setUploadIdleTimeout(timeout);
}

void BaseRpcHandler::setFilterDataTimeLimit(std::chrono::milliseconds limit) { m_transfer->setUploadTimeLimit(limit); }

grpc::Status BaseRpcHandler::EndFilterTransfer(grpc::ServerContext* context, const ep::Index* request,
                                               grpc::ServerWriter<ep::Progress>* writer) {
  ZLOG_DEBUG("Slot %d", request->i());
  const int slot = request->i();
  // The hand-over runs as long as the device takes to store the filter; the transfer stays open
  // when this is refused.
  const auto place = m_transferEnds->take();
  if (!place) {
    zolva::log::logRemoteRefusal(__func__, "transfer end in progress",
                                 "Filter transfer end refused: another one is in progress");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Another filter transfer is ending");
  }
  TransferSession::Ended ended;
  // Past the checks the transfer ends, however the hand-over goes.
  const auto status = m_transfer->end(
      slot, callerOf(context), [this](const ep::CellIndex* cell) { return isCellIndexValid(cell); }, ended);
  if (!status.ok()) return status;
  const std::shared_ptr<ep::FilterSlot>& filter = ended.filter;
  const std::string& data = ended.data;
  const uint32_t touched = ended.touchedSections;

  const auto write = [writer](float progress) {
    ep::Progress message;
    message.set_progress(progress);
    if (!writer->Write(message)) throw std::runtime_error("Error writing progress message");
  };
  try {
    if (!data.empty()) {
      // An uploaded envelope is the whole filter; cells of the same transfer are not used.
      onSetFilterSlotSigned(slot, data);
      write(1.0f);
      return grpc::Status::OK;
    }
    write(kProgressBeforeHooks);
    bool wholeSlot = false;
    for (const auto& [index, section] : filter->sections())
      wholeSlot = wholeSlot || section.disposition() == ep::SECTION_DISPOSITION_HARTH;
    if (wholeSlot) {
      onSetFilterSlot(slot, filter, write);
    } else {
      const size_t touchedCount = std::bitset<32>(touched).count();
      const float step = touchedCount ? (1.0f - kProgressBeforeHooks) / static_cast<float>(touchedCount) : 0.0f;
      const int sections =
          std::min(static_cast<int>(serverInfo().state()->sections.size()), TransferSession::kMaxSections);
      int done = 0;
      for (int s = 0; s < sections; ++s) {
        if (!(touched & (1u << s))) continue;
        auto copy = std::make_shared<ep::FilterSection>();
        const auto entry = filter->sections().find(s);
        if (entry != filter->sections().end()) copy->CopyFrom(entry->second);
        onSetFilterSection(slot, s, copy,
                           [&](float p) { write(kProgressBeforeHooks + (static_cast<float>(done) + p) * step); });
        ++done;
      }
    }
    write(1.0f);
    return grpc::Status::OK;
  } catch (...) {
    return statusOfFailure(__func__, kTranslated);
  }
}

// ---- Slot selection and maintenance ----

grpc::Status BaseRpcHandler::GetActiveSlot(grpc::ServerContext*, const ep::Void*, ep::Index* response) {
  auto status = callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN), [&] { response->set_i(onGetActiveSlot()); });
  ZLOG_DEBUG("index=%d", response->i());
  return status;
}

grpc::Status BaseRpcHandler::SetActiveSlot(grpc::ServerContext*, const ep::Index* request, ep::Void*) {
  ZLOG_DEBUG("New slot: %d", request->i());
  if (request->i() < 0 || request->i() >= serverInfo().state()->deviceInfo.num_filter_slots())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "index out of range");
  if (m_notifications->inMeasurementMode())
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "in measurement mode");
  return callHook(__func__, answerAll(grpc::StatusCode::UNKNOWN), [&] { onSetActiveSlot(request->i()); });
}

// The store's refusals (a missing or signed slot) reach the client as bad arguments.
grpc::Status BaseRpcHandler::UpdateSlotInfo(grpc::ServerContext*, const ep::SlotInfoUpdate* request, ep::Void*) {
  ZLOG_DEBUG("Slot %d", request->slot_index());
  return callHook(__func__, answerAll(grpc::StatusCode::INVALID_ARGUMENT),
                  [&] { onFilterUpdated(request->slot_index(), *request); });
}

// An index outside the device's slots is refused as UpdateSlotInfo refuses it; an empty slot of the
// device is deleted without complaint.
grpc::Status BaseRpcHandler::DeleteSlot(grpc::ServerContext*, const ep::Index* request, ep::Void*) {
  ZLOG_DEBUG("Slot %d", request->i());
  if (request->i() < 0 || request->i() >= serverInfo().state()->deviceInfo.num_filter_slots()) {
    const std::string text = "Slot index " + std::to_string(request->i()) + " does not exist";
    ZLOG_ERROR("%s", text.c_str());
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
  }
  return callHook(__func__, answerAll(grpc::StatusCode::INVALID_ARGUMENT), [&] { onFilterSlotDeleted(request->i()); });
}
