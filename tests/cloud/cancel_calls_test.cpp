// A program's end against an account host that takes the connection and never answers: the calls
// in flight end at once, and so does every later one, instead of waiting out their deadline.
// The cancel holds for the rest of the process: this suite has a process of its own.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "TestAuthority.h"
#include "cloud/zc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Listens on 127.0.0.1 and never reads: the kernel completes each connection, the TLS handshake
// waits for an answer that does not come.
struct SilentHost {
  SilentHost() {
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(socket, 16), 0);
    EXPECT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&a), &length), 0);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentHost() { close(socket); }
  int socket = -1;
  std::string address;
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(CancelCalls, EndsASignInInFlightAndRefusesLaterCallsAtOnce) {
  SilentHost host;
  testsupport::TempDir folder{"zhp-cloud-cancel"};
  cloudtest::TestAuthority authority(folder, "silent");
  setenv("ZOLVA_CA_OVERRIDE", authority.caPem().c_str(), 1);
  setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", host.address.c_str(), 1);
  setenv("ZOLVA_SESSION_KEY_FILE", folder.file("session.key").c_str(), 1);
  ASSERT_EQ(zc_initialize("cancel-test", "1.0.0"), ZC_RESULT_SUCCESS);

  zc_session_handle session = 0;
  ASSERT_EQ(zc_session_create(&session, nullptr, 0), ZC_RESULT_SUCCESS);
  auto login =
      std::async(std::launch::async, [session] { return zc_user_login(session, "ada@example.org", "correct horse"); });
  // Well inside the sign-in's wait (its deadline is 15 s).
  ASSERT_EQ(login.wait_for(std::chrono::milliseconds(900)), std::future_status::timeout) << "the host answered";
  const auto cancelled = Clock::now();
  zc_cancel_calls();
  ASSERT_EQ(login.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the sign-in still waits";
  EXPECT_NE(login.get(), ZC_RESULT_SUCCESS);
  EXPECT_LT(secondsSince(cancelled), 2.0);

  // A call that starts after the cancel (the sign-in's next step, say) does not wait either.
  zc_session_handle later = 0;
  ASSERT_EQ(zc_session_create(&later, nullptr, 0), ZC_RESULT_SUCCESS);
  const auto started = Clock::now();
  EXPECT_NE(zc_user_login(later, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS);
  EXPECT_LT(secondsSince(started), 2.0);

  zc_session_destroy(later);
  zc_session_destroy(session);
  zc_terminate();
}

}  // namespace
