#pragma once
// The filter slot store: the endpoint's numbered slots in memory and on disk, one folder per slot
// holding the slot file (written and read through a replaceable hook) and sections written on
// their own.
//
//   <root>/<n>/filter.bin       the slot file
//   <root>/<n>/section_<j>.bin  section j written on its own (a serialised FilterSection)
//   <root>/<n>/filter.json      a readable copy (application hook, when enabled)
//
// Every file is replaced whole through core's durable writer: written to a temporary file in the
// same folder, synced, then renamed into place, so a failed or interrupted write leaves the
// previous file intact. Population clears the temporary files of writers that were killed.
// All operations may be called from any thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zio/endpoint/device_info.pb.h"
#include "zio/endpoint/filter_slot.pb.h"
#include "zio/endpoint/filter_slot_info.pb.h"

namespace filter {

extern const std::string filter_name;  // "filter"
extern const std::string filter_ext;   // ".bin"

// 36 lower-case hexadecimal characters in groups of 8-4-4-4-12: the bytes of low, least
// significant first, then those of high.
std::string uuidToString(const zio::endpoint::UUID& uuid);

class FilterManager {
 public:
  // Reads and writes slot files. Failures are thrown as std::runtime_error.
  class FilterStoreHook {
   public:
    virtual ~FilterStoreHook() = default;
    virtual void setPublicKeyForSignedFilters(const std::string& pem) { (void)pem; }
    // Writes a plain slot file at file: a temporary file in the slot's folder that the hook may
    // truncate, which takes the slot file's place once the hook returns.
    virtual void onSaveFilter(std::filesystem::path file, const zio::endpoint::FilterSlot& filter,
                              std::function<void(float)> progress) = 0;
    // Writes bytes (a signed envelope) as the slot file, at file as above.
    virtual void onSaveFilterBinary(std::filesystem::path file, const std::string& bytes) = 0;
    // Reads a slot file: (signed, filter).
    virtual std::pair<bool, std::shared_ptr<zio::endpoint::FilterSlot>> onLoadFilter(std::filesystem::path file) = 0;
  };

  // The largest slot or section file read back: the bound of a filter transfer, so no file the
  // device wrote itself is larger. Whatever else lies in the store (a huge or endless file put
  // there by hand) is refused before it is read.
  static constexpr std::size_t kMaxSlotFileBytes = std::size_t(64) << 20;
  // The bytes of a slot or section file; throws std::runtime_error naming the file when it is
  // missing, no regular file or beyond kMaxSlotFileBytes.
  static std::string readSlotFile(const std::filesystem::path& file);

  struct slot_data {
    bool valid = false;     // the entry came from disk
    bool isSigned = false;  // the filter came from a verified envelope
    std::shared_ptr<zio::endpoint::FilterSlot> filter;
    std::map<int, std::shared_ptr<zio::endpoint::FilterSection>> sections;  // ahead of the filter's own
  };

  // No disk access. With noStore, the table changes but nothing is written or deleted.
  FilterManager(int numSlots, const std::string& storePath, bool noStore);

  bool slotExists(int slot) const;
  // Writes the slot file, then puts the filter in the table; a failed write changes nothing.
  // A backup name copies the old slot file under that plain file name first.
  void setFilterForSlot(int slot, std::shared_ptr<zio::endpoint::FilterSlot> filter,
                        std::function<void(float)> progress, const std::string& backupName);
  // Verifies and parses the envelope, writes it as the slot file, then puts the filter in the
  // table as signed; nothing changes when any step fails. accept, when given, is shown the parsed
  // filter before anything is written, and refuses it by throwing.
  void setFilterForSlotSigned(int slot, const std::string& envelope, const std::string& backupName,
                              const std::function<void(const zio::endpoint::FilterSlot&)>& accept = {});
  // Writes the section file, then keeps the section in the slot's entry.
  void setFilterSectionInSlot(int slot, int section, std::shared_ptr<zio::endpoint::FilterSection> data,
                              std::function<void(float)> progress);
  // The separately stored section, else a copy of the filter's own, else empty. Throws
  // std::out_of_range for a slot without an entry.
  std::shared_ptr<zio::endpoint::FilterSection> getFilterSection(int slot, int section) const;
  // (index, section) of the first section with that disposition, the filter's own first; (-1, empty).
  std::pair<int, std::shared_ptr<zio::endpoint::FilterSection>> getFilterSectionByDisposition(
      int slot, zio::endpoint::SectionDisposition disposition) const;
  // The stored filter; it is never changed in place (an update replaces it).
  std::shared_ptr<zio::endpoint::FilterSlot> getFilterInSlot(int slot) const;
  // New name, filter type name and description; refused for signed filters.
  void updateSlot(int slot, const zio::endpoint::SlotInfoUpdate& update);
  // Removes the entry and the slot folder; nothing happens for a slot without an entry.
  void deleteSlot(int slot);
  int getNumberOfAvailableSlots() const;
  int getNumberOfUsedSlots() const;
  zio::endpoint::SlotInfo getInfoForSlot(int slot) const;
  bool filterIsValid(int slot) const;
  bool isSignedFilter(int slot) const;
  bool hasOffDiagonalElements(int slot) const;
  // The description that slots read from disk must not contradict.
  void setDeviceInfo(const zio::endpoint::DeviceInfo& info);
  // Envelopes are then checked with this key instead of the built-in one.
  void setPublicKeyForSignedFilters(const std::string& pem);
  // Optionally moves the root, then rebuilds the table from disk; unreadable, foreign or corrupt
  // slots are left out with a WARNING.
  void populateFromFilterStore(const std::string& path);
  FilterStoreHook* getCurrentSaveLoadHook() const;
  // The hook is borrowed and must outlive its installation.
  void setSaveLoadHook(FilterStoreHook* hook);
  // The root, or the folder of slot when slot >= 0.
  std::string filterStorePath(int slot) const;

  // The filter inside an envelope checked with pem (the built-in key when empty).
  static std::shared_ptr<zio::endpoint::FilterSlot> loadEnvelope(const std::string& envelope, const std::string& pem);

 private:
  void checkSlot(int slot) const;
  // Runs write on a temporary file beside the slot file and moves it into place.
  void storeSlotFile(int slot, const std::string& backupName,
                     const std::function<void(FilterStoreHook&, const std::filesystem::path&)>& write);
  void storeSectionFile(int slot, int section, const zio::endpoint::FilterSection& data);

  const int m_numSlots;
  const bool m_noStore;
  // Guards the table, the root, the key, the hook pointer and the device information.
  mutable std::mutex m_mutex;
  std::map<int, slot_data> m_slots;
  std::string m_storePath;
  std::string m_publicKey;
  FilterStoreHook* m_hook;
  zio::endpoint::DeviceInfo m_deviceInfo;
  // Held around each slot and section file write, a deletion and a reading of the whole store, so
  // writes never interleave, a hook is not replaced while it writes, and a reading of the store
  // loses nothing written meanwhile.
  std::mutex m_writeMutex;
};

}  // namespace filter
