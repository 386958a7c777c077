/*
 * Loads or makes two pairs of key and certificate, the authority's and the server's, as PEM files
 * in one folder. loadOrCreateTls drives the work: for each pair it either reads both files and
 * checks that they parse, or generates a P-256 key, has certificate() build and sign the
 * certificate, and writes both. The authority comes first because its private key, parsed or
 * fresh, signs a new server certificate. mbedTLS does the key and X.509 work but draws its
 * randomness from libsodium, so sodium_init has to succeed before a key is generated. mbedTLS
 * error codes become std::runtime_error.
 */
#include "Authority.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/DurableFile.h"

namespace accountservice {
namespace {

// The authority's name is the subject of its own certificate and the issuer of both. Clients match
// issuer to subject when they build the chain, so the two uses must stay the same text.
const char* const kAuthorityName = "CN=Zolva local account service authority,O=this computer";
const char* const kServerName = "CN=127.0.0.1,O=this computer";

// Adapts libsodium to the random callback that mbedTLS takes. The unused first parameter is the
// callback's state, passed as nullptr, and 0 reports success.
int randomBytes(void*, unsigned char* out, size_t n) {
  randombytes_buf(out, n);
  return 0;
}

void check(int code, const char* what) {
  if (code != 0) {
    char text[200];
    mbedtls_strerror(code, text, sizeof text);
    throw std::runtime_error(std::string("Could not make the service's certificates (") + what + ": " + text + ")");
  }
}

// Owns one mbedTLS key context and frees it on every way out, exceptions included. Copying is
// deleted because two copies would free the same key memory.
struct Key {
  mbedtls_pk_context pk;
  Key() { mbedtls_pk_init(&pk); }
  ~Key() { mbedtls_pk_free(&pk); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// The setup must come first: it allocates the EC context that mbedtls_pk_ec then hands to the
// generator.
void generate(Key& key) {
  check(mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "mbedtls_pk_setup");
  check(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.pk), randomBytes, nullptr),
        "mbedtls_ecp_gen_key");
}

// The buffer starts zeroed and mbedTLS ends the PEM with a NUL, so the returned string stops at
// the end of the text.
std::string keyPem(Key& key) {
  std::vector<unsigned char> buffer(4096);
  check(mbedtls_pk_write_key_pem(&key.pk, buffer.data(), buffer.size()), "mbedtls_pk_write_key_pem");
  return reinterpret_cast<const char*>(buffer.data());
}

// mbedTLS recognises PEM only when the given length counts the closing NUL, hence size() + 1. The
// key must be freshly initialised, as parsing sets it up itself.
void parseKey(Key& key, const std::string& pem, const std::string& path) {
  if (mbedtls_pk_parse_key(&key.pk, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1, nullptr, 0) !=
      0)
    throw std::runtime_error("The key file '" + path +
                             "' cannot be read; remove the folder's authority.* and server.* "
                             "files to make new ones");
}

// Only tests that the PEM parses; the parsed form is dropped. The result is kept in code so that
// crt is freed before the throw. A positive result, which counts certificates that failed in a
// file of several, is refused too.
void checkCertificate(const std::string& pem, const std::string& path) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  const int code = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1);
  mbedtls_x509_crt_free(&crt);
  if (code != 0)
    throw std::runtime_error("The certificate '" + path +
                             "' cannot be read; remove the folder's authority.* and "
                             "server.* files to make new ones");
}

// Formats UTC time as the 14 digits mbedTLS expects for validity, such as 20300102030405; with the
// NUL that takes 15 of the 16 bytes.
std::string stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  return text;
}

