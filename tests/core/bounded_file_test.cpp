// Reading outside files within bounds: only regular files, only up to the caller's size, and the
// nesting of a document measured before any parser sees it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/BoundedFile.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads path with the bound; "missing", the content, or "refused: <text>".
std::string outcome(const std::string& path, std::size_t bound) {
  std::string content = "stale";
  try {
    if (!utils::readBoundedFile(path, bound, content)) return "missing";
  } catch (const utils::FileRefused& e) {
    return std::string("refused: ") + e.what();
  }
  return content;
}

TEST(BoundedFile, ReadsOnlyRegularFilesWithinTheBound) {
  TempDir dir;
  writeText(dir.file("small"), "twelve bytes");
  writeText(dir.file("empty"), "");
  fs::create_symlink(dir.file("small"), dir.file("link"));
  fs::create_symlink("/dev/zero", dir.file("zero"));
  fs::create_directory(dir.file("folder"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::size_t bound;
    std::string expected;  // a whole answer, or the start of a refusal
  } cases[] = {
      {dir.file("small"), 12, "twelve bytes"},
      {dir.file("small"), 11, "refused: '" + dir.file("small") + "' is larger than 11 bytes"},
      {dir.file("empty"), 0, ""},
      {dir.file("link"), 100, "twelve bytes"},
      {dir.file("absent"), 100, "missing"},
      {dir.file("absent/below"), 100, "missing"},
      {dir.file("zero"), 1u << 30, "refused: '" + dir.file("zero") + "' is no regular file"},
      {"/dev/zero", 1u << 30, "refused: '/dev/zero' is no regular file"},
      {dir.file("folder"), 100, "refused: '" + dir.file("folder") + "' is no regular file"},
      // Without a writer a FIFO would block an ordinary open for good.
      {dir.file("fifo"), 100, "refused: '" + dir.file("fifo") + "' is no regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.path, c.bound), c.expected) << c.path;
}

TEST(BoundedFile, CountsNestingWithoutParsing) {
  std::string deepXml;
  for (int i = 0; i < 200000; ++i) deepXml += "<a>";
  const struct {
    std::string xml;
    std::size_t expected;
  } xmlCases[] = {
      {"<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"a\" val=\"1\"/></PROPERTIES>", 2},
      {"<P><V name=\"audioSetup\"><DEVICESETUP type=\"JACK\"/></V></P>", 3},
      {"<P a=\"/>\" b='<x>'><!-- <c><c><c> --><![CDATA[<d><d>]]><!DOCTYPE x></P>", 1},
      {"<P><V/><V/><V/><V/></P>", 2},
      {"</x></x><a>", 1},
      {deepXml, 65},
  };
  for (const auto& c : xmlCases) EXPECT_EQ(utils::xmlNesting(c.xml, 64), c.expected) << c.xml.substr(0, 40);
}

}  // namespace
