// Fuzz target over the device picture's reader: whatever bytes a picture file holds, the header
// reader and both bounded decoders read only inside their buffers, and a decoder either refuses
// with a reason and no pixels, or gives pixels within the picture bounds.
//
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes sound pictures there as a seed corpus and
// exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "PictureFiles.h"
#include "app/model/PictureDecoder.h"
#include "app/model/PictureHeader.h"

namespace {

using namespace picturebytes;
using Format = plugindata::PictureHeader::Format;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "picture fuzz: %s\n", what);
    std::abort();
  }
}

void writeSeeds(const char* folder) {
  const std::vector<std::pair<const char*, std::string>> seeds = {
      {"grey.png", pngOf(ihdr(5, 3, 8, 0), zeroRows(3, 5))},
      {"palette.png",
       pngOf(ihdr(2, 1, 8, 3), std::string("\0\x00\x01", 3), 0, 0,
             pngChunk("PLTE", std::string("\xff\x00\x00\x00\x00\xff", 6)) + pngChunk("tRNS", std::string("\x7f", 1)))},
      {"rgba16.png", pngOf(ihdr(1, 1, 16, 6), std::string("\0\x12\x34\x56\x78\x9a\xbc\xff\xff", 9))},
      {"interlaced.png", pngOf(ihdr(13, 11, 8, 0, 1), interlacedZeroRows(13, 11))},
      {"rgba.png", pngOf(ihdr(8, 8, 8, 6), zeroRows(8, 32), 2, 40)},
      // Image data past the rows: 1 MB more zeros, and bytes after the stream's end.
      {"longer.png", pngOfStream(ihdr(64, 64, 8, 0), zlibZeros(64u * 65u + (1u << 20)), 512)},
      {"after.png", pngOfStream(ihdr(64, 64, 8, 0), zlibZeros(64u * 65u) + "after", 512)},
      {"baseline.jpg", baselineJpeg(24, 16)},
      {"progressive.jpg", progressiveJpeg(16, 16, 5)},
  };
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(folder) + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "seed not written");
    std::fclose(file);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (const auto header = plugindata::readPictureHeader(bytes)) require(header->pixels() > 0, "a header of no pixels");
  for (Format format : {Format::png, Format::jpeg}) {
    plugindata::DecodedPicture picture;
    const std::string refused = plugindata::decodePicture(bytes, format, picture);
    if (!refused.empty()) {
      require(picture.width == 0 && picture.height == 0 && picture.rgba.empty(), "pixels beside a refusal");
      continue;
    }
    require(picture.width > 0 && picture.height > 0, "a decoded picture of no pixels");
    require(picture.width <= plugindata::kMaxPictureSide && picture.height <= plugindata::kMaxPictureSide,
            "a decoded picture beyond the bounds");
    require(picture.rgba.size() == std::size_t(picture.width) * std::size_t(picture.height) * 4,
            "pixels of another size than the picture");
  }
  return 0;
}
