#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// SHA-256 (FIPS 180-4). Small and self-contained so the device identity does not depend on a
// crypto library. Feed bytes with update(), then final() writes the 32-byte digest.
class SHA256 {
 public:
  static constexpr size_t DIGEST_SIZE = 32;
  static constexpr size_t BLOCK_SIZE = 64;

  SHA256() { init(); }

  // Starts a new hash: initial hash words, empty buffer, nothing counted.
  void init();
  void update(const unsigned char* data, size_t length);
  // The text's bytes, without a terminator.
  void update(const std::string& text);
  // Pads, finishes and writes the digest, most significant byte of the first word first.
  // The state must be init()-ed again before it is reused.
  void final(unsigned char* digest);

  // Digest of the whole text as 64 lower-case hexadecimal characters.
  static std::string sha256(std::string text);

  static const uint32_t sha256_k[64];

 private:
  void transform(const unsigned char* block, size_t blockCount);

  uint32_t m_h[8];
  unsigned char m_block[BLOCK_SIZE];
  size_t m_len = 0;         // bytes waiting in m_block
  uint64_t m_totalLen = 0;  // bytes already hashed through transform()
};
