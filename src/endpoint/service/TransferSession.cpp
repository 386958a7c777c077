#include "endpoint/service/TransferSession.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include "log/RateLimit.h"
#include "log/log.h"
#include "proto/FilterValues.h"

namespace ep = zio::endpoint;

namespace {

grpc::Status notInTransfer() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Not in filter transfer mode");
}

grpc::Status beganByAnother() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "The filter transfer was begun by another client");
}

grpc::Status transferTooLarge() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Filter transfer too large");
}

// The bytes an entry of this encoded size takes inside its parent message: its tag (one byte
// for the fields of a slot) and its length.
size_t asField(size_t size) { return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size; }

// The most bytes a new entry of a map of the slot takes besides its content: the entry's tag and
// length, its key and the value's tag and length, each at its longest.
constexpr size_t kMapEntryBytes = 1 + 5 + 1 + 10 + 1 + 5;

}  // namespace

TransferSession::TransferSession(const ServerInfo& description)
    : m_description(description), m_watcher([this] { watchIdle(); }) {}

TransferSession::~TransferSession() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_watcher.join();
}

void TransferSession::watchIdle() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    if (!m_slot) {
      m_wake.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    const auto due = m_lastCall + m_idleTimeout;
    if (now < due) {
      m_wake.wait_until(lock, due);
      continue;
    }
    // An upload brings its own deadlines; the transfer waits for it, looking again now and then.
    if (m_uploads.load() > 0) {
      using std::chrono::milliseconds;
      m_wake.wait_until(lock, now + std::min(std::max(m_idleTimeout, milliseconds(10)), milliseconds(1000)));
      continue;
    }
    // One line per transfer, and a transfer takes the idle time to end: no flood.
    ZLOGS_WARNING("Filter transfer of slot " << m_slot->info().slot_index() << " ended: its client sent nothing for "
                                             << m_idleTimeout.count() << " ms");
    drop();
  }
}

void TransferSession::setIdleTimeout(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_idleTimeout = timeout;
  }
  m_wake.notify_all();
}

void TransferSession::drop() {
  m_slot.reset();
  m_cell.reset();
  m_data.clear();
  m_contentBytes = 0;
  m_touchedSections = 0;
  m_refusal.clear();
  m_owner.clear();
}

grpc::Status TransferSession::owned(const std::string& caller) {
  if (!m_slot) return notInTransfer();
  if (caller != m_owner) {
    zolva::log::logRemoteRefusal(__func__, "another client's transfer",
                                 "Filter transfer call refused: the transfer was begun by another client");
    return beganByAnother();
  }
  m_lastCall = Clock::now();
  return grpc::Status::OK;
}

grpc::Status TransferSession::check(const std::string& caller) {
  std::lock_guard<std::mutex> guard(m_mutex);
  return owned(caller);
}

void TransferSession::setDataLimit(size_t bytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_dataLimit = bytes;
}

void TransferSession::begin(const ep::SlotInfo& info, const std::string& caller) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // The position another client chose is no part of this one's filter.
  if (caller != m_owner) m_cell.reset();
  if (m_slot && caller != m_owner)
    zolva::log::logRemoteRefusal(__func__, "transfer begun over another",
                                 "Filter transfer of slot " + std::to_string(m_slot->info().slot_index()) +
                                     " dropped: another client began a transfer");
  m_owner = caller;
  m_lastCall = Clock::now();
  m_touchedSections = 0;
  m_slot = std::make_shared<ep::FilterSlot>();
  m_data.clear();
  m_contentBytes = 0;
  m_refusal.clear();
  m_slot->mutable_info()->CopyFrom(info);
  m_wake.notify_all();
}

std::shared_ptr<ep::FilterSlot> TransferSession::slot() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_slot;
}

void TransferSession::setGainDelayBounds(float maxGainDb, float maxDelayMs) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_maxGainDb = maxGainDb;
  m_maxDelayMs = maxDelayMs;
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

