#include "app/model/PictureHeader.h"

#include <cstddef>
#include <cstring>

namespace plugindata {

namespace {

using Header = std::optional<PictureHeader>;

class Bytes {
 public:
  explicit Bytes(const std::string& bytes) : m_bytes(bytes) {}
  bool has(std::size_t at, std::size_t count) const { return at <= m_bytes.size() && count <= m_bytes.size() - at; }
  unsigned at(std::size_t i) const { return static_cast<unsigned char>(m_bytes[i]); }
  unsigned big16(std::size_t i) const { return at(i) << 8 | at(i + 1); }
  unsigned little16(std::size_t i) const { return at(i) | at(i + 1) << 8; }
  std::uint32_t big32(std::size_t i) const { return std::uint32_t{big16(i)} << 16 | big16(i + 2); }
  bool equals(std::size_t i, const char* text, std::size_t count) const {
    return has(i, count) && std::memcmp(m_bytes.data() + i, text, count) == 0;
  }

 private:
  const std::string& m_bytes;
};

Header sized(PictureHeader::Format format, std::uint32_t width, std::uint32_t height) {
  // Sizes beyond an int are refused like any other beyond the bound; none claims no pixels.
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
  PictureHeader header;
  header.format = format;
  header.width = static_cast<int>(width);
  header.height = static_cast<int>(height);
  return header;
}

// The signature, then the IHDR chunk, which must come first: length 13, type, width, height.
Header png(const Bytes& b) {
  if (!b.equals(0, "\x89PNG\r\n\x1a\n", 8) || !b.has(8, 16) || b.big32(8) != 13 || !b.equals(12, "IHDR", 4))
    return std::nullopt;
  return sized(PictureHeader::Format::png, b.big32(16), b.big32(20));
}

// Start of image, then marker segments up to the first start of frame, which holds the size.
Header jpeg(const Bytes& b) {
  if (!b.has(0, 2) || b.at(0) != 0xff || b.at(1) != 0xd8) return std::nullopt;
  std::size_t i = 2;
  for (;;) {
    if (!b.has(i, 2) || b.at(i) != 0xff) return std::nullopt;
    while (b.has(i + 1, 1) && b.at(i + 1) == 0xff) ++i;  // fill bytes
    if (!b.has(i + 1, 1)) return std::nullopt;
    const unsigned marker = b.at(i + 1);
    i += 2;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    // A second start of image, the end of image or the scan before any frame: no size.
    if (marker == 0x00 || marker == 0xd8 || marker == 0xd9 || marker == 0xda || !b.has(i, 2)) return std::nullopt;
    const std::size_t length = b.big16(i);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // Length, precision, height, width.
      if (length < 7 || !b.has(i, 7)) return std::nullopt;
      return sized(PictureHeader::Format::jpeg, b.big16(i + 5), b.big16(i + 3));
    }
    i += length;
  }
}

// Signature, screen descriptor (and its colour table), then extension blocks up to the first image
// descriptor, whose size is the one the decoder allocates.
Header gif(const Bytes& b) {
  if (!(b.equals(0, "GIF87a", 6) || b.equals(0, "GIF89a", 6)) || !b.has(6, 7)) return std::nullopt;
  // The decoder reads no further than a screen without a size.
  if (b.little16(6) == 0 || b.little16(8) == 0) return std::nullopt;
  std::size_t i = 13;
  if ((b.at(10) & 0x80) != 0) i += 3 * (std::size_t{2} << (b.at(10) & 7));
  for (;;) {
    if (!b.has(i, 1)) return std::nullopt;
    const unsigned block = b.at(i++);
    if (block == ',') {
      if (!b.has(i, 9)) return std::nullopt;
      return sized(PictureHeader::Format::gif, b.little16(i + 4), b.little16(i + 6));
    }
    if (block != '!' || !b.has(i, 1)) return std::nullopt;  // the trailer, or no GIF block
    ++i;                                                    // the extension's label
    for (;;) {
      if (!b.has(i, 1)) return std::nullopt;
      const std::size_t count = b.at(i++);
      if (count == 0) break;
      i += count;
    }
  }
}

}  // namespace

std::optional<PictureHeader> readPictureHeader(const std::string& bytes) {
  const Bytes b(bytes);
  if (Header header = png(b)) return header;
  if (Header header = jpeg(b)) return header;
  return gif(b);
}

}  // namespace plugindata
