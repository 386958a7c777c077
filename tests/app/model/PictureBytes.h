#pragma once
// Picture bytes for the tests: real pictures the framework writes, and headers that claim any size
// with a few bytes of nonsense behind them (PictureFiles.h makes whole files without the framework).

#include <string>

#include <juce_graphics/juce_graphics.h>

#include "PictureFiles.h"

namespace picturebytes {

inline std::string written(juce::ImageFileFormat&& format, int width, int height) {
  juce::MemoryOutputStream out;
  format.writeImageToStream(juce::Image(juce::Image::RGB, width, height, true), out);
  return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

inline std::string pngHeader(unsigned width, unsigned height) {
  return kPngSignature + big32(13) + "IHDR" + big32(width) + big32(height) + std::string("\x08\x06\x00\x00\x00", 5) +
         big32(0) + big32(10) + "IDAT" + std::string(10, 'x');
}

inline std::string jpegFrame(unsigned marker, unsigned width, unsigned height) {
  return std::string("\xff") + static_cast<char>(marker) + big16(17) + "\x08" + big16(height) + big16(width) +
         std::string(10, '\x01');
}
inline const std::string kApp0 =
    std::string("\xff\xe0") + big16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);

// A one-pixel GIF with a transparency extension, as it is commonly served.
inline const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);
inline std::string gifWithFrame(unsigned screenWidth, unsigned width, unsigned height) {
  return "GIF89a" + little16(screenWidth) + little16(1) + std::string("\x00\x00\x00", 3) +
         std::string("!\xfe\x03\x61\x62\x63\x00", 7) + "," + little16(0) + little16(0) + little16(width) +
         little16(height) + std::string("\x00\x02\x02\x44\x01\x00;", 7);
}

}  // namespace picturebytes
