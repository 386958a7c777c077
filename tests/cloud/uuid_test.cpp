// The uuid value and its text forms.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cloud/Errors.h"
#include "cloud/Uuid.h"

namespace {

using datamodel::Uuid;

// Checks uuids by writing them out and reading them back, by comparing a fixed value with its
// known text, and by the exact message of each refusal. The helper here turns a refusal into its
// text, so that accepted and refused input can be compared as strings; an exception of another
// type passes through and fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const datamodel::InvalidArgument& e) {
    return e.what();
  }
  return "(accepted)";
}

const unsigned char kBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x0a, 0xff, 0x46, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(Uuid, RandomIdsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const Uuid u;
    // The upper half of byte 6 holds the version, 4, and the top two bits of byte 8 hold the
    // variant, binary 10. The dashed text shows them at index 14 (8 + 1 + 4 + 1) and index 19,
    // where the variant leaves just 8, 9, a or b.
    EXPECT_EQ(u.getRawData()[6] & 0xF0, 0x40);
    EXPECT_EQ(u.getRawData()[8] & 0xC0, 0x80);
    const std::string dashed = u.toDashedString();
    EXPECT_EQ(dashed[14], '4');
    EXPECT_NE(std::string("89ab").find(dashed[19]), std::string::npos);
    seen.insert(u.toRawString());
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, TextFormsAreAcceptedOrRefused) {
  const Uuid known(kBytes);
  EXPECT_EQ(known.toString(), "001122330aff46778899aabbccddeeff");
  EXPECT_EQ(known.toDashedString(), "00112233-0aff-4677-8899-aabbccddeeff");
  // Both numbers count bytes, not digits: two bytes from byte 4 give four digits.
  EXPECT_EQ(known.getHexString(4, 2), "0aff");
  EXPECT_EQ(known.getHexString(4, 0), "");
  EXPECT_EQ(known.getHexString(14, 5), "eeff");  // cut to the 16 bytes

  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted as `known`
  };
  // Hex digits are counted and other characters skipped, wherever they stand. In the "0x" case the
  // x is dropped but its 0 counts, which makes 1 + 30 = 31 digits.
  const Case cases[] = {
      {"001122330aff46778899aabbccddeeff", ""},
      {"00112233-0aff-4677-8899-aabbccddeeff", ""},
      {"{00112233-0AFF-4677-8899-AABBCCDDEEFF}", ""},
      {" 0011 2233 0aFf 4677 8899 aabb ccdd eeff ", ""},
      {"001122330aff46778899aabbccddeef", "invalid uuid, expected 32 hex digits, got 31"},
      {"001122330aff46778899aabbccddeeff0", "invalid uuid, expected 32 hex digits, got 33"},
      {"", "invalid uuid, expected 32 hex digits, got 0"},
      {"0x1122330aff46778899aabbccddeeff", "invalid uuid, expected 32 hex digits, got 31"},
      {"gggggggg-gggg-gggg-gggg-gggggggggggg", "invalid uuid, expected 32 hex digits, got 0"},
  };
  for (const Case& c : cases) {
    if (c.refusal.empty()) {
      EXPECT_EQ(Uuid::fromEncodedString(c.text), known) << c.text;
    } else {
      EXPECT_EQ(refusal([&] { Uuid::fromEncodedString(c.text); }), c.refusal) << c.text;
    }
  }
}

TEST(Uuid, RawFormsAndHalvesRoundTrip) {
  for (int i = 0; i < 50; ++i) {
    const Uuid u;
    EXPECT_EQ(Uuid::fromRawString(u.toRawString()), u);
    EXPECT_EQ(Uuid::fromEncodedString(u.toString()), u);
    EXPECT_EQ(Uuid::fromEncodedString(u.toDashedString()), u);
    // The low half comes first; swapped halves would give a different uuid.
    EXPECT_EQ(Uuid(u.to64BitLow(), u.to64BitHigh()), u);
  }
  // The low half fills bytes 0 to 7 starting with its least significant byte, so 0x00 lands in
  // byte 0 and 0x07 in byte 7.
  EXPECT_EQ(Uuid(0x0706050403020100ull, 0).getRawData()[0], 0x00);
  EXPECT_EQ(Uuid(0x0706050403020100ull, 0).getRawData()[7], 0x07);
  EXPECT_FALSE(datamodel::isBigEndian());

  EXPECT_EQ(refusal([] { Uuid::fromRawString(std::string(15, 'x')); }),
            "invalid uuid bytes, must have length of 16 bytes, got 15");
  EXPECT_EQ(refusal([] { Uuid::fromRawString(std::string(17, 'x')); }),
            "invalid uuid bytes, must have length of 16 bytes, got 17");
}

// A null uuid has an empty raw form but a text of 32 zeros. The empty raw string is therefore
// accepted, although other lengths than 16 are refused.
TEST(Uuid, NullUuid) {
  const Uuid fromNull(static_cast<const unsigned char*>(nullptr));
  EXPECT_TRUE(fromNull.isNull());
  EXPECT_EQ(fromNull.toRawString(), "");
  EXPECT_EQ(fromNull.toString(), std::string(32, '0'));
  EXPECT_TRUE(Uuid::fromRawString("").isNull());
  // Default construction makes a random id, so null has to be asked for explicitly.
  Uuid assigned;
  EXPECT_FALSE(assigned.isNull());
  assigned = static_cast<const unsigned char*>(nullptr);
  EXPECT_EQ(assigned, fromNull);
  EXPECT_NE(Uuid(kBytes), fromNull);
}

}  // namespace
