/*
 * Keeps the service's two secrets in a 64-byte file and uses one of them to sign and check session
 * tokens. loadOrCreate fills a missing file with random bytes, then reads it back through the same
 * path as an existing one, and the constructor derives the public key from the secret one.
 * mintToken and checkToken share one fixed layout, so a change to either must be made in both.
 */
#include "ServiceKeys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/DurableFile.h"

namespace accountservice {
namespace {

constexpr unsigned char kTokenVersion = 1;
// Version at byte 0, uuid at 1 to 16, end of validity at 17 to 24: 25 bytes, followed by the
// 32-byte authenticator, 57 in all.
constexpr size_t kTokenBody = 1 + 16 + 8;
constexpr size_t kTokenBytes = kTokenBody + crypto_auth_BYTES;
constexpr size_t kKeyFileBytes = 64;

}  // namespace

ServiceKeys::ServiceKeys(std::string boxSecretKey, std::string tokenKey)
    : m_boxSecretKey(std::move(boxSecretKey)), m_tokenKey(std::move(tokenKey)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  if (m_boxSecretKey.size() != crypto_box_SECRETKEYBYTES || m_tokenKey.size() != crypto_auth_KEYBYTES)
    throw std::runtime_error("service keys of the wrong length");
  m_boxPublicKey.resize(crypto_box_PUBLICKEYBYTES);
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(&m_boxPublicKey[0]),
                         reinterpret_cast<const unsigned char*>(m_boxSecretKey.data()));
}

ServiceKeys ServiceKeys::loadOrCreate(const std::string& path) {
  // Needed here as well as in the constructor, because random bytes may be drawn before any object
  // exists.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT)
    throw std::runtime_error("Could not read the key file '" + path + "': " + std::strerror(errno));
  if (fd < 0) {
    std::string keys(kKeyFileBytes, '\0');
    randombytes_buf(&keys[0], keys.size());
    utils::writeFileDurably(path, keys, {true});
    ::chmod(path.c_str(), 0600);
    return loadOrCreate(path);  // the file that is there now, ours or a concurrent start's
  }
  // One byte more than a valid file, so that a longer file reads as 65 bytes and is refused
  // instead of being cut to 64.
  char buffer[kKeyFileBytes + 1];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeyFileBytes)
    throw std::runtime_error(
        "The key file '" + path + "' is damaged (" + std::to_string(got) +
        " bytes instead of 64); remove it to make new keys (signed-in sessions then sign in again)");
  // The first half is the box secret key, the second the token key; swapping them would invalidate
  // existing tokens and change the public key.
  ServiceKeys keys(std::string(buffer, 32), std::string(buffer + 32, 32));
  sodium_memzero(buffer, sizeof buffer);
  return keys;
}

std::string ServiceKeys::mintToken(const std::string& uuid, int64_t validUntil) const {
  std::string token(kTokenBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(&token[0]);
  bytes[0] = kTokenVersion;
  // At most 16 bytes are copied, so a longer uuid cannot run into the validity field.
  std::memcpy(bytes + 1, uuid.data(), std::min<size_t>(uuid.size(), 16));
  const uint64_t until = static_cast<uint64_t>(validUntil);
  // Big-endian, highest byte first: 258 puts 1 in byte 23 and 2 in byte 24.
  for (int i = 0; i < 8; ++i) bytes[17 + i] = static_cast<unsigned char>(until >> (56 - 8 * i));
  crypto_auth(bytes + kTokenBody, bytes, kTokenBody, reinterpret_cast<const unsigned char*>(m_tokenKey.data()));
  return token;
}

// Proves origin, not freshness: validUntil is returned without a look at the clock, so the caller
// has to compare it.
std::optional<ServiceKeys::Token> ServiceKeys::checkToken(const std::string& payload) const {
  // The exact length is checked first, which keeps every fixed offset below within the payload.
  if (payload.size() != kTokenBytes) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  if (bytes[0] != kTokenVersion || crypto_auth_verify(bytes + kTokenBody, bytes, kTokenBody,
                                                      reinterpret_cast<const unsigned char*>(m_tokenKey.data())) != 0)
    return std::nullopt;
  Token token;
  token.uuid.assign(payload, 1, 16);
  uint64_t until = 0;
  // Reverses mintToken's loop: after six zero bytes, 1 and 2 give 1, then 1 * 256 + 2 = 258.
  for (int i = 0; i < 8; ++i) until = (until << 8) | bytes[17 + i];
  token.validUntil = static_cast<int64_t>(until);
  return token;
}

}  // namespace accountservice
