// The session key's file is on disk for good once made: its data is synced, and after it is linked
// under its name, so is its folder (without the key, a stored session cannot be read after a power
// cut and the user is signed out). A process of its own: the key is made once per process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/Session.h"
#include "support/SyncRecorder.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(SessionKey, ANewKeysFolderIsSyncedAfterItsFileIsLinkedIn) {
  testsupport::TempDir folder("zhp-session-key");
  const fs::path file = folder.path() / "keys" / "session.key";
  ::setenv("ZOLVA_SESSION_KEY_FILE", file.c_str(), 1);
  testsupport::clearSynced();
  ASSERT_EQ(zc::obfuscation_key().size(), 32u);
  ASSERT_TRUE(fs::exists(file));
  const std::vector<std::string> synced = testsupport::synced();
  ASSERT_FALSE(synced.empty());
  EXPECT_EQ(synced.back(), fs::canonical(file.parent_path()).string()) << "the folder is synced last";
  EXPECT_EQ(fs::path(synced.front()).parent_path(), fs::canonical(file.parent_path())) << "the key's data first";
}

}  // namespace
