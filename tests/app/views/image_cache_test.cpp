// The named-image cache over an injected resource table, and the embedded typeface.

#include <thread>
#include <vector>

#include "ViewTestKit.h"
#include "app/base/TeardownHooks.h"
#include "app/views/ImageCache.h"

namespace {

using viewtest::ViewTest;

// The lookup counts below hold only if no picture cached by an earlier test survives into the next
// one, because each test starts with a fresh table whose counters are at zero.
class ImageCacheTest : public ViewTest {};

TEST_F(ImageCacheTest, DecodesEachNameOnceAndSharesThePicture) {
  table.put("red_png", viewtest::solidPng(juce::Colours::red, 8, 6));
  const juce::Image first = resources::get<juce::Image>("red_png");
  const juce::Image second = resources::get<juce::Image>("red_png");
  ASSERT_TRUE(first.isValid());
  EXPECT_EQ(first.getWidth(), 8);
  EXPECT_EQ(first.getHeight(), 6);
  EXPECT_TRUE(viewtest::near(first.getPixelAt(3, 3), juce::Colours::red));
  // juce::Image is a reference-counted handle, so equal pixel-data pointers prove sharing, where
  // equal pixels would only prove equal content.
  EXPECT_EQ(first.getPixelData(), second.getPixelData()) << "both handles share one decoded picture";
  EXPECT_EQ(table.callsFor("red_png"), 1);
}

TEST_F(ImageCacheTest, MissingTinyAndUndecodableResourcesAreCachedAsNull) {
  table.put("four_bytes_png", std::string("\x89PNG", 4));
  table.put("text_png", std::string("this is not a picture at all"));
  table.put("empty_png", std::string());
  // The upper-case name has no entry although the fixture stores trashcan_png: names are matched
  // case-sensitively, and the lookup has to receive the name exactly as asked.
  for (const char* name : {"unknown_png", "four_bytes_png", "text_png", "empty_png", "TRASHCAN_PNG"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(resources::get<juce::Image>(name).isNull());
    EXPECT_TRUE(resources::get<juce::Image>(name).isNull());
    // Two requests and one lookup: the failure itself is remembered. Without that, a missing
    // picture would be looked up again on every request.
    EXPECT_EQ(table.callsFor(name), 1) << "a null result is cached too";
  }
  // A null name has to be answered before the table is asked, since the table's lookup builds a
  // std::string from the name it is given.
  EXPECT_TRUE(resources::get<juce::Image>(nullptr).isNull());
  EXPECT_TRUE(resources::get<juce::Image>("").isNull());
}

TEST_F(ImageCacheTest, DecodesJpegAndGifAfterPng) {
  juce::Image picture(juce::Image::RGB, 10, 10, true);
  picture.clear(picture.getBounds(), juce::Colours::blue);
  juce::MemoryOutputStream jpeg;
  juce::JPEGImageFormat().writeImageToStream(picture, jpeg);
  table.put("photo_jpg", std::string(static_cast<const char*>(jpeg.getData()), jpeg.getDataSize()));
  // The smallest GIF: one transparent pixel.
  table.put("pixel_gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00"
                                     "\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                                     43));
  const juce::Image photo = resources::get<juce::Image>("photo_jpg");
  ASSERT_TRUE(photo.isValid());
  // JPEG is lossy, so the blue may come back slightly changed; the tolerance is 8 per channel
  // instead of the usual 2.
  EXPECT_TRUE(viewtest::near(photo.getPixelAt(5, 5), juce::Colours::blue, 8));
  const juce::Image pixel = resources::get<juce::Image>("pixel_gif");
  ASSERT_TRUE(pixel.isValid());
  EXPECT_EQ(pixel.getWidth(), 1);
}

TEST_F(ImageCacheTest, EightThreadsAskingTogetherDecodeEachNameOnce) {
  const std::vector<std::string> names{"a_png", "b_png", "c_png", "missing_png"};
  // Stops one short of the end, so missing_png has no bytes and the threads also compete for a
  // null result.
  for (size_t i = 0; i + 1 < names.size(); ++i) table.put(names[i], viewtest::solidPng(juce::Colours::green));
  std::atomic<int> valid{0};
  int expected = 0;
  // Index 3 is missing_png, which never yields a valid picture. Of the 8 x 50 = 400 requests, 100
  // fall on it, so 300 must succeed.
  for (int t = 0; t < 8; ++t)
    for (int round = 0; round < 50; ++round) expected += (t + round) % 4 != 3 ? 1 : 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads are
    // starting; what is captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const auto& name = names[static_cast<size_t>((t + round) % 4)];
        if (resources::get<juce::Image>(name.c_str()).isValid()) ++valid;
        // One thread clears the cache in mid-run, while the others may be looking up or holding
        // pictures; their requests must still succeed.
        if (round == 25 && t == 0) resources::clearImageCache();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(valid.load(), expected);
  // Thread 0 alone asks for all four names both before and after its clear, so a second lookup is
  // legitimate; a third would mean that two threads decoded the same name side by side.
  for (const auto& name : names) EXPECT_LE(table.callsFor(name), 2) << name << ": once, and once more after the clear";
}

TEST_F(ImageCacheTest, ClearingKeepsHandedOutPicturesAndDecodesAgainOnDemand) {
  const juce::Image before = resources::get<juce::Image>("trashcan_png");
  resources::clearImageCache();
  // The handle holds its own reference to the pixels, so dropping the cache's entry must not
  // invalidate a picture a view is still drawing.
  ASSERT_TRUE(before.isValid());
  EXPECT_TRUE(viewtest::near(before.getPixelAt(1, 1), juce::Colours::white));
  const juce::Image after = resources::get<juce::Image>("trashcan_png");
  EXPECT_TRUE(after.isValid());
  EXPECT_EQ(table.callsFor("trashcan_png"), 2);
}

TEST_F(ImageCacheTest, TheModelsTearDownEmptiesTheCache) {
  const juce::Image before = resources::get<juce::Image>("trashcan_png");
  // The cache is not cleared directly here: the second lookup counted below shows that the
  // teardown steps do it.
  teardown::runSteps();
  EXPECT_TRUE(before.isValid());
  // The picture itself does not matter, only whether asking for it reaches the table again.
  resources::get<juce::Image>("trashcan_png");
  EXPECT_EQ(table.callsFor("trashcan_png"), 2);
}

TEST_F(ImageCacheTest, EmbeddedTypefaceIsTheFontResourceOrNothing) {
  auto typeface = resources::makeEmbeddedTypeface();
  ASSERT_NE(typeface, nullptr);
  // The fixture stores the DejaVu Sans file under the application's font name, so this name proves
  // that the typeface came from the resource bytes. The test therefore needs that font installed
  // on the machine.
  EXPECT_EQ(typeface->getName(), "DejaVu Sans");

  // Bytes that are no font must not reach the framework's font loader, which would crash on them.
  table.put("ModeratRegular_ttf", "not a font, only some text");
  // The first call succeeded, so a null here also shows that the resource is read anew on each
  // call rather than remembered.
  EXPECT_EQ(resources::makeEmbeddedTypeface(), nullptr);
  table.put("ModeratRegular_ttf", std::string(64, '\0'));
  EXPECT_EQ(resources::makeEmbeddedTypeface(), nullptr);
  // A font cut short: whether it opens or not, nothing fails.
  table.put("ModeratRegular_ttf", viewtest::fileBytes(viewtest::kDejaVuSans).substr(0, 2000));
  // Both outcomes are accepted. If the font does open, text is drawn with it, because damage to
  // the glyph data may only matter once glyphs are needed.
  if (auto cut = resources::makeEmbeddedTypeface()) {
    juce::Image canvas(juce::Image::ARGB, 100, 30, true);
    juce::Graphics g(canvas);
    g.setFont(juce::Font(cut).withHeight(18.0f));
    g.drawText("Calibrate", canvas.getBounds(), juce::Justification::centred);
  }
  table.put("ModeratRegular_ttf", std::string());
  EXPECT_EQ(resources::makeEmbeddedTypeface(), nullptr);
}

}  // namespace
