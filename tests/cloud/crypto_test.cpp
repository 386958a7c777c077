// Secret-key and public-key boxes, control blocks and the small helpers.

#include <gtest/gtest.h>

#include <string>

#include "cloud/Crypto.h"
#include "cloud/Errors.h"
#include "connect/commondata/server_info.pb.h"

namespace {

// The code and text of the error f throws; {0, ""} when it throws none.
template <typename F>
std::pair<int, std::string> failure(F&& f) {
  // Only errors derived from ZolvaBaseError are turned into a pair. Any other exception leaves
  // this helper and GoogleTest reports it as a failure of the calling test.
  try {
    f();
  } catch (const datamodel::ZolvaBaseError& e) {
    return {static_cast<int>(e.code), e.message};
  }
  return {0, ""};
}

TEST(SecretBox, SealsAndOpensWithFreshNonces) {
  // Sealing adds 40 bytes whatever the message: nothing gives 40, the 18 characters below give 58.
  // The first 24 bytes and the rest are compared separately, so two seals of one message under one
  // key may repeat neither part.
  const std::string key = zc::gen_key();
  const std::string empty = zc::encrypt(std::string(), key);
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(zc::decrypt(empty.data(), empty.size(), key), "");

  const std::string message = "the stored session";
  const std::string a = zc::encrypt(message, key);
  const std::string b = zc::encrypt(message, key);
  EXPECT_EQ(a.size(), message.size() + 40);
  EXPECT_NE(a.substr(0, 24), b.substr(0, 24));
  EXPECT_NE(a.substr(24), b.substr(24));
  EXPECT_EQ(zc::decrypt(a.data(), a.size(), key), message);
}

TEST(SecretBox, RefusesBadKeysAndDamagedBoxes) {
  const std::string key = zc::gen_key();
  const std::string box = zc::encrypt(std::string("payload"), key);
  // The box is 7 + 40 = 47 bytes. One bit is flipped at each position in turn, so a byte left out
  // of the integrity check would show up here with its index.
  for (size_t i = 0; i < box.size(); ++i) {
    std::string damaged = box;
    damaged[i] ^= 0x01;
    EXPECT_EQ(failure([&] { zc::decrypt(damaged.data(), damaged.size(), key); }),
              std::make_pair(1, std::string("Bad message")))
        << "byte " << i;
  }
  // 39 is one byte less than the smallest box. Too short is code 2 while damaged is code 1, though
  // both carry the same text.
  EXPECT_EQ(failure([&] { zc::decrypt(box.data(), 39, key); }), std::make_pair(2, std::string("Bad message")));
  EXPECT_EQ(failure([&] { zc::decrypt(box.data(), 0, key); }), std::make_pair(2, std::string("Bad message")));
  // Empty, and one byte either side of 32. The box given to decrypt is intact, so code 2 can only
  // come from the key.
  for (size_t length : {0u, 31u, 33u}) {
    const std::string bad(length, 'k');
    EXPECT_EQ(failure([&] { zc::encrypt(std::string("x"), bad); }), std::make_pair(2, std::string("Bad key length")));
    EXPECT_EQ(failure([&] { zc::decrypt(box.data(), box.size(), bad); }),
              std::make_pair(2, std::string("Bad key length")));
  }
  EXPECT_EQ(failure([&] { zc::decrypt(box.data(), box.size(), zc::gen_key()); }).first, 1);
}

TEST(PublicBox, OpensFromEitherSideOfTheKeyAgreement) {
  const auto [alicePk, aliceSk] = zc::gen_keypair();
  const auto [bobPk, bobSk] = zc::gen_keypair();
  ASSERT_EQ(alicePk.size(), 32u);
  ASSERT_EQ(aliceSk.size(), 32u);
  // encrypt takes the public key before the secret one, decrypt the secret one first. Both are
  // 32-byte strings, so a swapped pair compiles and passes a length check.
  const std::string box = zc::encrypt(std::string("credentials"), bobPk, aliceSk);
  EXPECT_EQ(box.size(), 11u + 40u);
  EXPECT_EQ(zc::decrypt(box, bobSk, alicePk), "credentials");
  EXPECT_EQ(zc::decrypt(box, aliceSk, bobPk), "credentials");
  // An empty value sealed is exactly 40 bytes and opens to nothing.
  EXPECT_EQ(zc::decrypt(zc::encrypt(std::string(), bobPk, aliceSk), bobSk, alicePk), "");

  commondata::ServerInfo info;
  info.set_required_protocol_version(2);
  // The plain decrypt opens this box too, and its result parses as the message: what is sealed is
  // the serialised message with nothing around it.
  const std::string sealed = zc::encrypt_proto_msg(info, bobPk, aliceSk);
  commondata::ServerInfo opened;
  ASSERT_TRUE(opened.ParseFromString(zc::decrypt(sealed, bobSk, alicePk)));
  EXPECT_EQ(opened.required_protocol_version(), 2);
}

TEST(PublicBox, RefusesBadKeysAndDamagedBoxesAsGeneralErrors) {
  const auto [pk, sk] = zc::gen_keypair();
  const auto [otherPk, otherSk] = zc::gen_keypair();
  std::string box = zc::encrypt(std::string("token"), pk, otherSk);
  // Unlike the secret-key decrypt, which answers code 2 for 39 bytes, this overload reports a
  // short box as code 1.
  EXPECT_EQ(failure([&] { zc::decrypt(box.substr(0, 39), sk, otherPk); }),
            std::make_pair(1, std::string("Bad message")));
  // The box stays damaged from here on. The last check passes it with an empty public key and
  // still expects code 2, so the key length has to be tested before the box is opened.
  box[30] ^= 0x40;
  EXPECT_EQ(failure([&] { zc::decrypt(box, sk, otherPk); }), std::make_pair(1, std::string("Bad message")));
  EXPECT_EQ(failure([&] { zc::encrypt(std::string("x"), pk.substr(0, 31), sk); }),
            std::make_pair(2, std::string("Bad key length")));
  EXPECT_EQ(failure([&] { zc::encrypt(std::string("x"), pk, sk + "!"); }),
            std::make_pair(2, std::string("Bad key length")));
  EXPECT_EQ(failure([&] { zc::decrypt(box, sk, std::string()); }), std::make_pair(2, std::string("Bad key length")));
}

TEST(ControlBlock, OwnerRecoversTheContentKey) {
  const auto [pk, sk] = zc::gen_keypair();
  // The array sizes must match what the two overhead functions return at the end of this test; a
  // change of format means changing both.
  unsigned char block[152];
  const std::string k = zc::write_controlblock(block, pk, sk);
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(zc::read_controlblock(block, sk, pk), k);

  unsigned char legacy[144];
  const std::string k2 = zc::write_legacy_controlblock(legacy, pk, sk);
  // The same key pair went into both blocks, yet each must get a content key of its own.
  EXPECT_NE(k, k2);
  EXPECT_EQ(zc::read_legacy_controlblock(legacy, sk, pk), k2);

  // Another owner cannot.
  const auto [otherPk, otherSk] = zc::gen_keypair();
  // A foreign secret key must end in an error, not in a wrong content key that the caller would go
  // on to use.
  EXPECT_EQ(failure([&] { zc::read_controlblock(block, otherSk, pk); }).first, 1);
  EXPECT_EQ(zc::controlblock_overhead(), 152u);
  EXPECT_EQ(zc::controlblock_legacy_overhead(), 144u);
}

TEST(Helpers, Base64Sha256AndBigEndian) {
  struct Case {
    std::string in, base64;
  };
  // The last input needs its explicit length because it holds a NUL. Its bits split into 62, 63,
  // 60 and 0, which covers both '+' and '/' of the standard alphabet.
  for (const Case& c : {Case{"", ""}, Case{"a", "YQ=="}, Case{"ab", "YWI="}, Case{"abc", "YWJj"},
                        Case{std::string("\xfb\xff\x00", 3), "+/8A"}})
    EXPECT_EQ(zc::base64enc(c.in), c.base64);
  // 1000 bytes make 334 groups of three, the last one padded, and 334 * 4 = 1336.
  EXPECT_EQ(zc::base64enc(std::string(1000, 'x')).size(), 1336u);  // no line breaks

  const std::string digest = zc::sha256sum("abc");
  ASSERT_EQ(digest.size(), 32u);
  // The digest is raw bytes, not hex text. Without the cast, 0xba would compare as a negative
  // number where char is signed.
  EXPECT_EQ(static_cast<unsigned char>(digest[0]), 0xba);
  EXPECT_EQ(static_cast<unsigned char>(digest[31]), 0xad);

  unsigned char b[8];
  zc::write_bigendian(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[7], 0x08);
  EXPECT_EQ(zc::read_bigendian(b), 0x0102030405060708ull);
}

}  // namespace
