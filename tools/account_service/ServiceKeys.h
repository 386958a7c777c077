#pragma once
// What the service keeps secret between runs, in one file of its configuration folder (mode 0600):
// its own box key pair, which every sign-in is sealed for, and the key that signs its tokens. A
// token is the account's uuid and the end of its validity, signed (HMAC-SHA-512-256), so tokens
// stay good across restarts of the service without a list of them on disk.

#include <cstdint>
#include <optional>
#include <string>

namespace accountservice {

class ServiceKeys {
 public:
  // Reads the key file, or makes it when there is none. Throws std::runtime_error naming the file
  // when it cannot be read, made, or has the wrong length.
  static ServiceKeys loadOrCreate(const std::string& path);
  ServiceKeys(std::string boxSecretKey, std::string tokenKey);

  const std::string& boxPublicKey() const { return m_boxPublicKey; }
  const std::string& boxSecretKey() const { return m_boxSecretKey; }

  std::string mintToken(const std::string& uuid, int64_t validUntil) const;
  struct Token {
    std::string uuid;  // 16 bytes
    int64_t validUntil = 0;
  };
  // The token's content when this service signed it; nothing for any other bytes.
  std::optional<Token> checkToken(const std::string& payload) const;

 private:
  std::string m_boxSecretKey, m_boxPublicKey, m_tokenKey;
};

}  // namespace accountservice
