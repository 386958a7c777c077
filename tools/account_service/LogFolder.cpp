/*
 * Writes each log entry to its own file, whose name begins with the UTC time, then deletes the
 * oldest entries until the folder is within its limits. Both store overloads wrap their content in
 * a callback for storeWith, which names the file, runs the callback against a size-capped stream
 * and calls trim. One mutex covers all three steps, so entries are written one at a time and the
 * sequence number needs no other guard. Since names sort by time, trim needs no timestamps from
 * the file system.
 */
#include "LogFolder.h"

#include <fcntl.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/DurableFile.h"

namespace accountservice {

namespace fs = std::filesystem;
namespace pb = google::protobuf;

namespace {

// Names sort by time: "<UTC date>-<UTC time>-<sequence>-<kind>.txt".
bool isEntryName(const std::string& name) {
  // The length test comes first because it makes the reads at index 8 and at size() - 4 valid.
  // Files that do not match are neither counted nor deleted by trim.
  return name.size() > 24 && name.compare(name.size() - 4, 4, ".txt") == 0 && name[8] == '-' &&
         std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

// Passes the bytes on until the limit: past it, no more room is given, and the printer stops.
class CappedStream final : public pb::io::ZeroCopyOutputStream {
 public:
  CappedStream(pb::io::ZeroCopyOutputStream& inner, uint64_t limit) : m_inner(inner), m_limit(limit) {}
  bool Next(void** data, int* size) override {
    // The limit is tested before a buffer is handed out, so the last buffer can run past it. With
    // a limit of 100 and a buffer of 8192 bytes, an entry of 150 bytes is never refused here;
    // exceeded() catches it by the byte count.
    if (static_cast<uint64_t>(m_inner.ByteCount()) >= m_limit) {
      m_exceeded = true;
      return false;
    }
    return m_inner.Next(data, size);
  }
  void BackUp(int count) override { m_inner.BackUp(count); }
  int64_t ByteCount() const override { return m_inner.ByteCount(); }
  bool exceeded() const { return m_exceeded || static_cast<uint64_t>(m_inner.ByteCount()) > m_limit; }

 private:
  pb::io::ZeroCopyOutputStream& m_inner;
  const uint64_t m_limit;
  bool m_exceeded = false;
};

// Copies text through the stream's own buffers and gives back the unused tail, so that the next
// writer continues right after it. With buffers of 8192 bytes, a text of 10000 takes 8192, then
// 1808, and backs up 6384.
bool writeAll(pb::io::ZeroCopyOutputStream& out, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    void* data = nullptr;
    int size = 0;
    if (!out.Next(&data, &size)) return false;
    const size_t n = std::min(text.size() - at, static_cast<size_t>(size));
    std::memcpy(data, text.data() + at, n);
    at += n;
    if (n < static_cast<size_t>(size)) out.BackUp(size - static_cast<int>(n));
  }
  return true;
}

// Strings as the text format's UTF-8 escaping prints them (bytes fields escaped whole), a piece at
// a time: escaping works byte by byte, so the pieces join to the same text, and a string of many
// megabytes never has its up to four times larger escaped copy in memory.
class PiecewiseStrings final : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& value, pb::TextFormat::BaseTextGenerator* out) const override {
    print(value, out, true);
  }
  void PrintBytes(const std::string& value, pb::TextFormat::BaseTextGenerator* out) const override {
    print(value, out, false);
  }

 private:
  static void print(const std::string& value, pb::TextFormat::BaseTextGenerator* out, bool keepUtf8) {
    // A UTF-8 character cut between pieces survives because its bytes pass through unchanged, and
    // octal escapes have a fixed three digits, so a digit opening the next piece cannot be read
    // into one. 150000 bytes go out as 65536, 65536 and 18928.
    constexpr size_t kPiece = 64 << 10;
    out->PrintLiteral("\"");
    for (size_t at = 0; at < value.size(); at += kPiece) {
      const std::string piece = value.substr(at, kPiece);
      out->PrintString(keepUtf8 ? pb::strings::Utf8SafeCEscape(piece) : pb::CEscape(piece));
    }
    out->PrintLiteral("\"");
  }
};

}  // namespace

LogFolder::LogFolder(std::string folder, size_t maxFiles, uint64_t maxBytes)
    : m_folder(std::move(folder)), m_maxFiles(maxFiles), m_maxBytes(maxBytes) {}

std::string LogFolder::store(const std::string& kind, const std::string& header, const pb::Message& message) {
  return storeWith(kind, [&](pb::io::ZeroCopyOutputStream& out) {
    pb::TextFormat::Printer printer;
    // The printer takes ownership of the PiecewiseStrings object and deletes it.
    printer.SetDefaultFieldValuePrinter(new PiecewiseStrings);
    return writeAll(out, header) && printer.Print(message, &out);
  });
}

std::string LogFolder::store(const std::string& kind, const std::string& text) {
  return storeWith(kind, [&](pb::io::ZeroCopyOutputStream& out) { return writeAll(out, text); });
}

// The callback runs with the mutex held, so it must not call store on the same folder: that would
// deadlock.
std::string LogFolder::storeWith(const std::string& kind, const Writer& write) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  char sequence[16];
  // The sequence tells apart entries of the same second; the modulo keeps it at six digits so that
  // names stay aligned for sorting.
  std::snprintf(sequence, sizeof sequence, "%06llu", static_cast<unsigned long long>(m_sequence++ % 1000000));
  const std::string name = std::string(stamp) + "-" + sequence + "-" + kind + ".txt";
  utils::writeFileDurablyWith(m_folder + "/" + name, [&](const std::string& file) {
    // There is no O_CREAT, so the file must already exist when this callback runs; O_NOFOLLOW
    // makes a symbolic link in its place an error.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("Could not write '" + file + "': " + std::strerror(errno));
    bool written = false, tooLarge = false;
    int error = 0;
    {
      // The inner scope destroys the stream, which may still write to fd, before fd is closed.
      pb::io::FileOutputStream out(fd);
      CappedStream capped(out, m_maxBytes);
      written = write(capped);
      tooLarge = capped.exceeded();
      // Flush stands first so that it runs even after a failed print; its result counts because
      // buffered bytes may meet a full disk only now.
      written = out.Flush() && written;
      error = out.GetErrno();
    }
    ::close(fd);
    // Tested before written, because a refused buffer also makes the print fail and would
    // otherwise be reported as an I/O error.
    if (tooLarge)
      throw TooLarge("the entry takes more than the " + std::to_string(m_maxBytes) +
                     " bytes that the log folder keeps, as stored");
    if (!written) throw std::runtime_error("Could not write '" + file + "': " + std::strerror(error ? error : EIO));
  });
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
  // If the folder cannot be listed, the error code form yields no entries and nothing is trimmed,
  // so the stored entry still counts as a success.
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
  // Index of the oldest entry still kept. With five entries and a maximum of three files, it moves
  // to 2 and stops, as 5 - 2 is no longer above 3.
  size_t first = 0;
  // The newest entry always stays: it is within the size by itself, since larger ones are refused.
  while (first + 1 < entries.size() && (entries.size() - first > m_maxFiles || total > m_maxBytes)) {
    fs::remove(m_folder + "/" + entries[first].name, ec);
    total -= entries[first].size;
    ++first;
  }
}

}  // namespace accountservice
