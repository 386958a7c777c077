#include "endpoint/service/TransferSession.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "log/RateLimit.h"
#include "log/log.h"
#include "proto/FilterValues.h"

namespace ep = zio::endpoint;

namespace {

grpc::Status notInTransfer() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Not in filter transfer mode");
}

grpc::Status transferTooLarge() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Filter transfer too large");
}

}  // namespace

void TransferSession::setDataLimit(size_t bytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_dataLimit = bytes;
}

void TransferSession::begin(const ep::SlotInfo& info) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_touchedSections = 0;
  m_slot = std::make_shared<ep::FilterSlot>();
  m_data.clear();
  m_contentBytes = 0;
  m_refusal.clear();
  m_slot->mutable_info()->CopyFrom(info);
}

std::shared_ptr<ep::FilterSlot> TransferSession::slot() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_slot;
}

bool TransferSession::grow(size_t bytes) {
  const size_t held = m_data.size() + m_contentBytes;
  if (held > m_dataLimit || bytes > m_dataLimit - held) {
    zolva::log::logRemoteRefusal(__func__, "transfer size",
                                 "Filter transfer beyond " + std::to_string(m_dataLimit) + " bytes refused");
    return false;
  }
  m_contentBytes += bytes;
  return true;
}

ep::FilterSection& TransferSession::section(int index) {
  const auto state = m_description.state();
  ep::SectionDisposition disposition = ep::SECTION_DISPOSITION_UNDEFINED;
  if (index >= 0 && static_cast<size_t>(index) < state->sections.size())
    disposition = state->sections[static_cast<size_t>(index)].disposition();
  ep::FilterType type = ep::FIR_FILTER;
  const auto entry = state->sectionFilterTypes.find(index);
  if (entry != state->sectionFilterTypes.end()) type = entry->second.type;
  auto& filterSection = (*m_slot->mutable_sections())[index];
  filterSection.set_disposition(disposition);
  filterSection.set_filter_type(type);
  return filterSection;
}

grpc::Status TransferSession::setCell(const ep::CellIndex& cell) {
  if (cell.section_idx() >= kMaxSections)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Section index out of range");
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_slot) return notInTransfer();
  section(cell.section_idx());
  m_cell = std::make_shared<ep::CellIndex>(cell);
  m_touchedSections |= 1u << cell.section_idx();
  return grpc::Status::OK;
}

grpc::Status TransferSession::refuse(const std::string& text) {
  ZLOGS_ERROR("Filter transfer refused: " << text);
  // The filter would play without what was refused: the transfer can no longer end in a slot.
  if (m_refusal.empty()) m_refusal = text;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
}

void TransferSession::requireCell() const {
  if (!m_slot) throw notInTransfer();
  if (!m_cell) throw grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Transfer cell not set");
}

ep::FilterCell* TransferSession::addCellAt(int rate) {
  requireCell();
  auto& matrix = (*section(m_cell->section_idx()).mutable_rates())[rate];
  for (const auto& existing : matrix.cells()) {
    if (existing.input_idx() == m_cell->input_idx() && existing.output_idx() == m_cell->output_idx())
      throw std::runtime_error("Cell has already been set");
  }
  auto* added = matrix.add_cells();
  added->set_input_idx(m_cell->input_idx());
  added->set_output_idx(m_cell->output_idx());
  return added;
}

grpc::Status TransferSession::addCell(int rate, size_t bytes, const std::function<void(ep::FilterCell&)>& fill) {
  ep::FilterCell candidate;
  fill(candidate);
  // A value no filter can play would reach the loudspeakers as NaN or worse once the slot plays.
  const std::string unplayable = ep::rules::unplayableValue(candidate);
  std::lock_guard<std::mutex> guard(m_mutex);
  // Every call adds a copy of its cell, from any host on the network: the open transfer as a
  // whole is bounded, and a cell beyond the bound is not stored.
  if (m_slot && !grow(bytes)) return transferTooLarge();
  ep::FilterCell* cell = nullptr;
  try {
    if (!unplayable.empty()) {
      requireCell();
      m_contentBytes -= bytes;
      return refuse("Cell (section " + std::to_string(m_cell->section_idx()) + ", input " +
                    std::to_string(m_cell->input_idx()) + ", output " + std::to_string(m_cell->output_idx()) +
                    "): " + unplayable);
    }
    cell = addCellAt(rate);
  } catch (...) {
    if (m_slot) m_contentBytes -= bytes;  // refused: nothing was stored
    throw;
  }
  candidate.set_input_idx(cell->input_idx());
  candidate.set_output_idx(cell->output_idx());
  cell->Swap(&candidate);
  return grpc::Status::OK;
}

