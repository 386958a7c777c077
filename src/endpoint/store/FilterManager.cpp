/*
 * Keeps a table of filter slots in memory and mirrors it in a store with one numbered folder per
 * slot, leaving the format of the slot file to a replaceable hook. Setters write the file first
 * and change the table only when that succeeded; a reload builds a new table aside and swaps it
 * in. Two locks divide the work: m_writeMutex covers file changes, reloads and hook changes, while
 * m_mutex covers the table and settings for short moments and is not held during file access.
 * Where both are needed, m_writeMutex is taken first; the reverse order could deadlock.
 */
#include "endpoint/store/FilterManager.h"

#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "core/BoundedFile.h"
#include "core/DurableFile.h"
#include "endpoint/store/sigwrap.h"
#include "log/log.h"
#include "proto/FilterValues.h"

namespace fs = std::filesystem;
namespace ep = zio::endpoint;

namespace filter {

// Together these two give the name of the slot file in every slot folder, filter.bin, for writing
// and for reloading alike.
const std::string filter_name = "filter";
const std::string filter_ext = ".bin";

namespace {

// The plain slot file of the built-in hook: this magic, then the serialised slot.
const char magik[8] = {'\xa6', '\x0b', '\x2c', '\x32', '\xa4', '\xad', '\x43', '\x82'};

std::shared_ptr<ep::FilterSlot> parseSlot(const char* data, size_t size, const char* error) {
  auto slot = std::make_shared<ep::FilterSlot>();
  // Parsed in place over the bytes, without a copy.
  google::protobuf::io::ArrayInputStream stream(data, static_cast<int>(size));
  // The stream takes its size as an int, so a larger size is rejected before the parser touches
  // the stream. The caller chooses the error text.
  if (size > static_cast<size_t>(INT32_MAX) || !slot->ParseFromZeroCopyStream(&stream)) throw std::runtime_error(error);
  return slot;
}

// The hook every store starts with.
class DefaultLoadSaveHook : public FilterManager::FilterStoreHook {
 public:
  void setPublicKeyForSignedFilters(const std::string& pem) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_publicKey = pem;
  }

  void onSaveFilter(fs::path file, const ep::FilterSlot& filter, std::function<void(float)> progress) override {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Failed to open output file: " + file.string());
    out.write(magik, sizeof magik);
    if (!filter.SerializeToOstream(&out)) throw std::runtime_error("Failed to serialize filter to stream");
    // Closing flushes the buffer, and only then does the stream state show whether all bytes were
    // written.
    out.close();
    if (!out) throw std::runtime_error("Failed to write output file: " + file.string());
    // Progress is reported once, at the end; an empty function is allowed, and updateSlot passes
    // one.
    if (progress) progress(1.0f);
  }

  void onSaveFilterBinary(fs::path file, const std::string& bytes) override {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Failed to open output file: " + file.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("Failed to write output file: " + file.string());
  }

  std::pair<bool, std::shared_ptr<ep::FilterSlot>> onLoadFilter(fs::path file) override {
    const std::string bytes = FilterManager::readSlotFile(file);
    if (bytes.size() < sizeof magik) throw std::runtime_error("failed to read filter header");
    // The magic alone marks a plain slot. Content without it is taken for a signed envelope and
    // has to pass loadEnvelope, so a damaged plain file ends in an exception there.
    if (bytes.compare(0, sizeof magik, magik, sizeof magik) == 0)
      return {false, parseSlot(bytes.data() + sizeof magik, bytes.size() - sizeof magik, "failed to parse filter")};
    std::string key;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      key = m_publicKey;
    }
    return {true, FilterManager::loadEnvelope(bytes, key)};
  }

 private:
  // The hook needs a lock of its own because several managers can share this one object, each with
  // a different m_mutex.
  std::mutex m_mutex;
  std::string m_publicKey;
};

// Static, because managers keep only a raw pointer to it. Managers that still use it also share
// the key it holds.
DefaultLoadSaveHook defaultHook_;

// Removes the temporary files that killed writers left in a slot folder; they are named after the
// file they were to replace (".<name>.tmp-<writer>").
void clearStaleTemporaries(const fs::path& folder) {
  static const std::string marker = ".tmp-";
  // Names are collected first and removed after the walk, so the folder does not change under the
  // iterator. The set merges leftovers of several writers for the same file.
  std::set<std::string> targets;
  std::error_code ec;
  // Errors end the walk quietly, so a folder that cannot be listed does not stop its slot from
  // loading.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto at = name.find(marker);
    // For ".filter.bin.tmp-7" the marker is found at position 11, and the ten characters after the
    // leading dot give "filter.bin". The test at > 1 rules out an empty target name.
    if (name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 1) targets.insert(name.substr(1, at - 1));
  }
  for (const auto& target : targets) utils::removeStaleTemporaries((folder / target).string());
}

