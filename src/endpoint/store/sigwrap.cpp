/*
 * Builds and checks signed envelopes with mbedTLS, and converts between PEM public keys and raw
 * moduli. Checking first tests the header, which bounds later reads, then picks a key, then hashes
 * everything after the signature and runs a PSS verification; type and payload are handed out from
 * the same fixed offsets. Signing runs the other way: type and data are joined, signed, and the
 * header is put in front. Parsed keys live in a scope-bound holder, so a thrown library error
 * frees them too. Signers share one lazily seeded random generator behind a mutex.
 */
#include "endpoint/store/sigwrap.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

namespace sigwrap {

namespace {

const unsigned char magic[4] = {0x46, 0x58, 0xF1, 0x1F};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeaderSize = 7;         // magic, version, signature length
constexpr size_t kSignatureLength = 256;  // RSA 2048
constexpr size_t kTypeSize = 4;

// Reads four bytes as a big-endian number, so 00 00 00 01 gives 1. The casts through uint8_t keep
// bytes from 0x80 up from being sign-extended where char is signed. The caller must have made sure
// that at + 3 lies inside s.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// Whether the header is usable, with its declared signature length. Unless anyLength, only the
// length of a 2048-bit key is usable.
bool usableHeader(const std::string& envelope, bool anyLength, size_t& length) {
  if (envelope.size() <= 4 || envelope.compare(0, 4, reinterpret_cast<const char*>(magic), 4) != 0) return false;
  if (envelope.size() < kHeaderSize || uint8_t(envelope[4]) != kVersion) return false;
  // Big-endian: the bytes 01 00 give 256. The value is written even when the header is then
  // refused, so callers use it only after a true result.
  length = (size_t(uint8_t(envelope[5])) << 8) | size_t(uint8_t(envelope[6]));
  if (!anyLength && length != kSignatureLength) return false;
  // The content type must fit but the payload may be empty: with a 256-byte signature the smallest
  // usable envelope has 7 + 256 + 4 = 267 bytes.
  return envelope.size() >= kHeaderSize + length + kTypeSize;
}

bool usableHeader(const std::string& envelope) {
  size_t length = 0;
  return usableHeader(envelope, false, length);
}

// The key of a content type, or null when none is built in.
const std::string* builtInKey(const std::string& envelope) {
  // This test has to come first, since it guarantees that the type at offset 263 can be read. The
  // type is not yet verified here and merely selects the key; as it is part of the signed data,
  // altering it makes the later check fail.
  if (!usableHeader(envelope)) return nullptr;
  if (be32(envelope, kHeaderSize + kSignatureLength) != content_type_filter_slot) return nullptr;
  return &default_pubkey();
}

// A null pem means that no key is built in for the type, and answers false. The usable header
// guarantees that both cuts below are in range. The signed part starts at the content type,
// matching what sign_data signs.
bool check(const std::string& envelope, const std::string* pem) {
  if (!pem || !usableHeader(envelope)) return false;
  const std::string signature = envelope.substr(kHeaderSize, kSignatureLength);
  const std::string signedData = envelope.substr(kHeaderSize + kSignatureLength);
  return rsa_sign::verify_data(signedData, signature, *pem);
}

// Needs a header already found usable with this signature length, or the subtraction would wrap. A
// 300-byte envelope with a 256-byte signature yields 33 bytes from offset 267. An empty payload
// still gets a non-null pointer, so its view counts as true.
DataView payload(const std::string& envelope, size_t signatureLength) {
  const size_t at = kHeaderSize + signatureLength + kTypeSize;
  return DataView{envelope.data() + at, envelope.size() - at};
}

// Returns the 32 raw digest bytes, not hexadecimal text. The final 0 in the call selects SHA-256
// rather than SHA-224.
std::string sha256(const std::string& data) {
  unsigned char digest[32];
  mbedtls_error(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, 0), true);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The process-wide random generator; only signing uses it.
struct internal_data {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  std::mutex mutex;

