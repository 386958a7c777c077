/*
 * Turns a WAV file into one float vector per channel, in three stages that each throw WavError on
 * the first thing they cannot accept. readRegularFile brings the whole file into memory, parse
 * walks its chunks to find one format and one data chunk, and sample converts each stored value to
 * float. The format has to be known before the data is accepted, since its frame size decides how
 * the bytes divide into frames. The samples are copied out, so the result does not depend on the
 * byte buffer.
 */
#include "WavFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace filterload {
namespace {

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;
// The tail of the KSDATAFORMAT_SUBTYPE GUIDs; the first two bytes are the plain format tag.
constexpr std::uint8_t kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Built byte by byte, lowest first, so neither the host's byte order nor the alignment of p
// matters; chunk bodies can start at any address.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Format {
  std::uint16_t tag = 0;
  int channels = 0;
  std::uint32_t rate = 0;
  int bits = 0;
  int blockAlign = 0;
};

// The caller guarantees that size bytes are readable at body. A Format that comes back has at
// least one channel and 16 bits, so blockAlign is never zero and parse may divide by it.
Format readFormat(const std::uint8_t* body, std::uint32_t size, const std::string& name) {
  if (size < 16) throw WavError(name + ": the format chunk is too short (" + std::to_string(size) + " bytes)");
  Format f;
  f.tag = u16(body);
  f.channels = u16(body + 2);
  f.rate = u32(body + 4);
  f.blockAlign = u16(body + 12);
  f.bits = u16(body + 14);
  if (f.tag == kExtensible) {
    // The subtype GUID fills bytes 24 to 39, so the two reads below need all 40.
    if (size < 40) throw WavError(name + ": the extensible format chunk is too short");
    if (std::memcmp(body + 26, kSubtypeTail, sizeof kSubtypeTail) != 0)
      throw WavError(name + ": unknown sample format (extensible subtype)");
    // From here the extensible form is treated as the plain format it names, and the checks below
    // apply to both.
    f.tag = u16(body + 24);
  }
  if (f.tag != kPcm && f.tag != kFloat)
    throw WavError(name + ": sample format " + std::to_string(f.tag) +
                   " is not supported (32-bit float or 16/24-bit PCM)");
  if ((f.tag == kPcm && f.bits != 16 && f.bits != 24) || (f.tag == kFloat && f.bits != 32))
    throw WavError(name + ": " + std::to_string(f.bits) + "-bit " + (f.tag == kFloat ? "float" : "PCM") +
                   " samples are not supported (32-bit float or 16/24-bit PCM)");
  if (f.channels < 1 || f.channels > WavFile::kMaxChannels)
    throw WavError(name + ": " + std::to_string(f.channels) + " channels");
  if (f.rate < 1000 || f.rate > 768000) throw WavError(name + ": sample rate " + std::to_string(f.rate) + " Hz");
  // Six channels of 24 bits must give 6 * 3 = 18. parse finds samples by channel count and width,
  // which is right only if frames have no padding.
  if (f.blockAlign != f.channels * (f.bits / 8))
    throw WavError(name + ": the frame size " + std::to_string(f.blockAlign) + " does not match " +
                   std::to_string(f.channels) + " channels of " + std::to_string(f.bits) + " bits");
  return f;
}

float sample(const std::uint8_t* p, const Format& f) {
  if (f.tag == kFloat) {
    float v;
    const std::uint32_t word = u32(p);
    std::memcpy(&v, &word, sizeof v);
    return v;
  }
  // The cast to a signed type gives the sign: 0x8000 becomes -32768 and so -1.0, while 0x7FFF
  // stays just below 1.0.
  if (f.bits == 16) return static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
  // 24 bits: sign-extend through the top byte of a 32-bit word.
  const std::uint32_t word = (static_cast<std::uint32_t>(p[0]) << 8) | (static_cast<std::uint32_t>(p[1]) << 16) |
                             (static_cast<std::uint32_t>(p[2]) << 24);
  // The low byte of word is zero, so the division by 256 is exact: FF FF FF gives 0xFFFFFF00,
  // which is -256, then -1, then -1/8388608.
  return static_cast<float>(static_cast<std::int32_t>(word) / 256) / 8388608.0f;
}

}  // namespace

