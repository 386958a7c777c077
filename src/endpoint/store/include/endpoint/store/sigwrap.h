#pragma once
// Signed-data envelopes: a content type and a payload signed with RSASSA-PSS over SHA-256.
//
//   offset  size  field
//   0       4     magic 46 58 F1 1F
//   4       1     version 1
//   5       2     signature length L (big-endian; only 256 is accepted when checking)
//   7       L     signature over everything after it
//   7+L     4     content type (big-endian)
//   11+L    rest  payload
//
// Checking never throws for a malformed or badly signed envelope: it answers false, 0 or a view
// without data. Errors of the cryptographic library while a given key is parsed, or while
// signing, are thrown as std::runtime_error with the library's text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sigwrap {

enum ContentType : uint32_t {
  content_type_none = 0,
  content_type_filter_slot = 1,  // a serialised zio::endpoint::FilterSlot
};

// The payload inside an envelope; no data (a null pointer) when the envelope did not check.
// It points into the envelope it came from and is valid as long as that is.
struct DataView {
  const char* data = nullptr;
  size_t size = 0;
  explicit operator bool() const { return data != nullptr; }
  std::string_view view() const { return data ? std::string_view(data, size) : std::string_view(); }
};

// The built-in public key of content type 1 (PEM, RSA 2048 bits, exponent 65537).
extern const char marwen_filter_pubkey[];
const std::string& default_pubkey();

// One-argument forms check with the built-in key of the envelope's content type (type 1 only);
// two-argument forms with the given PEM public key, whatever the type.
bool is_valid(const std::string& envelope);
bool is_valid(const std::string& envelope, const std::string& pem);
uint32_t verified_type(const std::string& envelope);
uint32_t verified_type(const std::string& envelope, const std::string& pem);
DataView verified_data(const std::string& envelope);
DataView verified_data(const std::string& envelope, const std::string& pem);
// Without checking the signature.
uint32_t trusted_type(const std::string& envelope);
DataView trusted_data(const std::string& envelope);

// An envelope of data signed with the PEM private key (no password).
std::string sign_data(const std::string& data, ContentType type, const std::string& privatePem);

// For a non-zero library code: the library's text, thrown as std::runtime_error when raise is set.
void mbedtls_error(int code, bool raise);

// Runs its callable when it goes out of scope.
class _tag_defer {
 public:
  explicit _tag_defer(std::function<void()> fn) : m_fn(std::move(fn)) {}
  ~_tag_defer() {
    if (m_fn) m_fn();
  }
  _tag_defer(const _tag_defer&) = delete;
  _tag_defer& operator=(const _tag_defer&) = delete;

 private:
  std::function<void()> m_fn;
};

}  // namespace sigwrap

namespace rsa_sign {

// RSASSA-PSS with SHA-256 and MGF1-SHA-256, any salt length; the signature must be exactly as long
// as the key. A failed check is false; a key that does not parse or cannot do PSS throws.
bool verify_data(const std::string& data, const std::string& signature, const std::string& publicPem);
// The signature (as long as the key) of data with the PEM private key; the salt is as long as the
// digest when the key allows it.
std::string sign_data(const std::string& data, const std::string& privatePem);

namespace pub {
// The modulus of a PEM public key, big-endian, as many bytes as the key is long.
std::string pem2bytes(const std::string& publicPem);
// A PEM public key with that modulus and exponent 65537.
std::string bytes2pem(const std::string& modulus);
}  // namespace pub

}  // namespace rsa_sign
