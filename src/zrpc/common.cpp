/*
 * Derives the hashes and type tags by which client and server recognise procedures and structures,
 * so both ends must compute them identically.
 */
#include "zrpc/common.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace zrpc {

uint32_t get_hash(const char* text) {
  if (text == nullptr) return 0;
  uint32_t hash = 5381;
  for (const char* p = text; *p != '\0'; ++p) {
    // Sign extension makes the hash independent of plain char: byte 0xFF adds 4294967295, which is
    // minus 1 modulo 2^32.
    hash = hash * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  }
  return hash;
}

std::string demangle(const char* mangled) {
  if (mangled == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return mangled;
  return name.get();
}

std::string strip_to_last_blank(const std::string& name) {
  const auto blank = name.rfind(' ');
  return blank == std::string::npos ? name : name.substr(blank + 1);
}

}  // namespace zrpc
