#include "core/SHA256.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }
inline uint32_t bigSigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline uint32_t bigSigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline uint32_t smallSigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t smallSigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

inline uint32_t loadBigEndian(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void storeBigEndian(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

}  // namespace

const uint32_t SHA256::sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void SHA256::init() {
  m_h[0] = 0x6a09e667;
  m_h[1] = 0xbb67ae85;
  m_h[2] = 0x3c6ef372;
  m_h[3] = 0xa54ff53a;
  m_h[4] = 0x510e527f;
  m_h[5] = 0x9b05688c;
  m_h[6] = 0x1f83d9ab;
  m_h[7] = 0x5be0cd19;
  m_len = 0;
  m_totalLen = 0;
}

void SHA256::transform(const unsigned char* block, size_t blockCount) {
  uint32_t w[64];
  for (size_t b = 0; b < blockCount; ++b, block += BLOCK_SIZE) {
    for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(block + 4 * t);
    for (int t = 16; t < 64; ++t) w[t] = smallSigma1(w[t - 2]) + w[t - 7] + smallSigma0(w[t - 15]) + w[t - 16];

    uint32_t a = m_h[0], bb = m_h[1], c = m_h[2], d = m_h[3];
    uint32_t e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t t1 = h + bigSigma1(e) + ch(e, f, g) + sha256_k[t] + w[t];
      const uint32_t t2 = bigSigma0(a) + maj(a, bb, c);
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = bb;
      bb = a;
      a = t1 + t2;
    }
    m_h[0] += a;
    m_h[1] += bb;
    m_h[2] += c;
    m_h[3] += d;
    m_h[4] += e;
    m_h[5] += f;
    m_h[6] += g;
    m_h[7] += h;
  }
}

void SHA256::update(const unsigned char* data, size_t length) {
  if (length == 0) return;
  // Top up a partly filled block first.
  if (m_len > 0) {
    const size_t take = std::min(length, BLOCK_SIZE - m_len);
    std::memcpy(m_block + m_len, data, take);
    m_len += take;
    data += take;
    length -= take;
    if (m_len < BLOCK_SIZE) return;
    transform(m_block, 1);
    m_totalLen += BLOCK_SIZE;
    m_len = 0;
  }
  // Whole blocks straight from the input, the rest waits in the buffer.
  const size_t blocks = length / BLOCK_SIZE;
  if (blocks > 0) {
    transform(data, blocks);
    m_totalLen += blocks * BLOCK_SIZE;
    data += blocks * BLOCK_SIZE;
    length -= blocks * BLOCK_SIZE;
  }
  std::memcpy(m_block, data, length);
  m_len = length;
}

void SHA256::update(const std::string& text) {
  update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void SHA256::final(unsigned char* digest) {
  const uint64_t bitLength = (m_totalLen + m_len) * 8;
  // One 0x80 byte, zeros, and the 8-byte length: one more block when the length does not fit.
  const size_t blocks = (m_len + 1 + 8 > BLOCK_SIZE) ? 2 : 1;
  unsigned char tail[2 * BLOCK_SIZE] = {};
  std::memcpy(tail, m_block, m_len);
  tail[m_len] = 0x80;
  const size_t end = blocks * BLOCK_SIZE;
  for (int i = 0; i < 8; ++i) tail[end - 1 - i] = static_cast<unsigned char>(bitLength >> (8 * i));
  transform(tail, blocks);
  for (int i = 0; i < 8; ++i) storeBigEndian(m_h[i], digest + 4 * i);
}

std::string SHA256::sha256(std::string text) {
  unsigned char digest[DIGEST_SIZE];
  SHA256 ctx;
  ctx.init();
  ctx.update(text);
  ctx.final(digest);
  char hex[2 * DIGEST_SIZE + 1];
  for (size_t i = 0; i < DIGEST_SIZE; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 2 * DIGEST_SIZE);
}
