// The loader's WAV reader under libFuzzer: any bytes are refused with WavError or read into
// channels that the file's own data chunk holds. With ZHP_FUZZ_WRITE_SEEDS set to a folder,
// writes valid files there as seeds and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "WavFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes wav(unsigned tag, unsigned channels, unsigned bits, std::size_t frames, bool trailing) {
  Bytes body = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  put(body, 16, 4);
  put(body, tag, 2);
  put(body, channels, 2);
  put(body, 48000, 4);
  put(body, 48000 * channels * bits / 8, 4);
  put(body, channels * bits / 8, 2);
  put(body, bits, 2);
  const std::size_t size = frames * channels * bits / 8;
  body.insert(body.end(), {'d', 'a', 't', 'a'});
  put(body, static_cast<std::uint32_t>(size), 4);
  for (std::size_t i = 0; i < size; ++i) body.push_back(static_cast<std::uint8_t>(i * 37 % 251) & 0x3F);
  if (size & 1u) body.push_back(0);
  if (trailing) {
    body.insert(body.end(), {'L', 'I', 'S', 'T', 8, 0, 0, 0, 'I', 'N', 'F', 'O', 1, 2, 3, 4});
  }
  Bytes file = {'R', 'I', 'F', 'F'};
  put(file, static_cast<std::uint32_t>(body.size()), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

void writeSeeds(const char* folder) {
  const Bytes seeds[] = {wav(3, 2, 32, 8, false), wav(1, 1, 16, 5, true), wav(1, 2, 24, 3, true),
                         wav(3, 1, 32, 4, true)};
  int n = 0;
  for (const Bytes& seed : seeds) {
    const std::string path = std::string(folder) + "/seed" + std::to_string(n++) + ".wav";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(seed.data(), 1, seed.size(), f);
      std::fclose(f);
    }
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
  try {
    const filterload::WavFile f = filterload::WavFile::parse(data, size, "f.wav");
    if (f.channels.empty() || f.channels.size() > filterload::WavFile::kMaxChannels) std::abort();
    const std::size_t frames = f.channels[0].size();
    for (const auto& channel : f.channels) {
      if (channel.size() != frames) std::abort();
    }
    // The samples come out of the file's bytes: never more than it holds after the smallest header.
    if (size < 44 || frames * f.channels.size() * static_cast<std::size_t>(f.bits / 8) > size - 44) std::abort();
  } catch (const filterload::WavError&) {
  }
  return 0;
}
