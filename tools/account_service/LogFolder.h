#pragma once
// Where the uploaded logs go: one readable text file per entry in a folder that keeps the newest
// entries within a count and a size, dropping the oldest first. Entries are written to disk as they
// are printed, never whole in memory, and measured as stored: an entry that would take more than
// the folder keeps is refused.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace google::protobuf {
class Message;
namespace io {
class ZeroCopyOutputStream;
}
}  // namespace google::protobuf

namespace accountservice {

class LogFolder {
 public:
  LogFolder(std::string folder, size_t maxFiles, uint64_t maxBytes);

  // An entry larger as stored than the folder keeps; nothing was written.
  class TooLarge : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Writes one entry (kind: "log" or "stat"): the header, then the message in protobuf's text
  // format (strings with their UTF-8 kept, control characters escaped), and trims the folder.
  // Returns the file's name; throws TooLarge, or std::runtime_error when the entry cannot be written.
  std::string store(const std::string& kind, const std::string& header, const google::protobuf::Message& message);
  // The same for an entry's text as it is.
  std::string store(const std::string& kind, const std::string& text);

  const std::string& path() const { return m_folder; }

  static constexpr size_t kDefaultMaxFiles = 1000;
  static constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

 private:
  using Writer = std::function<bool(google::protobuf::io::ZeroCopyOutputStream& out)>;
  std::string storeWith(const std::string& kind, const Writer& write);
  void trim();

  const std::string m_folder;
  const size_t m_maxFiles;
  const uint64_t m_maxBytes;
  std::mutex m_mutex;
  uint64_t m_sequence = 0;
};

}  // namespace accountservice