WavFile WavFile::parse(const std::uint8_t* data, std::size_t size, const std::string& name) {
  // Comes before any access to data, which may be null for an empty vector.
  if (size == 0) throw WavError(name + ": the file is empty");
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    throw WavError(name + ": not a WAV file (no RIFF/WAVE header)");
  Format format;
  bool haveFormat = false;
  const std::uint8_t* samples = nullptr;
  std::size_t sampleBytes = 0;
  // The RIFF size is not trusted: chunks are walked up to the real end of the file.
  std::size_t pos = 12;
  // pos never passes size, because a step is taken only if it fits, so the unsigned subtraction
  // cannot wrap. Fewer than 8 bytes left over cannot hold a chunk header and are ignored.
  while (size - pos >= 8) {
    const std::uint8_t* chunk = data + pos;
    const std::uint32_t chunkSize = u32(chunk + 4);
    // Compared with what remains rather than added to pos, so a huge claimed size cannot overflow
    // the sum.
    if (chunkSize > size - pos - 8) {
      throw WavError(name + ": the \"" + std::string(reinterpret_cast<const char*>(chunk), 4) + "\" chunk claims " +
                     std::to_string(chunkSize) + " bytes but the file ends after " + std::to_string(size - pos - 8));
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (haveFormat) throw WavError(name + ": two format chunks");
      format = readFormat(chunk + 8, chunkSize, name);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) throw WavError(name + ": the data chunk comes before the format chunk");
      if (samples != nullptr) throw WavError(name + ": two data chunks");
      samples = chunk + 8;
      sampleBytes = chunkSize;
    }
    // Chunks are padded to an even size; a missing pad byte at the very end is tolerated.
    const std::size_t step = 8 + static_cast<std::size_t>(chunkSize) + (chunkSize & 1u);
    // A last chunk of 5 bytes with no pad has 13 bytes left but a step of 14; it has already been
    // handled above, so the walk just ends.
    if (step > size - pos) break;
    pos += step;
  }
  if (!haveFormat) throw WavError(name + ": no format chunk");
  // A data chunk of zero bytes still sets samples, so it passes here and is refused below as
  // having no samples.
  if (samples == nullptr) throw WavError(name + ": no data chunk");
  if (sampleBytes % static_cast<std::size_t>(format.blockAlign) != 0)
    throw WavError(name + ": the data chunk does not hold a whole number of frames");
  const std::size_t frames = sampleBytes / static_cast<std::size_t>(format.blockAlign);
  if (frames == 0) throw WavError(name + ": no samples");
  if (frames > kMaxFrames)
    throw WavError(name + ": " + std::to_string(frames) + " frames is far too long for a filter (at most " +
                   std::to_string(kMaxFrames) + ")");

  WavFile wav;
  wav.rate = static_cast<int>(format.rate);
  wav.bits = format.bits;
  wav.isFloat = format.tag == kFloat;
  wav.channels.assign(static_cast<std::size_t>(format.channels), std::vector<float>(frames));
  const std::size_t width = static_cast<std::size_t>(format.bits / 8);
  for (std::size_t n = 0; n < frames; ++n) {
    for (int c = 0; c < format.channels; ++c) {
      // Samples are interleaved: in 16-bit stereo, frame 3 of the second channel lies at (3 * 2 +
      // 1) * 2 = byte 14.
      const float v = sample(samples + (n * static_cast<std::size_t>(format.channels) + c) * width, format);
      // Only float files can fail this, as PCM values lie within -1.0 to 1.0.
      if (!std::isfinite(v) || std::fabs(v) > 1.0e6f)
        throw WavError(name + ": sample " + std::to_string(n) + " of channel " + std::to_string(c + 1) +
                       " is not a usable number");
      wav.channels[static_cast<std::size_t>(c)][n] = v;
    }
  }
  return wav;
}

std::vector<std::uint8_t> readRegularFile(const std::string& path, std::size_t maxBytes, const std::string& what) {
  // Without blocking: opening a pipe for reading would otherwise wait for a writer for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw WavError(path + ": cannot open the file (" + std::strerror(errno) + ")");
  // Closes the descriptor on every way out, including the throws below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat info {};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) throw WavError(path + ": cannot read the file (" + std::strerror(errno) + ")");
  if (S_ISDIR(info.st_mode)) throw WavError(path + ": a directory, not " + what);
  if (!S_ISREG(info.st_mode)) throw WavError(path + ": not a regular file (a pipe, a device or a socket), not " + what);
  // Checked before the buffer is allocated, so maxBytes also bounds the memory taken.
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes)
    throw WavError(path + ": the file is too large (" + std::to_string(info.st_size) + " bytes; " + what +
                   " here is at most " + std::to_string(maxBytes) + ")");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  // A file that shrinks while it is read ends where it ends; one that grows is read as it was.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A signal interrupted the read before any byte arrived; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WavError(path + ": cannot read the file (" + std::strerror(errno) + ")");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the zero-filled rest after an early end, so the size tells callers how much was really
  // read.
  bytes.resize(got);
  return bytes;
}

WavFile WavFile::read(const std::string& path) {
  const std::vector<std::uint8_t> bytes = readRegularFile(path, kMaxFileBytes, "a WAV file");
  return parse(bytes.data(), bytes.size(), path);
}

}  // namespace filterload
