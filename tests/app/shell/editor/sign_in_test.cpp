// Signing in as a newcomer meets it, against the local account service (in process, in the tests'
// private network, as scripts/run names it to the program): the login panel says what a first
// sign-in does, a refused sign-in says why, and an expected log-out writes nothing above INFO.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AccountServer.h"
#include "EditorFixture.h"
#include "app/base/Logger.h"
#include "cloud/zc.h"
#include "support/TestSupport.h"

namespace {

// One service for the whole program: the cloud client reads its addresses once. It is started
// inside the private network namespace that the processor tests make.
struct LocalService {
  testsupport::TempDir folder{"zhp-editor-accounts"};
  std::unique_ptr<accountservice::AccountServer> server;
};

LocalService& localService() {
  static LocalService service;
  return service;
}

class SignInTest : public EditorFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!processortest::ensureEnvironment(why)) GTEST_SKIP() << why;
    LocalService& service = localService();
    if (!service.server) {
      accountservice::ServerOptions options;
      options.folder = service.folder.file("service");
      service.server = std::make_unique<accountservice::AccountServer>(options);
      ::setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", service.server->address().c_str(), 1);
      ::setenv("ZOLVA_CA_OVERRIDE", testsupport::readText(service.server->authorityPath()).c_str(), 1);
      ::setenv("ZHP_LOCAL_ACCOUNT_SERVICE", service.server->address().c_str(), 1);
    }
    EditorFixture::SetUp();
  }
};

TEST_F(SignInTest, TheLoginPanelSaysWhatAFirstSignInMakesAndARefusalSaysWhy) {
  auto& e = makeEditor();
  ASSERT_TRUE(e.loginView.isVisible());
  const auto& note = e.loginView.localAccountNote;
  EXPECT_TRUE(note.isVisible());
  EXPECT_TRUE(note.getText().contains("creates a local account on this computer")) << note.getText();
  EXPECT_TRUE(note.getText().contains("at least 8 characters")) << note.getText();
  // Whole within the panel, below the account link.
  EXPECT_TRUE(e.loginView.getLocalBounds().contains(note.getBounds())) << note.getBounds().toString();
  EXPECT_GE(note.getY(), e.loginView.accountLink.getBottom());

  // A new account with a short password: the service's reason shows under the usual message.
  EXPECT_FALSE(editor::logInReloadData(*processor, "bob@example.org", "short"));
  EXPECT_EQ(model->signInState, plugindata::signInFailed);
  ASSERT_TRUE(e.errorView->isVisible());
  const juce::String message = e.errorView->message.getText();
  EXPECT_TRUE(message.startsWith("Error when signing in.\nCheck your user name and password and try again.\n"))
      << message;
  EXPECT_TRUE(message.contains("a new account needs a password of at least 8 characters")) << message;
  EXPECT_TRUE(e.loginView.isVisible());

  // A wrong password for an account that exists says that.
  ASSERT_TRUE(editor::logInReloadData(*processor, "carol@example.org", "correct horse"));
  processortest::pumpUntil([&] { return !model->isRestoringCloudSession(); }, 20000);
  EXPECT_EQ(model->signInState, plugindata::signedIn);
  editor::logOutReloadData(*processor);
  processortest::pumpUntil([&] { return !model->isRestoringCloudSession(); }, 20000);
  e.errorView->setVisible(false);
  EXPECT_FALSE(editor::logInReloadData(*processor, "carol@example.org", "wrong horse"));
  EXPECT_TRUE(e.errorView->message.getText().contains("wrong e-mail or password")) << e.errorView->message.getText();

  // Signed in, the reason of the earlier failure is gone.
  ASSERT_TRUE(editor::logInReloadData(*processor, "carol@example.org", "correct horse"));
  processortest::pumpUntil([&] { return !model->isRestoringCloudSession(); }, 20000);
  EXPECT_TRUE(model->signInFailureReason.isEmpty());
}

// Choosing "Log Out" is expected: the program's records and the cloud client's stay at INFO or below.
TEST_F(SignInTest, LogOutWritesNothingAboveInfo) {
  auto& e = makeEditor();
  ASSERT_TRUE(editor::logInReloadData(*processor, "dora@example.org", "correct horse"));
  ASSERT_TRUE(processortest::pumpUntil([&] { return !model->isRestoringCloudSession(); }, 20000));
  ASSERT_EQ(model->signInState, plugindata::signedIn);

  zc_log_set_callback(ZC_LOG_DEBUG, &applog::logZc);
  std::vector<zolva::log::LogEvent> events;
  {
    testsupport::LogCapture log(zolva::log::TRACE);
    editor::logOutReloadData(*processor);
    EXPECT_TRUE(processortest::pumpUntil([&] { return !model->isRestoringCloudSession(); }, 20000));
    // The presenter lays the editor out on its next tick.
    EXPECT_TRUE(processortest::pumpUntil([&] { return e.loginView.isVisible(); }, 5000));
    events = log.events();
  }
  zc_log_set_callback(ZC_LOG_QUIET, nullptr);
  EXPECT_EQ(model->signInState, plugindata::signedOut);
  EXPECT_FALSE(events.empty());
  for (const auto& event : events) EXPECT_LE(event.level, zolva::log::INFO) << event.function << ": " << event.message;
}

}  // namespace
