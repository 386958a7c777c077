// Fuzz target over reading an SSDP request as the announcer does: the datagram's lines, then its
// headers. Whatever the bytes (at most one datagram's 4,096), the lines are the trimmed, non-empty
// pieces that end with a line feed, in order and each inside the datagram; the headers are the
// first of each name among those lines, named in upper case, with trimmed values, none holding a
// line feed.
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes seed inputs there and exits.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "server/TextUtilities.h"

namespace {

constexpr size_t kMaxDatagram = 4096;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "SSDP request fault: %s\n", what);
  std::abort();
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool trimmed(const std::string& text) { return text.empty() || (!isSpace(text.front()) && !isSpace(text.back())); }

void read(const std::string& datagram) {
  const std::vector<std::string> lines = utility::split_lines(datagram, '\n');
  size_t from = 0;
  for (const auto& line : lines) {
    if (line.empty() || !trimmed(line)) fault("a line that is empty or not trimmed");
    if (line.find('\n') != std::string::npos) fault("a line feed inside a line");
    const size_t at = datagram.find(line, from);
    if (at == std::string::npos) fault("a line that is not in the datagram, in order");
    const size_t end = datagram.find('\n', at + line.size());
    if (end == std::string::npos) fault("a line from the unterminated tail");
    from = at + line.size();
  }
  const utility::HeaderMap headers = utility::extract_headers(lines);
  if (headers.size() > lines.size()) fault("more headers than lines");
  utility::HeaderMap first;
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? line : utility::to_upper(utility::trim(line.substr(0, colon)));
    if (name.empty()) continue;
    first.emplace(std::move(name), colon == std::string::npos ? std::string() : utility::trim(line.substr(colon + 1)));
  }
  if (first != headers) fault("the headers are not the first line of each name");
  for (const auto& [name, value] : headers) {
    if (!trimmed(value) || value.find('\n') != std::string::npos) fault("a value not trimmed or with a line feed");
  }
}

void writeSeeds(const char* folder) {
  const std::vector<std::string> seeds = {
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
      "ST: upnp:rootdevice\r\n\r\n",
      "M-SEARCH * HTTP/1.1\nst:upnp:rootdevice\nSt: other\n : empty name\nno colon\n\n",
      "M-SEARCH * HTTP/1.1\r\nST: \xc0\xbcupnp:rootdevice\xc0\xbe\r\nUSER-AGENT: \xed\xa0\x80\r\n",
      "M-SEARCH * HTTP/1.1\r\n" + std::string(4000, ' ') + "ST: x\r\n",
      "M-SEARCH" + std::string(4088, '\n'),
      "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice",  // no line feed at the end
      "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n",
  };
  int n = 0;
  for (const auto& seed : seeds)
    std::ofstream(std::string(folder) + "/seed-" + std::to_string(n++), std::ios::binary) << seed;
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
  if (size > kMaxDatagram) return 0;  // the announcer drops a longer datagram unread
  read(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