grpc::Status TransferSession::addCommon(size_t bytes, const std::function<void(ep::FilterCommon&)>& fill) {
  ep::FilterCommon candidate;
  fill(candidate);
  const std::string unplayable = ep::rules::unplayableValue(candidate);
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_slot && !grow(bytes)) return transferTooLarge();
  if (!m_slot) throw notInTransfer();
  if (!unplayable.empty()) {
    m_contentBytes -= bytes;
    return refuse(std::string(candidate.has_drfir() ? "DRFIR common" : "Resample common") + ": " + unplayable);
  }
  m_slot->add_common()->Swap(&candidate);
  return grpc::Status::OK;
}

grpc::Status TransferSession::addCrossover(int input, float frequency, size_t bytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_slot) return notInTransfer();
  if (!grow(bytes)) return transferTooLarge();
  auto* crossover = m_slot->add_crossover_info();
  crossover->set_input_idx(input);
  crossover->set_frequency(frequency);
  return grpc::Status::OK;
}

grpc::Status TransferSession::setInputGainDelay(const ep::GainDelay& gainDelay, size_t channels) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_slot) return notInTransfer();
  if (!std::isfinite(gainDelay.gain_db()) || !std::isfinite(gainDelay.delay_ms()))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Gain and delay must be finite numbers");
  const int input = gainDelay.input_idx();
  if (input < 0 || static_cast<size_t>(input) >= channels)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Input index out of range");
  auto* list = m_slot->mutable_gain_delay();
  // Inputs the client skipped stay neutral, so each value lands on its own input.
  while (list->size() <= input) {
    auto* neutral = list->Add();
    neutral->set_input_idx(list->size() - 1);
  }
  list->Mutable(input)->CopyFrom(gainDelay);
  return grpc::Status::OK;
}

bool TransferSession::beginUpload() {
  if (m_uploads.fetch_add(1) < kMaxUploads) return true;
  m_uploads.fetch_sub(1);
  return false;
}

void TransferSession::endUpload() { m_uploads.fetch_sub(1); }

void TransferSession::setUploadIdleTimeout(std::chrono::milliseconds timeout) {
  m_uploadIdleTimeout.store(timeout.count());
}

std::chrono::milliseconds TransferSession::uploadIdleTimeout() const {
  return std::chrono::milliseconds(m_uploadIdleTimeout.load());
}

void TransferSession::setUploadTimeLimit(std::chrono::milliseconds limit) { m_uploadTimeLimit.store(limit.count()); }

std::chrono::milliseconds TransferSession::uploadTimeLimit() const {
  return std::chrono::milliseconds(m_uploadTimeLimit.load());
}

grpc::Status TransferSession::appendData(const ep::DataChunk& chunk) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (chunk.offset() != m_data.size()) {
    zolva::log::logRemoteRefusal(__func__, "data offset",
                                 "Data offset mismatch: " + std::to_string(chunk.offset()) + " after " +
                                     std::to_string(m_data.size()) + " bytes");
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Data offset mismatch");
  }
  // The bytes come from any host on the network: they may not grow without bound, and they
  // share the bound with the cells of the same transfer.
  const size_t held = m_data.size() + m_contentBytes;
  if (held > m_dataLimit || chunk.data().size() > m_dataLimit - held) {
    zolva::log::logRemoteRefusal(__func__, "data size",
                                 "Filter data beyond " + std::to_string(m_dataLimit) + " bytes refused");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Filter data too large");
  }
  m_data.append(chunk.data());
  return grpc::Status::OK;
}

grpc::Status TransferSession::end(int slot, const std::function<grpc::Status(const ep::CellIndex*)>& checkCell,
                                  Ended& out) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_slot) return notInTransfer();
  if (slot != m_slot->info().slot_index()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "wrong slot index");
  auto status = checkCell(m_cell.get());
  if (!status.ok()) return status;
  if (!m_refusal.empty()) {
    status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Filter transfer refused: " + m_refusal);
    m_slot.reset();
    m_cell.reset();
    m_data.clear();
    m_contentBytes = 0;
    m_touchedSections = 0;
    m_refusal.clear();
    return status;
  }
  out.filter = std::move(m_slot);
  m_slot.reset();
  m_cell.reset();
  out.data.swap(m_data);
  m_data.clear();
  m_contentBytes = 0;
  out.touchedSections = m_touchedSections;
  m_touchedSections = 0;
  return grpc::Status::OK;
}
