#pragma once
// Where the uploaded logs go: one readable text file per entry in a folder that keeps the newest
// entries within a count and a size, dropping the oldest first.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace accountservice {

class LogFolder {
 public:
  LogFolder(std::string folder, size_t maxFiles, uint64_t maxBytes);
  // Writes one entry (kind: "log" or "stat") and trims the folder. Returns the file's name; throws
  // std::runtime_error when the entry cannot be written.
  std::string store(const std::string& kind, const std::string& text);

  static constexpr size_t kDefaultMaxFiles = 1000;
  static constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

 private:
  void trim();

  const std::string m_folder;
  const size_t m_maxFiles;
  const uint64_t m_maxBytes;
  std::mutex m_mutex;
  uint64_t m_sequence = 0;
};

}  // namespace accountservice
