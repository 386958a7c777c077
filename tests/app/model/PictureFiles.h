#pragma once
// Picture files made byte by byte, without the framework (the fuzz targets use them too): PNG files
// chunk by chunk with stored deflate data, and grey JPEG files of all-zero coefficients, baseline or
// progressive, with Huffman tables just large enough for them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace picturebytes {

inline std::string big32(unsigned v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string big16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string little16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
inline const std::string kSoi("\xff\xd8", 2);

// ---- PNG files made chunk by chunk ----

inline std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
  return big32(static_cast<unsigned>(data.size())) + type + data + big32(crc32(type + data));
}

inline std::string ihdr(unsigned width, unsigned height, int depth, int colour, int interlace = 0) {
  return pngChunk("IHDR", big32(width) + big32(height) + static_cast<char>(depth) + static_cast<char>(colour) +
                              std::string(2, '\0') + static_cast<char>(interlace));
}

// A zlib stream of stored blocks, after emptyBlocks empty ones (valid deflate, and nothing to inflate).
inline std::string zlibStored(const std::string& data, std::size_t emptyBlocks = 0) {
  std::string out("\x78\x01", 2);
  for (std::size_t i = 0; i < emptyBlocks; ++i) out += std::string("\x00\x00\x00\xff\xff", 5);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
    out += static_cast<char>(at + n == data.size() ? 1 : 0);
    out += little16(static_cast<unsigned>(n)) + little16(static_cast<unsigned>(~n & 0xffff));
    out += data.substr(at, n);
    at += n;
  } while (at < data.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return out + big32(b << 16 | a);
}

// A zlib stream of count zero bytes (count >= 1) at the format's highest ratio, about 1032 to 1: one
// block whose codes are a literal zero (2 bits), a match of 258 bytes at distance 1 (2 bits) and
// the block's end. What a decoder spends on it grows a thousand times faster than its size.
inline std::string zlibZeros(std::size_t count) {
  std::string out("\x78\x01", 2);
  unsigned pending = 0;
  int bits = 0;
  // Header fields and extra bits go least significant bit first; codes most significant bit first.
  const auto put = [&](unsigned value, int n) {
    for (int i = 0; i < n; ++i) {
      pending |= ((value >> i) & 1u) << bits;
      if (++bits == 8) {
        out += static_cast<char>(pending);
        pending = 0;
        bits = 0;
      }
    }
  };
  const auto code = [&](unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) put(value >> i, 1);
  };
  put(1, 1);   // the last block
  put(2, 2);   // with codes of its own
  put(29, 5);  // 286 literal and length codes
  put(0, 5);   // one distance code
  put(14, 4);  // 18 code length codes, in the format's order: 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
  for (const unsigned length : {0u, 0u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 2u, 0u, 2u}) put(length, 3);
  // Code lengths ('18' = 0, '1' = 10, '2' = 11): literal 0 and the end 2 bits, length 258 1 bit,
  // distance 1 1 bit, every other code none.
  code(3, 2);
  code(0, 1), put(138 - 11, 7);
  code(0, 1), put(117 - 11, 7);
  code(3, 2);
  code(0, 1), put(28 - 11, 7);
  code(2, 2);
  code(2, 2);
  // Literal 0 = 10, length 258 = 0, distance 1 = 0, end = 11.
  code(2, 2);
  std::size_t matches = (count - 1) / 258;
  for (; matches > 0 && bits != 0; --matches) put(0, 2);
  out.append(matches / 4, '\0');
  for (matches %= 4; matches > 0; --matches) put(0, 2);
  for (std::size_t i = 0; i < (count - 1) % 258; ++i) code(2, 2);
  code(3, 2);
  if (bits != 0) put(0, 8 - bits);
  return out + big32(static_cast<unsigned>(count % 65521) << 16 | 1u);
}

// A PNG of the given zlib stream, in IDAT chunks of at most idatSize.
inline std::string pngOfStream(const std::string& header, const std::string& z, std::size_t idatSize) {
  std::string png = kPngSignature + header;
  for (std::size_t at = 0; at < z.size(); at += idatSize) png += pngChunk("IDAT", z.substr(at, idatSize));
  return png + pngChunk("IEND", "");
}

// A PNG of the given rows (each with its filter byte), in one IDAT chunk or pieces of at most idatSize.
inline std::string pngOf(const std::string& header, const std::string& rows, std::size_t emptyBlocks = 0,
                         std::size_t idatSize = 0, const std::string& before = {}) {
  const std::string z = zlibStored(rows, emptyBlocks);
  std::string idat;
  if (idatSize == 0) idatSize = z.size();
  for (std::size_t at = 0; at < z.size(); at += idatSize) idat += pngChunk("IDAT", z.substr(at, idatSize));
  return kPngSignature + header + before + idat + pngChunk("IEND", "");
}

