// Fuzz target over the conversion of outside bytes to framework strings: whatever the bytes, the
// string is well-formed UTF-8 that the framework decodes and copies to the same text, a well-formed
// input without NUL comes through unchanged, and the standard-string form says the same.
//
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes its seed corpus there and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/base/OutsideText.h"
#include "core/Utf8.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "outside text fault: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    const std::vector<std::string> seeds = {
        "wrong e-mail or password",
        "K\xc3\xbc"
        "che \xe2\x82\xac \xf0\x9f\x8e\xb5",
        "the service says: no way \xc0\xbc\xc0\xbc\xe0\x80\xbc\xf0\x80\x80\xbc\xc0\xa1",
        "\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82\xff\x80",
        std::string("a\0b", 3),
    };
    for (std::size_t i = 0; i < seeds.size(); ++i)
      std::ofstream(std::string(folder) + "/seed-" + std::to_string(i), std::ios::binary) << seeds[i];
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const juce::String text = outside::text(bytes);
  const std::string held = text.toRawUTF8();
  if (utils::utf8InvalidAt(held) != std::string::npos) fault("the string is not well-formed UTF-8");
  if (held != outside::utf8(bytes)) fault("the two forms differ");
  if (bytes.find('\0') == std::string::npos && utils::utf8InvalidAt(bytes) == std::string::npos && held != bytes)
    fault("well-formed text was changed");
  // The framework's own copies (one decodes to size its buffer, one copies the bytes) agree.
  const juce::String copied(juce::CharPointer_UTF8(text.toRawUTF8()));
  if (copied.toStdString() != held) fault("the framework's copy differs");
  if (static_cast<std::size_t>(text.getNumBytesAsUTF8()) != held.size()) fault("the byte count differs");
  return 0;
}
