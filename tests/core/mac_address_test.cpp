/*
 * Compares the address lookup with what the kernel publishes under /sys/class/net, so the expected
 * values come from the machine the test runs on. Each interface's name becomes a regular
 * expression, the lookup returns a number, and that number is formatted back to the kernel's text
 * for comparison. Interfaces without a 6-byte address are passed over, and a machine that has none
 * skips the cases instead of failing them.
 */
#include "core/MacAddress.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be read gives an empty line, which matches no length and so
// skips the interface.
std::string readLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The first byte of the address sits in the lowest bits: 0x060504030201 becomes 01:02:03:04:05:06.
std::string format(uint64_t address) {
  // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(address & 0xff),
                unsigned((address >> 8) & 0xff), unsigned((address >> 16) & 0xff), unsigned((address >> 24) & 0xff),
                unsigned((address >> 32) & 0xff), unsigned((address >> 40) & 0xff));
  return text;
}

// The interface name as a whole-name pattern, its special characters escaped.
std::string exactPattern(const std::string& name) {
  std::string pattern = "^";
  for (char c : name) {
    // A dot would otherwise match any character: eth0.1 becomes ^eth0\.1$.
    if (!std::isalnum(static_cast<unsigned char>(c))) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

void expectFailure(const std::string& pattern) {
  try {
    utility::get_mac_address(pattern);
    ADD_FAILURE() << "no error for pattern '" << pattern << "'";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to get MAC address") << pattern;
  }
}

}  // namespace

TEST(MacAddress, EqualsTheKernelsAddressOfEachInterface) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    if (readLine(entry.path() / "addr_len") != "6") continue;
    const std::string expected = readLine(entry.path() / "address");
    const uint64_t address = utility::get_mac_address(exactPattern(name));
    EXPECT_EQ(format(address), expected) << name;
    // Six bytes fill 48 bits, so the upper 16 must stay clear.
    EXPECT_EQ(address >> 48, 0u) << name;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no interface with a 6-byte address";
}

TEST(MacAddress, SearchesTheNameIgnoringCase) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    // A name of one character would leave an empty part below, which matches every interface.
    if (readLine(entry.path() / "addr_len") != "6" || name.size() < 2) continue;
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(format(utility::get_mac_address(exactPattern(upper))), readLine(entry.path() / "address")) << name;

    // An unanchored part of the name takes the first interface whose name contains it.
    const std::string part = name.substr(1);
    const std::string found = format(utility::get_mac_address(part));
    // Several names can contain the part, as eth0 and veth0 both contain th0, so the address of
    // any of them is accepted.
    bool fromAContainingName = false;
    for (const auto& other : fs::directory_iterator("/sys/class/net")) {
      const std::string otherName = other.path().filename().string();
      if (otherName.find(part) != std::string::npos && readLine(other.path() / "address") == found)
        fromAContainingName = true;
    }
    EXPECT_TRUE(fromAContainingName) << part << " gave " << found;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no interface with a 6-byte address";
}

TEST(MacAddress, FailsWithoutAMatchingInterfaceOrWithABadPattern) {
  expectFailure("^no-such-interface-here$");
  expectFailure("(");  // does not compile
}

TEST(MacAddress, EmptyPatternTakesTheFirstInterface) {
  bool any = false;
  for (const auto& entry : fs::directory_iterator("/sys/class/net"))
    any = any || readLine(entry.path() / "addr_len") == "6";
  if (!any) GTEST_SKIP() << "no interface with a 6-byte address";
  EXPECT_NO_THROW(utility::get_mac_address(""));
}
