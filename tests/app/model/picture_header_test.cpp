// The size a picture's header claims, read before any decoder allocates it: real pictures, headers
// that claim huge sizes, and headers cut short or out of order.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <juce_graphics/juce_graphics.h>

#include "PictureBytes.h"
#include "app/model/PictureHeader.h"

namespace {

using plugindata::PictureHeader;
using plugindata::readPictureHeader;
using Format = PictureHeader::Format;
using namespace picturebytes;

// Apart from the two pictures written here, the rows are mostly bare headers or cut and rearranged
// pieces, so a claim of 30000 x 30000 pixels costs the test no memory.
TEST(PictureHeader, ClaimedSizesAreReadFromTheHeaderAlone) {
  const std::string png = written(juce::PNGImageFormat(), 300, 200);
  const std::string jpeg = written(juce::JPEGImageFormat(), 12, 7);
  const struct {
    const char* name;
    // Where a cut falls decides what is missing. The first 20 bytes of a PNG are the signature
    // (8), the chunk's length and type (8) and the width (4), so the height is gone and the header
    // must be refused.
    std::string bytes;
    std::optional<Format> format;  // nullopt: no picture
    // Used just for rows that have a format. The largest PNG row, 0x7fffffff, is also the largest
    // value a 32-bit int holds; one more, 0x80000000, must be refused and not come out negative.
    // For a GIF, a frame larger than the screen decides: a screen of one pixel with a 65535 x
    // 65535 frame counts as 65535 x 65535.
    int width, height;
  } cases[] = {
      {"a PNG", png, Format::png, 300, 200},
      {"a JPEG", jpeg, Format::jpeg, 12, 7},
      {"a GIF", kGif, Format::gif, 1, 1},
      {"a PNG claiming 30000 x 30000", pngHeader(30000, 30000), Format::png, 30000, 30000},
      {"a PNG claiming the largest size", pngHeader(0x7fffffff, 0x7fffffff), Format::png, 0x7fffffff, 0x7fffffff},
      {"a JPEG claiming 65535 x 65535", kSoi + kApp0 + jpegFrame(0xc0, 65535, 65535), Format::jpeg, 65535, 65535},
      {"a progressive JPEG behind fill bytes", kSoi + "\xff\xff" + jpegFrame(0xc2, 40000, 30000), Format::jpeg, 40000,
       30000},
      {"a GIF of one-pixel screen with a 65535 x 65535 frame", gifWithFrame(1, 65535, 65535), Format::gif, 65535,
       65535},
      // Cut short, out of order or empty.
      {"a PNG cut in its header", png.substr(0, 20), std::nullopt, 0, 0},
      {"a PNG signature alone", kPngSignature, std::nullopt, 0, 0},
      {"a PNG of no pixels", pngHeader(0, 100), std::nullopt, 0, 0},
      {"a PNG beyond 31 bits", pngHeader(0x80000000u, 1), std::nullopt, 0, 0},
      {"a PNG whose first chunk is no header", kPngSignature + big32(13) + "IDAT" + pngHeader(1, 1).substr(16),
       std::nullopt, 0, 0},
      {"a PNG with a damaged signature", "\x89PNG\r\n\x1a\x0b" + pngHeader(1, 1).substr(8), std::nullopt, 0, 0},
      {"a JPEG cut in its frame", (kSoi + kApp0 + jpegFrame(0xc0, 10, 10)).substr(0, 26), std::nullopt, 0, 0},
      {"a JPEG cut in a segment", kSoi + kApp0.substr(0, 8), std::nullopt, 0, 0},
      {"a JPEG whose segment runs past its end", kSoi + "\xff\xe1" + big16(60000) + jpegFrame(0xc0, 10, 10),
       std::nullopt, 0, 0},
      {"a JPEG scan before any frame", kSoi + "\xff\xda" + big16(2) + jpegFrame(0xc0, 10, 10), std::nullopt, 0, 0},
      {"a JPEG without a frame", kSoi + kApp0 + "\xff\xd9", std::nullopt, 0, 0},
      {"a JPEG with bytes between its segments", kSoi + kApp0 + "junk" + jpegFrame(0xc0, 10, 10), std::nullopt, 0, 0},
      {"a JPEG frame of no lines", kSoi + jpegFrame(0xc0, 10, 0), std::nullopt, 0, 0},
      {"a GIF cut in its frame", kGif.substr(0, 30), std::nullopt, 0, 0},
      {"a GIF cut in its colour table", kGif.substr(0, 15), std::nullopt, 0, 0},
      {"a GIF of no screen", "GIF89a" + little16(0) + little16(1) + kGif.substr(10), std::nullopt, 0, 0},
      {"a GIF of no frame", kGif.substr(0, 19) + ";", std::nullopt, 0, 0},
      {"a GIF extension without its end", kGif.substr(0, 19) + "!\xfe\x40" + std::string(10, 'a'), std::nullopt, 0, 0},
      {"text", "not a picture at all", std::nullopt, 0, 0},
      {"nothing", "", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PictureHeader> header = readPictureHeader(c.bytes);
    // Fatal on a mismatch, because the lines below dereference both optionals. It also ends the
    // whole test, so later rows are not run after such a failure.
    ASSERT_EQ(header.has_value(), c.format.has_value());
    // A row that is rightly refused has no size left to compare.
    if (!header) continue;
    EXPECT_EQ(header->format, *c.format);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
}

// The size read is the one the framework's decoder gives the picture (GIFs are never decoded: that
// decoder reads outside its buffer).
TEST(PictureHeader, RealPicturesDecodeToTheSizeTheirHeaderClaims) {
  // Width and height differ in both pictures, so a reader that swapped them would be caught.
  for (const std::string& bytes :
       {written(juce::PNGImageFormat(), 33, 17), written(juce::JPEGImageFormat(), 640, 480)}) {
    const std::optional<PictureHeader> header = readPictureHeader(bytes);
    ASSERT_TRUE(header.has_value());
    const juce::Image image = juce::ImageFileFormat::loadFrom(bytes.data(), bytes.size());
    // An invalid image has no size worth comparing, so a failed decode stops the test here instead
    // of showing up as a wrong width.
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), header->width);
    EXPECT_EQ(image.getHeight(), header->height);
  }
}

}  // namespace
