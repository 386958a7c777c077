/*
 * Reads a whole file into memory under a size cap, and measures how deeply the XML elements of a
 * text are nested without building a document. The reader tells a missing file, which is a plain
 * false, from one it refuses, which throws FileRefused. The nesting scan is one forward pass
 * without recursion, so deep input costs no stack.
 */
#include "core/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/ScopeGuard.h"

namespace utils {

bool readBoundedFile(const std::string& path, std::size_t maxBytes, std::string& content) {
  // Non-blocking: opening a FIFO must not wait for a writer before the type check refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw FileRefused("Could not open '" + path + "': " + std::strerror(errno));
  }
  const util::ScopeGuard closing([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileRefused("Could not inspect '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw FileRefused("'" + path + "' is no regular file");
  const auto tooLarge = [&] {
    return FileRefused("'" + path + "' is larger than " + std::to_string(maxBytes) + " bytes");
  };
  // Only an early refusal: the size can change before the reads, so the loop checks again.
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) throw tooLarge();
  content.clear();
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileRefused("Could not read '" + path + "': " + std::strerror(errno));
    }
    // Compared by subtraction, which cannot wrap because content never exceeds maxBytes: with a
    // cap of 10 and 8 bytes held, a read of 3 is refused.
    if (static_cast<std::size_t>(n) > maxBytes - content.size()) throw tooLarge();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Counts tags without checking that they match: an element holding one empty element gives 2. The
// scan ends at the first level past stopAt, so a deeper text reports stopAt + 1.
std::size_t xmlNesting(const std::string& text, std::size_t stopAt) {
  std::size_t depth = 0, deepest = 0;
  const std::size_t size = text.size();
  // The position after the first occurrence of end at or past from; the text's end when none.
  const auto after = [&](std::size_t from, const char* end) {
    const std::size_t at = text.find(end, from);
    return at == std::string::npos ? size : at + std::strlen(end);
  };
  std::size_t i = 0;
  while (i < size) {
    const std::size_t open = text.find('<', i);
    if (open == std::string::npos) break;
    if (text.compare(open, 4, "<!--") == 0) {
      i = after(open + 4, "-->");
    } else if (text.compare(open, 9, "<![CDATA[") == 0) {
      i = after(open + 9, "]]>");
    } else if (open + 1 < size && (text[open + 1] == '?' || text[open + 1] == '!')) {
      i = after(open + 2, ">");
    } else if (open + 1 < size && text[open + 1] == '/') {
      if (depth > 0) --depth;
      i = after(open + 2, ">");
    } else {
      // A start tag: to its closing '>', past quoted attribute values.
      std::size_t j = open + 1;
      char quote = 0;
      for (; j < size; ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // An empty element counts as a level for the maximum but is closed at once. A tag without
      // its closing '>' runs to the end of the text, still counts, and ends the scan.
      const bool empty = j < size && j > open + 1 && text[j - 1] == '/';
      ++depth;
      if (depth > deepest) deepest = depth;
      if (deepest > stopAt) break;
      if (empty) --depth;
      i = j + 1;
    }
  }
  return deepest;
}

}  // namespace utils