std::pair<ep::SectionDisposition, ep::FilterType> TransferSession::kindOf(int index) const {
  const auto state = m_description.state();
  ep::SectionDisposition disposition = ep::SECTION_DISPOSITION_UNDEFINED;
  if (index >= 0 && static_cast<size_t>(index) < state->sections.size())
    disposition = state->sections[static_cast<size_t>(index)].disposition();
  ep::FilterType type = ep::FIR_FILTER;
  const auto entry = state->sectionFilterTypes.find(index);
  if (entry != state->sectionFilterTypes.end()) type = entry->second.type;
  return {disposition, type};
}

ep::FilterSection& TransferSession::section(int index) {
  const auto [disposition, type] = kindOf(index);
  auto& filterSection = (*m_slot->mutable_sections())[index];
  filterSection.set_disposition(disposition);
  filterSection.set_filter_type(type);
  return filterSection;
}

grpc::Status TransferSession::setCell(const ep::CellIndex& cell, const std::string& caller) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto status = owned(caller);
  if (!status.ok()) return status;
  if (cell.section_idx() >= kMaxSections)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Section index out of range");
  section(cell.section_idx());
  m_cell = std::make_shared<ep::CellIndex>(cell);
  m_touchedSections |= 1u << cell.section_idx();
  return grpc::Status::OK;
}

grpc::Status TransferSession::refuse(const std::string& text) {
  // Any client may send refused values at will: the log takes one line of them a minute.
  zolva::log::logRemoteRefusal(__func__, "refused transfer value", "Filter transfer refused: " + text);
  // The filter would play without what was refused: the transfer can no longer end in a slot.
  if (m_refusal.empty()) {
    m_refusal = text;
    m_refusalCode = grpc::StatusCode::INVALID_ARGUMENT;
  }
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
    if (existing.input_idx() == m_cell->input_idx() && existing.output_idx() == m_cell->output_idx()) return nullptr;
  }
  auto* added = matrix.add_cells();
  added->set_input_idx(m_cell->input_idx());
  added->set_output_idx(m_cell->output_idx());
  return added;
}

grpc::Status TransferSession::addCell(int rate, const std::function<void(ep::FilterCell&)>& fill,
                                      const std::string& caller) {
  ep::FilterCell candidate;
  fill(candidate);
  // A value no filter can play would reach the loudspeakers as NaN or worse once the slot plays.
  const std::string unplayable = ep::rules::unplayableValue(candidate);
  std::lock_guard<std::mutex> guard(m_mutex);
  auto status = owned(caller);
  if (!status.ok()) return status;
  requireCell();
  candidate.set_input_idx(m_cell->input_idx());
  candidate.set_output_idx(m_cell->output_idx());
  // Every call adds a copy of its cell, from any host on the network: the open transfer as a
  // whole is bounded, counted as the slot file will hold it, and a cell beyond the bound is not
  // stored.
  size_t bytes = asField(candidate.ByteSizeLong());
  const auto entry = m_slot->sections().find(m_cell->section_idx());
  if (entry == m_slot->sections().end() || entry->second.rates().count(rate) == 0) bytes += kMapEntryBytes;
  if (!grow(bytes)) return transferTooLarge();
  try {
    std::string refusal = unplayable;
    // A section plays the cells of its own kind only: one of another kind would play silence.
    if (refusal.empty()) {
      const auto [disposition, type] = kindOf(m_cell->section_idx());
      refusal = ep::rules::unplayableKind(disposition, type, candidate);
    }
    if (!refusal.empty()) {
      m_contentBytes -= bytes;
      return refuse("Cell (section " + std::to_string(m_cell->section_idx()) + ", input " +
                    std::to_string(m_cell->input_idx()) + ", output " + std::to_string(m_cell->output_idx()) +
                    "): " + refusal);
    }
    ep::FilterCell* added = addCellAt(rate);
    if (!added) {
      m_contentBytes -= bytes;
      zolva::log::logRemoteRefusal(__func__, "duplicate cell", "Cell has already been set");
      return grpc::Status(grpc::StatusCode::INTERNAL, "Cell has already been set");
    }
    added->Swap(&candidate);
  } catch (...) {
    m_contentBytes -= bytes;  // refused: nothing was stored
    throw;
  }
  return grpc::Status::OK;
}

