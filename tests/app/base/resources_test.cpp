// The embedded resources: the generated lookup finds exactly the ten names, the pictures decode, the
// font loads, and the texts are what the about box shows.
#include <BinaryData.h>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// One expected row for the generated lookup. The pointers refer to string literals and to the
// arrays in BinaryData, so a row owns nothing and frees nothing.
struct Resource {
  const char* name;
  const char* originalFile;
  const char* data;
  int size;
};

// Rows must stand in the same order as BinaryData::namedResourceList, because the first test
// compares both lists index by index. A new resource needs its row at the matching place and a new
// count in that test.
const Resource kResources[] = {
    {"ModeratRegular_ttf", "Moderat-Regular.ttf", BinaryData::ModeratRegular_ttf, BinaryData::ModeratRegular_ttfSize},
    {"burger_menu_png", "burger_menu.png", BinaryData::burger_menu_png, BinaryData::burger_menu_pngSize},
    {"zolva_logo_png", "zolva_logo.png", BinaryData::zolva_logo_png, BinaryData::zolva_logo_pngSize},
    {"zolva_logo_w_png", "zolva_logo_w.png", BinaryData::zolva_logo_w_png, BinaryData::zolva_logo_w_pngSize},
    {"trashcan_png", "trashcan.png", BinaryData::trashcan_png, BinaryData::trashcan_pngSize},
    {"trayIcon_png", "trayIcon.png", BinaryData::trayIcon_png, BinaryData::trayIcon_pngSize},
    {"trayIcon_mac_png", "trayIcon_mac.png", BinaryData::trayIcon_mac_png, BinaryData::trayIcon_mac_pngSize},
    {"warning_png", "warning.png", BinaryData::warning_png, BinaryData::warning_pngSize},
    {"EULAZolvaHarth2022_txt", "EULAZolvaHarth2022.txt", BinaryData::EULAZolvaHarth2022_txt,
     BinaryData::EULAZolvaHarth2022_txtSize},
    {"LicenseThirdParty_txt", "LicenseThirdParty.txt", BinaryData::LicenseThirdParty_txt,
     BinaryData::LicenseThirdParty_txtSize},
};

bool endsWith(const std::string& s, const std::string& tail) {
  // The size check comes first because the subtraction is unsigned and would wrap for a short
  // string. For "warning.png" and ".png", 11 - 4 = 7, so the comparison starts at the dot.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Resources, EveryNameFindsItsBytesAndOriginalFile) {
  // Fatal on purpose: the loop bound comes from the generated list, and a count above ten would
  // index past the end of kResources.
  ASSERT_EQ(BinaryData::namedResourceListSize, 10);
  for (int i = 0; i < BinaryData::namedResourceListSize; ++i) {
    const Resource& r = kResources[i];
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(BinaryData::namedResourceList[i], r.name);
    EXPECT_STREQ(BinaryData::originalFilenames[i], r.originalFile);
    int size = -1;
    // Compares addresses, not contents: the lookup has to return the embedded array itself.
    EXPECT_EQ(BinaryData::getNamedResource(r.name, size), r.data);
    EXPECT_EQ(size, r.size);
    EXPECT_GT(size, 0);
    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename(r.name), r.originalFile);
  }
}

TEST(Resources, NamesThatMatchNoResourceGiveNullAndZero) {
  // Near misses of real names: wrong case, the file name in place of the identifier, a character
  // too few or too many, a trailing space, and the empty string.
  const char* misses[] = {"TrayIcon_png",     "trayicon_png", "WARNING_PNG", "warning.png",
                          "warning_pn",       "warning_png ", "logo",        "",
                          "trayIcon_mac_png_"};
  for (const char* name : misses) {
    SCOPED_TRACE(name);
    // Starts at a value other than zero, so the check below proves that a failed lookup writes the
    // size.
    int size = 123;
    EXPECT_EQ(BinaryData::getNamedResource(name, size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename(name), nullptr);
  }
  int size = 123;
  EXPECT_EQ(BinaryData::getNamedResource(nullptr, size), nullptr);
  EXPECT_EQ(size, 0);
}

TEST(Resources, TheTwoTrayIconsAreDifferentResources) {
  int plain = 0, mac = 0;
  const char* a = BinaryData::getNamedResource("trayIcon_png", plain);
  const char* b = BinaryData::getNamedResource("trayIcon_mac_png", mac);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Different addresses could still hold two copies of one picture, so the bytes are compared too.
  // memcmp runs only when the sizes are equal, which keeps the read inside both arrays.
  EXPECT_FALSE(plain == mac && std::memcmp(a, b, static_cast<size_t>(plain)) == 0);
}

TEST(Resources, PicturesDecodeAsImages) {
  for (const Resource& r : kResources) {
    // Selects by original file name, as the identifiers end in "_png"; the font and the two texts
    // are skipped.
    if (!endsWith(r.originalFile, ".png")) continue;
    SCOPED_TRACE(r.name);
    juce::Image image = juce::ImageFileFormat::loadFrom(r.data, static_cast<size_t>(r.size));
    ASSERT_TRUE(image.isValid());
    EXPECT_GE(image.getWidth(), 16);
    EXPECT_GE(image.getHeight(), 16);
    EXPECT_TRUE(image.hasAlphaChannel());
  }
}

TEST(Resources, FontLoadsAsTypeface) {
  // Owns JUCE's font caches, which it releases at its end; needs no display.
  juce::ScopedJuceInitialiser_GUI juce;
  juce::Typeface::Ptr face =
      juce::Typeface::createSystemTypefaceFor(BinaryData::ModeratRegular_ttf, BinaryData::ModeratRegular_ttfSize);
  // Must stop the test here on failure, since the next line dereferences the pointer.
  ASSERT_NE(face, nullptr);
  EXPECT_FALSE(face->getName().isEmpty());
  juce::GlyphArrangement glyphs;
  glyphs.addLineOfText(juce::Font(face).withHeight(20.0f), "Zolva", 0.0f, 0.0f);
  // One glyph for each of the five letters.
  EXPECT_EQ(glyphs.getNumGlyphs(), 5);
  // A count of -1 takes in every glyph from index 0 on.
  EXPECT_GT(glyphs.getBoundingBox(0, -1, true).getWidth(), 10.0f);
}

TEST(Resources, TextsAreUtf8AndNameTheirContent) {
  const juce::String eula =
      juce::String::fromUTF8(BinaryData::EULAZolvaHarth2022_txt, BinaryData::EULAZolvaHarth2022_txtSize);
  EXPECT_TRUE(eula.containsIgnoreCase("licence"));
  const juce::String third =
      juce::String::fromUTF8(BinaryData::LicenseThirdParty_txt, BinaryData::LicenseThirdParty_txtSize);
  // Checked on the raw bytes, because the conversion to a String reports no error for ill-formed
  // input.
  EXPECT_TRUE(
      juce::CharPointer_UTF8::isValidString(BinaryData::LicenseThirdParty_txt, BinaryData::LicenseThirdParty_txtSize));
  for (const char* library : {"JUCE", "gRPC", "libcurl", "FreeType", "DejaVu"})
    EXPECT_TRUE(third.contains(library)) << library;
}

}  // namespace