  internal_data() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const char personalization[] = "zhp-filter-sign1";  // 16 characters
    // A constructor that throws never reaches its destructor, so both contexts are released here
    // before the error goes on.
    try {
      if (mbedtls_ecp_self_test(0) != 0) throw std::runtime_error("mbedTLS elliptic-curve self-test failed");
      mbedtls_error(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                          reinterpret_cast<const unsigned char*>(personalization), 16),
                    true);
    } catch (...) {
      release();
      throw;
    }
  }
  ~internal_data() { release(); }
  void release() {
    // The generator goes first because it was seeded with a pointer to the entropy context and
    // draws on it when it reseeds.
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  // Built on the first signature, with initialisation serialised by the language. If seeding
  // throws, the object does not count as built and the next call tries again.
  static internal_data& instance() {
    static internal_data data;
    return data;
  }
};

// Matches the callback shape mbedTLS expects, with the internal_data as context. The lock covers a
// whole draw, including any reseeding, because concurrent signers change the same generator state.
int drbgRandom(void* context, unsigned char* out, size_t length) {
  auto* data = static_cast<internal_data*>(context);
  std::lock_guard<std::mutex> guard(data->mutex);
  return mbedtls_ctr_drbg_random(&data->drbg, out, length);
}

// A parsed key that is freed on every exit.
struct Key {
  mbedtls_pk_context pk;
  Key() { mbedtls_pk_init(&pk); }
  ~Key() { mbedtls_pk_free(&pk); }
  // The context owns memory that the destructor frees, so a copy would free it twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Also turns away elliptic-curve keys, which parse without error; the callers rely on this
  // before they take the RSA context out of pk.
  void requirePss() const {
    if (!mbedtls_pk_can_do(&pk, MBEDTLS_PK_RSASSA_PSS)) throw std::runtime_error("Key does not support RSASSA_PSS");
  }
  static void parsePublic(Key& key, const std::string& pem) {
    // The parser takes a PEM text with its terminating NUL.
    mbedtls_error(
        mbedtls_pk_parse_public_key(&key.pk, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1),
        true);
    key.requirePss();
  }
};

}  // namespace

const char marwen_filter_pubkey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAhohnsgKNctS7EUUetUZb\n"
    "oZauybRXT49BaqtufThRCFCzxKaUhy9a+Z6KTH/pVqfzOe6nIafKN/qlRZaTYxOw\n"
    "a3wRT6TRk76sN1fb++ez78nnm+JdlMQsMDyezlD1CoPe9//nPm/VIqnx5CFyGPBz\n"
    "60itx/QMxLa7NjqFhoz3L37NttPKHgaUbAQpf7CbDzrRXtD729GJAh0IUVNn0unS\n"
    "mja9kvW+3BzcP7b5PSTfOPx5eS90LrB5/rckiTAoVfiBgij/wJ8UDvnbifURt6EJ\n"
    "uFo3kw6g9I7mYkuWCHQMnBc6FJ1tBXBC0eDsfI9WW7YnXmeRTkv0Qj0uDCtdQNBn\n"
    "bQIDAQAB\n"
    "-----END PUBLIC KEY-----";

// Built on first use, so it also works while other static objects are being initialised, and its
// address stays valid for builtInKey to return.
const std::string& default_pubkey() {
  static const std::string key(marwen_filter_pubkey);
  return key;
}

void mbedtls_error(int code, bool raise) {
  if (code == 0) return;
  char text[128];
  mbedtls_strerror(code, text, sizeof text);
  if (raise) throw std::runtime_error(text);
}

bool is_valid(const std::string& envelope) { return check(envelope, builtInKey(envelope)); }
bool is_valid(const std::string& envelope, const std::string& pem) { return check(envelope, &pem); }

// Zero equals content_type_none, so an envelope that checks with a given key but carries type 0
// looks the same as a failed one; is_valid tells them apart.
uint32_t verified_type(const std::string& envelope) {
  return is_valid(envelope) ? be32(envelope, kHeaderSize + kSignatureLength) : 0;
}
uint32_t verified_type(const std::string& envelope, const std::string& pem) {
  return is_valid(envelope, pem) ? be32(envelope, kHeaderSize + kSignatureLength) : 0;
}

DataView verified_data(const std::string& envelope) {
  return is_valid(envelope) ? payload(envelope, kSignatureLength) : DataView{};
}
DataView verified_data(const std::string& envelope, const std::string& pem) {
  return is_valid(envelope, pem) ? payload(envelope, kSignatureLength) : DataView{};
}

uint32_t trusted_type(const std::string& envelope) {
  return usableHeader(envelope) ? be32(envelope, kHeaderSize + kSignatureLength) : 0;
}

// Accepts any declared signature length, unlike trusted_type: with 512 bytes the payload starts at
// 7 + 512 + 4 = 523.
DataView trusted_data(const std::string& envelope) {
  size_t length = 0;
  return usableHeader(envelope, true, length) ? payload(envelope, length) : DataView{};
}

