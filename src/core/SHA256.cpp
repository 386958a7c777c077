/*
 * Computes SHA-256 through libsodium's incremental interface, with the library's state held in the
 * object's own m_state bytes. init() creates the state there, update() feeds it data in order, and
 * final() writes the digest.
 */
#include "core/SHA256.h"

#include <sodium/crypto_hash_sha256.h>

#include <cstdio>
#include <new>

namespace {

static_assert(sizeof(crypto_hash_sha256_state) <= 128 && alignof(crypto_hash_sha256_state) <= 8,
              "SHA256::m_state cannot hold libsodium's state");

// std::launder is needed because init() built an object of another type in these raw bytes.
crypto_hash_sha256_state* state(unsigned char* storage) {
  return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(storage));
}

}  // namespace

// The hash functions are plain code in libsodium: they need no sodium_init().
void SHA256::init() { crypto_hash_sha256_init(new (m_state) crypto_hash_sha256_state); }

void SHA256::update(const unsigned char* data, size_t length) {
  crypto_hash_sha256_update(state(m_state), data, length);
}

void SHA256::update(const std::string& text) {
  update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void SHA256::final(unsigned char* digest) { crypto_hash_sha256_final(state(m_state), digest); }

std::string SHA256::sha256(std::string text) {
  unsigned char digest[DIGEST_SIZE];
  SHA256 ctx;
  ctx.update(text);
  ctx.final(digest);
  // Each snprintf below also writes a terminator, which the next pair overwrites; the extra byte
  // holds the last one.
  char hex[2 * DIGEST_SIZE + 1];
  for (size_t i = 0; i < DIGEST_SIZE; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 2 * DIGEST_SIZE);
}
