/*
 * Checks the SHA-256 code against published digests, against itself under different splits of the
 * input, and against the system's sha256sum. One-shot hashing goes through SHA256::sha256, while
 * the streaming tests call init, any number of updates and final, then turn the raw digest into
 * hex with hexDigest(). The random inputs come from fixed seeds, so a failure repeats on the next
 * run.
 */
#include "core/SHA256.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ExecCommand.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Ends the hash and writes two digits per byte. Each snprintf also writes a NUL that the next one
// overwrites; the last lands at index 64, hence 65 bytes.
std::string hexDigest(SHA256& ctx) {
  unsigned char digest[SHA256::DIGEST_SIZE];
  ctx.final(digest);
  char hex[65];
  for (size_t i = 0; i < SHA256::DIGEST_SIZE; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 64);
}

}  // namespace

TEST(SHA256, MatchesTheStandardTestVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SHA256::sha256(c.input), c.digest) << "length " << c.input.size();
  }
}

TEST(SHA256, GivesTheSameDigestWhateverTheUpdateSplit) {
  // Lengths around the padding edges (55/56 bytes fit or spill the length) and block edges.
  std::mt19937 rng(7);
  for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u}) {
    std::string data(length, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string whole = SHA256::sha256(data);
    // 64 feeds whole blocks, while 63 and 65 shift the block edge on every call and so exercise
    // the bytes held over between updates.
    for (size_t chunk : {1u, 3u, 63u, 64u, 65u, 200u}) {
      SHA256 ctx;
      ctx.init();
      // With length 0 the loop makes no update at all, so init followed by final must give the
      // digest of empty input. substr shortens the last piece.
      for (size_t pos = 0; pos < data.size(); pos += chunk) ctx.update(data.substr(pos, chunk));
      EXPECT_EQ(hexDigest(ctx), whole) << "length " << length << ", chunk " << chunk;
    }
  }
}

TEST(SHA256, InitStartsAFreshHash) {
  SHA256 ctx;
  ctx.init();
  ctx.update("something else entirely");
  // There is no final before this second init: the pending bytes of the first message must be
  // dropped.
  ctx.init();
  ctx.update("abc");
  EXPECT_EQ(hexDigest(ctx), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SHA256, AgreesWithSha256sumOnRandomFiles) {
  const testsupport::TempDir temp("sha256");
  const fs::path& dir = temp.path();
  std::mt19937 rng(20240613);
  for (size_t length : {0u, 1u, 55u, 64u, 4095u, 65536u, 1000003u}) {
    std::string data(length, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const fs::path file = dir / ("data-" + std::to_string(length));
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before sha256sum opens it.
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    std::string output;
    ASSERT_EQ(utils::execCommand("sha256sum '" + file.string() + "'", &output), 0);
    // sha256sum prints the 64 hex digits first and the file name after them.
    EXPECT_EQ(SHA256::sha256(data), output.substr(0, 64)) << "length " << length;
  }
}
