#pragma once
// A 128-bit identifier value: random version 4 by default, with raw, hexadecimal and dashed forms.
// Byte i of the value is byte i of every form; nothing is ever byte-swapped.

#include <cstdint>
#include <string>

namespace datamodel {

class Uuid {
 public:
  Uuid();                                     // a new random version-4 uuid
  explicit Uuid(const unsigned char* bytes);  // 16 bytes; null gives the null uuid
  Uuid(uint64_t low, uint64_t high);          // bytes 0-7 and 8-15, each in host byte order
  Uuid(const Uuid&) = default;
  Uuid& operator=(const Uuid&) = default;
  Uuid& operator=(const unsigned char* bytes);

  bool operator==(const Uuid& other) const;
  bool operator!=(const Uuid& other) const { return !(*this == other); }
  bool isNull() const;

  // Lower-case hexadecimal of the bytes start .. start + count - 1; empty when count <= 0. A range
  // reaching outside the 16 bytes is cut to them.
  std::string getHexString(int start, int count) const;
  std::string toString() const;        // 32 hexadecimal digits
  std::string toDashedString() const;  // 8-4-4-4-12
  std::string toRawString() const;     // 16 bytes; empty for the null uuid
  uint64_t to64BitLow() const;
  uint64_t to64BitHigh() const;
  const unsigned char* getRawData() const { return m_bytes; }

  // 16 bytes, or the empty string for the null uuid; datamodel::InvalidArgument otherwise.
  static Uuid fromRawString(const std::string& raw);
  // Exactly 32 hexadecimal digits among any other characters; datamodel::InvalidArgument otherwise.
  static Uuid fromEncodedString(const std::string& text);

 private:
  unsigned char m_bytes[16];
};

bool isBigEndian();

}  // namespace datamodel
