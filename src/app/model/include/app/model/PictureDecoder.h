#pragma once
// Decodes a picture from outside (the device icon the settings name) with bounds on everything a
// hostile file can make a decoder spend: the size of the picture, the compressed data behind it, the
// scans of a progressive JPEG, and the processor time. The decoders are Debian's libpng and
// libjpeg-turbo, whose errors end here as a refusal: a damaged file never ends the program. No
// framework code here: the caller hands the pixels on.

#include <cstdint>
#include <string>
#include <vector>

#include "app/model/PictureHeader.h"

namespace plugindata {

// The longest side a picture from outside may have (the pixel bound of PictureHeader.h holds too).
inline constexpr int kMaxPictureSide = 4096;
// Scans of a progressive JPEG: encoders write about ten, and one that refines every band of every
// colour in its own scans fewer than forty; each scan costs a pass over the picture.
inline constexpr int kMaxJpegScans = 64;
// Processor time a decode may take: a sound picture of the largest size takes a few hundred
// milliseconds (bench/app/model/picture_decoder_bench.cpp).
inline constexpr int kMaxDecodeMilliseconds = 1000;
// Bytes a PNG may hold after its header, beyond what its rows take uncompressed (with a quarter more
// for the deflate format's own overhead): the chunks after the picture's data.
inline constexpr std::size_t kMaxPngTrailingBytes = std::size_t{1} << 20;
// Memory libjpeg-turbo may take for a progressive JPEG's coefficients (a picture of the largest size
// in full colour takes 96 MiB).
inline constexpr long kMaxJpegMemory = 160L << 20;

struct DecodedPicture {
  int width = 0;
  int height = 0;
  // Four bytes per pixel, red, green, blue and alpha, not premultiplied; rows top to bottom.
  std::vector<std::uint8_t> rgba;
};

// Decodes the bytes of a PNG or JPEG (by format, as readPictureHeader found it) into picture. Empty
// when it was decoded; otherwise why not ("libpng: IHDR: CRC error", "has more than 64 scans", ...),
// with picture left empty. A GIF is refused: it is never decoded.
std::string decodePicture(const std::string& bytes, PictureHeader::Format format, DecodedPicture& picture);
// The same within another bound of processor time (a test's, which a sound picture reaches).
std::string decodePicture(const std::string& bytes, PictureHeader::Format format, DecodedPicture& picture,
                          int maxDecodeMilliseconds);

}  // namespace plugindata
