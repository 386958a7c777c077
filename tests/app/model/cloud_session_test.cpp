// The session file and the start-up restore without a cloud service (the peer tests bring one).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ModelFixture.h"
#include "NotificationClient.h"
#include "cloud/Session.h"
#include "cloud/zc.h"
#include "support/SyncRecorder.h"
#include "support/TestSupport.h"

namespace {

using testsupport::eventually;
using modeltest::Model;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A new (signed-out) session of the cloud client, as the log-out stores it.
struct EmptySession {
  EmptySession() {
    zc_initialize("kavet_Tests", "1.0.0");
    zc_session_create(&handle, nullptr, 0);
  }
  ~EmptySession() { zc_session_destroy(handle); }
  zc_session_handle handle = 0;
};

// A session of a named account that no service knows (its refresh finds no service), as a log-in
// stores it.
struct AccountSession : EmptySession {
  AccountSession() {
    zc::locked_session s = zc::get_session(handle);
    s->auth = std::make_unique<zc::auth_data>();
    s->auth->user_uuid = std::string(16, '\x01');
    s->auth->email = "ada@example.org";
    s->auth->password = "correct horse";
    s->auth->private_key = std::string(32, 's');
    s->auth->public_key = std::string(32, 'p');
    s->token = std::make_unique<zc::auth_token>();
    s->token->valid_from = zc::time_now() - 300;
    s->token->valid_until = zc::time_now() + 3300;
    s->token->payload = "opaque";
    s->anonymous = false;
    s->registered = true;
  }
};

// The names of this process's threads, sorted.
std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.insert(name);
  }
  return names;
}

std::string joined(const std::multiset<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string sessionPath(const apptest::TempHome& home) {
  return (home.config() / "ZolvaHarth" / ".session" / "session_data").string();
}

TEST(PluginDataCloud, SessionFileLiesInTheConfigurationFolder) {
  apptest::TempHome home;
  testsupport::LogCapture log;
  EXPECT_EQ(plugindata::getSessionFilePath().toStdString(), sessionPath(home));
  EXPECT_TRUE(log.has(zolva::log::INFO, "Path to sessionfile: " + sessionPath(home), "getSessionFilePath"));
}

// The file holds a token: it is the session's bytes exactly, 0600 in a 0700 folder, also when an
// earlier file or folder was wider open.
TEST(PluginDataCloud, WrittenSessionIsPrivateAndExact) {
  apptest::TempHome home;
  EmptySession session;
  ASSERT_NE(session.handle, zc_session_handle(0));
  ASSERT_TRUE(plugindata::writeSessionFile(session.handle));
  const fs::path file = sessionPath(home);
  // Each save is sealed anew: the file has the size of a save and restores as a session.
  const size_t size = zc_session_size(session.handle);
  const std::string stored = testsupport::readText(file);
  EXPECT_EQ(stored.size(), size);
  zc_session_handle restored = 0;
  EXPECT_EQ(zc_session_create(&restored, stored.data(), stored.size()), ZC_RESULT_SUCCESS);
  zc_session_destroy(restored);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);

  ::chmod(file.c_str(), 0644);
  ::chmod(file.parent_path().c_str(), 0755);
  ASSERT_TRUE(plugindata::writeSessionFile(session.handle));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(file), size);
}

