#pragma once
// The application's slot files: a 12-byte preamble ("AVLZ", "TEVK", version 1 as little-endian
// 32-bit words) and the serialised slot, optionally with a readable "filter.json" beside it.
// Signed slots are kept as the envelope they arrived in and read back as signed.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "endpoint/store/FilterManager.h"

namespace filter {

class ApplicationSlotFileHook : public FilterManager::FilterStoreHook {
 public:
  static const unsigned char zolva_file_preamble[12];

  explicit ApplicationSlotFileHook(bool plainTextExport = false) : m_plainTextExport(plainTextExport) {}

  void setPlainTextExport(bool on) { m_plainTextExport = on; }
  void setPublicKeyForSignedFilters(const std::string& pem) override;
  void onSaveFilter(std::filesystem::path file, const zio::endpoint::FilterSlot& filter,
                    std::function<void(float)> progress) override;
  void onSaveFilterBinary(std::filesystem::path file, const std::string& bytes) override;
  std::pair<bool, std::shared_ptr<zio::endpoint::FilterSlot>> onLoadFilter(std::filesystem::path file) override;

 private:
  std::atomic<bool> m_plainTextExport;
  std::mutex m_mutex;
  std::string m_publicKey;  // empty: the built-in key
};

}  // namespace filter
