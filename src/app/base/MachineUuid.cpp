/*
 * Turns the machine's hardware id and host name into an identifier in UUID form. getUuId() gathers
 * both inputs; deviceIdentifier() joins them with a fixed tag, hashes the text with MD5 and prints
 * the digest as hex. Nothing is stored, so equal inputs give equal identifiers, and a renamed host
 * gets another one.
 */
#include "app/base/MachineUuid.h"

#include <unistd.h>

#include <cstring>

#include <juce_cryptography/juce_cryptography.h>

#include "platform/MachineId.h"

namespace deviceidentity {
namespace {

// Each byte as one character: ASCII stays, 0x80..0xFF become two-byte UTF-8 sequences.
void appendLatin1AsUtf8(std::string& out, const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // 0xE9, for example, becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string hostNameForIdentity(const std::string& hostName) {
  // Only the search ignores case; the part kept has its own letters, so "Box.LOCAL" gives "Box".
  const auto pos = lowerAscii(hostName).rfind(".local");
  return pos == std::string::npos ? hostName : hostName.substr(0, pos);
}

juce::String deviceIdentifier(const std::string& hardwareId, const std::string& hostName) {
  std::string text;
  appendLatin1AsUtf8(text, hardwareId);
  appendLatin1AsUtf8(text, hostNameForIdentity(hostName));
  text += kIdentityTag;

  const juce::MemoryBlock digest = juce::MD5(text.data(), text.size()).getRawChecksumData();
  unsigned char bytes[16];
  std::memcpy(bytes, digest.getData(), sizeof bytes);
  // Sets the UUID version digit to 4 and, below, the variant bits to 10: 0xAB becomes 0x4B here,
  // and 0xFF becomes 0xBF there.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return juce::String(out);
}

std::string systemHostName() {
  char buffer[255];
  if (::gethostname(buffer, sizeof buffer) != 0) return {};
  // POSIX leaves a truncated name unterminated.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

juce::String getUuId() { return deviceIdentifier(machineid::getHardwareID(), systemHostName()); }

}  // namespace deviceidentity