// Signs and blanks are refused, so std::stoi cannot return a negative number for such text. It can
// still throw when the number is too large for an int, which the callers have to handle.
bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The number of a section file "section_<j>.bin"; false for any other name.
bool sectionFileIndex(const std::string& name, std::string& digits) {
  static const std::string prefix = "section_", suffix = ".bin";
  // The length must exceed prefix and suffix together, so at least one character remains between
  // them: "section_12.bin" gives "12", and "section_.bin" is refused.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return allDigits(digits);
}

// A backup name names one file inside the slot folder.
void checkBackupName(const std::string& name) {
  // The name is appended to the slot folder: a slash could lead out of it, and a NUL would cut the
  // path short at the system call.
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    throw std::runtime_error("Invalid backup name '" + name + "'");
}

}  // namespace

// Takes the low half first and each half from its lowest byte. With low 0x0807060504030201 and
// high 0x100f0e0d0c0b0a09 the text is "01020304-0506-0708-090a-0b0c0d0e0f10". The digits are lower
// case, which matters because populateFromFilterStore compares the text exactly.
std::string uuidToString(const ep::UUID& uuid) {
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>((uuid.low() >> (8 * i)) & 0xFF);
    bytes[8 + i] = static_cast<unsigned char>((uuid.high() >> (8 * i)) & 0xFF);
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

// Nothing is read here: the table stays empty until populateFromFilterStore or one of the setters
// fills it.
FilterManager::FilterManager(int numSlots, const std::string& storePath, bool noStore)
    : m_numSlots(numSlots), m_noStore(noStore), m_storePath(storePath), m_hook(&defaultHook_) {}

// Used both for envelopes handed in by a caller and for those the hooks read from disk. The
// payload is parsed while the verification result is still in scope, because only a pointer and a
// size are passed on.
std::shared_ptr<ep::FilterSlot> FilterManager::loadEnvelope(const std::string& envelope, const std::string& pem) {
  const auto payload = pem.empty() ? sigwrap::verified_data(envelope) : sigwrap::verified_data(envelope, pem);
  if (!payload) throw std::runtime_error("filter verification error");
  return parseSlot(payload.data, payload.size, "failed to parse filter");
}

// Valid slots run from 0 to m_numSlots - 1. The setters call this before they touch disk or table.
void FilterManager::checkSlot(int slot) const {
  if (slot < 0 || slot >= m_numSlots) throw std::runtime_error("slot index out of range");
}

bool FilterManager::slotExists(int slot) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_slots.count(slot) != 0;
}

// A negative slot asks for the root of the store. With the root "/data", slot 3 gives "/data/3";
// neither the range nor the existence of the folder is checked.
std::string FilterManager::filterStorePath(int slot) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (slot < 0) return m_storePath;
  return (fs::path(m_storePath) / std::to_string(slot)).string();
}