TEST(PluginDataCloud, FailedWriteKeepsTheStoredSessionButNoSignedOutToken) {
  apptest::TempHome home;
  EmptySession session;
  const fs::path file = sessionPath(home);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "stored token";

  // The session file's place is taken by a folder: nothing can be written there.
  {
    const fs::path blocked = home.config() / "blocked";
    ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
    fs::create_directories(blocked / "ZolvaHarth");
    std::ofstream(blocked / "ZolvaHarth" / ".session") << "a file where the folder belongs";
    testsupport::LogCapture log;
    EXPECT_FALSE(plugindata::writeSessionFile(session.handle));
    bool reported = false;
    for (const auto& e : log.events()) reported = reported || e.level == zolva::log::ERROR;
    EXPECT_TRUE(reported);
    ::setenv("XDG_CONFIG_HOME", home.config().c_str(), 1);
  }
  EXPECT_EQ(testsupport::readText(file), "stored token");

  // A session that cannot be serialised at all (gone) and is signed out: the old token goes, and
  // its folder is synced, so that a power cut cannot bring it back.
  testsupport::clearSynced();
  EXPECT_TRUE(plugindata::writeSessionFile(0));
  EXPECT_FALSE(fs::exists(file));
  const std::vector<std::string> synced = testsupport::synced();
  EXPECT_NE(std::find(synced.begin(), synced.end(), fs::canonical(file.parent_path()).string()), synced.end())
      << "the folder of the removed session is not synced";
}

TEST(PluginDataCloud, FirstStartIsSignedOutWithoutAskingTheService) {
  apptest::TempHome home;
  testsupport::LogCapture log;
  Model model(home);
  EXPECT_FALSE(model->isRestoringCloudSession());
  EXPECT_EQ(model->signInState, plugindata::signedOut);
  EXPECT_EQ(model->accountLabel, "Not signed in");
  EXPECT_EQ(model->cloudSession, zc_session_handle(0));
  const auto info = model->serverInfo->getDeviceInfo();
  int records = 0;
  for (const auto& e : log.events()) records += e.function == "restoreCloudSession" && e.level == zolva::log::INFO;
  EXPECT_EQ(records, 3);
  EXPECT_TRUE(log.has(zolva::log::INFO,
                      "client_id: kavet_" + plugindata::PluginData::wrapperTypeName().toStdString() +
                          " uuid: " + info.unique_device_identifier(),
                      "restoreCloudSession"));
  EXPECT_TRUE(log.has(zolva::log::INFO, "manufacturer: Zolva Research model: Zolva_Harth_Processor"));
}

// Every log-in and log-out runs the session start-up again: the cloud client is initialised once per
// model, so none of them reports the client as already initialised.
std::vector<std::string>& cloudErrors() {
  static std::vector<std::string> errors;
  return errors;
}

TEST(PluginDataCloud, RepeatedSessionStartUpsInitialiseTheClientOnce) {
  apptest::TempHome home;
  cloudErrors().clear();
  zc_log_set_callback(ZC_LOG_ERROR, [](log_level, const char* text) { cloudErrors().push_back(text ? text : ""); });
  {
    Model model(home);
    model->restoreCloudSession();
    model->restoreCloudSession();
    EXPECT_EQ(model->signInState, plugindata::signedOut);
  }
  zc_log_set_callback(ZC_LOG_QUIET, nullptr);
  EXPECT_TRUE(cloudErrors().empty()) << cloudErrors().front();
}

// A stored session that holds no account (what a log-out stores): it is restored off the message
// thread and counts as signed out, without a call to the service and without a record above INFO,
// the cloud client's own included.
TEST(PluginDataCloud, StoredSessionWithoutAccountIsSignedOut) {
  apptest::TempHome home;
  {
    EmptySession session;
    ASSERT_TRUE(plugindata::writeSessionFile(session.handle));
  }
  zc_terminate();  // the model initialises the client as the program does
  cloudErrors().clear();
  zc_log_set_callback(ZC_LOG_WARN, [](log_level, const char* text) { cloudErrors().push_back(text ? text : ""); });
  testsupport::LogCapture log(zolva::log::TRACE);
  std::vector<zolva::log::LogEvent> events;
  {
    Model model(home);
    ASSERT_TRUE(eventually([&] { return !model->isRestoringCloudSession(); }));
    apptest::messageThread().settle();
    EXPECT_EQ(model->signInState, plugindata::signedOut);
    EXPECT_NE(model->cloudSession, zc_session_handle(0)) << "the restored session is held";
    EXPECT_EQ(model->accountLabel, "Not signed in");
    events = log.events();
  }
  zc_log_set_callback(ZC_LOG_QUIET, nullptr);
  EXPECT_TRUE(cloudErrors().empty()) << cloudErrors().front();
  EXPECT_EQ(log.count(zolva::log::INFO, "network errorr, try again"), 0);
  EXPECT_TRUE(log.has(zolva::log::INFO, "The stored session is signed out", "restoreCloudSession"));
  for (const auto& e : events) {
    if (e.function == "restoreCloudSession" || e.function == "isLoggedIn") {
      EXPECT_LE(e.level, zolva::log::INFO) << e.function << ": " << e.message;
    }
  }
}

