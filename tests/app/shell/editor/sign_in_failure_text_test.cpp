// A refused sign-in shows the account service's reason: the reason comes from outside and may hold
// any bytes. An account service on 127.0.0.1 (in the processor tests' private network) refuses
// with a reason of overlong UTF-8, which the framework's own conversion copied past its buffer
// (a heap overflow under ASan) and decoded as '<'.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "EditorFixture.h"
#include "TestAuthority.h"
#include "cloud/Crypto.h"
#include "connect/authentication/authprotocol/authentication.grpc.pb.h"
#include "support/TestSupport.h"

namespace {

const std::string kPlainStart = "the service says: no way ";  // 25 bytes

// Answers the server-info call as a real service does and refuses every password.
class RefusingAccounts final : public authprotocol::Authentication::Service {
 public:
  std::string reason;

  grpc::Status GetServerInfo(grpc::ServerContext*, const commondata::Empty*, commondata::ServerInfo* r) override {
    r->set_required_protocol_version(2);
    r->set_public_key(m_publicKey);
    return grpc::Status::OK;
  }
  grpc::Status PasswordAuth(grpc::ServerContext*, const authprotocol::AuthRequest*, commondata::AuthGrant*) override {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, reason);
  }

 private:
  std::string m_publicKey = zc::gen_keypair().first;
};

struct Service {
  testsupport::TempDir folder{"zhp-editor-refusing-accounts"};
  std::unique_ptr<cloudtest::TestAuthority> authority;
  RefusingAccounts accounts;
  std::unique_ptr<cloudtest::TlsServer> server;
};

class SignInFailureTextTest : public EditorFixture {
 protected:
  void SetUp() override {
    std::string why;
    if (!processortest::ensureEnvironment(why)) GTEST_SKIP() << why;
    // One service for the process (the cloud client reads its address once), made inside the
    // private network.
    static Service service;
    if (!service.server) {
      service.authority = std::make_unique<cloudtest::TestAuthority>(service.folder, "refusing-accounts");
      service.server =
          std::make_unique<cloudtest::TlsServer>(*service.authority, std::vector<grpc::Service*>{&service.accounts});
      ::setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", service.server->address().c_str(), 1);
      ::setenv("ZOLVA_CA_OVERRIDE", service.authority->caPem().c_str(), 1);
    }
    accounts = &service.accounts;
    EditorFixture::SetUp();
  }
  RefusingAccounts* accounts = nullptr;
};

TEST_F(SignInFailureTextTest, AReasonOfIllFormedUtf8ShowsWithReplacementCharacters) {
  auto& e = makeEditor();
  const juce::String replacement = juce::String::charToString(0xfffd);
  const struct {
    const char* name;
    std::string ill;
  } cases[] = {
      {"overlong '<' in two bytes", "\xc0\xbc"},
      {"overlong '<' in three bytes", "\xe0\x80\xbc"},
      {"overlong '!' in two bytes", "\xc0\xa1"},
      {"a surrogate", "\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason = kPlainStart;
    for (int i = 0; i < 200; ++i) reason += c.ill;
    accounts->reason = reason;
    e.errorView->setVisible(false);
    EXPECT_FALSE(editor::logInReloadData(*processor, "eve@example.org", "correct horse"));
    EXPECT_EQ(model->signInState, plugindata::signInFailed);
    ASSERT_TRUE(e.errorView->isVisible());
    const juce::String shown = model->signInFailureReason;
    EXPECT_TRUE(shown.startsWith(juce::String(kPlainStart) + replacement)) << shown;
    EXPECT_FALSE(shown.containsAnyOf("<!")) << shown;
    EXPECT_TRUE(e.errorView->message.getText().contains(shown)) << e.errorView->message.getText();
  }
}

}  // namespace