// Lets write fill a temporary file, which then replaces the slot file, so a failure on the way
// leaves the old file in place. Without a store this returns quietly and the caller changes only
// its table. Callers must hold neither mutex, since both are taken here and neither can be locked
// twice by one thread.
void FilterManager::storeSlotFile(int slot, const std::string& backupName,
                                  const std::function<void(FilterStoreHook&, const fs::path&)>& write) {
  std::string root;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    root = m_storePath;
  }
  if (root.empty() || m_noStore) return;
  if (!backupName.empty()) checkBackupName(backupName);
  const fs::path folder = fs::path(root) / std::to_string(slot);
  if (!fs::is_directory(folder)) fs::create_directories(folder);

  // Held to the end, so that neither a reload nor a deletion runs between the backup and the
  // replacement, and the hook read below is not exchanged while it writes.
  std::lock_guard<std::mutex> writing(m_writeMutex);
  const fs::path file = folder / (filter_name + filter_ext);
  FilterStoreHook* hook;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    hook = m_hook;
  }
  if (!hook) throw std::runtime_error("No save/load callback set");
  if (!backupName.empty()) {
    ZLOGS_INFO("Backing up filter file " << file.string());
    const fs::path backup = folder / backupName;
    // Synced as the slot file is: the copy the caller asked for is on disk before the file changes.
    utils::FileWriteOptions createOnly;
    // An existing backup is never overwritten: the write then reports Kept, and the exception
    // below leaves the slot file untouched. A slot file must already exist, because copy_file
    // throws when its source is missing.
    createOnly.createOnly = true;
    const utils::FileWrite made = utils::writeFileDurablyWith(
        backup.string(),
        [&](const std::string& temporary) { fs::copy_file(file, temporary, fs::copy_options::overwrite_existing); },
        createOnly);
    if (made == utils::FileWrite::Kept)
      throw fs::filesystem_error("cannot copy file", file, backup, std::make_error_code(std::errc::file_exists));
  }
  utils::writeFileDurablyWith(file.string(), [&](const std::string& temporary) {
    write(*hook, temporary);
    // A file the store would refuse to read back must not take the place of one it reads.
    const auto size = fs::file_size(temporary);
    // A file of exactly kMaxSlotFileBytes is still accepted, matching the bound that readSlotFile
    // passes on when reading.
    if (size > kMaxSlotFileBytes)
      throw std::runtime_error("Slot file of " + std::to_string(size) + " bytes not stored: larger than " +
                               std::to_string(kMaxSlotFileBytes) + " bytes");
  });
}

void FilterManager::storeSectionFile(int slot, int section, const ep::FilterSection& data) {
  std::string root;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    root = m_storePath;
  }
  if (root.empty() || m_noStore) return;
  const fs::path folder = fs::path(root) / std::to_string(slot);
  if (!fs::is_directory(folder)) fs::create_directories(folder);
  // The name must stay in the form sectionFileIndex accepts, for example "section_2.bin", or a
  // reload will pass over the file.
  const fs::path file = folder / ("section_" + std::to_string(section) + ".bin");
  std::string bytes;
  // Serialised before the lock is taken, so other writers do not wait for it and a failure leaves
  // the disk unchanged.
  if (!data.SerializeToString(&bytes)) throw std::runtime_error("failed to write section to " + file.string());
  std::lock_guard<std::mutex> writing(m_writeMutex);
  utils::writeFileDurably(file.string(), bytes);
}

// Shares ownership of the message instead of copying it, so the caller should not modify it
// afterwards: readers would see the change without any lock. If the write throws, the table keeps
// its former entry.
void FilterManager::setFilterForSlot(int slot, std::shared_ptr<ep::FilterSlot> filter,
                                     std::function<void(float)> progress, const std::string& backupName) {
  checkSlot(slot);
  if (!filter) throw std::invalid_argument("no filter to store");
  storeSlotFile(slot, backupName,
                [&](FilterStoreHook& hook, const fs::path& file) { hook.onSaveFilter(file, *filter, progress); });
  std::lock_guard<std::mutex> guard(m_mutex);
  auto& entry = m_slots[slot];
  entry.filter = std::move(filter);
  entry.isSigned = false;
}

// Verifies the envelope, checks the values, asks accept and only then writes. By throwing, accept
// can turn the filter down before anything has changed.
void FilterManager::setFilterForSlotSigned(int slot, const std::string& envelope, const std::string& backupName,
                                           const std::function<void(const ep::FilterSlot&)>& accept) {
  checkSlot(slot);
  std::string key;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    key = m_publicKey;
  }
  auto filter = loadEnvelope(envelope, key);
  // A signature vouches for the sender, not for the values: one that cannot play is not stored.
  const std::string unplayable = ep::rules::unplayableValue(*filter);
  if (!unplayable.empty()) throw std::invalid_argument("Signed filter holds a value that cannot play: " + unplayable);
  if (accept) accept(*filter);
  // The table follows the disk: a failed write leaves both as they were.
  storeSlotFile(slot, backupName,
                [&](FilterStoreHook& hook, const fs::path& file) { hook.onSaveFilterBinary(file, envelope); });
  std::lock_guard<std::mutex> guard(m_mutex);
  auto& entry = m_slots[slot];
  entry.filter = std::move(filter);
  entry.isSigned = true;
}

