// The filter transfer: a slot built cell by cell, or a signed envelope uploaded as bytes, handed
// to the device at the end of the transfer with progress reported to the client.

#include <algorithm>
#include <bitset>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "HookCalls.h"
#include "endpoint/BaseRpcHandler.h"
#include "log/log.h"
#include "zrpc/ClientContext.h"

namespace ep = zio::endpoint;
using endpoint_detail::logUnder;

namespace {

// The touched-sections mask has one bit per section.
constexpr int kMaxTransferSections = 32;

// The share of the progress that precedes the hand-over to the device.
constexpr float kProgressBeforeHooks = 0.33f;

// Handlers return this status directly, while the addFilter helpers throw it for setCell and
// setCommon to catch and return.
grpc::Status notInTransfer() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Not in filter transfer mode");
}

grpc::Status transferTooLarge() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Filter transfer too large");
}

grpc::Status variantOutOfRange() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "variant out of range"); }

// With 3 variants the indexes 0 to 2 pass; with an empty list nothing passes.
bool inRange(int variant, size_t variants) { return variant >= 0 && static_cast<size_t>(variant) < variants; }

// Cells are filed under their sample rate in whole Hz, truncated; a rate that is no number or does
// not fit an int has no key.
bool rateKey(float samplerate, int& key) {
  // NaN and the infinities have to go first: NaN makes both range comparisons below false and
  // would otherwise reach the cast.
  if (!std::isfinite(samplerate)) return false;
  // Truncation drops the fraction towards zero, so 44100.7 gives key 44100 and shares it with
  // 44100.2.
  const double whole = std::trunc(static_cast<double>(samplerate));
  // The bounds are tested in double, where the limits of a 32-bit int are exact, because casting a
  // value that does not fit to int is undefined behaviour.
  if (whole < INT_MIN || whole > INT_MAX) return false;
  key = static_cast<int>(whole);
  return true;
}

}  // namespace

// Takes effect for the transfer that is already open. What it holds stays even if it is now above
// the new limit, but further growth is then refused.
void BaseRpcHandler::setTransferDataLimit(size_t bytes) {
  std::lock_guard<std::mutex> guard(m_transferMutex);
  m_transferDataLimit = bytes;
}

// Reserves room for bytes of cells, commons or crossovers and books them at once; false leaves the
// count unchanged. Call it with m_transferMutex held. Uploaded data counts against the same limit
// but is tracked by the size of m_transferData itself.
bool BaseRpcHandler::growTransfer(size_t bytes) {
  const size_t held = m_transferData.size() + m_transferContentBytes;
  // The first test guards the subtraction in the second, which would wrap around if the limit had
  // been lowered below what is held. Comparing with the remainder also avoids an overflow in held
  // + bytes. With a limit of 100, 60 bytes of data and 30 of content, 10 more bytes pass and 11
  // are refused.
  if (held > m_transferDataLimit || bytes > m_transferDataLimit - held) {
    ZLOGS_ERROR("Filter transfer beyond " << m_transferDataLimit << " bytes refused");
    return false;
  }
  m_transferContentBytes += bytes;
  return true;
}

// Returns the open slot's entry for the section, creating it on first use. Disposition and filter
// type are written again on each call from the current server state, so an existing entry follows
// a changed configuration while its cells stay. The caller holds m_transferMutex and has checked
// that m_transferSlot is set, as it is dereferenced here without a test.
ep::FilterSection& BaseRpcHandler::transferSection(int section) {
  const auto state = serverInfo().state();
  ep::SectionDisposition disposition = ep::SECTION_DISPOSITION_UNDEFINED;
  // A section outside the configured list keeps the UNDEFINED disposition instead of indexing past
  // the end.
  if (section >= 0 && static_cast<size_t>(section) < state->sections.size())
    disposition = state->sections[static_cast<size_t>(section)].disposition();
  // FIR is the type of a section that has no entry in sectionFilterTypes.
  ep::FilterType type = ep::FIR_FILTER;
  const auto entry = state->sectionFilterTypes.find(section);
  if (entry != state->sectionFilterTypes.end()) type = entry->second.type;
  auto& filterSection = (*m_transferSlot->mutable_sections())[section];
  filterSection.set_disposition(disposition);
  filterSection.set_filter_type(type);
  return filterSection;
}