// Rows of bytesPerRow zero bytes, filter 0.
inline std::string zeroRows(std::size_t rows, std::size_t bytesPerRow) {
  return std::string(rows * (bytesPerRow + 1), '\0');
}

// The rows of an Adam7-interlaced picture of one byte per pixel, all zero, pass after pass.
inline std::string interlacedZeroRows(unsigned width, unsigned height) {
  static const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const unsigned y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::string rows;
  for (int p = 0; p < 7; ++p) {
    const unsigned w = width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0;
    const unsigned h = height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0;
    if (w != 0 && h != 0) rows += zeroRows(h, w);
  }
  return rows;
}

// ---- JPEG files made marker by marker ----

inline std::string jpegSegment(unsigned marker, const std::string& body) {
  return std::string("\xff") + static_cast<char>(marker) + big16(static_cast<unsigned>(body.size() + 2)) + body;
}

// Entropy-coded bits, with a zero stuffed after every 0xff byte and one bits to fill the last byte.
class JpegBits {
 public:
  void put(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      m_byte = static_cast<unsigned>(m_byte << 1 | ((value >> i) & 1u));
      if (++m_filled == 8) flush();
    }
  }
  std::string finish() {
    while (m_filled != 0) put(1, 1);
    return m_out;
  }

 private:
  void flush() {
    m_out += static_cast<char>(m_byte);
    if ((m_byte & 0xff) == 0xff) m_out += '\0';
    m_byte = 0;
    m_filled = 0;
  }
  std::string m_out;
  unsigned m_byte = 0;
  int m_filled = 0;
};

// A grey progressive JPEG (all coefficients zero: mid-grey) with one DC scan and acScans identical
// AC scans over the whole band. The AC scans are sound, so nothing but their count stops a decoder.
// emptyScans: the AC scans carry no data at all.
inline std::string progressiveJpeg(unsigned width, unsigned height, std::size_t acScans, bool emptyScans = false) {
  const std::size_t blocks = std::size_t{(width + 7) / 8} * ((height + 7) / 8);
  std::string out = kSoi;
  out += jpegSegment(0xdb, std::string(1, '\0') + std::string(64, '\x01'));
  out += jpegSegment(0xc2, std::string("\x08") + big16(height) + big16(width) + std::string("\x01\x01\x11\x00", 4));
  // DC: one symbol (difference 0), code '0'. AC: the fifteen end-of-band runs EOB0..EOB14, 4 bits each.
  std::string dc = std::string(1, '\0') + std::string(1, '\x01') + std::string(15, '\0') + std::string(1, '\0');
  std::string ac = std::string("\x10") + std::string(3, '\0') + std::string(1, '\x0f') + std::string(12, '\0');
  for (unsigned r = 0; r < 15; ++r) ac += static_cast<char>(r << 4);
  out += jpegSegment(0xc4, dc + ac);
  JpegBits dcBits;
  for (std::size_t i = 0; i < blocks; ++i) dcBits.put(0, 1);
  out += jpegSegment(0xda, std::string("\x01\x01\x00\x00\x00\x00", 6)) + dcBits.finish();
  JpegBits acBits;
  for (std::size_t left = blocks; left > 0;) {
    unsigned r = 0;
    while (r < 14 && (std::size_t{2} << r) <= left) ++r;
    const std::size_t run = std::min<std::size_t>(left, (std::size_t{1} << (r + 1)) - 1);
    acBits.put(r, 4);
    if (r > 0) acBits.put(static_cast<unsigned>(run - (std::size_t{1} << r)), static_cast<int>(r));
    left -= run;
  }
  const std::string acScan =
      jpegSegment(0xda, std::string("\x01\x01\x00\x01\x3f\x00", 6)) + (emptyScans ? std::string() : acBits.finish());
  for (std::size_t i = 0; i < acScans; ++i) out += acScan;
  return out + "\xff\xd9";
}

// A grey baseline JPEG (mid-grey): DC and AC tables of one symbol each, two bits a block.
inline std::string baselineJpeg(unsigned width, unsigned height) {
  const std::size_t blocks = std::size_t{(width + 7) / 8} * ((height + 7) / 8);
  std::string out = kSoi;
  out += jpegSegment(0xdb, std::string(1, '\0') + std::string(64, '\x01'));
  out += jpegSegment(0xc0, std::string("\x08") + big16(height) + big16(width) + std::string("\x01\x01\x11\x00", 4));
  const std::string oneSymbol = std::string(1, '\x01') + std::string(15, '\0') + std::string(1, '\0');
  out += jpegSegment(0xc4, std::string(1, '\0') + oneSymbol + std::string("\x10") + oneSymbol);
  JpegBits bits;
  for (std::size_t i = 0; i < blocks; ++i) bits.put(0, 2);
  out += jpegSegment(0xda, std::string("\x01\x01\x00\x00\x3f\x00", 6)) + bits.finish();
  return out + "\xff\xd9";
}

}  // namespace picturebytes