std::string sign_data(const std::string& data, ContentType type, const std::string& privatePem) {
  std::string signedData;
  signedData.reserve(kTypeSize + data.size());
  // Shifts of 24, 16, 8 and 0 put the high byte first, the order be32 reads back.
  for (int shift = 24; shift >= 0; shift -= 8)
    signedData.push_back(static_cast<char>((uint32_t(type) >> shift) & 0xFF));
  signedData += data;
  const std::string signature = rsa_sign::sign_data(signedData, privatePem);
  // The header has two bytes for the length. Checking accepts just 256, so an envelope meant to
  // pass is_valid needs a 2048-bit key.
  if (signature.size() > 0xFFFF) throw std::runtime_error("signature too long for an envelope");
  std::string envelope(reinterpret_cast<const char*>(magic), sizeof magic);
  envelope.push_back(static_cast<char>(kVersion));
  envelope.push_back(static_cast<char>((signature.size() >> 8) & 0xFF));
  envelope.push_back(static_cast<char>(signature.size() & 0xFF));
  return envelope + signature + signedData;
}

}  // namespace sigwrap

namespace rsa_sign {

using sigwrap::mbedtls_error;

bool verify_data(const std::string& data, const std::string& signature, const std::string& publicPem) {
  const std::string digest = sigwrap::sha256(data);
  sigwrap::Key key;
  sigwrap::Key::parsePublic(key, publicPem);
  mbedtls_error(mbedtls_rsa_check_pubkey(mbedtls_pk_rsa(key.pk)), true);
  // A signature of another length is an ordinary failed check, answered before the library reads
  // the buffer by the key's length.
  if (signature.size() != mbedtls_pk_get_len(&key.pk)) return false;
  mbedtls_pk_rsassa_pss_options options;
  options.mgf1_hash_id = MBEDTLS_MD_SHA256;
  options.expected_salt_len = MBEDTLS_RSA_SALT_LEN_ANY;
  // Any non-zero code here becomes false, whereas the key errors above throw.
  return mbedtls_pk_verify_ext(MBEDTLS_PK_RSASSA_PSS, &options, &key.pk, MBEDTLS_MD_SHA256,
                               reinterpret_cast<const unsigned char*>(digest.data()), digest.size(),
                               reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) == 0;
}

std::string sign_data(const std::string& data, const std::string& privatePem) {
  const std::string digest = sigwrap::sha256(data);
  auto& random = sigwrap::internal_data::instance();
  sigwrap::Key key;
  mbedtls_error(mbedtls_pk_parse_key(&key.pk, reinterpret_cast<const unsigned char*>(privatePem.c_str()),
                                     privatePem.size() + 1, nullptr, 0),
                true);
  key.requirePss();
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key.pk);
  mbedtls_error(mbedtls_rsa_check_privkey(rsa), true);
  // A parsed key starts with the older PKCS#1 v1.5 padding, which the PSS signing call does not
  // accept; the hash given here also serves MGF1.
  mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
  std::string signature(mbedtls_pk_get_len(&key.pk), '\0');
  // The salt is random, so signing the same data twice gives different bytes; compare by
  // verifying. The library writes a full key length, which the buffer above provides.
  mbedtls_error(mbedtls_rsa_rsassa_pss_sign(rsa, sigwrap::drbgRandom, &random, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256,
                                            static_cast<unsigned int>(digest.size()),
                                            reinterpret_cast<const unsigned char*>(digest.data()),
                                            reinterpret_cast<unsigned char*>(&signature[0])),
                true);
  return signature;
}

namespace pub {

std::string pem2bytes(const std::string& publicPem) {
  sigwrap::Key key;
  sigwrap::Key::parsePublic(key, publicPem);
  std::string modulus(mbedtls_pk_get_len(&key.pk), '\0');
  // The null pairs skip the private parts and the exponent. The modulus is padded on the left with
  // zeros to fill the buffer.
  mbedtls_error(mbedtls_rsa_export_raw(mbedtls_pk_rsa(key.pk), reinterpret_cast<unsigned char*>(&modulus[0]),
                                       modulus.size(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0),
                true);
  return modulus;
}

std::string bytes2pem(const std::string& modulus) {
  sigwrap::Key key;
  // A freshly initialised context has no key type, and without this setup there would be no RSA
  // context to import into.
  mbedtls_error(mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), true);
  const unsigned char exponent[3] = {0x01, 0x00, 0x01};
  mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key.pk);
  mbedtls_error(mbedtls_rsa_import_raw(rsa, reinterpret_cast<const unsigned char*>(modulus.data()), modulus.size(),
                                       nullptr, 0, nullptr, 0, nullptr, 0, exponent, sizeof exponent),
                true);
  mbedtls_error(mbedtls_rsa_complete(rsa), true);
  std::vector<unsigned char> pem(16384);
  mbedtls_error(mbedtls_pk_write_pubkey_pem(&key.pk, pem.data(), pem.size()), true);
  // The writer ends the text with a NUL, so this constructor leaves out the unused rest of the
  // buffer.
  return std::string(reinterpret_cast<const char*>(pem.data()));
}

}  // namespace pub

}  // namespace rsa_sign
