#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// SHA-256 over libsodium's implementation, in the shape the device identity uses: feed bytes with
// update(), then final() writes the 32-byte digest. The state lives in the object (no allocation);
// libsodium stays out of this header.
class SHA256 {
 public:
  static constexpr size_t DIGEST_SIZE = 32;

  SHA256() { init(); }

  // Starts a new hash.
  void init();
  void update(const unsigned char* data, size_t length);
  // The text's bytes, without a terminator.
  void update(const std::string& text);
  // Finishes and writes the digest. The state must be init()-ed again before it is reused.
  void final(unsigned char* digest);

  // Digest of the whole text as 64 lower-case hexadecimal characters.
  static std::string sha256(std::string text);

 private:
  // Room for libsodium's crypto_hash_sha256_state (checked where it is used).
  alignas(8) unsigned char m_state[128];
};
