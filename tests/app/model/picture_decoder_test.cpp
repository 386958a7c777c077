// Pictures from outside through the bounded decoders: sound pictures of every PNG colour type and of
// both JPEG processes decode to their pixels; damaged, cut and hostile ones are refused with a reason,
// never a crash, and the costly ones are refused by their bound, not after their cost.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "PictureBytes.h"
#include "app/model/PictureDecoder.h"

namespace {

using plugindata::decodePicture;
using plugindata::DecodedPicture;
using Format = plugindata::PictureHeader::Format;
using namespace picturebytes;

std::string writtenPng(const juce::Image& image) {
  juce::MemoryOutputStream out;
  juce::PNGImageFormat().writeImageToStream(image, out);
  return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

// A 16 x 16 picture of one colour with alpha, as the framework writes it.
std::string smallPng() {
  juce::Image image(juce::Image::ARGB, 16, 16, false);
  image.clear(image.getBounds(),
              juce::Colour(juce::uint8{0x80}, juce::uint8{0x40}, juce::uint8{0x20}, juce::uint8{0xff}));
  return writtenPng(image);
}

std::string pixelOf(const DecodedPicture& picture, int x, int y) {
  const auto* p = picture.rgba.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
  return std::string(reinterpret_cast<const char*>(p), 4);
}

TEST(PictureDecoder, SoundPicturesDecodeToTheirPixels) {
  const std::string grey8 = pngOf(ihdr(5, 3, 8, 0), std::string("\0\x10\x10\x10\x10\x10", 6) + zeroRows(2, 5));
  const std::string palette =
      pngOf(ihdr(2, 1, 8, 3), std::string("\0\x00\x01", 3), 0, 0,
            pngChunk("PLTE", std::string("\xff\x00\x00\x00\x00\xff", 6)) + pngChunk("tRNS", std::string("\x7f", 1)));
  const std::string rgba16 = pngOf(ihdr(1, 1, 16, 6), std::string("\0\x12\x34\x56\x78\x9a\xbc\xff\xff", 9));
  const struct {
    const char* name;
    std::string bytes;
    Format format;
    int width, height;
    int x, y;
    std::string pixel;  // RGBA at x, y
  } cases[] = {
      {"an ARGB PNG the framework wrote", smallPng(), Format::png, 16, 16, 15, 15, "\x80\x40\x20\xff"},
      {"an RGB PNG the framework wrote", written(juce::PNGImageFormat(), 48, 32), Format::png, 48, 32, 0, 0,
       std::string("\0\0\0\xff", 4)},
      {"an 8-bit grey PNG", grey8, Format::png, 5, 3, 4, 0, "\x10\x10\x10\xff"},
      {"a palette PNG with transparency", palette, Format::png, 2, 1, 0, 0, std::string("\xff\0\0\x7f", 4)},
      {"a 16-bit RGBA PNG", rgba16, Format::png, 1, 1, 0, 0, "\x12\x56\x9a\xff"},
      {"an interlaced grey PNG", pngOf(ihdr(13, 11, 8, 0, 1), interlacedZeroRows(13, 11)), Format::png, 13, 11, 12, 10,
       std::string("\0\0\0\xff", 4)},
      {"a baseline JPEG the framework wrote", written(juce::JPEGImageFormat(), 12, 7), Format::jpeg, 12, 7, 11, 6,
       std::string("\0\0\0\xff", 4)},
      {"a grey baseline JPEG", baselineJpeg(24, 16), Format::jpeg, 24, 16, 23, 15, "\x80\x80\x80\xff"},
      {"a progressive JPEG of 6 scans", progressiveJpeg(16, 16, 5), Format::jpeg, 16, 16, 15, 15, "\x80\x80\x80\xff"},
      {"a progressive JPEG of 64 scans", progressiveJpeg(64, 8, 63), Format::jpeg, 64, 8, 0, 0, "\x80\x80\x80\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPicture picture;
    ASSERT_EQ(decodePicture(c.bytes, c.format, picture), "");
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    ASSERT_EQ(picture.rgba.size(), std::size_t(c.width) * c.height * 4);
    const std::string pixel = pixelOf(picture, c.x, c.y);
    // The framework's JPEG writer rounds black to a grey of a few steps.
    if (c.format == Format::jpeg && c.pixel[0] == '\0') {
      EXPECT_LT(static_cast<unsigned char>(pixel[0]), 8);
      EXPECT_EQ(pixel[3], '\xff');
    } else {
      EXPECT_EQ(pixel, c.pixel);
    }
  }
}

struct Refused {
  const char* name;
  std::string bytes;
  Format format;
  const char* reason;  // the start of the refusal (empty: any)
};

std::vector<Refused> hostilePictures() {
  const std::string png = smallPng();
  std::string badCrc = png;
  // A byte of the compressed data: the chunk's check sum no longer matches.
  badCrc[badCrc.size() - 20] = static_cast<char>(badCrc[badCrc.size() - 20] ^ 0x01);
  const std::string wide = written(juce::PNGImageFormat(), 2000, 2000);
  const std::string jpeg = written(juce::JPEGImageFormat(), 64, 64);
  std::string bogusTable = jpeg;
  const std::size_t dqt = bogusTable.find("\xff\xdb");
  bogusTable[dqt + 4] = '\x07';  // a quantisation table number beyond the four a decoder has
  return {
      {"a flipped byte (bad CRC)", badCrc, Format::png, "libpng: "},
      {"a 55-byte cut PNG", png.substr(0, 55), Format::png, "libpng: "},
      {"5,000 bytes of a 2000 x 2000 PNG", wide.substr(0, 5000), Format::png, "libpng: "},
      {"an IHDR alone", kPngSignature + ihdr(16, 16, 8, 6), Format::png, "libpng: "},
      {"a broken 16-bit interlaced 4096 x 4096 PNG",
       kPngSignature + ihdr(4096, 4096, 16, 6, 1) + pngChunk("IDAT", zlibStored(std::string(4000, '\x01'))) +
           pngChunk("IEND", ""),
       Format::png, "libpng: "},
      {"a PNG of 1 x 16,777,216", kPngSignature + ihdr(1, 16777216, 1, 0) + pngChunk("IEND", ""), Format::png,
       "libpng: Invalid IHDR data (Image height exceeds user limit in IHDR)"},
      {"a PNG of 8192 x 16", pngOf(ihdr(8192, 16, 1, 0), zeroRows(16, 1024)), Format::png,
       "libpng: Invalid IHDR data (Image width exceeds user limit in IHDR)"},
      // One chunk larger than the rows could take: the library refuses it before it is read.
      {"a PNG whose compressed data is led by 780,000 empty blocks (3.9 MB)",
       pngOf(ihdr(64, 64, 8, 6), zeroRows(64, 256), 780000), Format::png, "libpng: IDAT: chunk data is too large"},
      {"the same in IDAT chunks of 64 KiB", pngOf(ihdr(64, 64, 8, 6), zeroRows(64, 256), 780000, 65536), Format::png,
       "libpng: the picture's data is larger than its rows uncompressed"},
      {"a PNG in 330,000 IDAT chunks (3.9 MB)",
       pngOf(ihdr(64, 64, 8, 6), zeroRows(64, 256)).substr(0, 33) +
           [] {
             std::string empty;
             for (int i = 0; i < 330000; ++i) empty += pngChunk("IDAT", "");
             return empty;
           }() +
           pngOf(ihdr(64, 64, 8, 6), zeroRows(64, 256)).substr(33),
       Format::png, "libpng: the picture's data is larger than its rows uncompressed"},
      // The library inflates what the image data holds past the rows before it returns the last row.
      {"a 4096 x 4096 grey PNG whose image data goes on for 3.9 GB of zeros (3.9 MB)",
       pngOfStream(ihdr(4096, 4096, 8, 0), zlibZeros(4096u * 4097u + 3900000000u), 65536), Format::png,
       "libpng: takes more processor time than a picture may"},
      {"a 64 x 64 grey PNG whose image data goes on for 1 MB of zeros",
       pngOfStream(ihdr(64, 64, 8, 0), zlibZeros(64u * 65u + (1u << 20)), 65536), Format::png,
       "libpng: IDAT: Too much image data"},
      {"a 64 x 64 grey PNG with bytes after its image data's end",
       pngOfStream(ihdr(64, 64, 8, 0), zlibZeros(64u * 65u) + "after", 65536), Format::png,
       "libpng: IDAT: Extra compressed data"},
      {"a GIF", kGif, Format::gif, "is a GIF"},
      {"a cut JPEG", jpeg.substr(0, jpeg.size() / 2), Format::jpeg, "libjpeg: "},
      {"a JPEG with a bogus table", bogusTable, Format::jpeg, "libjpeg: "},
      {"a JPEG of 8192 x 8", progressiveJpeg(8192, 8, 1), Format::jpeg, "is larger than a picture may be"},
      // Refused by its scans or, on a machine slow enough, by its time: either well before its end.
      {"a progressive 4096 x 4096 JPEG of 2,000 scans", progressiveJpeg(4096, 4096, 2000), Format::jpeg, ""},
      {"a progressive 4096 x 4096 JPEG of 419,000 empty 10-byte scans", progressiveJpeg(4096, 4096, 419000, true),
       Format::jpeg, "libjpeg: "},
      {"a progressive JPEG of 65 scans", progressiveJpeg(64, 8, 64), Format::jpeg, "has more than 64 scans"},
      {"no picture at all", "GIF87a", Format::jpeg, "libjpeg: "},
  };
}

TEST(PictureDecoder, DamagedCutAndHostilePicturesAreRefusedWithAReason) {
  for (const auto& c : hostilePictures()) {
    SCOPED_TRACE(c.name);
    DecodedPicture picture;
    const std::string refused = decodePicture(c.bytes, c.format, picture);
    EXPECT_NE(refused, "");
    EXPECT_EQ(refused.rfind(c.reason, 0), 0u) << refused;
    EXPECT_EQ(picture.width, 0);
    EXPECT_TRUE(picture.rgba.empty());
  }
}

// The processor-time bound stops a decode at its next progress step: a sound progressive picture,
// decoded within a bound far below what it takes, is refused for its time, and within the usual
// bound, on the same thread afterwards, it decodes.
TEST(PictureDecoder, ADecodeBeyondItsProcessorTimeIsRefused) {
  const std::string jpeg = progressiveJpeg(1024, 1024, 20);
  DecodedPicture picture;
  EXPECT_EQ(decodePicture(jpeg, Format::jpeg, picture, 1), "takes more processor time than a picture may");
  EXPECT_EQ(picture.width, 0);
  EXPECT_TRUE(picture.rgba.empty());
  EXPECT_EQ(decodePicture(jpeg, Format::jpeg, picture), "");
  EXPECT_EQ(picture.width, 1024);
}

// The data after its header: an IDAT-heavy picture is refused once its data outgrows its rows, not
// after the decoder inflated it all. One within the bound still decodes.
TEST(PictureDecoder, CompressedDataIsBoundedByWhatTheRowsTake) {
  const std::string rows = zeroRows(64, 256);
  DecodedPicture picture;
  // 200,000 empty blocks: 1 MB, within the rows' size and the trailing allowance.
  EXPECT_EQ(decodePicture(pngOf(ihdr(64, 64, 8, 6), rows, 200000), Format::png, picture), "");
  EXPECT_EQ(picture.width, 64);
  EXPECT_NE(decodePicture(pngOf(ihdr(64, 64, 8, 6), rows, 240000), Format::png, picture), "");
}

// Every single flipped byte of a sound PNG is refused (each chunk carries a check sum, and the
// signature is checked), and every cut of it: none decodes to something else, none crashes.
TEST(PictureDecoder, EveryFlippedByteAndEveryCutOfAPngIsRefused) {
  const std::string png = smallPng();
  for (std::size_t i = 0; i < png.size(); ++i) {
    std::string flipped = png;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x10);
    DecodedPicture picture;
    EXPECT_NE(decodePicture(flipped, Format::png, picture), "") << "flipped at " << i;
    EXPECT_NE(decodePicture(png.substr(0, i), Format::png, picture), "") << "cut at " << i;
  }
}

TEST(PictureDecoder, EveryCutOfAJpegIsRefused) {
  for (const std::string& jpeg :
       {written(juce::JPEGImageFormat(), 12, 7), baselineJpeg(24, 16), progressiveJpeg(16, 16, 5)}) {
    for (std::size_t i = 0; i < jpeg.size(); ++i) {
      DecodedPicture picture;
      EXPECT_NE(decodePicture(jpeg.substr(0, i), Format::jpeg, picture), "") << "cut at " << i;
    }
  }
}

}  // namespace
