// Fuzz target over what a REST client sends as text: the query of a request and a JSON value
// (a configuration value). Byte 0 picks the reader, the rest is its input.
//
// Query (byte 0 even): the split either refuses the text, and then the text holds a NUL or an escape
// that is not "%" with two hex digits or that stands for NUL, or it gives arguments that are each named,
// free of NUL, and read back unchanged from a query written from them.
// JSON (byte 0 odd): the reader either refuses the text with std::invalid_argument, and then the
// text is no JSON, nests deeper than the bound or holds a number no double holds, or it gives a
// value within the bound that reads back unchanged from its own text.
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes seed inputs there and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerInternal.h"
#include "rest/JsonValue.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "REST input fault: %s\n", what);
  std::abort();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hasBadEscape(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') return true;
    if (text[i] != '%') continue;
    if (text.size() - i < 3) return true;
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return true;
    if (text[i + 1] == '0' && text[i + 2] == '0') return true;
    i += 2;
  }
  return false;
}

std::string encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void query(const std::string& text) {
  std::map<std::string, std::string> arguments;
  const bool read = siesta::server::parseQuery(text, arguments);
  if (read == hasBadEscape(text)) fault(read ? "a bad escape was read" : "a good query was refused");
  if (!read) return;
  size_t pairs = 1;
  for (char c : text) pairs += c == '&';
  if (arguments.size() > pairs) fault("more arguments than pairs");
  std::string again;
  for (const auto& [name, value] : arguments) {
    if (name.empty() || value.empty()) fault("an argument without a name or a value");
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) fault("NUL in an argument");
    if (!again.empty()) again += '&';
    again += encoded(name) + "=" + encoded(value);
  }
  std::map<std::string, std::string> reread;
  if (!siesta::server::parseQuery(again, reread) || reread != arguments) fault("arguments do not read back");
}

void json(const std::string& text) {
  nlohmann::json value;
  try {
    value = rest::readJsonValue(text);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (rest::jsonDepth(value) > rest::kMaxJsonDepth) fault("a value deeper than the bound");
  const std::string written = value.dump();  // throws, and so aborts, on text that is not UTF-8
  nlohmann::json reread;
  try {
    reread = rest::readJsonValue(written);
  } catch (const std::invalid_argument&) {
    fault("a value's own text is refused");
  }
  if (reread != value) fault("a value does not read back");
}

void writeSeeds(const char* folder) {
  const std::vector<std::string> seeds = {
      std::string("\0a=1&b=%41&c=x+y", 16),
      std::string("\0", 1) + std::string(4000, 'a'),
      std::string("\0", 1) + "q=%C0%BC&r=%ED%A0%80&s=%F4%90%80%80",
      std::string("\0", 1) + "a=%zz&b=%4",
      std::string("\0", 1) + "a=1%00",
      std::string("\0", 1) + "&&==&a==b&=c&d",
      "\x01{\"a\":[1,2.5,\"x\",true,null,{\"b\":-1e300}]}",
      "\x01" + std::string(100000, '['),
      "\x01{\"speakerInfo\": ['\"', " + std::string(5000, '['),
      "\x01" +
          [] {
            std::string s;
            for (int i = 0; i < 40; ++i) s += "{\"a\":";
            s += "1";
            for (int i = 0; i < 40; ++i) s += "}";
            return s;
          }(),
      "\x01\"\xc0\xbc\xed\xa0\x80\"",
      "\x01\"\\ud800\"",
      "\x01 1e400 ",
  };
  int n = 0;
  for (const auto& seed : seeds) {
    std::ofstream(std::string(folder) + "/seed-" + std::to_string(n++), std::ios::binary) << seed;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    query(text);
  else
    json(text);
  return 0;
}