// Stores the section beside the filter and leaves the filter message itself unchanged;
// getFilterSection prefers the separate one. In a slot that was empty this creates an entry
// without a filter, so code that reads entries has to expect a null filter.
void FilterManager::setFilterSectionInSlot(int slot, int section, std::shared_ptr<ep::FilterSection> data,
                                           std::function<void(float)>) {
  checkSlot(slot);
  if (!data) throw std::invalid_argument("no section to store");
  // A negative index would put a minus sign in the file name, which sectionFileIndex does not
  // accept on a reload.
  if (section < 0) throw std::runtime_error("section index out of range");
  storeSectionFile(slot, section, *data);
  std::lock_guard<std::mutex> guard(m_mutex);
  m_slots[slot].sections[section] = std::move(data);
}

// A separately stored section wins over the one inside the filter. The first is returned as the
// shared object, the second as a copy, so changes to the copy do not reach the filter. An unknown
// slot throws std::out_of_range from at(), while an unknown section gives null.
std::shared_ptr<ep::FilterSection> FilterManager::getFilterSection(int slot, int section) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto& entry = m_slots.at(slot);
  const auto own = entry.sections.find(section);
  if (own != entry.sections.end()) return own->second;
  if (entry.filter) {
    const auto inFilter = entry.filter->sections().find(section);
    if (inFilter != entry.filter->sections().end()) return std::make_shared<ep::FilterSection>(inFilter->second);
  }
  return nullptr;
}

std::pair<int, std::shared_ptr<ep::FilterSection>> FilterManager::getFilterSectionByDisposition(
    int slot, ep::SectionDisposition disposition) const {
  int found = -1;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto& entry = m_slots.at(slot);
    if (entry.filter) {
      // The lowest index first, so the answer does not depend on the map's own order.
      std::set<int> indexes;
      for (const auto& [index, section] : entry.filter->sections())
        if (section.disposition() == disposition) indexes.insert(index);
      if (!indexes.empty()) found = *indexes.begin();
    }
    // Separately stored sections are searched only when no section of the filter has the
    // disposition.
    if (found < 0) {
      for (const auto& [index, section] : entry.sections) {
        if (section && section->disposition() == disposition) {
          found = index;
          break;
        }
      }
    }
  }
  if (found < 0) return {-1, nullptr};
  // getFilterSection locks m_mutex itself, so the lock above has to be released by now. It may
  // return a separately stored section for an index that was found in the filter.
  return {found, getFilterSection(slot, found)};
}

// Returns the shared message, not a copy; it stays alive for the caller even if the slot is
// changed or deleted. The result is null for a slot that holds only separate sections.
std::shared_ptr<ep::FilterSlot> FilterManager::getFilterInSlot(int slot) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto entry = m_slots.find(slot);
  if (entry == m_slots.end()) {
    ZLOGS_WARNING("getFilterInSlot: Filter slot not found: " << slot);
    throw std::runtime_error("Slot index " + std::to_string(slot) + " not populated");
  }
  return entry->second.filter;
}

void FilterManager::updateSlot(int slot, const ep::SlotInfoUpdate& update) {
  std::shared_ptr<ep::FilterSlot> updated;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto entry = m_slots.find(slot);
    if (entry == m_slots.end()) {
      ZLOGS_TRACE("updateSlot: Unable to update filter slot, not found: " << slot);
      throw std::runtime_error("Slot index " + std::to_string(slot) + " does not exist");
    }
    // A signed slot is stored as its original envelope, and edited info would no longer match what
    // was signed.
    if (entry->second.isSigned) throw std::runtime_error("Update not possible for signed filters");
    // A changed copy replaces the filter, so holders of the old one never see it half-changed.
    updated = entry->second.filter ? std::make_shared<ep::FilterSlot>(*entry->second.filter)
                                   : std::make_shared<ep::FilterSlot>();
  }
  // All three fields are overwritten, so an empty value in update clears the old text instead of
  // keeping it.
  auto* info = updated->mutable_info();
  info->set_name(update.name());
  info->set_filter_type_name(update.filter_type_name());
  info->set_description(update.description());
  storeSlotFile(slot, "", [&](FilterStoreHook& hook, const fs::path& file) { hook.onSaveFilter(file, *updated, {}); });
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto entry = m_slots.find(slot);
  if (entry != m_slots.end()) entry->second.filter = std::move(updated);
}

