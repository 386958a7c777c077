/*
 * Makes, compares and converts 16-byte identifiers, kept as plain bytes in the order their hex
 * text shows. Generated ids are random, while the other constructors and the two parsers take
 * existing bytes. All zeros is the null id, which a null pointer or an empty raw string also
 * yields. Both parsers throw InvalidArgument on a wrong length.
 */
#include "cloud/Uuid.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "cloud/Crypto.h"
#include "cloud/Errors.h"

namespace datamodel {

Uuid::Uuid() {
  // From the system's generator: ids of many clients must not collide, which a small seed would
  // not guarantee.
  zc::ensure_sodium();
  randombytes_buf(m_bytes, sizeof m_bytes);
  // Marks the id as a version 4 UUID: the high nibble of byte 6 becomes 4, and the top two bits of
  // byte 8 become 10. The other 122 bits stay random.
  m_bytes[6] = static_cast<unsigned char>((m_bytes[6] & 0x0F) | 0x40);
  m_bytes[8] = static_cast<unsigned char>((m_bytes[8] & 0x3F) | 0x80);
}

Uuid::Uuid(const unsigned char* bytes) { *this = bytes; }

// Copies both halves in the machine's byte order, so low = 1 gives text starting "01" on a
// little-endian host and "00" on a big-endian one.
Uuid::Uuid(uint64_t low, uint64_t high) {
  std::memcpy(m_bytes, &low, 8);
  std::memcpy(m_bytes + 8, &high, 8);
}

Uuid& Uuid::operator=(const unsigned char* bytes) {
  if (bytes)
    std::memcpy(m_bytes, bytes, sizeof m_bytes);
  else
    std::memset(m_bytes, 0, sizeof m_bytes);
  return *this;
}

bool Uuid::operator==(const Uuid& other) const { return std::memcmp(m_bytes, other.m_bytes, sizeof m_bytes) == 0; }

bool Uuid::isNull() const {
  return std::all_of(std::begin(m_bytes), std::end(m_bytes), [](unsigned char b) { return b == 0; });
}

std::string Uuid::getHexString(int start, int count) const {
  static const char* digits = "0123456789abcdef";
  std::string text;
  const int first = std::max(start, 0);
  // Clamps the range to the 16 bytes: start 14 with count 4 yields bytes 14 and 15, so four
  // digits.
  const int end = std::min(start + std::max(count, 0), 16);
  for (int i = first; i < end; ++i) {
    text += digits[m_bytes[i] >> 4];
    text += digits[m_bytes[i] & 15];
  }
  return text;
}

std::string Uuid::toString() const { return getHexString(0, 16); }

std::string Uuid::toDashedString() const {
  return getHexString(0, 4) + "-" + getHexString(4, 2) + "-" + getHexString(6, 2) + "-" + getHexString(8, 2) + "-" +
         getHexString(10, 6);
}

std::string Uuid::toRawString() const {
  // Null becomes an empty string, which fromRawString turns back into null.
  if (isNull()) return {};
  return std::string(reinterpret_cast<const char*>(m_bytes), sizeof m_bytes);
}

uint64_t Uuid::to64BitLow() const {
  uint64_t v;
  std::memcpy(&v, m_bytes, 8);
  return v;
}

uint64_t Uuid::to64BitHigh() const {
  uint64_t v;
  std::memcpy(&v, m_bytes + 8, 8);
  return v;
}

Uuid Uuid::fromRawString(const std::string& raw) {
  if (raw.empty()) return Uuid(nullptr);
  if (raw.size() != 16) {
    throw InvalidArgument("invalid uuid bytes, must have length of 16 bytes, got " + std::to_string(raw.size()));
  }
  return Uuid(reinterpret_cast<const unsigned char*>(raw.data()));
}

Uuid Uuid::fromEncodedString(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string nibbles;
  // Skips every character that is not a hex digit, so dashed, braced and upper-case forms parse
  // alike.
  for (char c : text)
    if (value(c) >= 0) nibbles += static_cast<char>(value(c));
  if (nibbles.size() != 32) {
    throw InvalidArgument("invalid uuid, expected 32 hex digits, got " + std::to_string(nibbles.size()));
  }
  std::string raw(16, '\0');
  // The first digit is the high half: "a5" gives 10 << 4 | 5 = 0xa5.
  for (size_t i = 0; i < 16; ++i) raw[i] = static_cast<char>((nibbles[2 * i] << 4) | nibbles[2 * i + 1]);
  return fromRawString(raw);
}

bool isBigEndian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 0;
}

}  // namespace datamodel
