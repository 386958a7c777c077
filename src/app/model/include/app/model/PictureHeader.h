#pragma once
// What a picture's header claims, read without decoding it. The decoders allocate the whole
// picture from the width and height in its header before they look at its data: a file of a few
// kilobytes that claims 30000 x 30000 pixels costs gigabytes. Only the formats the framework
// decodes (PNG, JPEG, GIF) are known.

#include <cstdint>
#include <optional>
#include <string>

namespace plugindata {

// The most pixels a picture from outside may claim to be decoded: 4096 x 4096, 64 MB decoded.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{4096} * 4096;

struct PictureHeader {
  enum class Format { png, jpeg, gif };
  Format format = Format::png;
  // The size the decoder allocates: for a GIF that of its first frame, which may differ from the
  // screen size its header names first.
  int width = 0;
  int height = 0;

  std::int64_t pixels() const { return std::int64_t{width} * height; }
};

// The format and size of the picture in bytes; nullopt when they are no PNG, JPEG or GIF, end
// before the size, or claim no pixels.
std::optional<PictureHeader> readPictureHeader(const std::string& bytes);

}  // namespace plugindata