grpc::Status TransferSession::addCommon(const std::function<void(ep::FilterCommon&)>& fill, const std::string& caller) {
  ep::FilterCommon candidate;
  fill(candidate);
  const std::string unplayable = ep::rules::unplayableValue(candidate);
  std::lock_guard<std::mutex> guard(m_mutex);
  auto status = owned(caller);
  if (!status.ok()) return status;
  if (!unplayable.empty())
    return refuse(std::string(candidate.has_drfir() ? "DRFIR common" : "Resample common") + ": " + unplayable);
  if (!grow(asField(candidate.ByteSizeLong()))) return transferTooLarge();
  m_slot->add_common()->Swap(&candidate);
  return grpc::Status::OK;
}

grpc::Status TransferSession::addCrossover(int input, float frequency, const std::string& caller) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto status = owned(caller);
  if (!status.ok()) return status;
  ep::FilterCrossover crossover;
  crossover.set_input_idx(input);
  crossover.set_frequency(frequency);
  if (!grow(asField(crossover.ByteSizeLong()))) return transferTooLarge();
  m_slot->add_crossover_info()->Swap(&crossover);
  return grpc::Status::OK;
}

grpc::Status TransferSession::setInputGainDelay(const ep::GainDelay& gainDelay, size_t channels,
                                                const std::string& caller) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto status = owned(caller);
  if (!status.ok()) return status;
  const int input = gainDelay.input_idx();
  if (input < 0 || static_cast<size_t>(input) >= channels)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Input index out of range");
  // The output stage refuses what it cannot apply, and the channel would keep what it had.
  const std::string unplayable = ep::rules::unplayableGainDelay(gainDelay, m_maxGainDb, m_maxDelayMs);
  if (!unplayable.empty()) return refuse("Gain and delay of input " + std::to_string(input) + ": " + unplayable);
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

grpc::Status TransferSession::refused(const grpc::Status& status, const std::string& caller) {
  if (status.ok()) return status;
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_slot && caller == m_owner && m_refusal.empty()) {
    m_refusal = status.error_message().empty() ? "a call refused with status " + std::to_string(status.error_code())
                                               : status.error_message();
    m_refusalCode = status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? grpc::StatusCode::RESOURCE_EXHAUSTED
                                                                                : grpc::StatusCode::INVALID_ARGUMENT;
  }
  return status;
}

grpc::Status TransferSession::appendData(const ep::DataChunk& chunk, const std::string& caller) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Bytes outside a transfer would wait for the next one and spoil its offsets.
  if (!m_slot) {
    zolva::log::logRemoteRefusal(__func__, "data outside a transfer", "Filter data outside a transfer refused");
    return notInTransfer();
  }
  auto status = owned(caller);
  if (!status.ok()) return status;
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

grpc::Status TransferSession::end(int slot, const std::string& caller,
                                  const std::function<grpc::Status(const ep::CellIndex*)>& checkCell, Ended& out) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto status = owned(caller);
  if (!status.ok()) return status;
  if (slot != m_slot->info().slot_index()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "wrong slot index");
  status = checkCell(m_cell.get());
  if (!status.ok()) return status;
  if (m_refusal.empty() && m_data.empty()) {
    // The count of the cells leaves out the few bytes of their sections and matrices: the slot
    // file as a whole must still fit the bound, or the store would not read it back.
    const size_t fileBytes = kSlotFileHeaderBytes + m_slot->ByteSizeLong();
    if (fileBytes > m_dataLimit) {
      zolva::log::logRemoteRefusal(__func__, "transfer size",
                                   "Filter transfer beyond " + std::to_string(m_dataLimit) + " bytes refused");
      status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "Filter transfer too large: its slot file would take " + std::to_string(fileBytes) +
                                " bytes, beyond " + std::to_string(m_dataLimit));
    }
  } else if (!m_refusal.empty()) {
    status = grpc::Status(m_refusalCode, "Filter transfer refused: " + m_refusal);
  }
  if (!status.ok()) {
    drop();
    return status;
  }
  out.filter = std::move(m_slot);
  m_slot.reset();
  m_cell.reset();
  out.data.swap(m_data);
  m_data.clear();
  m_contentBytes = 0;
  out.touchedSections = m_touchedSections;
  drop();
  return grpc::Status::OK;
}
