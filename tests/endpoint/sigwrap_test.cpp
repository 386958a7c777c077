// Signed envelopes against openssl as the outside signer and verifier: envelopes openssl signs
// check here, ours check with openssl, and a damaged header or byte fails every check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/store/sigwrap.h"
#include "support/TestSupport.h"

namespace {

// Writes the value high byte first, as the envelope stores its content type: be32(1) gives the
// bytes 00 00 00 01.
std::string be32(uint32_t v) { return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; }

// Binary mode keeps every byte as given, and the stream is flushed and closed on return, so an
// openssl command run next reads the whole file.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Returns 0 only when the command succeeded. Its output is discarded, so a failing step shows up
// in the test log only as a nonzero status.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// One RSA key pair (and an elliptic-curve key) made by openssl for the whole suite.
class SigwrapTest : public ::testing::Test {
 protected:
  // The order matters: each public key is derived from the private key file written just before
  // it. The PEM texts are read last, once all the commands have succeeded.
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir("sigwrap");
    const std::string d = dir->path().string();
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "/priv.pem"), 0);
    ASSERT_EQ(run("openssl pkey -in " + d + "/priv.pem -pubout -out " + d + "/pub.pem"), 0);
    // A valid key of the wrong kind, needed to show how a key that cannot do RSA-PSS is refused.
    ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/ec.pem"), 0);
    ASSERT_EQ(run("openssl pkey -in " + d + "/ec.pem -pubout -out " + d + "/ecpub.pem"), 0);
    privatePem = testsupport::readText(d + "/priv.pem");
    publicPem = testsupport::readText(d + "/pub.pem");
    ecPublicPem = testsupport::readText(d + "/ecpub.pem");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string file(const std::string& name) { return dir->file(name); }

  // Static because gtest builds a new fixture object for each test, while the keys are made once.
  // The suite owns the directory from setup to teardown, so file() may be called only in between.
  static testsupport::TempDir* dir;
  static std::string privatePem, publicPem, ecPublicPem;
};
testsupport::TempDir* SigwrapTest::dir = nullptr;
std::string SigwrapTest::privatePem, SigwrapTest::publicPem, SigwrapTest::ecPublicPem;

TEST_F(SigwrapTest, EnvelopesSignedByOpensslCheckAndAnyFlippedByteFails) {
  const std::string payload = "a serialised filter slot\x01\x02";
  // The signature covers the content type and the payload, but not the seven header bytes.
  const std::string signedPart = be32(1) + payload;
  writeFile(file("signed.bin"), signedPart);
  ASSERT_EQ(run("openssl dgst -sha256 -sign " + file("priv.pem") +
                " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -out " + file("sig.bin") + " " +
                file("signed.bin")),
            0);
  const std::string signature = testsupport::readText(file("sig.bin"));
  // A 2048-bit key gives 2048 / 8 = 256 signature bytes; the header below and the offsets in the
  // loop rely on it.
  ASSERT_EQ(signature.size(), 256u);
  // Header: four magic bytes, version 1, then the signature length high byte first, 01 00 = 256.
  // The explicit count of 7 is needed because the literal ends in a zero byte, where a plain C
  // string would stop.
  const std::string envelope = std::string("\x46\x58\xF1\x1F\x01\x01\x00", 7) + signature + signedPart;

  EXPECT_TRUE(sigwrap::is_valid(envelope, publicPem));
  EXPECT_EQ(sigwrap::verified_type(envelope, publicPem), 1u);
  const auto data = sigwrap::verified_data(envelope, publicPem);
  ASSERT_TRUE(data);
  EXPECT_EQ(data.view(), payload);
  EXPECT_FALSE(sigwrap::is_valid(envelope));  // not signed for the built-in key

  // The first signature byte, one inside the signature, the first byte of the content type (7 +
  // 256 = 263) and the last payload byte.
  for (size_t at : {size_t(7), size_t(200), size_t(263), envelope.size() - 1}) {
    std::string damaged = envelope;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_FALSE(sigwrap::is_valid(damaged, publicPem)) << at;
    EXPECT_FALSE(sigwrap::verified_data(damaged, publicPem)) << at;
    // 0 is the answer for an envelope that does not check.
    EXPECT_EQ(sigwrap::verified_type(damaged, publicPem), 0u) << at;
  }
}

TEST_F(SigwrapTest, OurEnvelopesVerifyWithOpenssl) {
  const std::string payload(1000, 'x');
  const std::string envelope = sigwrap::sign_data(payload, sigwrap::content_type_filter_slot, privatePem);
  ASSERT_EQ(envelope.size(), 7u + 256u + 4u + payload.size());
  EXPECT_EQ(envelope.substr(0, 7), std::string("\x46\x58\xF1\x1F\x01\x01\x00", 7));
  writeFile(file("our-sig.bin"), envelope.substr(7, 256));
  writeFile(file("our-signed.bin"), envelope.substr(263));
  EXPECT_EQ(run("openssl dgst -sha256 -verify " + file("pub.pem") +
                " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature " + file("our-sig.bin") + " " +
                file("our-signed.bin")),
            0);
  EXPECT_TRUE(sigwrap::is_valid(envelope, publicPem));
  EXPECT_EQ(sigwrap::verified_data(envelope, publicPem).view(), payload);
}

