// The view gallery renders every scene into the build folder; the pictures decode at their sizes.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

namespace {

// Runs the gallery tool as a separate process, then judges it only by its exit status and the PNG
// files it leaves behind.
TEST(ViewGallery, WritesEveryScene) {
  const std::string tool = std::string(ZHP_BINARY_DIR) + "/tools/zhp-view-gallery";
  const std::string out = std::string(ZHP_BINARY_DIR) + "/view-gallery";
  if (!juce::File(tool).existsAsFile()) GTEST_SKIP() << "the gallery tool is not part of this build";
  // Pictures left by an earlier run would otherwise satisfy the size checks and the count even if
  // the tool wrote nothing.
  juce::File(out).deleteRecursively();
  ASSERT_EQ(std::system((tool + " " + out + " > /dev/null").c_str()), 0);
  struct Expected {
    const char* name;
    int w, h;
  };
  // A sample of the scenes, each with the exact pixel size its picture must have.
  for (const Expected& e :
       {Expected{"state_slider_on", 36, 20}, Expected{"meter_half", 19, 400}, Expected{"clip_lamp_on", 38, 10},
        Expected{"slot_info_no_filter", 480, 480}, Expected{"process_view_8_meters_clipped", 1000, 500},
        Expected{"volume_view_disabled", 90, 400}, Expected{"button_pressed", 100, 30}}) {
    const juce::File file = juce::File(out).getChildFile(juce::String(e.name) + ".png");
    const juce::Image image = juce::ImageFileFormat::loadFrom(file);
    ASSERT_TRUE(image.isValid()) << e.name;
    EXPECT_EQ(image.getWidth(), e.w) << e.name;
    EXPECT_EQ(image.getHeight(), e.h) << e.name;
  }
  // Counts the PNG files directly in the folder, so adding or removing a scene means changing this
  // number too.
  EXPECT_EQ(juce::File(out).getNumberOfChildFiles(juce::File::findFiles, "*.png"), 22);
}

}  // namespace
