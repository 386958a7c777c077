// The service channels against fake cloud services over TLS on 127.0.0.1: a test authority made by
// openssl is handed to the client through "ZOLVA_CA_OVERRIDE", the fakes are built on the generated
// service bases at the override addresses.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestAuthority.h"
#include "cloud/Crypto.h"
#include "cloud/Endpoints.h"
#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/zc.h"
#include "connect/authentication/authprotocol/authentication.grpc.pb.h"
#include "connect/authentication/blobprotocol/blob_storage.grpc.pb.h"
#include "connect/calculation/calcprotocol/calculation.grpc.pb.h"
#include "connect/logging/logprotocol/logging.grpc.pb.h"

namespace {

// Checks which servers the client's channels accept, what they send along and how they fail, using
// one fake service per case. CloudWorld gives the authentication and logging fakes certificates
// from the authority the client trusts, the calculation fake one from a different authority, and
// the blob channel an address where nothing listens. The fakes record what arrives on server
// threads, and the tests read those records under the same mutex after the call has returned. The
// library is initialised once, after the addresses are set, and shared by all tests.
std::string metadata(grpc::ServerContext* context, const std::string& key) {
  const auto& m = context->client_metadata();
  auto it = m.find(key);
  // The value is a view with a length and no terminating zero, so both are passed on. The
  // placeholder tells a missing key from an empty value.
  return it == m.end() ? "(none)" : std::string(it->second.data(), it->second.size());
}

class FakeAuthentication final : public authprotocol::Authentication::Service {
 public:
  grpc::Status GetServerInfo(grpc::ServerContext* context, const commondata::Empty*,
                             commondata::ServerInfo* response) override {
    std::lock_guard<std::mutex> lock(mutex);
    userAgent = metadata(context, "user-agent");
    response->set_required_protocol_version(2);
    // The 32 bytes are filler of the right length; the test looks at the size alone.
    response->set_public_key(std::string(32, '\x07'));
    return grpc::Status::OK;
  }
  std::mutex mutex;
  std::string userAgent;
};

class FakeLogging final : public logprotocol::Logging::Service {
 public:
  grpc::Status Log(grpc::ServerContext* context, const commondata::LogEntry* entry, logprotocol::Void*) override {
    // One lock covers both vectors, so the same index belongs to the same call in each.
    std::lock_guard<std::mutex> lock(mutex);
    tokens.push_back(metadata(context, "authtoken"));
    descriptions.push_back(entry->description());
    return grpc::Status::OK;
  }
  std::mutex mutex;
  std::vector<std::string> tokens, descriptions;
};

class FakeCalculation final : public calcprotocol::Calculation::Service {
 public:
  grpc::Status GetProgress(grpc::ServerContext*, const calcprotocol::JobTicket*, calcprotocol::Progress*) override {
    // Counts calls that got through the handshake. The test expects none, so the count is the
    // proof that the request never arrived.
    ++calls;
    return grpc::Status::OK;
  }
  // Atomic because server threads may raise it while the test thread reads it.
  std::atomic<int> calls{0};
};

// The fakes and the environment of this test process, made once before any test reads a host.
struct CloudWorld : ::testing::Environment {
  void SetUp() override {
    trusted = std::make_unique<cloudtest::TestAuthority>(folder, "trusted");
    // The client is never told about this second authority, so certificates it issues are well
    // formed but do not lead to a trusted root.
    stranger = std::make_unique<cloudtest::TestAuthority>(folder, "stranger");
    authServer = std::make_unique<cloudtest::TlsServer>(*trusted, std::vector<grpc::Service*>{&auth});
    logServer = std::make_unique<cloudtest::TlsServer>(*trusted, std::vector<grpc::Service*>{&logging});
    strangerServer = std::make_unique<cloudtest::TlsServer>(*stranger, std::vector<grpc::Service*>{&calculation});
    // A port held without listening: connections to it are refused, like a service that is down.
    downSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The zeroed address asks for port 0, and the system's choice is read back by the next call to
    // build downAddress.
    ASSERT_EQ(bind(downSocket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(downSocket, reinterpret_cast<sockaddr*>(&a), &length), 0);
    downAddress = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // Just the trusted authority's certificate is handed over. Adding the other one here would
    // make the refusal test meaningless.
    setenv("ZOLVA_CA_OVERRIDE", trusted->caPem().c_str(), 1);
    setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", authServer->address().c_str(), 1);
    setenv("ZOLVA_CONNECT_LOG_TEST_SERVER", logServer->address().c_str(), 1);
    setenv("ZOLVA_CONNECT_CALC_TEST_SERVER", strangerServer->address().c_str(), 1);
    setenv("ZOLVA_CONNECT_BLOB_TEST_SERVER", downAddress.c_str(), 1);
    // The id and version given here come back in the user agent that the first test checks, so
    // they must change together.
    ASSERT_EQ(zc_initialize("cloud-tls-test", "1.0.0"), ZC_RESULT_SUCCESS);
  }
  void TearDown() override {
    // The client stops first, so none of its channels is still in use when the servers go away.
    zc_terminate();
    strangerServer.reset();
    logServer.reset();
    authServer.reset();
    close(downSocket);
  }

  // Declared first and therefore destroyed last, after the authorities that work in it. In the
  // same way the fakes stand before the servers that hold pointers to them.
  testsupport::TempDir folder{"zhp-cloud-tls"};
  std::unique_ptr<cloudtest::TestAuthority> trusted, stranger;
  FakeAuthentication auth;
  FakeLogging logging;
  FakeCalculation calculation;
  std::unique_ptr<cloudtest::TlsServer> authServer, logServer, strangerServer;
  int downSocket = -1;
  std::string downAddress;
};

CloudWorld* world = static_cast<CloudWorld*>(::testing::AddGlobalTestEnvironment(new CloudWorld));

// What the client logs at warning level and above.
std::vector<std::string>& warnings() {
  static std::vector<std::string> lines;
  return lines;
}
// Guards the list above: the log callback appends to it under this lock and the test searches it
// under the same lock.
std::mutex warningsMutex;

TEST(TlsChannel, ProbeAndCallReachTheTrustedService) {
  EXPECT_TRUE(zc_using_test_server());
  EXPECT_TRUE(zc_auth_check_connection(20000));

  auto stub = authprotocol::Authentication::NewStub(zc::auth_channel());
  commondata::ServerInfo info;
  // The context is a temporary that lives until the end of the full statement. That is long enough
  // because the call is synchronous; an asynchronous one would need a context that is kept.
  const grpc::Status status = stub->GetServerInfo(zc::context_with_deadline().get(), commondata::Empty(), &info);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(info.required_protocol_version(), 2);
  EXPECT_EQ(info.public_key().size(), 32u);
  std::lock_guard<std::mutex> lock(world->auth.mutex);
  // Compares the beginning alone, since gRPC appends its own name and version to the user agent it
  // is given.
  EXPECT_EQ(world->auth.userAgent.rfind("cloud-tls-test/1.0.0", 0), 0u) << world->auth.userAgent;
}

TEST(TlsChannel, TokenTravelsAsBase64Metadata) {
  EXPECT_TRUE(zc_log_check_connection(20000));
  // Plain metadata values must be printable ASCII, which the bytes 0x00 and 0xff are not, so the
  // token is encoded first. The length 15 (2 bytes plus the 13 of "token payload") is given
  // explicitly, because the leading zero byte would otherwise end the string at once.
  const std::string token = zc::base64enc(std::string("\x00\xfftoken payload", 15));
  auto stub = logprotocol::Logging::NewStub(zc::log_channel());
  commondata::LogEntry entry;
  entry.set_description("hello");
  logprotocol::Void nothing;
  const grpc::Status status = stub->Log(zc::context_with_token(20000, &token).get(), entry, &nothing);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::lock_guard<std::mutex> lock(world->logging.mutex);
  // Exactly one entry also shows that the connection check at the top did not send a log call of
  // its own.
  ASSERT_EQ(world->logging.tokens.size(), 1u);
  EXPECT_EQ(world->logging.tokens[0], token);
  EXPECT_EQ(world->logging.descriptions[0], "hello");
}

TEST(TlsChannel, CertificateOfAnotherAuthorityIsRefused) {
  // A lambda without captures converts to the plain function pointer the C interface takes, which
  // is why the list and its mutex are globals.
  zc_log_set_callback(ZC_LOG_WARN, [](log_level, const char* m) {
    std::lock_guard<std::mutex> lock(warningsMutex);
    warnings().push_back(m);
  });
  EXPECT_FALSE(zc::calc_check_connection(1500));
  {
    std::lock_guard<std::mutex> lock(warningsMutex);
    // A rejected certificate shows up as a timeout: the channel does not become ready, and the
    // check gives up after its 1500 ms.
    const std::string expected = "Connection to '" + world->strangerServer->address() + "' timed out.";
    EXPECT_NE(std::find(warnings().begin(), warnings().end(), expected), warnings().end());
  }
  zc_log_set_callback(ZC_LOG_QUIET, nullptr);

  auto stub = calcprotocol::Calculation::NewStub(zc::calc_channel());
  calcprotocol::Progress progress;
  const grpc::Status status =
      stub->GetProgress(zc::context_with_token(1500, nullptr).get(), calcprotocol::JobTicket(), &progress);
  // No particular code is demanded; what counts is that the call fails and that the server's
  // counter stays at 0.
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(world->calculation.calls.load(), 0) << "the call reached a server the client must not trust";
}

TEST(TlsChannel, ServiceThatIsDownFailsWithinTheDeadline) {
  using clock = std::chrono::steady_clock;
  auto stub = blobprotocol::BlobStorage::NewStub(zc::blob_channel());
  blobprotocol::BlobResponse response;
  const auto start = clock::now();
  const grpc::Status status =
      stub->GetBlobs(zc::context_with_token(1000, nullptr).get(), blobprotocol::BlobRequest(), &response);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
  // Every call waits for the channel, so a service that stays down ends the call at its deadline.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Takes the status along the path to the C result codes: throw_status turns it into an exception
  // and to_result_code turns that into the code.
  EXPECT_EQ(zc::to_result_code([&] { zc::throw_status(status); }), ZC_RESULT_TIMEOUT);
  // The lower bound lies a little under the 1000 ms deadline to allow for timer differences. The
  // upper one is wide, so that a slow machine does not fail the test.
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 10000);
}

}  // namespace