void FilterManager::deleteSlot(int slot) {
  // Not while the store is read again, which would bring the slot back from its folder.
  std::lock_guard<std::mutex> writing(m_writeMutex);
  std::string root;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only slots in the table are deleted. A folder that the last reload skipped, for instance
    // because its file failed to load, therefore stays on disk.
    if (m_slots.erase(slot) == 0) return;
    root = m_storePath;
  }
  if (root.empty() || m_noStore || slot < 0) return;
  const fs::path folder = fs::path(root) / std::to_string(slot);
  // symlink_status does not follow links, so a dangling link is found as well, and remove_all then
  // removes the link and not its target.
  if (fs::exists(fs::symlink_status(folder))) fs::remove_all(folder);
}

int FilterManager::getNumberOfAvailableSlots() const { return m_numSlots; }

// Counts table entries, which includes slots that hold only separate sections.
int FilterManager::getNumberOfUsedSlots() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return static_cast<int>(m_slots.size());
}

ep::SlotInfo FilterManager::getInfoForSlot(int slot) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto entry = m_slots.find(slot);
  if (entry == m_slots.end()) throw std::runtime_error("slot index " + std::to_string(slot) + " does not exist");
  // A slot without a filter yields an empty SlotInfo; only a slot missing from the table is an
  // error.
  return entry->second.filter ? entry->second.filter->info() : ep::SlotInfo();
}

bool FilterManager::filterIsValid(int slot) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto entry = m_slots.find(slot);
  if (entry == m_slots.end()) throw std::runtime_error("slot index " + std::to_string(slot) + " does not exist");
  return entry->second.valid;
}

bool FilterManager::isSignedFilter(int slot) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto entry = m_slots.find(slot);
  if (entry == m_slots.end()) throw std::runtime_error("slot index " + std::to_string(slot) + " does not exist");
  return entry->second.isSigned;
}

// Looks at the cells of every rate and stops at the first that joins different channels: input 0
// to output 1 gives true, while cells such as (0,0) and (1,1) alone give false. The section is
// held by a shared pointer, so the scan needs no lock.
bool FilterManager::hasOffDiagonalElements(int slot) const {
  const auto [index, section] = getFilterSectionByDisposition(slot, ep::SECTION_DISPOSITION_HARTH);
  if (index < 0 || !section) throw std::runtime_error("slot index " + std::to_string(slot) + " has no harth section");
  for (const auto& [rate, matrix] : section->rates()) {
    for (const auto& cell : matrix.cells())
      if (cell.input_idx() != cell.output_idx()) return true;
  }
  return false;
}

// Has to be set before populateFromFilterStore, which compares the metadata of each slot with it.
// Slots already loaded are not checked again.
void FilterManager::setDeviceInfo(const ep::DeviceInfo& info) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_deviceInfo = info;
}

// The key lives in two places: here for setFilterForSlotSigned, and in the hook for loading from
// disk. setSaveLoadHook does not hand it to a new hook, so set the hook first and the key after
// it.
void FilterManager::setPublicKeyForSignedFilters(const std::string& pem) {
  FilterStoreHook* hook;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_publicKey = pem;
    hook = m_hook;
  }
  // Called without m_mutex, because the hook takes a lock of its own and may be code from outside
  // this class.
  if (hook) hook->setPublicKeyForSignedFilters(pem);
}

FilterManager::FilterStoreHook* FilterManager::getCurrentSaveLoadHook() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_hook;
}

// Waits for a running slot write or reload to finish, so neither is still using the old hook on
// return. The pointer is not owned: the hook must outlive its use here. With null, slot writes to
// the store throw and a reload skips every slot that has a file.
void FilterManager::setSaveLoadHook(FilterStoreHook* hook) {
  std::lock_guard<std::mutex> writing(m_writeMutex);
  std::lock_guard<std::mutex> guard(m_mutex);
  m_hook = hook;
}

// The bounded read shared by the hooks and the section files. A refusal is turned into
// std::runtime_error, so hooks need not know the exception type of the reader.
std::string FilterManager::readSlotFile(const fs::path& file) {
  std::string bytes;
  try {
    if (!utils::readBoundedFile(file.string(), kMaxSlotFileBytes, bytes))
      throw std::runtime_error("Failed to open input file: " + file.string());
  } catch (const utils::FileRefused& e) {
    throw std::runtime_error(std::string("Slot file refused: ") + e.what());
  }
  return bytes;
}

