/*
 * Wraps libsodium for the cloud client: authenticated encryption with a shared key or a key pair,
 * key generation, hashing, base64 and big-endian integers. Encrypted messages carry their random
 * nonce in front, so decryption needs only the message and the keys. Control blocks build on this:
 * a fresh content key is stored twice, first for the backup recipient and then for the owner, and
 * the read functions open the owner's slot. Failures are thrown as datamodel exceptions.
 */
#include "cloud/Crypto.h"

#include <google/protobuf/message.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

#include "cloud/Errors.h"

namespace zc {
namespace {

constexpr size_t kKey = 32;
constexpr size_t kNonce = crypto_secretbox_NONCEBYTES;
// Sealing adds a 32-byte ephemeral public key and a 16-byte MAC, hence 48 + 32 = 80; a boxed key
// is 24 + 16 + 32 = 72. A control block is therefore 80 + 72 = 152 bytes, a legacy one 72 + 72 =
// 144.
constexpr size_t kSealedKey = crypto_box_SEALBYTES + kKey;         // 80
constexpr size_t kBoxedKey = kNonce + crypto_box_MACBYTES + kKey;  // 72

// These sizes fix the layout of stored data, so a libsodium build with other values must fail to
// compile rather than shift the offsets.
static_assert(crypto_secretbox_NONCEBYTES == 24 && crypto_box_NONCEBYTES == 24);
static_assert(crypto_secretbox_MACBYTES == 16 && crypto_box_MACBYTES == 16);
static_assert(crypto_secretbox_KEYBYTES == kKey && crypto_box_PUBLICKEYBYTES == kKey &&
              crypto_box_SECRETKEYBYTES == kKey);
static_assert(kSealedKey == 80 && kBoxedKey == 72);

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }
const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// Checks the length alone, because libsodium takes raw pointers and would read past a shorter
// string. It cannot tell a public key from a secret one.
void require_key(const std::string& key) {
  if (key.size() != kKey) throw datamodel::InvalidArgument("Bad key length");
}

// The backup recipient of every control block's first slot. Only the public half belongs to the
// client, which never opens that slot.
constexpr unsigned char kBackupPublicKey[kKey] = {
    0x5b, 0x1f, 0x8a, 0x27, 0xc4, 0x90, 0x3e, 0x61, 0x0d, 0xb2, 0x77, 0xe9, 0x4c, 0x15, 0xa8, 0x33,
    0xf6, 0x02, 0x9d, 0x58, 0xbe, 0x6a, 0x21, 0xc7, 0x84, 0x3b, 0xe0, 0x19, 0x72, 0xad, 0x4f, 0x06,
};

}  // namespace

void ensure_sodium() {
  // The static runs sodium_init once, even with several threads arriving together. A negative
  // result is remembered, so later calls throw as well.
  static const int started = sodium_init();
  if (started < 0) throw datamodel::GeneralError("Internal crypto error");
}

const std::string& backup_pubkey() {
  static const std::string key(reinterpret_cast<const char*>(kBackupPublicKey), kKey);
  return key;
}

// Writes nonce, MAC and ciphertext in that order, so out needs n + 40 bytes. The nonce is written
// before the input is read, so in must not overlap the first 24 bytes of out.
void encrypt(void* out, const void* in, size_t n, const std::string& key) {
  require_key(key);
  ensure_sodium();
  randombytes_buf(out, kNonce);
  if (crypto_secretbox_easy(bytes(out) + kNonce, bytes(in), n, bytes(out), bytes(key)) != 0)
    throw datamodel::GeneralError("Internal crypto error");
}

void decrypt(void* out, const void* in, size_t n, const std::string& key) {
  require_key(key);
  // Without this check n - kNonce could wrap around for a short message and pass a huge length to
  // libsodium.
  if (n < encrypt_overhead()) throw datamodel::InvalidArgument("Bad message");
  ensure_sodium();
  if (crypto_secretbox_open_easy(bytes(out), bytes(in) + kNonce, n - kNonce, bytes(in), bytes(key)) != 0)
    throw datamodel::GeneralError("Bad message");
}

std::string encrypt(const std::string& message, const std::string& key) {
  require_key(key);
  std::string out(message.size() + encrypt_overhead(), '\0');
  encrypt(out.data(), message.data(), message.size(), key);
  return out;
}

std::string decrypt(const void* data, size_t n, const std::string& key) {
  require_key(key);
  if (n < encrypt_overhead()) throw datamodel::InvalidArgument("Bad message");
  std::string out(n - encrypt_overhead(), '\0');
  decrypt(out.data(), data, n, key);
  return out;
}

// Key-pair form: the recipient's public key and the sender's secret key, with the same nonce-first
// layout as the shared-key form.
std::string encrypt(const std::string& message, const std::string& public_key, const std::string& secret_key) {
  require_key(public_key);
  require_key(secret_key);
  ensure_sodium();
  std::string out(message.size() + encrypt_overhead(), '\0');
  unsigned char* o = bytes(out.data());
  randombytes_buf(o, kNonce);
  if (crypto_box_easy(o + kNonce, bytes(message), message.size(), o, bytes(public_key), bytes(secret_key)) != 0)
    throw datamodel::GeneralError("Internal crypto error");
  return out;
}

