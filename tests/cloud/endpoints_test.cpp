// Service hosts per region and from the environment, channels, call contexts, and the lock order
// between termination, region changes and channels being built.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cloud/Endpoints.h"
#include "cloud/Frame.h"
#include "cloud/zc.h"
#include "support/TestSupport.h"

namespace {

// The environment is read once per process: cases that set it run in a fresh process.
class EndpointsEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(Endpoints, RegionSelectsTheHostTable) {
  // This process sets no override (ctest passes none of the variables on).
  for (const char* name : {"ZOLVA_CONNECT_AUTH_TEST_SERVER", "ZOLVA_CONNECT_TEST_SERVER",
                           "ZOLVA_CONNECT_CALC_TEST_SERVER", "ZOLVA_CONNECT_LOG_TEST_SERVER"})
    ASSERT_EQ(getenv(name), nullptr) << name;
  zc::set_region(ZC_REGION_CHINA);
  EXPECT_EQ(zc_get_region(), ZC_REGION_CHINA);
  EXPECT_EQ(zc::auth_host(), "auth.cn.cloud.invalid");
  EXPECT_EQ(zc::log_host(), "log.cn.cloud.invalid");
  for (ZC_REGION r : {ZC_REGION_DEFAULT, ZC_REGION_GLOBAL, static_cast<ZC_REGION>(7)}) {
    EXPECT_EQ(zc_set_region(r), 0);
    EXPECT_EQ(zc::auth_host(), "auth.global.cloud.invalid");
    EXPECT_EQ(zc::calc_host(), "calc.global.cloud.invalid");
    EXPECT_EQ(zc::blob_host(), "blob.global.cloud.invalid");
    EXPECT_EQ(zc::depot_host(), "depot.global.cloud.invalid");
  }
  EXPECT_FALSE(zc_using_test_server());
  zc_set_region(ZC_REGION_DEFAULT);
}

TEST_F(EndpointsEnvironment, GeneralTestServerOverridesAuthenticationOnly) {
  EXPECT_EXIT(
      {
        setenv("ZOLVA_CONNECT_TEST_SERVER", "127.0.0.1:4443", 1);
        unsetenv("ZOLVA_CONNECT_AUTH_TEST_SERVER");
        const bool ok = zc::auth_host() == "127.0.0.1:4443" && zc_using_test_server() &&
                        zc::log_host() == "log.global.cloud.invalid";
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(EndpointsEnvironment, EmptyAuthenticationOverrideDisablesTheFallback) {
  EXPECT_EXIT(
      {
        setenv("ZOLVA_CONNECT_TEST_SERVER", "127.0.0.1:4443", 1);
        setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", "", 1);
        const bool ok = zc::auth_host() == "auth.global.cloud.invalid" && !zc_using_test_server();
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(EndpointsEnvironment, OverridesAreReadOnceAndLogged) {
  EXPECT_EXIT(
      {
        static std::vector<std::string> lines;
        zc_log_set_callback(ZC_LOG_DEBUG, [](log_level, const char* m) { lines.push_back(m); });
        setenv("ZOLVA_CONNECT_LOG_TEST_SERVER", "127.0.0.1:1", 1);
        setenv("ZOLVA_CA_OVERRIDE", "test pem", 1);
        const bool first = zc::log_host() == "127.0.0.1:1" && zc::zolva_ca() == "test pem";
        setenv("ZOLVA_CONNECT_LOG_TEST_SERVER", "127.0.0.1:2", 1);
        const bool later = zc::log_host() == "127.0.0.1:1";
        zc::calc_host();
        const bool logged = lines.size() == 4 &&
                            lines[0] == "WARNING: LibZC LOG server host overridden, connecting to '127.0.0.1:1'." &&
                            lines[1] == "WARNING: LibZC CA cert has been overridden" &&
                            lines[3] == "Using default CALC server 'calc.global.cloud.invalid'.";
        exit(first && later && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Endpoints, ContextsCarryDeadlineWaitForReadyAndToken) {
  using namespace std::chrono;
  const auto noDeadline = zc::context_with_token(0, nullptr);
  EXPECT_GT(noDeadline->deadline(), system_clock::now() + hours(24 * 365));
  EXPECT_GT(zc::context_with_token(-5, nullptr)->deadline(), system_clock::now() + hours(24 * 365));

  const auto withDeadline = zc::context_with_token(2500, nullptr);
  const auto left = duration_cast<milliseconds>(withDeadline->deadline() - system_clock::now()).count();
  EXPECT_GT(left, 1000);
  EXPECT_LE(left, 2500);

  const auto auth = zc::context_with_deadline();
  const auto authLeft = duration_cast<milliseconds>(auth->deadline() - system_clock::now()).count();
  EXPECT_GT(authLeft, 13000);
  EXPECT_LE(authLeft, 15000);
  // The token metadata and wait-for-ready are shown on the wire by the TLS channel tests.
}

TEST(Endpoints, ChannelIsCachedUntilTheRegionChanges) {
  const auto first = zc::auth_channel();
  EXPECT_EQ(zc::auth_channel(), first);
  zc_set_region(ZC_REGION_CHINA);
  const auto second = zc::auth_channel();
  EXPECT_NE(second, first);  // the holder of `first` keeps using it
  zc::reset_channels();
  EXPECT_NE(zc::auth_channel(), second);
  zc_set_region(ZC_REGION_DEFAULT);
}

TEST(Endpoints, FlatProbesCheckTheirArguments) {
  char text[128];
  EXPECT_FALSE(zc_auth_check_connection(100));
  zc_last_errmsg(text, sizeof text);
  EXPECT_STREQ(text, "library is uninitialized");
  ASSERT_EQ(zc_initialize("endpoints-test", "1.0.0"), ZC_RESULT_SUCCESS);
  EXPECT_FALSE(zc_log_check_connection(0));
  zc_last_errmsg(text, sizeof text);
  EXPECT_STREQ(text, "invalid timeout, timeout must be > 0");
  zc_terminate();
}

// Termination holds the initialisation lock while it resets channels; region changes reset
// channels; a first use of a channel reads the user agent and the region. Run together they must
// never wait on one another.
TEST(Endpoints, TerminationRegionChangesAndFirstUsesRunTogether) {
  std::atomic<bool> stop{false};
  // Rounds per thread: every one of them must keep going while the others run.
  std::atomic<long> rounds[4] = {{0}, {0}, {0}, {0}};
  std::atomic<int> failedInitialisations{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      if (zc_initialize("race", "1.0.0") != ZC_RESULT_SUCCESS) ++failedInitialisations;
      zc_terminate();
      ++rounds[0];
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      zc_set_region(i % 2 ? ZC_REGION_CHINA : ZC_REGION_GLOBAL);
      ++rounds[1];
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        if (zc::auth_channel() && zc::log_channel()) ++rounds[2 + t];
        zc::reset_channels();
      }
    });
  }
  // Every thread goes round, and goes round again, while all of them run: none waits on another
  // for good. (A channel built while the region changes is built again, so under a storm of
  // changes and a slow build a round may take seconds.)
  const auto allPast = [&](const std::vector<long>& marks) {
    return testsupport::eventually([&] {
      for (std::size_t t = 0; t < marks.size(); ++t)
        if (rounds[t].load() <= marks[t]) return false;
      return true;
    });
  };
  const bool started = allPast({0, 0, 0, 0});
  std::vector<long> marks;
  for (const auto& r : rounds) marks.push_back(r.load());
  const bool keptMoving = started && allPast(marks);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(started && keptMoving) << rounds[0] << " " << rounds[1] << " " << rounds[2] << " " << rounds[3];
  EXPECT_EQ(failedInitialisations.load(), 0);

  // What the race leaves behind still works: the region last chosen decides the hosts, a channel
  // is built once and kept, and the library starts and stops again.
  zc_terminate();
  EXPECT_FALSE(zc::is_initialized());
  ASSERT_EQ(zc_set_region(ZC_REGION_CHINA), 0);
  EXPECT_EQ(zc::auth_host(), "auth.cn.cloud.invalid");
  const auto channel = zc::auth_channel();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(zc::auth_channel(), channel);
  ASSERT_EQ(zc_initialize("after-race", "1.0.0"), ZC_RESULT_SUCCESS);
  EXPECT_TRUE(zc::is_initialized());
  zc_terminate();
  zc_set_region(ZC_REGION_DEFAULT);
}

}  // namespace