// Adds a cell at the position last chosen with SetTransferCell. The missing transfer is reported
// before the missing cell. Both are thrown as grpc::Status, so a caller needs a handler for that
// type, which std::exception does not cover.
ep::FilterCell* BaseRpcHandler::addFilterCell(int rate) {
  if (!m_transferSlot) throw notInTransfer();
  if (!m_transferCell) throw grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Transfer cell not set");
  return addFilterCell(transferSection(m_transferCell->section_idx()), *m_transferCell, rate);
}

// Appends an empty cell carrying only its indexes and leaves the filter to the caller. The
// returned pointer belongs to the slot's message, so use it only while the mutex is held and the
// slot lives.
ep::FilterCell* BaseRpcHandler::addFilterCell(ep::FilterSection& section, const ep::CellIndex& cell, int rate) {
  auto& matrix = (*section.mutable_rates())[rate];
  // An input and output pair may occur once per rate key. Input 0 to output 1 can be stored for
  // 44100 and for 48000, but a second one for 44100 throws, as does one sent as 44100.5, which has
  // the same key.
  for (const auto& existing : matrix.cells()) {
    if (existing.input_idx() == cell.input_idx() && existing.output_idx() == cell.output_idx())
      throw std::runtime_error("Cell has already been set");
  }
  auto* added = matrix.add_cells();
  added->set_input_idx(cell.input_idx());
  added->set_output_idx(cell.output_idx());
  return added;
}

// Appends without looking for duplicates, so repeated calls for the same variant each leave an
// entry in the slot.
ep::FilterCommon* BaseRpcHandler::addFilterCommon() {
  if (!m_transferSlot) throw notInTransfer();
  return m_transferSlot->add_common();
}