// Takes the secret key first, the reverse of encrypt, and the public key is the sender's. Swapped
// keys pass the length checks and fail only when the box is opened. A short box raises
// GeneralError here, where the shared-key form raises InvalidArgument.
std::string decrypt(const std::string& box, const std::string& secret_key, const std::string& public_key) {
  require_key(secret_key);
  require_key(public_key);
  if (box.size() < encrypt_overhead()) throw datamodel::GeneralError("Bad message");
  ensure_sodium();
  std::string out(box.size() - encrypt_overhead(), '\0');
  if (crypto_box_open_easy(bytes(out.data()), bytes(box) + kNonce, box.size() - kNonce, bytes(box), bytes(public_key),
                           bytes(secret_key)) != 0)
    throw datamodel::GeneralError("Bad message");
  return out;
}

std::string encrypt_proto_msg(const google::protobuf::Message& message, const std::string& public_key,
                              const std::string& secret_key) {
  return encrypt(message.SerializeAsString(), public_key, secret_key);
}

std::string gen_key() {
  ensure_sodium();
  std::string key(kKey, '\0');
  randombytes_buf(key.data(), kKey);
  return key;
}

std::pair<std::string, std::string> gen_keypair() {
  ensure_sodium();
  std::string pk(kKey, '\0'), sk(kKey, '\0');
  if (crypto_box_keypair(bytes(pk.data()), bytes(sk.data())) != 0)
    throw datamodel::GeneralError("Internal crypto error");
  return {pk, sk};
}

std::string write_controlblock_for(void* out, const std::string& public_key, const std::string& secret_key,
                                   const std::string& backup_public_key) {
  require_key(public_key);
  require_key(secret_key);
  require_key(backup_public_key);
  // gen_key also initialises libsodium, which has to happen before the seal below.
  const std::string k = gen_key();
  // A failed seal would leave the backup slot holding no key at all: report it, never hand out a
  // content key that cannot be recovered.
  if (crypto_box_seal(bytes(out), bytes(k), k.size(), bytes(backup_public_key)) != 0)
    throw datamodel::GeneralError("Internal crypto error");
  const std::string owner = encrypt(k, public_key, secret_key);
  // The owner's slot starts at byte 80, right after the sealed backup slot, and ends at 152; out
  // must have room for both.
  std::memcpy(bytes(out) + kSealedKey, owner.data(), kBoxedKey);
  return k;
}

std::string write_controlblock(void* out, const std::string& public_key, const std::string& secret_key) {
  return write_controlblock_for(out, public_key, secret_key, backup_pubkey());
}

std::string write_legacy_controlblock(void* out, const std::string& public_key, const std::string& secret_key) {
  require_key(public_key);
  require_key(secret_key);
  const std::string k = gen_key();
  // Both legacy slots are boxed with the caller's secret key, so the backup slot takes 72 bytes
  // instead of 80 and the owner's slot starts at 72.
  const std::string backup = encrypt(k, backup_pubkey(), secret_key);
  const std::string owner = encrypt(k, public_key, secret_key);
  std::memcpy(bytes(out), backup.data(), kBoxedKey);
  std::memcpy(bytes(out) + kBoxedKey, owner.data(), kBoxedKey);
  return k;
}

// Needs the full 152 bytes, as no length is passed to check. The two block forms carry no marker
// that is tested here, so the caller must know which reader fits.
std::string read_controlblock(const void* block, const std::string& secret_key, const std::string& public_key) {
  return decrypt(std::string(reinterpret_cast<const char*>(block) + kSealedKey, kBoxedKey), secret_key, public_key);
}

std::string read_legacy_controlblock(const void* block, const std::string& secret_key, const std::string& public_key) {
  return decrypt(std::string(reinterpret_cast<const char*>(block) + kBoxedKey, kBoxedKey), secret_key, public_key);
}

// Returns the 32 raw digest bytes, not hex text.
std::string sha256sum(const std::string& data) {
  ensure_sodium();
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(bytes(digest.data()), bytes(data), data.size());
  return digest;
}

std::string base64enc(const std::string& data) {
  ensure_sodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes(data), data.size(), variant);
  // The encoded length from libsodium includes the terminating NUL, which must not stay in the
  // string: 32 bytes of data give 45, trimmed to 44 characters.
  text.resize(std::strlen(text.c_str()));
  return text;
}

uint64_t read_bigendian(const void* in) {
  uint64_t value = 0;
  // Shifting makes the result independent of the host's byte order: six zero bytes followed by 01
  // 02 give 1 * 256 + 2 = 258.
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes(in)[i];
  return value;
}

void write_bigendian(void* out, uint64_t value) {
  // Fills from the last byte backwards, lowest bits first: 258 puts 02 in byte 7, 01 in byte 6 and
  // zeros before them.
  for (int i = 7; i >= 0; --i) {
    bytes(out)[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace zc
