// The loader's readers of what devices answer, under libFuzzer with inputs up to the 64 KiB a
// description may hold: a description gives a port within range and a name without markup, or is
// refused with std::runtime_error; a header's value is part of the message; and what the loader
// prints of any bytes is well-formed UTF-8 with no control character, no bidirectional control and
// no more characters than asked for. With ZHP_FUZZ_WRITE_SEEDS set to a folder, writes its seeds
// there (a sound description, and 64 KiB made of the names the reader looks for) and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceFinder.h"
#include "core/Utf8.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "description fault: %s\n", what);
  std::abort();
}

std::string fill(const std::string& unit, std::size_t bytes) {
  std::string text;
  while (text.size() + unit.size() <= bytes) text += unit;
  return text;
}

void writeSeeds(const std::string& folder) {
  const std::vector<std::string> seeds = {
      "<root><device><friendlyName>Lounge \xe2\x80\xae</friendlyName><zolvans:X_port>50051</zolvans:X_port>"
      "</device></root>",
      "HTTP/1.0 200 OK\r\nContent-Length: 12\r\nLOCATION: http://10.0.0.2/d.xml\r\n\r\n<X_port>1</X_port>",
      "<" + fill("friendlyName>", 65535),
      fill("<X_port", 65536),
      fill("\x1b\xc2\x9b\xe2\x81\xa6", 65536),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    std::ofstream(folder + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
}

// Whether `text` holds a character that a terminal acts on.
bool acted(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const utils::Utf8Sequence s = utils::utf8Sequence(text, at);
    if (!s.valid) return true;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (byte(0) < 0x20 || byte(0) == 0x7f) return true;
    if (s.length == 2 && byte(0) == 0xc2 && byte(1) < 0xa0) return true;   // C1
    if (s.length == 2 && byte(0) == 0xd8 && byte(1) == 0x9c) return true;  // U+061C
    if (s.length == 3 && byte(0) == 0xe2 && byte(1) == 0x80 &&
        (byte(2) == 0x8e || byte(2) == 0x8f || (byte(2) >= 0xaa && byte(2) <= 0xae)))
      return true;  // U+200E, U+200F, U+202A..U+202E
    if (s.length == 3 && byte(0) == 0xe2 && byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9)
      return true;  // U+2066..U+2069
    at += s.length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const filterload::FoundDevice device = filterload::parseDescription(bytes);
    if (device.grpcPort < 1 || device.grpcPort > 65535) fault("a port out of range was read");
    if (device.name.find('<') != std::string::npos) fault("a name holds markup");
    if (device.name.size() > bytes.size()) fault("a name longer than the description");
  } catch (const std::runtime_error&) {
  }
  const std::string value = filterload::headerValue(bytes, "LOCATION");
  if (bytes.find(value) == std::string::npos) fault("a header's value is not in the message");
  // Whole, what a name's first kilobytes hold; cut, what the whole input holds.
  for (const std::size_t most : {std::size_t{8}, std::string::npos}) {
    const std::string printed = filterload::printable(most == std::string::npos ? bytes.substr(0, 4096) : bytes, most);
    if (acted(printed)) fault("what is printed holds something a terminal acts on");
    // Each character printed is at most a six-character escape, and the cut says how long it was.
    if (most != std::string::npos && printed.size() > 6 * most + 32) fault("more was printed than asked for");
  }
  return 0;
}