// Common path of the SetCell handlers. It checks variant and rate without the lock, then under the
// lock books the message's size, adds the cell at the transfer cell's position and lets fill copy
// the request into it. Failures come back as a status and are logged under the name of the calling
// handler, which is why function is passed in.
grpc::Status BaseRpcHandler::setCell(const char* function, int variant, size_t variants, float samplerate,
                                     const google::protobuf::Message& request,
                                     const std::function<void(ep::FilterCell&)>& fill) {
  if (!inRange(variant, variants)) return variantOutOfRange();
  int rate = 0;
  if (!rateKey(samplerate, rate)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "sample rate out of range");
  try {
    std::lock_guard<std::mutex> guard(m_transferMutex);
    // Every call adds a copy of its cell, from any host on the network: the open transfer as a
    // whole is bounded, and a cell beyond the bound is not stored.
    const size_t bytes = request.ByteSizeLong();
    // Without an open transfer nothing is booked, and addFilterCell below produces the error. The
    // size has to be booked before the cell is added, so that a refused message leaves the slot as
    // it was.
    if (m_transferSlot && !growTransfer(bytes)) return transferTooLarge();
    ep::FilterCell* cell = nullptr;
    try {
      cell = addFilterCell(rate);
    } catch (...) {
      // Same condition as for the booking: subtracting bytes that were never added would wrap the
      // unsigned count.
      if (m_transferSlot) m_transferContentBytes -= bytes;  // refused: nothing was stored
      throw;
    }
    fill(*cell);
    return grpc::Status::OK;
  } catch (const grpc::Status& status) {
    logUnder(zolva::log::ERROR, function, status.error_message());
    return status;
  } catch (const std::exception& e) {
    logUnder(zolva::log::ERROR, function, e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

// Counterpart of setCell for data that belongs to the slot and not to one cell: it needs neither a
// sample rate nor a transfer cell.
grpc::Status BaseRpcHandler::setCommon(const char* function, int variant, size_t variants,
                                       const google::protobuf::Message& request,
                                       const std::function<void(ep::FilterCommon&)>& fill) {
  if (!inRange(variant, variants)) return variantOutOfRange();
  try {
    std::lock_guard<std::mutex> guard(m_transferMutex);
    // There is no rollback as in setCell, because addFilterCommon itself throws only when no
    // transfer is open, and in that case nothing was booked.
    if (m_transferSlot && !growTransfer(request.ByteSizeLong())) return transferTooLarge();
    fill(*addFilterCommon());
    return grpc::Status::OK;
  } catch (const grpc::Status& status) {
    logUnder(zolva::log::ERROR, function, status.error_message());
    return status;
  } catch (const std::exception& e) {
    logUnder(zolva::log::ERROR, function, e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

// Opens a transfer for one slot and starts with an empty message, no uploaded bytes and a zero
// byte count. The checks run before the lock and before anything is reset, so a refused call
// leaves an already open transfer untouched.
grpc::Status BaseRpcHandler::BeginFilterTransfer(grpc::ServerContext*, const ep::SlotInfo* request, ep::Void*) {
  ZLOG_DEBUG("Slot %d", request->slot_index());
  const auto state = serverInfo().state();
  if (request->slot_index() < 0 || request->slot_index() >= state->deviceInfo.num_filter_slots())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Slot index out of range");
  // A slot's channel counts come from the sections.
  if (state->sections.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "No filter sections configured");
  std::lock_guard<std::mutex> guard(m_transferMutex);
  // An open transfer is dropped without reaching the device; the transfer cell stays.
  m_touchedSections = 0;
  m_transferSlot = std::make_shared<ep::FilterSlot>();
  m_transferData.clear();
  m_transferContentBytes = 0;
  auto* info = m_transferSlot->mutable_info();
  // The copy has to come before the two channel counts, since it would overwrite them with the
  // client's values. Inputs are those of the first section and outputs those of the last: sections
  // of 2 to 4 and 4 to 6 channels make a slot with 2 inputs and 6 outputs.
  info->CopyFrom(*request);
  info->set_num_inputs(state->sections.front().num_inputs());
  info->set_num_outputs(state->sections.back().num_outputs());
  return grpc::Status::OK;
}

// Chooses the position that later SetCell calls fill and marks its section as touched.
// EndFilterTransfer hands over touched sections, so choosing a cell is enough to have its section
// sent, even if no filter follows.
grpc::Status BaseRpcHandler::SetTransferCell(grpc::ServerContext*, const ep::CellIndex* request, ep::Void*) {
  ZLOG_DEBUG("Cell: section=%d, in=%d, out=%d", request->section_idx(), request->input_idx(), request->output_idx());
  auto status = isCellIndexValid(request);
  if (!status.ok()) return status;
  // Keeps the shift below within the 32 bits of the mask; section 31 is the highest that can be
  // transferred.
  if (request->section_idx() >= kMaxTransferSections)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Section index out of range");
  std::lock_guard<std::mutex> guard(m_transferMutex);
  if (!m_transferSlot) return notInTransfer();
  // Called for its side effect: the section's entry exists from here on, with disposition and type
  // set, even if it never receives a cell.
  transferSection(request->section_idx());
  // Stores a copy, because the request belongs to the RPC and ends with it.
  m_transferCell = std::make_shared<ep::CellIndex>(*request);
  m_touchedSections |= 1u << request->section_idx();
  return grpc::Status::OK;
}

// The lambda may capture the request by reference, as setCell runs it before returning. This holds
// for the other handlers of this kind too.
grpc::Status BaseRpcHandler::SetCellFIIR(grpc::ServerContext*, const ep::FIIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, request->info().variant(), serverInfo().state()->fiirInfos.size(),
                 request->info().samplerate(), *request,
                 [&](ep::FilterCell& cell) { cell.mutable_fiir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellDRFIR(grpc::ServerContext*, const ep::DRFIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, request->info().variant(), serverInfo().state()->drfirInfos.size(),
                 request->info().samplerate(), *request,
                 [&](ep::FilterCell& cell) { cell.mutable_drfir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellIIR(grpc::ServerContext*, const ep::IIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, request->info().variant(), serverInfo().state()->iirInfos.size(),
                 request->info().samplerate(), *request,
                 [&](ep::FilterCell& cell) { cell.mutable_iir()->CopyFrom(*request); });
}

// Parametric filters are checked against the same variant list as plain IIR filters, iirInfos, but
// are stored in a field of their own.
grpc::Status BaseRpcHandler::SetCellParametricIIR(grpc::ServerContext*, const ep::ParametricIIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, request->info().variant(), serverInfo().state()->iirInfos.size(),
                 request->info().samplerate(), *request,
                 [&](ep::FilterCell& cell) { cell.mutable_parametric_iir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellDelayGain(grpc::ServerContext*, const ep::DelayGain* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, request->info().variant(), serverInfo().state()->delayGainInfos.size(),
                 request->info().samplerate(), *request,
                 [&](ep::FilterCell& cell) { cell.mutable_delay_gain()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCellMRFIR(grpc::ServerContext*, const ep::MRFIR* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCell(__func__, request->info().variant(), serverInfo().state()->mrfirInfos.size(),
                 request->info().samplerate(), *request,
                 [&](ep::FilterCell& cell) { cell.mutable_mrfir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCommonDRFIR(grpc::ServerContext*, const ep::DRFIRCOMMON* request, ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->info().variant());
  return setCommon(__func__, request->info().variant(), serverInfo().state()->drfirInfos.size(), *request,
                   [&](ep::FilterCommon& common) { common.mutable_drfir()->CopyFrom(*request); });
}

grpc::Status BaseRpcHandler::SetCommonResample(grpc::ServerContext*, const ep::ResampleCoeffsCommon* request,
                                               ep::Void*) {
  ZLOG_DEBUG("Variant %d", request->variant());
  return setCommon(__func__, request->variant(), serverInfo().state()->resampleInfos.size(), *request,
                   [&](ep::FilterCommon& common) { common.mutable_resample()->CopyFrom(*request); });
}

// Forwards to the handler of the filter type contained in the message. It must not lock
// m_transferMutex itself: the handlers take it, and a std::mutex cannot be locked twice by one
// thread.
grpc::Status BaseRpcHandler::SetFilterCell(grpc::ServerContext* context, const ep::FilterCell* request,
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
    // Also reached when the message contains no filter at all.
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
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid filter type");
  }
}

// Adds one crossover entry to the open slot. It needs no transfer cell and counts towards the same
// byte limit as the cells.
grpc::Status BaseRpcHandler::SetInputCrossoverInfo(grpc::ServerContext*, const ep::CrossoverInfo* request, ep::Void*) {
  ZLOG_DEBUG("Crossover for channel '%d' is: %f", request->channel_index(),
             static_cast<double>(request->crossover_freq()));
  std::lock_guard<std::mutex> guard(m_transferMutex);
  if (!m_transferSlot) return notInTransfer();
  if (!growTransfer(request->ByteSizeLong())) return transferTooLarge();
  auto* crossover = m_transferSlot->add_crossover_info();
  crossover->set_input_idx(request->channel_index());
  crossover->set_frequency(request->crossover_freq());
  return grpc::Status::OK;
}

// Appends a stream of chunks to the upload buffer. The mutex is taken per chunk and not for the
// whole stream, so a client that is slow to send does not block the other transfer calls while
// Read waits.
grpc::Status BaseRpcHandler::SendFilterData(grpc::ServerContext* context, grpc::ServerReader<ep::DataChunk>* reader,
                                            ep::Void*) {
  ep::DataChunk chunk;
  while (!context->IsCancelled() && reader->Read(&chunk)) {
    std::lock_guard<std::mutex> guard(m_transferMutex);
    // Chunks must arrive without gaps or overlaps: after 1000 bytes the next offset has to be
    // 1000. If BeginFilterTransfer empties the buffer in the middle of a stream, the next chunk no
    // longer fits and the stream ends with this error.
    if (chunk.offset() != m_transferData.size()) {
      ZLOGS_ERROR("Data offset mismatch: " << chunk.offset() << " after " << m_transferData.size() << " bytes");
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Data offset mismatch");
    }
    // The bytes come from any host on the network: they may not grow without bound, and they
    // share the bound with the cells of the same transfer.
    const size_t held = m_transferData.size() + m_transferContentBytes;
    // Same wrap-proof comparison as in growTransfer, which is not used here because it would add
    // the bytes to m_transferContentBytes, and they would then count twice.
    if (held > m_transferDataLimit || chunk.data().size() > m_transferDataLimit - held) {
      ZLOGS_ERROR("Filter data beyond " << m_transferDataLimit << " bytes refused");
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Filter data too large");
    }
    m_transferData.append(chunk.data());
  }
  return grpc::Status::OK;
}

// Closes the transfer and hands its content to the device in one of three ways: uploaded bytes as
// a signed slot, the complete slot, or the touched sections one by one. The content is moved into
// locals under the lock and the hooks run without it, so a long hand-over does not block other
// transfer calls.
grpc::Status BaseRpcHandler::EndFilterTransfer(grpc::ServerContext*, const ep::Index* request,
                                               grpc::ServerWriter<ep::Progress>* writer) {
  ZLOG_DEBUG("Slot %d", request->i());
  const int slot = request->i();
  std::shared_ptr<ep::FilterSlot> filter;
  std::string data;
  uint32_t touched = 0;
  {
    std::lock_guard<std::mutex> guard(m_transferMutex);
    if (!m_transferSlot) return notInTransfer();
    // A wrong slot index or an invalid cell returns before anything is moved, so the transfer
    // stays open and the client can end it again.
    if (slot != m_transferSlot->info().slot_index())
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "wrong slot index");
    auto status = isCellIndexValid(m_transferCell.get());
    if (!status.ok()) return status;
    // Past the checks the transfer ends, however the hand-over goes.
    filter = std::move(m_transferSlot);
    m_transferSlot.reset();
    m_transferCell.reset();
    // The local string is empty, so the swap also clears the member, without copying the upload.
    data.swap(m_transferData);
    m_transferContentBytes = 0;
    touched = m_touchedSections;
    m_touchedSections = 0;
  }

  const auto write = [writer](float progress) {
    ep::Progress message;
    message.set_progress(progress);
    // A failed write means the stream to the client is broken. The exception leaves through the
    // hook that reported the progress and ends up in the handlers below.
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
    // A single section with the HARTH disposition is enough to send the complete slot in one call
    // instead of section by section.
    bool wholeSlot = false;
    for (const auto& [index, section] : filter->sections())
      wholeSlot = wholeSlot || section.disposition() == ep::SECTION_DISPOSITION_HARTH;
    if (wholeSlot) {
      // The hook gets write itself, so the values it reports reach the client unscaled.
      onSetFilterSlot(slot, filter, write);
    } else {
      const size_t touchedCount = std::bitset<32>(touched).count();
      // Splits the rest of the progress evenly among the touched sections. With two of them a step
      // is 0.67 / 2 = 0.335: the first runs from 0.33 to 0.665 and the second from there to 1.
      // With none the step is 0, which avoids a division by zero, and the loop calls no hook.
      const float step = touchedCount ? (1.0f - kProgressBeforeHooks) / static_cast<float>(touchedCount) : 0.0f;
      // The cap keeps the shift in the loop below 32.
      const int sections = std::min(static_cast<int>(serverInfo().state()->sections.size()), kMaxTransferSections);
      int done = 0;
      for (int s = 0; s < sections; ++s) {
        if (!(touched & (1u << s))) continue;
        // The hook gets a message of its own, separate from the slot. Without an entry for the
        // section it would be an empty one.
        auto copy = std::make_shared<ep::FilterSection>();
        const auto entry = filter->sections().find(s);
        if (entry != filter->sections().end()) copy->CopyFrom(entry->second);
        onSetFilterSection(slot, s, copy,
                           [&](float p) { write(kProgressBeforeHooks + (static_cast<float>(done) + p) * step); });
        // Counts finished sections, not indexes: if only sections 1 and 4 are touched, section 4
        // still starts at the halfway point.
        ++done;
      }
    }
    write(1.0f);
    return grpc::Status::OK;
  } catch (const zrpc::ClientException& e) {
    // Client errors keep their meaning through translate_code, whereas the last handler turns
    // everything else into UNKNOWN.
    ZLOGS_ERROR("Error: " << e.what());
    return translate_code(e);
  } catch (const grpc::Status& status) {
    ZLOGS_ERROR("Error: " << status.error_message());
    return status;
  } catch (const std::exception& e) {
    ZLOGS_ERROR("Error: " << e.what());
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  }
}

// ---- Slot selection and maintenance ----

grpc::Status BaseRpcHandler::GetActiveSlot(grpc::ServerContext*, const ep::Void*, ep::Index* response) {
  auto status = endpoint_detail::callHook(__func__, endpoint_detail::ClientErrors::AsOther, grpc::StatusCode::UNKNOWN,
                                          [&] { response->set_i(onGetActiveSlot()); });
  ZLOG_DEBUG("index=%d", response->i());
  return status;
}

grpc::Status BaseRpcHandler::SetActiveSlot(grpc::ServerContext*, const ep::Index* request, ep::Void*) {
  ZLOG_DEBUG("New slot: %d", request->i());
  if (request->i() < 0 || request->i() >= serverInfo().state()->deviceInfo.num_filter_slots())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "index out of range");
  // The active slot is not changed while a measurement runs. An index out of range is reported
  // first, even in that mode.
  if (m_measurementMode.load()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "in measurement mode");
  return endpoint_detail::callHook(__func__, endpoint_detail::ClientErrors::AsOther, grpc::StatusCode::UNKNOWN,
                                   [&] { onSetActiveSlot(request->i()); });
}

namespace {

// The store's refusals (a missing or signed slot) reach the client as bad arguments.
template <typename F>
grpc::Status callStoreHook(const char* function, F&& hook) {
  try {
    hook();
    return grpc::Status::OK;
  } catch (const grpc::Status& status) {
    // A status thrown by the hook passes through unchanged and is not logged here; only standard
    // exceptions are logged and turned into INVALID_ARGUMENT.
    return status;
  } catch (const std::exception& e) {
    logUnder(zolva::log::ERROR, function, e.what());
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.what());
  }
}

}  // namespace

// The slot index goes to the hook as received, and an exception thrown there decides the client's
// status.
grpc::Status BaseRpcHandler::UpdateSlotInfo(grpc::ServerContext*, const ep::SlotInfoUpdate* request, ep::Void*) {
  ZLOG_DEBUG("Slot %d", request->slot_index());
  return callStoreHook(__func__, [&] { onFilterUpdated(request->slot_index(), *request); });
}

grpc::Status BaseRpcHandler::DeleteSlot(grpc::ServerContext*, const ep::Index* request, ep::Void*) {
  ZLOG_DEBUG("Slot %d", request->i());
  return callStoreHook(__func__, [&] { onFilterSlotDeleted(request->i()); });
}