// Replaces the whole table with what the folder holds; entries that exist only in memory are lost.
// A slot that fails is logged and left out while the others still load. An empty path keeps the
// current store path.
void FilterManager::populateFromFilterStore(const std::string& path) {
  // Writes wait until the table read from the folder is in place: one written meanwhile could be
  // missed by the reading and then lost with the table it went into.
  std::lock_guard<std::mutex> writing(m_writeMutex);
  std::string root;
  FilterStoreHook* hook;
  ep::DeviceInfo device;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!path.empty()) {
      m_storePath = path;
      ZLOGS_INFO("Filter store path updated: " << m_storePath);
    }
    root = m_storePath;
    hook = m_hook;
    device = m_deviceInfo;
  }
  if (root.empty()) {
    ZLOG_WARNING("Filter store path is empty");
    // Without a store the present table is kept, whereas a path that does not exist leads to an
    // empty table.
    return;
  }
  ZLOGS_DEBUG("Populating from filter store at '" << root << "'...");
  std::map<int, slot_data> table;
  if (!fs::exists(root)) {
    ZLOG_INFO("Filter store contains no filters");
  } else {
    for (const auto& listed : fs::directory_iterator(root)) {
      const std::string name = listed.path().filename().string();
      if (!listed.is_directory() || !allDigits(name)) continue;
      try {
        // A number too large for an int throws here, and the handler at the end of the loop body
        // skips that folder.
        const int n = std::stoi(name);
        if (n >= m_numSlots) {
          ZLOGS_INFO("Slot index " << n << " not supported");
          continue;
        }
        ZLOGS_DEBUG("Loading slot " << n << "...");
        // Built from the number and not from the listed name, so a folder "007" leads to "7" and
        // only the plain spelling is loaded.
        const fs::path folder = fs::path(root) / std::to_string(n);
        const fs::path file = folder / (filter_name + filter_ext);
        clearStaleTemporaries(folder);
        // Without a slot file the folder gives no entry, even if it contains section files.
        if (!fs::exists(file)) continue;
        if (!hook) throw std::runtime_error("No save/load callback set");
        auto [isSigned, filter] = hook->onLoadFilter(file);
        if (!filter) throw std::runtime_error("failed to parse filter");
        slot_data entry;
        entry.valid = true;
        entry.isSigned = isSigned;
        entry.filter = filter;

        const auto& metadata = filter->info().slot_metadata();
        // An empty manufacturer or model in the metadata fits every device; a filled one must
        // match exactly or the slot is left out.
        if (!metadata.endpoint_manufacturer().empty() && metadata.endpoint_manufacturer() != device.manufacturer())
          throw std::runtime_error("manufacturer mismatch");
        if (!metadata.endpoint_model().empty() && metadata.endpoint_model() != device.model_name())
          throw std::runtime_error("model mismatch");
        if (metadata.endpoint_uuid().low() != 0 && metadata.endpoint_uuid().high() != 0 &&
            uuidToString(metadata.endpoint_uuid()) != device.unique_device_identifier())
          throw std::runtime_error("device_uuid mismatch");

        // A section file older than the slot file belongs to an earlier filter.
        const auto written = fs::last_write_time(file);
        for (const auto& sectionFile : fs::directory_iterator(folder)) {
          const std::string sectionName = sectionFile.path().filename().string();
          std::string digits;
          if (!sectionFile.is_regular_file() || !sectionFileIndex(sectionName, digits)) continue;
          int j = 0;
          try {
            j = std::stoi(digits);
          } catch (const std::exception&) {
            // Only this section file is skipped; reaching the outer handler would drop the whole
            // slot.
            continue;
          }
          // Equal times count as current, so a section written within the same clock step as the
          // slot file is kept.
          if (fs::last_write_time(sectionFile.path()) < written) continue;
          std::string bytes;
          try {
            bytes = readSlotFile(sectionFile.path());
          } catch (const std::exception& e) {
            ZLOGS_WARNING(e.what());
            continue;
          }
          auto section = std::make_shared<ep::FilterSection>();
          if (!section->ParseFromString(bytes)) {
            ZLOGS_WARNING("Failed to parse section '" << sectionFile.path().string() << "'");
            continue;
          }
          // "section_1.bin" and "section_01.bin" both give index 1; emplace keeps whichever was
          // listed first.
          entry.sections.emplace(j, std::move(section));
        }
        table.emplace(n, std::move(entry));
      } catch (const std::exception& e) {
        ZLOGS_WARNING(e.what());
      }
    }
  }
  // Takes over the former entries so that they are destroyed after m_mutex is released, and
  // readers do not wait while large filters are freed.
  std::map<int, slot_data> old;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    old.swap(m_slots);
    m_slots.swap(table);
  }
}

}  // namespace filter
