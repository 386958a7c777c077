// A process killed while it saves the application settings leaves a file that still loads, with
// one of the values it saved. In its own program: the writer is a forked child, and fork wants a
// single-threaded parent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "AppBaseTestSupport.h"
#include "app/base/Settings.h"

using namespace std::chrono_literals;

namespace {

[[noreturn]] void saveUntilKilled() {
  try {
    auto props = createPropertiesFile();
    const auto end = std::chrono::steady_clock::now() + 20s;  // never outlive a lost parent for long
    for (int i = 1; std::chrono::steady_clock::now() < end; ++i) {
      props->setValue("blob", juce::String::repeatedString("x", (i * 7919) % 200000));
      props->setValue(settings::key::restAPI, i);
    }
  } catch (...) {
  }
  ::_exit(1);
}

int savedCounter() {
  juce::PropertiesFile props(settings::applicationSettingsFile(), settings::applicationSettingsOptions());
  return props.isValidFile() ? props.getIntValue(settings::key::restAPI, 0) : -1;
}

TEST(ApplicationSettingsKilledWriter, LeavesAFileThatLoads) {
  appbasetest::PrivateHome home;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) saveUntilKilled();

    const bool wrote = testsupport::eventually([&] { return savedCounter() > 0; }, 10s, 1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(700 * (round % 7) + 300 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_GT(savedCounter(), 0);
    auto props = createPropertiesFile();
    EXPECT_TRUE(props->containsKey("blob"));
    EXPECT_FALSE(settings::applicationSettingsFile().getSiblingFile("Zolva_Harth_Processor.config.corrupt").exists());
  }
}

}  // namespace
