/*
 * Checks how a device identifier comes out of a recipe: from a command's output, or from a SHA-256
 * hash over manufacturer, model and either a seed command's output or a hardware address. The
 * helper hashed() builds the expected hash identifier step by step from raw material, so a test
 * can state exactly which bytes go in. errorOf() runs the same derivation for its error text,
 * which the failure tests compare in full.
 */
#include "core/RecipeUuid.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/MacAddress.h"
#include "core/SHA256.h"
#include "support/TestSupport.h"

namespace {

// The derived identifier is dropped, since callers want just the text of the error that the
// derivation ends in.
std::string errorOf(const std::string& manufacturer, const std::string& model, const identity::UuidRecipe& recipe) {
  return testsupport::errorText([&] { identity::deriveDeviceIdentifier(manufacturer, model, recipe); });
}

// Hashes the material with the streaming calls in their required order, init, update, final, and
// renders the digest. SHA-256 gives 32 bytes and render_uuid uses the first 16, so half of the
// digest never shows in the identifier.
std::string hashed(const std::string& material) {
  SHA256 ctx;
  ctx.init();
  ctx.update(material);
  unsigned char digest[SHA256::DIGEST_SIZE];
  ctx.final(digest);
  return identity::render_uuid(digest);
}

}  // namespace

TEST(RecipeUuid, RendersTheFirstSixteenBytesAsAUuid) {
  unsigned char bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(identity::render_uuid(bytes), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // Bytes above 0x7f would print wrongly if sign-extended, and 0x09 needs its leading zero to keep
  // the width of two digits.
  const unsigned char high[16] = {0xff, 0xfe, 0xab, 0x10, 0x09, 0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(identity::render_uuid(high), "fffeab10-09a0-0000-0000-000000000001");
}

TEST(RecipeUuid, ValidatesDashPositionsAndHexDigitCount) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases{
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", true},
      {"3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4", true},
      {"", false},
      {"00010203-0405-0607-0809", false},                // too short for the last dash
      {"00010203-0405-0607-0809-0a0b0c0d0e0", false},    // 31 digits
      {"00010203-0405-0607-0809-0a0b0c0d0e0f0", false},  // 33 digits
      {"000102030-405-0607-0809-0a0b0c0d0e0f", false},   // dash moved
      {"00010203-0405-0607-0809-0a0b0c0d0e0g", false},   // 'g' is no digit
      // Only dashes and the digit count are checked: other characters pass when both hold.
      {"{0001020-0405-0607-0809-0a0b0c0d0e0f0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(identity::isValidDeviceUuid(c.text), c.valid) << c.text;
}

TEST(RecipeUuid, CommandOutputIsTheIdentifierTrimmed) {
  identity::UuidRecipe recipe;
  // The doubled backslashes leave the escapes to the shell's printf, so the output has a space and
  // a tab in front and CR LF behind.
  recipe.cmd = "printf ' \\t00010203-0405-0607-0809-0a0b0c0d0e0f\\r\\n'";
  EXPECT_EQ(identity::deriveDeviceIdentifier("m", "n", recipe), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(RecipeUuid, ReportsEachFailureWithItsText) {
  struct Case {
    identity::UuidRecipe recipe;
    std::string error;
  };
  // The codes in the texts are raw wait statuses, which hold the exit code in the second byte: 3 *
  // 256 = 768 and 1 * 256 = 256. A command that succeeds without output fails later, as an invalid
  // empty identifier.
  const std::vector<Case> cases{
      {{"true", "", ""}, "Device uuid is invalid: "},
      {{"echo not-a-uuid", "", ""}, "Device uuid is invalid: not-a-uuid"},
      {{"exit 3", "", ""}, "Uuid cmd 'exit 3' failed to execute, code = 768"},
      {{"", "", ""}, "No means of getting a device uuid has been specified."},
      {{"", "exit 1", ""}, "Uuid seed 'exit 1' failed to execute, code = 256"},
      {{"", "", "^no-such-interface-here$"}, "Failed to get MAC address"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf("m", "n", c.recipe), c.error) << c.recipe.cmd << c.recipe.seed;
}

TEST(RecipeUuid, HashesManufacturerModelAndSeedOutput) {
  identity::UuidRecipe recipe;
  recipe.seed = "echo abc";
  const std::string id = identity::deriveDeviceIdentifier("Maker", "Model", recipe);
  // No separators, and the seed's output taken with its newline.
  EXPECT_EQ(id, hashed("MakerModelabc\n"));
  EXPECT_EQ(identity::deriveDeviceIdentifier("Maker", "Model", recipe), id);
  EXPECT_NE(identity::deriveDeviceIdentifier("Maker", "Model2", recipe), id);

  // The seed wins over the interface: a pattern that matches nothing is never looked up.
  recipe.network_interface = "^no-such-interface-here$";
  EXPECT_EQ(identity::deriveDeviceIdentifier("Maker", "Model", recipe), id);
}

TEST(RecipeUuid, HashesTheInterfaceAddressOctetsInOrder) {
  uint64_t address = 0;
  try {
    address = utility::get_mac_address("");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no interface with a hardware address";
  }
  std::string material = "MakerModel";
  // The first octet sits in the lowest byte of the number: i = 0 takes bits 0 to 7 and i = 5 takes
  // bits 40 to 47.
  for (int i = 0; i < 6; ++i) material += static_cast<char>((address >> (8 * i)) & 0xff);
  identity::UuidRecipe recipe;
  recipe.network_interface = "";  // empty pattern counts as "not given"
  EXPECT_EQ(errorOf("Maker", "Model", recipe), "No means of getting a device uuid has been specified.");
  recipe.network_interface = ".";  // any name: the first interface, as the empty pattern would take
  EXPECT_EQ(identity::deriveDeviceIdentifier("Maker", "Model", recipe), hashed(material));
}
