#pragma once
// Impulse responses from WAV files: RIFF/WAVE with a "fmt " chunk of PCM (16 or 24 bit), IEEE
// float (32 bit) or WAVE_FORMAT_EXTENSIBLE naming one of those, and a "data" chunk. The bytes come
// from outside: every size and count is checked against what is really there before it is used,
// and anything the loader cannot read is refused with one line that says why.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace filterload {

class WavError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WavFile {
  int rate = 0;
  int bits = 0;
  bool isFloat = false;
  // One vector per channel, all of the same length, values as the file holds them (full scale 1.0).
  std::vector<std::vector<float>> channels;

  static constexpr int kMaxChannels = 64;
  static constexpr std::size_t kMaxFrames = std::size_t(1) << 22;  // 87 s at 48 kHz: far beyond any filter
  static constexpr std::size_t kMaxFileBytes = std::size_t(256) << 20;

  // The file's content; `name` only goes into the error texts. Throws WavError.
  static WavFile parse(const std::uint8_t* data, std::size_t size, const std::string& name);
  // Reads and parses a file (refusing one larger than kMaxFileBytes). Throws WavError.
  static WavFile read(const std::string& path);
};

// The content of a regular file of at most maxBytes; anything else (a directory, a pipe that would
// wait for a writer, a device) is refused with WavError naming the path and what it is. `what`
// names what the file should be ("a WAV file") in those texts.
std::vector<std::uint8_t> readRegularFile(const std::string& path, std::size_t maxBytes, const std::string& what);

}  // namespace filterload