// A certificate for subject's key, signed by the issuer's key.
std::string certificate(Key& subject, Key& issuer, bool authority) {
  mbedtls_x509write_cert crt;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  std::vector<unsigned char> buffer(8192);
  try {
    unsigned char serialBytes[16];
    randombytes_buf(serialBytes, sizeof serialBytes);
    // Clearing the top bit keeps the serial positive in DER, and setting the lowest bit keeps the
    // first byte from being zero, so the serial is 16 bytes long whatever was drawn. A first byte
    // of 0xf0 becomes 0x70, then 0x71.
    serialBytes[0] &= 0x7f;
    serialBytes[0] |= 0x01;
    check(mbedtls_mpi_read_binary(&serial, serialBytes, sizeof serialBytes), "mbedtls_mpi_read_binary");
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, &subject.pk);
    mbedtls_x509write_crt_set_issuer_key(&crt, &issuer.pk);
    check(mbedtls_x509write_crt_set_serial(&crt, &serial), "set_serial");
    check(mbedtls_x509write_crt_set_subject_name(&crt, authority ? kAuthorityName : kServerName), "set_subject_name");
    check(mbedtls_x509write_crt_set_issuer_name(&crt, kAuthorityName), "set_issuer_name");
    const std::time_t now = std::time(nullptr);
    const std::time_t day = 24 * 3600;
    // Validity begins a day back, so a clock up to a day behind still accepts a new certificate,
    // and ends 3650 days ahead.
    check(mbedtls_x509write_crt_set_validity(&crt, stamp(now - day).c_str(), stamp(now + 3650 * day).c_str()),
          "set_validity");
    // The authority gets path length 0, so it may sign end certificates but no further
    // authorities. For the server, -1 leaves the path length out.
    check(mbedtls_x509write_crt_set_basic_constraints(&crt, authority ? 1 : 0, authority ? 0 : -1),
          "set_basic_constraints");
    // Both identifiers are hashes of the keys set above, so these calls must follow the subject
    // and issuer key calls.
    check(mbedtls_x509write_crt_set_subject_key_identifier(&crt), "set_subject_key_identifier");
    check(mbedtls_x509write_crt_set_authority_key_identifier(&crt), "set_authority_key_identifier");
    if (authority) {
      check(mbedtls_x509write_crt_set_key_usage(&crt, MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN),
            "set_key_usage");
    } else {
      check(mbedtls_x509write_crt_set_key_usage(&crt, MBEDTLS_X509_KU_DIGITAL_SIGNATURE), "set_key_usage");
      // subjectAltName: iPAddress 127.0.0.1; extendedKeyUsage: serverAuth.
      static const unsigned char san[] = {0x30, 0x06, 0x87, 0x04, 0x7f, 0x00, 0x00, 0x01};
      static const unsigned char eku[] = {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
      // The 0 marks the extension as not critical. mbedTLS stores the given bytes as they are, so
      // they must already be valid DER.
      check(mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                                MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0, san, sizeof san),
            "subjectAltName");
      check(mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                                MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0, eku, sizeof eku),
            "extendedKeyUsage");
    }
    check(mbedtls_x509write_crt_pem(&crt, buffer.data(), buffer.size(), randomBytes, nullptr), "write the PEM");
  } catch (...) {
    // The mbedTLS structs have no destructors, so a failed check has to free them here before it
    // goes on to the caller.
    mbedtls_x509write_crt_free(&crt);
    mbedtls_mpi_free(&serial);
    throw;
  }
  mbedtls_x509write_crt_free(&crt);
  mbedtls_mpi_free(&serial);
  return reinterpret_cast<const char*>(buffer.data());
}

// Returns false only when the file does not exist. Any other failure to open throws, so a key that
// is present but unreadable is not mistaken for a missing one and replaced.
bool readIfThere(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
    throw std::runtime_error("Could not read '" + path + "'");
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (text.size() > 65536) throw std::runtime_error("'" + path + "' is not a certificate or key (too large)");
  return true;
}

void writePrivate(const std::string& path, const std::string& text) {
  utils::writeFileDurably(path, text);
  if (::chmod(path.c_str(), 0600) != 0)
    throw std::runtime_error("Could not make '" + path + "' private: " + std::strerror(errno));
}

}  // namespace

TlsFiles loadOrCreateTls(const std::string& folder) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  TlsFiles files;
  files.authorityPath = folder + "/authority.pem";
  const std::string authorityKeyPath = folder + "/authority.key";
  const std::string serverCertPath = folder + "/server.pem";
  const std::string serverKeyPath = folder + "/server.key";

  Key authorityKey, serverKey;
  std::string authorityKeyPem;
  // The single & reads both files even when the first is missing. With && a missing certificate
  // would skip the key, and an unreadable key file would go unnoticed until it was overwritten
  // below.
  const bool haveAuthority =
      readIfThere(files.authorityPath, files.authorityPem) & readIfThere(authorityKeyPath, authorityKeyPem);
  if (haveAuthority) {
    checkCertificate(files.authorityPem, files.authorityPath);
    parseKey(authorityKey, authorityKeyPem, authorityKeyPath);
  } else {
    generate(authorityKey);
    authorityKeyPem = keyPem(authorityKey);
    files.authorityPem = certificate(authorityKey, authorityKey, true);
    // The key is written before the certificate: if a first run stops between the two, the next
    // one finds no certificate and makes both again.
    writePrivate(authorityKeyPath, authorityKeyPem);
    utils::writeFileDurably(files.authorityPath, files.authorityPem);
    files.madeAuthority = true;
  }
  // The PEM text is no longer needed; the key itself stays in authorityKey for signing the server
  // certificate below.
  sodium_memzero(&authorityKeyPem[0], authorityKeyPem.size());

  // After a new authority the old server files are not even read, since their certificate was
  // signed by the previous key; the branch below overwrites them.
  const bool haveServer = !files.madeAuthority && (readIfThere(serverCertPath, files.serverCertPem) &
                                                   readIfThere(serverKeyPath, files.serverKeyPem));
  if (haveServer) {
    checkCertificate(files.serverCertPem, serverCertPath);
    parseKey(serverKey, files.serverKeyPem, serverKeyPath);
  } else {
    generate(serverKey);
    files.serverKeyPem = keyPem(serverKey);
    files.serverCertPem = certificate(serverKey, authorityKey, false);
    writePrivate(serverKeyPath, files.serverKeyPem);
    utils::writeFileDurably(serverCertPath, files.serverCertPem);
  }
  return files;
}

}  // namespace accountservice