TEST(PluginDataCloud, UnreadableStoredSessionIsSignedOutWithoutASession) {
  apptest::TempHome home;
  const fs::path file = sessionPath(home);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "not a session";
  testsupport::LogCapture log;
  Model model(home);
  ASSERT_TRUE(eventually([&] { return !model->isRestoringCloudSession(); }));
  apptest::messageThread().settle();
  EXPECT_EQ(model->signInState, plugindata::signedOut);
  EXPECT_EQ(model->cloudSession, zc_session_handle(0));
  EXPECT_TRUE(log.has(zolva::log::ERROR, "The stored session could not be created", "restoreCloudSession"));
}

// A stored session beyond its bound (sparse: no disk taken) or a link to a device is not read: it
// is kept aside for the user and the model starts signed out without asking the service.
TEST(PluginDataCloud, StoredSessionBeyondItsBoundIsKeptAsideAndSignedOut) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to /dev/zero" : "2 GiB");
    apptest::TempHome home;
    const fs::path file = sessionPath(home);
    fs::create_directories(file.parent_path());
    if (link) {
      fs::create_symlink("/dev/zero", file);
    } else {
      std::ofstream(file) << "";
      fs::resize_file(file, std::uintmax_t(2) << 30);
    }
    testsupport::LogCapture log;
    Model model(home);
    EXPECT_FALSE(model->isRestoringCloudSession());
    EXPECT_EQ(model->signInState, plugindata::signedOut);
    EXPECT_EQ(model->cloudSession, zc_session_handle(0));
    const fs::path aside = file.string() + ".corrupt";
    if (link) {
      EXPECT_EQ(fs::read_symlink(aside), "/dev/zero");
    } else {
      EXPECT_EQ(fs::file_size(aside), std::uintmax_t(2) << 30);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    bool warned = false;
    for (const auto& e : log.events())
      warned |= e.level == zolva::log::WARNING &&
                e.message.rfind("Stored session not read ('" + file.string(), 0) == 0 &&
                e.message.find("kept as '" + aside.string() + "', signed out") != std::string::npos;
    EXPECT_TRUE(warned);
  }
}

// The model goes while its restore still asks the service: it waits for the worker, and neither
// the session nor the worker outlives it.
TEST(PluginDataCloud, ModelDestroyedDuringTheRestoreEndsIt) {
  apptest::TempHome home;
  // A model without a stored session first: whatever threads the libraries keep for the process
  // are there before the count.
  Model(home, {}).reset();
  const std::multiset<std::string> before = threadNames();
  {
    AccountSession session;
    ASSERT_TRUE(plugindata::writeSessionFile(session.handle));
  }
  Model model(home);
  // No service answers here: the restore asks three times, a quarter of a second apart, and each
  // ask waits up to 15 s for the service.
  ASSERT_TRUE(model->isRestoringCloudSession());
  EXPECT_GT(threadNames().size(), before.size());
  model.reset();
  // gRPC ends the threads of a call in its own time, and keeps a pool for the process
  // ("event_engine") once a call has waited: those are not the model's. A worker left running
  // would still be waiting for the service when this gives up.
  const auto others = [](std::multiset<std::string> names) {
    names.erase("event_engine");
    return names.size();
  };
  EXPECT_TRUE(eventually([&] { return others(threadNames()) <= others(before); }, std::chrono::seconds(5)))
      << "a thread of the model outlived it: before " << joined(before) << "; after " << joined(threadNames());
}

}  // namespace
