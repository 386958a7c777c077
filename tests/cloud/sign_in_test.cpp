// Sign-in, registration, password change and token refresh against a fake account service over
// TLS on 127.0.0.1 that opens every seal with the session's keys.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeAuthService.h"
#include "TestAuthority.h"
#include "cloud/Crypto.h"
#include "cloud/Session.h"
#include "cloud/zc.h"
#include "connect/session/session_data.pb.h"

namespace {

// Starts one account service for the whole program, points the client at it through environment
// variables, and then drives sign-in through the C interface. Most tests make their own Session
// and use it to read stored account data and tokens that the C calls do not return. The service is
// shared, so its accounts, counters and settings carry over from test to test: counters are
// compared with a value read beforehand, and changed settings are set again afterwards. The last
// two tests run their body in a child process and report through its exit code.
struct AuthWorld : ::testing::Environment {
  void SetUp() override {
    authority = std::make_unique<cloudtest::TestAuthority>(folder, "accounts");
    server = std::make_unique<cloudtest::TlsServer>(*authority, std::vector<grpc::Service*>{&service});
    downSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Port 0, left by the zeroed address, lets the system pick a free port, and getsockname reads
    // the choice back. The socket is never put into listening state, so connections to downAddress
    // are refused while the port stays reserved.
    ASSERT_EQ(bind(downSocket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(downSocket, reinterpret_cast<sockaddr*>(&a), &length), 0);
    downAddress = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The overrides are in place before zc_initialize, the first client call, so nothing in the
    // client runs with other addresses or another authority.
    setenv("ZOLVA_CA_OVERRIDE", authority->caPem().c_str(), 1);
    setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", server->address().c_str(), 1);
    setenv("ZOLVA_SESSION_KEY_FILE", folder.file("session.key").c_str(), 1);
    ASSERT_EQ(zc_initialize("sign-in-test", "1.0.0"), ZC_RESULT_SUCCESS);
    service.addAccount("ada@example.org", "correct horse");
  }
  void TearDown() override {
    // The client is shut down while its server still exists; the server goes next, before the
    // service object it was given a pointer to.
    zc_terminate();
    server.reset();
    close(downSocket);
  }
  // Members are destroyed in reverse order, so the folder outlasts the authority made in it and
  // the service outlasts the server that points to it.
  testsupport::TempDir folder{"zhp-cloud-signin"};
  std::unique_ptr<cloudtest::TestAuthority> authority;
  cloudtest::FakeAuthService service;
  std::unique_ptr<cloudtest::TlsServer> server;
  int downSocket = -1;
  std::string downAddress;
};
// Runs during static initialisation, before the tests start. The framework owns the object and
// returns the same pointer, which is cast back so that tests can reach the members.
AuthWorld* world = static_cast<AuthWorld*>(::testing::AddGlobalTestEnvironment(new AuthWorld));

// Read it straight after the call under test, because a later failure replaces the text. When
// streamed into an assertion it is evaluated just when that assertion fails.
std::string lastError() {
  char buffer[256];
  zc_last_errmsg(buffer, sizeof buffer);
  return buffer;
}

// Owns one handle from construction to the end of the scope. It must not be copied, as both copies
// would destroy the same handle. The constructor uses EXPECT because the ASSERT macros return from
// the function, which a constructor does not allow.
struct Session {
  Session() { EXPECT_EQ(zc_session_create(&h, nullptr, 0), ZC_RESULT_SUCCESS); }
  ~Session() { zc_session_destroy(h); }
  // Returns a copy, so the locked session is held just for this call and the caller can go on to
  // use the C interface. A session with no account gives an empty value instead of a null pointer.
  zc::auth_data auth() {
    zc::locked_session s = zc::get_session(h);
    return s->auth ? *s->auth : zc::auth_data{};
  }
  zc::auth_token token() {
    zc::locked_session s = zc::get_session(h);
    return s->token ? *s->token : zc::auth_token{};
  }
  zc_session_handle h = 0;
};

// Created on first use. Hold loggedMutex for every access, since capture may append while a test
// reads.
std::vector<std::string>& logged() {
  static std::vector<std::string> lines;
  return lines;
}
std::mutex loggedMutex;
void capture(log_level, const char* m) {
  std::lock_guard<std::mutex> lock(loggedMutex);
  logged().push_back(m);
}

TEST(SignIn, PasswordLoginStoresAccountAndToken) {
  Session s;
  ASSERT_EQ(zc_user_login(s.h, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS) << lastError();
  EXPECT_TRUE(zc_session_is_registered(s.h));
  EXPECT_FALSE(zc_session_is_anonymous(s.h));
  const auto account = world->service.account("ada@example.org");
  const zc::auth_data data = s.auth();
  EXPECT_EQ(data.user_uuid, account.uuid);
  EXPECT_EQ(data.public_key, account.publicKey);
  EXPECT_EQ(data.private_key, account.privateKey);  // opened from the grant
  EXPECT_EQ(data.password, "correct horse");
  EXPECT_EQ(s.token().payload, world->service.lastPayload());
  // The token lasts 3600 s and its window is moved to start 300 s before the local time, which
  // leaves 3600 - 300 = 3300 s. The tolerance of 2 covers seconds that pass during the test.
  EXPECT_NEAR(static_cast<double>(zc_auth_time(s.h)), 3300.0, 2.0);

  // Its blob restores to the same account in another session.
  const size_t size = zc_session_size(s.h);
  std::string blob(size, '\0');
  // The save call is given no length, so the buffer must already have the size reported by
  // zc_session_size.
  ASSERT_EQ(zc_session_save(s.h, blob.data()), ZC_RESULT_SUCCESS);
  zc_session_handle restored = 0;
  ASSERT_EQ(zc_session_create(&restored, blob.data(), blob.size()), ZC_RESULT_SUCCESS);
  // A dashed uuid has 36 characters, plus one for the terminating zero.
  char a[37], b[37];
  zc_session_uuid(s.h, a);
  zc_session_uuid(restored, b);
  EXPECT_STREQ(a, b);
  EXPECT_TRUE(zc_session_is_registered(restored));
  zc_session_destroy(restored);

  EXPECT_EQ(zc_user_login(s.h, "ada@example.org", "correct horse"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "unregistred session required");
}

TEST(SignIn, RefusalsLeaveTheSessionAsItWas) {
  Session s;
  // Taken as a starting value because tests that ran earlier have already raised the shared
  // counter.
  const int calls = world->service.calls;
  EXPECT_EQ(zc_user_login(s.h, "ada@example.org", "wrong horse"), ZC_RESULT_AUTH_ERROR);
  EXPECT_EQ(lastError(), "wrong e-mail or password");
  EXPECT_FALSE(zc_session_is_registered(s.h));
  // The client cannot judge a password itself, so the wrong one costs one exchange; the argument
  // errors below must add none.
  EXPECT_EQ(world->service.calls, calls + 1);

  struct Case {
    const char* email;
    const char* password;
    const char* text;
  };
  // The limits are approached from below: "ab" has 2 bytes where 3 are needed, and "7 bytes" is
  // itself 7 bytes long where 8 are needed. A null pointer gives the same error as a value that is
  // too short.
  const Case registration[] = {
      {"ab", "long enough", "Email not set"},
      {nullptr, "long enough", "Email not set"},
      {"abc@x", "7 bytes", "Password too short"},
      {"abc@x", nullptr, "Password too short"},
  };
  for (const Case& c : registration) {
    EXPECT_EQ(zc_user_reg(s.h, c.email, c.password), ZC_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), c.text);
  }
  EXPECT_EQ(zc_user_login(s.h, nullptr, "x"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "No email or password");
  EXPECT_EQ(world->service.calls, calls + 1) << "arguments are refused before any exchange";
  // The new password "b" is too short as well, yet the error names the session: its state is
  // checked before the lengths.
  EXPECT_EQ(zc_user_set_password(s.h, "a", "b"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "registered session required");
  EXPECT_EQ(zc_user_upgrade_anonymous(s.h, "a@b.c", "long enough"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "requires registered anonymous session");
  EXPECT_EQ(zc_auth_refresh(s.h), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "registred session required");
  EXPECT_FALSE(zc_session_is_registered(s.h));

  // Shortest accepted lengths: 3-byte e-mail, 8-byte password.
  ASSERT_EQ(zc_user_reg(s.h, "a@b", "12345678"), ZC_RESULT_SUCCESS) << lastError();
  // Read after the successful registration, which makes calls of its own. An unchanged counter
  // then shows that the repeat was refused by the client and not by the service as a duplicate
  // e-mail.
  const int afterRegistration = world->service.calls;
  EXPECT_EQ(zc_user_reg(s.h, "a@b", "12345678"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "already registered");
  EXPECT_EQ(world->service.calls, afterRegistration);
}

// Follows one account through its life: the upgrade adds an e-mail and password but keeps the key
// pair, and a refused password change leaves both the stored password and the token untouched.
TEST(SignIn, AnonymousAccountIsUpgradedAndItsPasswordChanged) {
  Session s;
  ASSERT_EQ(zc_user_reg_anonymous(s.h), ZC_RESULT_SUCCESS) << lastError();
  EXPECT_TRUE(zc_session_is_registered(s.h));
  EXPECT_TRUE(zc_session_is_anonymous(s.h));
  const std::string publicKey = s.auth().public_key;
  EXPECT_EQ(publicKey.size(), 32u);

  ASSERT_EQ(zc_user_upgrade_anonymous(s.h, "grace@example.org", "first password"), ZC_RESULT_SUCCESS) << lastError();
  EXPECT_FALSE(zc_session_is_anonymous(s.h));
  EXPECT_EQ(s.auth().public_key, publicKey);
  char email[64];
  ASSERT_EQ(zc_session_email(s.h, email, sizeof email), ZC_RESULT_SUCCESS);
  EXPECT_STREQ(email, "grace@example.org");

  const std::string token = s.token().payload;
  EXPECT_EQ(zc_user_set_password(s.h, "not it", "second password"), ZC_RESULT_AUTH_ERROR);
  EXPECT_EQ(lastError(), "authentication failed");
  EXPECT_EQ(s.auth().password, "first password");
  EXPECT_EQ(s.token().payload, token);
  // The old password is right here, so the 5-byte new one is the sole reason for the refusal.
  EXPECT_EQ(zc_user_set_password(s.h, "first password", "short"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "new password too short");
  ASSERT_EQ(zc_user_set_password(s.h, "first password", "second password"), ZC_RESULT_SUCCESS) << lastError();
  EXPECT_EQ(s.auth().password, "second password");
  EXPECT_EQ(s.auth().email, "grace@example.org");
  // Checks the service's side too; the session alone could hold a password that the service never
  // took over.
  EXPECT_EQ(world->service.account("grace@example.org").password, "second password");
}

TEST(SignIn, RefreshReplacesTheTokenOrSignsInAgain) {
  Session named;
  ASSERT_EQ(zc_user_login(named.h, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS);
  const std::string first = named.token().payload;
  ASSERT_EQ(zc_auth_refresh(named.h), ZC_RESULT_SUCCESS) << lastError();
  const std::string second = named.token().payload;
  EXPECT_NE(second, first);

  world->service.revoke(second);  // refused with PERMISSION_DENIED: sign in again with the password
  // Works without asking the user because the session keeps the password from the first login.
  ASSERT_EQ(zc_auth_refresh(named.h), ZC_RESULT_SUCCESS) << lastError();
  EXPECT_NE(named.token().payload, second);
  EXPECT_EQ(named.auth().email, "ada@example.org");

  Session anonymous;
  ASSERT_EQ(zc_user_reg_anonymous(anonymous.h), ZC_RESULT_SUCCESS);
  // An anonymous account has no login to repeat, so a refused token leads to a new registration.
  // It reuses the old key pair but receives a new user uuid, which is why the keys must match and
  // the uuid must differ.
  const zc::auth_data before = anonymous.auth();
  world->service.revoke(anonymous.token().payload);
  const int registrations = world->service.anonymousRegistrations();
  ASSERT_EQ(zc_auth_refresh(anonymous.h), ZC_RESULT_SUCCESS) << lastError();
  EXPECT_EQ(world->service.anonymousRegistrations(), registrations + 1);
  EXPECT_EQ(anonymous.auth().public_key, before.public_key);
  EXPECT_EQ(anonymous.auth().private_key, before.private_key);
  EXPECT_NE(anonymous.auth().user_uuid, before.user_uuid);
}

TEST(SignIn, TokenLoginNamesItsKindAndTakesTheEmailFromTheAccount) {
  struct Case {
    ZC_EXTERNAL_TOKEN_TYPE type;
    const char* email;
  };
  // The service answers with an e-mail built from provider, token and kind, so the stored address
  // shows what the request carried. The value 7 has no case of its own and travels as an access
  // token. Each round needs a new session, since a registered one refuses another login.
  for (const Case& c :
       {Case{ZC_EXTERNAL_TOKEN_ID, "prov:tok:ID_TOKEN"}, Case{ZC_EXTERNAL_TOKEN_ACCESS, "prov:tok:ACCESS_TOKEN"},
        Case{static_cast<ZC_EXTERNAL_TOKEN_TYPE>(7), "prov:tok:ACCESS_TOKEN"}}) {
    Session s;
    ASSERT_EQ(zc_user_login_token(s.h, "tok", c.type, "prov"), ZC_RESULT_SUCCESS) << lastError();
    EXPECT_EQ(s.auth().email, c.email);
    EXPECT_EQ(s.auth().password, "");
  }
  Session s;
  // Unlike the unknown value 7 above, NONE is refused and does not fall back to an access token.
  EXPECT_EQ(zc_user_login_token(s.h, "tok", ZC_EXTERNAL_TOKEN_NONE, "prov"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "A valid token_type must be specified");
  EXPECT_EQ(zc_user_login_token(s.h, nullptr, ZC_EXTERNAL_TOKEN_ID, "prov"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "No token provided");
  EXPECT_EQ(zc_user_login_token(s.h, "tok", ZC_EXTERNAL_TOKEN_ID, nullptr), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "A provider must be specified");
}

// Wherever the service's window starts, the stored one starts 300 s before the local time and
// keeps its length. A start 500 s back is moved by 200 s and logs a warning; one 480 s back is
// moved by 180 s and does not.
TEST(SignIn, TokenWindowMovesOntoTheLocalClock) {
  for (const int64_t behind : {int64_t{500}, int64_t{480}}) {
    {
      // The inner scope releases the mutex before the login. Holding it longer would deadlock,
      // because capture locks the same mutex when the login logs its warning.
      std::lock_guard<std::mutex> lock(loggedMutex);
      logged().clear();
    }
    zc_log_set_callback(ZC_LOG_WARN, capture);
    world->service.validFrom = zc::time_now() - behind;
    Session s;
    ASSERT_EQ(zc_user_login(s.h, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS);
    zc_log_set_callback(ZC_LOG_QUIET, nullptr);
    const zc::auth_token t = s.token();
    EXPECT_NEAR(static_cast<double>(t.valid_from), static_cast<double>(zc::time_now() - 300), 2.0);
    EXPECT_EQ(t.valid_until - t.valid_from, 3600);
    std::lock_guard<std::mutex> lock(loggedMutex);
    bool warned = false;
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    for (const auto& line : logged()) warned |= line.rfind("The difference between the local clock", 0) == 0;
    EXPECT_EQ(warned, behind == 500) << behind;
  }
  world->service.validFrom = 1000;

  world->service.lifetime = 300;  // a window of 300 s or less has no time left at once
  Session s;
  ASSERT_EQ(zc_user_login(s.h, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS);
  // The window runs from 300 s ago to now, so nothing is left. The comparison is exact: the result
  // must stay 0 and not turn negative if another second passes.
  EXPECT_EQ(zc_auth_time(s.h), 0);
  // Later logins use the same service, and the checks for 3300 and 3600 s depend on this lifetime.
  world->service.lifetime = 3600;
}

// Six threads run at once: three work on sessions of their own, three share one handle that the
// main thread destroys under them.
TEST(SignIn, SignInRefreshAndDestructionFromSeveralThreads) {
  zc_session_handle shared = 0;
  ASSERT_EQ(zc_session_create(&shared, nullptr, 0), ZC_RESULT_SUCCESS);
  ASSERT_EQ(zc_user_login(shared, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i) {
        zc_session_handle own = 0;
        ASSERT_EQ(zc_session_create(&own, nullptr, 0), ZC_RESULT_SUCCESS);
        EXPECT_EQ(zc_user_login(own, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS);
        EXPECT_EQ(zc_auth_refresh(own), ZC_RESULT_SUCCESS);
        zc_session_destroy(own);
      }
    });
    // The handle is captured by value. Once the session is gone the number no longer finds one,
    // and the refresh reports an invalid argument.
    threads.emplace_back([shared] {
      // Refreshes of a session that another thread destroys meanwhile end cleanly either way.
      for (int i = 0; i < 5; ++i) {
        const zc_result_enum code = zc_auth_refresh(shared);
        EXPECT_TRUE(code == ZC_RESULT_SUCCESS || code == ZC_RESULT_INVALID_ARGUMENT) << code;
        // The results are ignored because they depend on timing; the calls just have to cope with
        // a handle that may be gone.
        zc_auth_time(shared);
        zc_session_size(shared);
      }
    });
  }
  // Gives the threads time to start, so that the destruction is likely to fall among their
  // refreshes. The order is not guaranteed, hence the two accepted codes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  zc_session_destroy(shared);
  for (auto& t : threads) t.join();
}

// The server key is fetched once per process: these run in a fresh process each.
class SignInFreshProcess : public ::testing::Test {
 protected:
  // The threadsafe style runs the test program again for the child instead of continuing a fork.
  // The environment is set up anew there, with its own service, zeroed counters and no cached key.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Four fetches are expected: one for version 3, one each for the 31- and 33-byte keys, and one for
// the good answer. A refused answer that was cached would lower the count, and a good one that was
// not cached would raise it at the second session's login.
TEST_F(SignInFreshProcess, NewerProtocolOrOtherKeyLengthIsRefusedAndNotCached) {
  // A failed expectation inside the child would not reach the parent, so results are gathered in
  // ok and passed on as the exit status.
  EXPECT_EXIT(
      {
        Session s;
        bool ok = true;
        world->service.protocolVersion = 3;
        ok &= zc_user_login(s.h, "ada@example.org", "correct horse") == ZC_RESULT_VERSION_ERROR &&
              lastError() == "libzc needs to be updated";
        world->service.protocolVersion = 2;
        for (int length : {31, 33}) {
          world->service.keyLength = length;
          ok &= zc_user_login(s.h, "ada@example.org", "correct horse") == ZC_RESULT_VERSION_ERROR &&
                lastError() == "protocol mismatch, update libzc";
        }
        world->service.keyLength = 32;
        ok &= zc_user_login(s.h, "ada@example.org", "correct horse") == ZC_RESULT_SUCCESS;
        ok &= world->service.serverInfoCalls == 4;
        zc_session_handle other = 0;
        zc_session_create(&other, nullptr, 0);
        ok &= zc_user_login(other, "ada@example.org", "correct horse") == ZC_RESULT_SUCCESS;
        ok &= world->service.serverInfoCalls == 4;  // served from the cache now
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The null arguments show the order of work: the server key is needed before the arguments are
// looked at, so an unreachable service gives a timeout here, while the same kind of call with a
// reachable service gives an invalid argument.
TEST_F(SignInFreshProcess, ServiceThatIsDownGivesTheDeadlineError) {
  // The lower bound of 14 s shows that a refused connection is waited out and not reported at
  // once. The elapsed time is cut to whole seconds, so 14.9 counts as 14.
  EXPECT_EXIT(
      {
        setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", world->downAddress.c_str(), 1);
        Session s;
        const auto start = std::chrono::steady_clock::now();
        const zc_result_enum code = zc_user_login(s.h, nullptr, nullptr);  // the network error wins
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        const bool ok = code == ZC_RESULT_TIMEOUT && seconds >= 14 && seconds <= 30 && !zc_session_is_registered(s.h);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
