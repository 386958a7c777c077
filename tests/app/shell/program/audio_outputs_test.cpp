// Which output a first start opens: never one that plays back into the virtual device.

#include <gtest/gtest.h>

#include "app/shell/AudioOutputs.h"

TEST(AudioOutputs, FirstStartTakesTheDefaultUnlessItLoopsBack) {
  const juce::StringArray offered{"Zolva Virtual Device", "Test-Output", "Speakers"};
  const struct {
    const char* defaultOutput;
    const char* expected;
  } table[] = {
      {"Speakers", "Speakers"},
      {"Zolva Virtual Device", "Test-Output"},  // the virtual device is never the output
      {"", "Test-Output"},
      {"Unplugged", "Test-Output"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(shell::chooseOutput(offered, row.defaultOutput), row.expected) << row.defaultOutput;
  }
  EXPECT_EQ(shell::chooseOutput({"Zolva Virtual Device", "pipewire", "default", "pulse"}, "default"), "");
}
