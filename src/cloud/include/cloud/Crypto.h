#pragma once
// The client's boxes and helpers over libsodium: secret-key boxes (the stored session), public-key
// boxes (the sign-in exchange), key pairs, key-wrapping control blocks, SHA-256, base64 and
// big-endian integers. Keys, nonces and boxes are byte strings. A box of n bytes of plain text is
// n + 40 bytes: a 24-byte nonce, a 16-byte authenticator and the cipher text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace google::protobuf {
class Message;
}

namespace zc {

// Secret-key boxes (XSalsa20-Poly1305) under a 32-byte key.
void encrypt(void* out, const void* in, size_t n, const std::string& key);  // writes n + 40 bytes
void decrypt(void* out, const void* in, size_t n, const std::string& key);  // writes n - 40 bytes
std::string encrypt(const std::string& message, const std::string& key);
std::string decrypt(const void* data, size_t n, const std::string& key);

// Public-key boxes (Curve25519-XSalsa20-Poly1305). Note the key order: sealing takes the
// recipient's public key first, opening takes one's own secret key first.
std::string encrypt(const std::string& message, const std::string& public_key, const std::string& secret_key);
std::string decrypt(const std::string& box, const std::string& secret_key, const std::string& public_key);
std::string encrypt_proto_msg(const google::protobuf::Message& message, const std::string& public_key,
                              const std::string& secret_key);

std::string gen_key();                              // 32 random bytes
std::pair<std::string, std::string> gen_keypair();  // public key, secret key

// Control blocks wrap a fresh 32-byte content key for the backup recipient and for the owner.
// Returns the content key. The 152-byte block: the key sealed for the backup key (80 bytes), then
// the key boxed from the owner to the owner (72 bytes). The legacy 144-byte block boxes the key
// from the owner to the backup key (72 bytes) instead of sealing it.
std::string write_controlblock(void* out, const std::string& public_key, const std::string& secret_key);
std::string write_legacy_controlblock(void* out, const std::string& public_key, const std::string& secret_key);
std::string read_controlblock(const void* block, const std::string& secret_key, const std::string& public_key);
std::string read_legacy_controlblock(const void* block, const std::string& secret_key, const std::string& public_key);
// The same with another backup recipient than the built-in one.
std::string write_controlblock_for(void* out, const std::string& public_key, const std::string& secret_key,
                                   const std::string& backup_public_key);
const std::string& backup_pubkey();

constexpr size_t encrypt_overhead() { return 40; }
constexpr size_t controlblock_overhead() { return 152; }
constexpr size_t controlblock_legacy_overhead() { return 144; }

std::string sha256sum(const std::string& data);  // 32 bytes
std::string base64enc(const std::string& data);  // RFC 4648 alphabet, padded, no line breaks
uint64_t read_bigendian(const void* in);
void write_bigendian(void* out, uint64_t value);

// Starts libsodium once per process; every function above calls it.
void ensure_sodium();

}  // namespace zc