TEST_F(SigwrapTest, HeaderRules) {
  // An empty payload gives the smallest complete envelope, 7 + 256 + 4 = 267 bytes, so losing a
  // single byte already breaks it.
  const std::string good = sigwrap::sign_data("", sigwrap::content_type_filter_slot, privatePem);
  ASSERT_EQ(good.size(), 267u);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool checks;
    uint32_t trustedType;
    long trustedSize;  // -1: no data
  };
  // With length 255 the envelope still parses: 267 - 7 - 255 - 4 leaves one byte of data, though
  // the signature no longer checks. With 512 the signature alone would run past the end, so there
  // is no data.
  const Case cases[] = {
      {"as signed", [](std::string&) {}, true, 1, 0},
      {"signature length 255", [](std::string& e) { e[5] = 0, e[6] = char(0xFF); }, false, 0, 1},
      {"signature length 512", [](std::string& e) { e[5] = 2, e[6] = 0; }, false, 0, -1},
      {"version 2", [](std::string& e) { e[4] = 2; }, false, 0, -1},
      {"magic changed", [](std::string& e) { e[3] = 0x1E; }, false, 0, -1},
      {"one byte short", [](std::string& e) { e.pop_back(); }, false, 0, -1},
      {"header only", [](std::string& e) { e.resize(7); }, false, 0, -1},
      {"four bytes", [](std::string& e) { e.resize(4); }, false, 0, -1},
      {"empty", [](std::string& e) { e.clear(); }, false, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string envelope = good;
    c.damage(envelope);
    EXPECT_EQ(sigwrap::is_valid(envelope, publicPem), c.checks);
    const auto data = sigwrap::verified_data(envelope, publicPem);
    // An empty payload that checks still converts to true; success is not judged by the size.
    EXPECT_EQ(bool(data), c.checks);
    if (c.checks) {
      EXPECT_EQ(data.size, 0u);
    }
    // The trusted calls take no key and do not check the signature, which is why the 255 case
    // yields data here but not above.
    EXPECT_EQ(sigwrap::trusted_type(envelope), c.trustedType);
    const auto trusted = sigwrap::trusted_data(envelope);
    EXPECT_EQ(trusted ? long(trusted.size) : -1L, c.trustedSize);
  }
}

TEST_F(SigwrapTest, OnlyFilterSlotsHaveABuiltInKey) {
  const auto other = sigwrap::sign_data("payload", static_cast<sigwrap::ContentType>(2), privatePem);
  EXPECT_FALSE(sigwrap::is_valid(other));
  EXPECT_EQ(sigwrap::verified_type(other), 0u);
  EXPECT_FALSE(sigwrap::verified_data(other));
  EXPECT_EQ(sigwrap::trusted_type(other), 2u);
  // Given a key explicitly, the same envelope checks, so type 2 itself is not refused.
  EXPECT_TRUE(sigwrap::is_valid(other, publicPem));
  EXPECT_EQ(sigwrap::verified_type(other, publicPem), 2u);
}

TEST_F(SigwrapTest, KeyConversionsKeepTheModulus) {
  const std::string modulus = rsa_sign::pub::pem2bytes(publicPem);
  ASSERT_EQ(modulus.size(), 256u);
  // The 256 bytes hold no public exponent, so bytes2pem has to supply it; the envelope checks only
  // if it matches the one in openssl's key.
  const std::string rebuilt = rsa_sign::pub::bytes2pem(modulus);
  const auto envelope = sigwrap::sign_data("x", sigwrap::content_type_filter_slot, privatePem);
  EXPECT_TRUE(sigwrap::is_valid(envelope, rebuilt));

  const std::string builtIn = sigwrap::default_pubkey();
  EXPECT_EQ(builtIn.size(), 450u);
  EXPECT_EQ(rsa_sign::pub::pem2bytes(builtIn).size(), 256u);
  // Compares the key bytes after a round trip, not the PEM text.
  EXPECT_EQ(rsa_sign::pub::pem2bytes(rsa_sign::pub::bytes2pem(rsa_sign::pub::pem2bytes(builtIn))),
            rsa_sign::pub::pem2bytes(builtIn));
}

TEST_F(SigwrapTest, KeysThatCannotServeThrowTheLibrarysText) {
  const auto envelope = sigwrap::sign_data("x", sigwrap::content_type_filter_slot, privatePem);
  // The envelope is well formed, so the call gets as far as using the key.
  EXPECT_EQ(testsupport::errorText([&] { sigwrap::is_valid(envelope, ecPublicPem); }),
            "Key does not support RSASSA_PSS");
  EXPECT_NE(testsupport::errorText([&] { sigwrap::is_valid(envelope, "not a key"); }), "(no error)");
  EXPECT_NE(testsupport::errorText([&] { sigwrap::sign_data("x", sigwrap::content_type_filter_slot, publicPem); }),
            "(no error)");
  // A malformed envelope never reaches the key.
  EXPECT_FALSE(sigwrap::is_valid("short", "not a key"));
}

TEST_F(SigwrapTest, ThreadsSignAndCheckAtOnce) {
  std::vector<std::thread> threads;
  // One int per thread, sized before any thread starts, so the threads write separate elements
  // without a lock.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // Each payload is different: thread 2 in round 1 signs "21".
        const auto e = sigwrap::sign_data(std::to_string(t * 10 + i), sigwrap::content_type_filter_slot, privatePem);
        ok[t] += sigwrap::is_valid(e, publicPem);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 3));
}

}  // namespace
