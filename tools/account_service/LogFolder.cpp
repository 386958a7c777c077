#include "LogFolder.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/DurableFile.h"

namespace accountservice {

namespace fs = std::filesystem;

namespace {

// Names sort by time: "<UTC date>-<UTC time>-<sequence>-<kind>.txt".
bool isEntryName(const std::string& name) {
  return name.size() > 24 && name.compare(name.size() - 4, 4, ".txt") == 0 && name[8] == '-' &&
         std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LogFolder::LogFolder(std::string folder, size_t maxFiles, uint64_t maxBytes)
    : m_folder(std::move(folder)), m_maxFiles(maxFiles), m_maxBytes(maxBytes) {}

std::string LogFolder::store(const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  char sequence[16];
  std::snprintf(sequence, sizeof sequence, "%06llu", static_cast<unsigned long long>(m_sequence++ % 1000000));
  const std::string name = std::string(stamp) + "-" + sequence + "-" + kind + ".txt";
  utils::writeFileDurably(m_folder + "/" + name, text);
  trim();
  return name;
}

void LogFolder::trim() {
  struct Entry {
    std::string name;
    uint64_t size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(m_folder, ec)) {
    const std::string name = item.path().filename().string();
    if (!isEntryName(name)) continue;
    std::error_code sizeError;
    const uint64_t size = item.file_size(sizeError);
    entries.push_back({name, sizeError ? 0 : size});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  size_t first = 0;
  // The newest entry always stays, even alone over the size.
  while (first + 1 < entries.size() && (entries.size() - first > m_maxFiles || total > m_maxBytes)) {
    fs::remove(m_folder + "/" + entries[first].name, ec);
    total -= entries[first].size;
    ++first;
  }
}

}  // namespace accountservice
