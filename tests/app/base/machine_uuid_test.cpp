// The device identifier: expected values computed outside the code under test, with Python:
//   k = (hardware_id_bytes + host_bytes_cut).decode("latin-1") + "HarthIdP"
//   d = bytearray(hashlib.md5(k.encode("utf-8")).digest()); d[6] = d[6] & 0x0F | 0x40;
//   d[8] = d[8] & 0x3F | 0x80; then 8-4-4-4-12 lower-case hex.
#include <gtest/gtest.h>

#include <regex>

#include "app/base/MachineUuid.h"

namespace {

using deviceidentity::deviceIdentifier;

// Held fixed so that the expected identifiers below vary with the host name alone.
const std::string kHardware = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";

TEST(MachineUuid, MatchesIndependentlyComputedValues) {
  // The first five hosts are all cut to "studio" and so share one identifier, while
  // "a.local.b.local" keeps "a.local.b". The lone byte E9 is read as Latin-1 and hashed as the
  // UTF-8 pair C3 A9.
  const std::pair<std::string, const char*> cases[] = {
      {"studio", "b0211d06-3c0f-4ea8-b149-5d51bfdcae45"},
      {"studio.local", "b0211d06-3c0f-4ea8-b149-5d51bfdcae45"},
      {"studio.LOCAL", "b0211d06-3c0f-4ea8-b149-5d51bfdcae45"},
      {"studio.LoCaL", "b0211d06-3c0f-4ea8-b149-5d51bfdcae45"},
      {"studio.local.lan", "b0211d06-3c0f-4ea8-b149-5d51bfdcae45"},
      {"a.local.b.local", "68b66e48-4e61-4aca-b7cc-19989c31f5bb"},
      {"", "3712543f-0ba5-4b80-ae27-b17c2bee7cfc"},
      {"caf\xe9", "50be0881-7143-47ef-96a7-98ae079f7aea"},
      {"other", "ce39e3a1-9696-44dc-97ce-706efd7269be"},
  };
  for (const auto& [host, expected] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(deviceIdentifier(kHardware, host), juce::String(expected));
  }
  // With both inputs empty, only the fixed suffix is hashed.
  EXPECT_EQ(deviceIdentifier("", ""), juce::String("4e0120af-18a7-4aa1-82a6-45fe119e4444"));
}

TEST(MachineUuid, HostNameCutBeforeTheLastLocal) {
  // The cut drops whatever follows the last ".local" too, so ".lan" goes with it. "localhost" has
  // no dot before "local" and "studio.loca" stops short, so both stay whole.
  const std::pair<const char*, const char*> cases[] = {
      {"studio.local", "studio"},
      {"studio.LOCAL", "studio"},
      {"studio.local.lan", "studio"},
      {"x.local.y.local", "x.local.y"},
      {".local", ""},
      {"studio", "studio"},
      {"localhost", "localhost"},
      {"studio.loca", "studio.loca"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(deviceidentity::hostNameForIdentity(in), out) << in;
}

TEST(MachineUuid, FormVersionAndVariantOnManyInputs) {
  // Setting the high bits of byte 6 to 0100 makes the third group start with 4; setting the top
  // two of byte 8 to 10 leaves 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 300; ++i) {
    // The last character takes every byte value, NUL and non-ASCII included, and wraps to 0 at i =
    // 256.
    const std::string host = "host-" + std::to_string(i) + std::string(1, static_cast<char>(i & 0xFF));
    const std::string id = deviceIdentifier(kHardware, host).toStdString();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(MachineUuid, StableOnThisMachineAndDistinctPerHostName) {
  const juce::String first = deviceidentity::getUuId();
  EXPECT_EQ(first, deviceidentity::getUuId());
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.length(), 36);
  // Each comparison changes one input only, so an identifier that ignored either would fail here.
  EXPECT_NE(deviceIdentifier(kHardware, "studio"), deviceIdentifier(kHardware, "studio2"));
  EXPECT_NE(deviceIdentifier(kHardware, "studio"), deviceIdentifier("other-machine", "studio"));
}

TEST(MachineUuid, DescriptionTheProcessorAnnounces) {
  // Default-constructed, so the checks pin the defaults.
  const deviceidentity::DeviceDescription d;
  EXPECT_EQ(d.manufacturer, "Zolva Research");
  EXPECT_EQ(d.name, "Zolva Harth Processor");
  EXPECT_EQ(d.modelName, "Zolva_Harth_Processor");
  EXPECT_EQ(d.numSpeakers, 2);
  EXPECT_EQ(d.numMics, 0);
  EXPECT_EQ(d.numFilterSlots, 8);
}

}  // namespace
