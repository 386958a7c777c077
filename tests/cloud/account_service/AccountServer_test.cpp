// The local account service in process: its store on disk, and the requests it answers over TLS
// with the authority it made, sent by the generated client stubs and sealed with the cloud client's
// own boxes. Hostile requests (boxes that do not open, forged tokens, streams that lie about their
// size) are refused with a status and change nothing.
#include "AccountServer.h"

#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "AccountStore.h"
#include "LogFolder.h"
#include "ServiceKeys.h"
#include "cloud/Crypto.h"
#include "connect/authentication/authprotocol/authentication.grpc.pb.h"
#include "connect/authentication/blobprotocol/blob_storage.grpc.pb.h"
#include "connect/calculation/calcprotocol/calculation.grpc.pb.h"
#include "connect/logging/logprotocol/logging.grpc.pb.h"
#include "support/TestSupport.h"

using namespace accountservice;

namespace {

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A call a test judges: it has to be answered within 20 s.
std::unique_ptr<grpc::ClientContext> context(const std::string& token = "") {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (!token.empty()) c->AddMetadata("authtoken", zc::base64enc(token));
  return c;
}

// A step that only sets a test up (a sign-in's key derivation is slow on a loaded machine): it
// waits as long as the test's own timeout lets it.
std::unique_ptr<grpc::ClientContext> setUpContext() { return std::make_unique<grpc::ClientContext>(); }

// A client of one server: the service's key, and sign-ins as the cloud client makes them.
struct Client {
  explicit Client(const AccountServer& server) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = testsupport::readText(server.authorityPath());
    channel = grpc::CreateChannel(server.address(), grpc::SslCredentials(tls));
    auth = authprotocol::Authentication::NewStub(channel);
    logs = logprotocol::Logging::NewStub(channel);
    commondata::Empty empty;
    commondata::ServerInfo info;
    const grpc::Status s = auth->GetServerInfo(setUpContext().get(), empty, &info);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(info.required_protocol_version(), 2);
    serverKey = info.public_key();
  }

  struct Grant {
    grpc::Status status;
    std::string token, uuid, publicKey, privateKey;
  };

  Grant passwordAuth(const std::string& email, const std::string& password) {
    return passwordAuth(email, password, context());
  }
  // The sign-in of a test that judges what comes after it.
  Grant signIn(const std::string& email, const std::string& password) {
    return passwordAuth(email, password, setUpContext());
  }

  Grant passwordAuth(const std::string& email, const std::string& password, std::unique_ptr<grpc::ClientContext> call) {
    auto [pk, sk] = zc::gen_keypair();
    authprotocol::AuthInfo info;
    info.set_email(email);
    info.set_password(password);
    authprotocol::AuthRequest request;
    request.set_encrypted_auth(zc::encrypt_proto_msg(info, serverKey, sk));
    request.set_temp_pubkey(pk);
    commondata::AuthGrant grant;
    Grant g;
    g.status = auth->PasswordAuth(call.get(), request, &grant);
    if (g.status.ok()) {
      g.token = zc::decrypt(grant.encrypted_payload(), sk, serverKey);
      g.privateKey = zc::decrypt(grant.encrypted_client_privkey(), sk, serverKey);
      g.publicKey = grant.client_pubkey();
      g.uuid = grant.user_uuid();
      // As the client expects of every grant: its validity starts 300 s before the service's now.
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      EXPECT_NEAR(static_cast<double>(grant.valid_from()), static_cast<double>(now - 300), 5.0);
      EXPECT_EQ(grant.valid_until() - grant.valid_from(), 24 * 3600 + 300);
    }
    return g;
  }

  Grant refresh(const std::string& token, const std::string& accountSecretKey) {
    commondata::AuthToken request;
    request.set_payload(token);
    commondata::AuthGrant grant;
    Grant g;
    g.status = auth->RefreshAuth(context().get(), request, &grant);
    if (g.status.ok()) g.token = zc::decrypt(grant.encrypted_payload(), accountSecretKey, serverKey);
    return g;
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<authprotocol::Authentication::Stub> auth;
  std::unique_ptr<logprotocol::Logging::Stub> logs;
  std::string serverKey;
};

ServerOptions optionsIn(const testsupport::TempDir& dir) {
  ServerOptions o;
  o.folder = dir.file("service");
  return o;
}

}  // namespace

TEST(AccountStore, FirstSignInMakesTheAccountLaterOnesCheckThePassword) {
  testsupport::TempDir dir("zhp-accounts");
  const std::string path = dir.file("accounts");
  std::string uuid;
  {
    AccountStore store(path);
    const AccountStore::Result made = store.signIn("Ada@example.org", "correct horse");
    ASSERT_EQ(made.outcome, AccountStore::Outcome::Created);
    uuid = made.account.uuid;
    EXPECT_EQ(store.signIn("ada@example.org", "correct horse").outcome, AccountStore::Outcome::SignedIn);
    EXPECT_EQ(store.signIn("ada@example.org", "wrong horse").outcome, AccountStore::Outcome::WrongPassword);
    // A new account needs a password of 8 characters; nothing is made without one.
    const AccountStore::Result shortOne = store.signIn("bob@example.org", "1234567");
    EXPECT_EQ(shortOne.outcome, AccountStore::Outcome::Refused);
    EXPECT_NE(shortOne.reason.find("at least 8"), std::string::npos) << shortOne.reason;
    EXPECT_EQ(store.signIn("bob@example.org\nmallory@example.org\t", "12345678").outcome,
              AccountStore::Outcome::Refused);
    EXPECT_EQ(store.size(), 1u);
  }
  const std::string text = testsupport::readText(path);
  EXPECT_EQ(text.find("correct horse"), std::string::npos) << "the password is stored in clear";
  EXPECT_NE(text.find("$argon2id$"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600);

  AccountStore again(path);
  const AccountStore::Result back = again.signIn("ADA@example.org", "correct horse");
  ASSERT_EQ(back.outcome, AccountStore::Outcome::SignedIn);
  EXPECT_EQ(back.account.uuid, uuid);
  EXPECT_EQ(back.account.email, "Ada@example.org");
  EXPECT_EQ(again.signIn("ada@example.org", "").outcome, AccountStore::Outcome::WrongPassword);
  ASSERT_TRUE(again.byUuid(uuid));

  // A password change holds across a reload; the old password no longer signs in.
  EXPECT_EQ(again.changePassword("ada@example.org", "wrong horse", "battery staple").outcome,
            AccountStore::Outcome::WrongPassword);
  EXPECT_EQ(again.changePassword("ada@example.org", "correct horse", "battery staple").outcome,
            AccountStore::Outcome::SignedIn);
  AccountStore third(path);
  EXPECT_EQ(third.signIn("ada@example.org", "correct horse").outcome, AccountStore::Outcome::WrongPassword);
  EXPECT_EQ(third.signIn("ada@example.org", "battery staple").outcome, AccountStore::Outcome::SignedIn);
}

TEST(AccountStore, ADamagedFileStopsTheStoreAndStaysAsItWas) {
  testsupport::TempDir dir("zhp-accounts");
  const std::string path = dir.file("accounts");
  const std::string damaged = "zhp-accounts 1\nada@example.org\tnot-a-uuid\n";
  { std::ofstream(path) << damaged; }
  try {
    AccountStore store(path);
    ADD_FAILURE() << "a damaged accounts file was used";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(testsupport::readText(path), damaged);
}

// First sign-ins of one e-mail at once make one account; the others sign in to it or are refused.
TEST(AccountStore, ConcurrentFirstSignInsMakeOneAccount) {
  testsupport::TempDir dir("zhp-accounts");
  AccountStore store(dir.file("accounts"));
  std::atomic<int> created{0}, signedIn{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      const auto r = store.signIn("ada@example.org", i % 2 ? "correct horse" : "another horse");
      if (r.outcome == AccountStore::Outcome::Created) ++created;
      if (r.outcome == AccountStore::Outcome::SignedIn) ++signedIn;
      if (r.outcome == AccountStore::Outcome::WrongPassword) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(signedIn, 2);
  EXPECT_EQ(wrong, 3);
  EXPECT_EQ(AccountStore(dir.file("accounts")).size(), 1u);
}

TEST(ServiceKeys, TokensOfThisServiceOnly) {
  testsupport::TempDir dir("zhp-keys");
  const ServiceKeys keys = ServiceKeys::loadOrCreate(dir.file("service.key"));
  const std::string uuid(16, '\x42');
  const std::string token = keys.mintToken(uuid, 1234567890123);
  const auto checked = keys.checkToken(token);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->uuid, uuid);
  EXPECT_EQ(checked->validUntil, 1234567890123);
  // The same key file gives the same keys; another gives another.
  const ServiceKeys again = ServiceKeys::loadOrCreate(dir.file("service.key"));
  EXPECT_EQ(again.boxPublicKey(), keys.boxPublicKey());
  EXPECT_TRUE(again.checkToken(token));
  EXPECT_FALSE(ServiceKeys::loadOrCreate(dir.file("other.key")).checkToken(token));
  for (size_t i = 0; i < token.size(); ++i) {
    std::string forged = token;
    forged[i] = static_cast<char>(forged[i] ^ 0x01);
    EXPECT_FALSE(keys.checkToken(forged)) << "byte " << i;
  }
  EXPECT_FALSE(keys.checkToken(""));
  EXPECT_FALSE(keys.checkToken(token + "x"));
  EXPECT_FALSE(keys.checkToken(token.substr(1)));
  { std::ofstream(dir.file("short.key")) << "too short"; }
  EXPECT_THROW(ServiceKeys::loadOrCreate(dir.file("short.key")), std::runtime_error);
}

TEST(LogFolder, KeepsTheNewestEntriesWithinCountAndSize) {
  testsupport::TempDir dir("zhp-logs");
  LogFolder byCount(dir.path().string(), 3, 1 << 20);
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back(byCount.store("log", "entry " + std::to_string(i) + "\n"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>(names.begin() + 2, names.end()));

  testsupport::TempDir sized("zhp-logs");
  LogFolder bySize(sized.path().string(), 100, 2500);
  for (int i = 0; i < 6; ++i) bySize.store("log", std::string(1000, 'a' + i));
  ASSERT_EQ(sized.entries().size(), 2u);
  EXPECT_EQ(testsupport::readText(sized.file(sized.entries()[1])), std::string(1000, 'f'));
}

TEST(AccountServer, SignsInRefreshesAcrossARestartAndRefusesWrongPasswords) {
  testsupport::TempDir dir("zhp-account-service");
  ServerOptions options = optionsIn(dir);
  std::vector<std::string> lines;
  std::mutex linesMutex;
  options.say = [&](const std::string& l) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(l);
  };
  std::string token, secretKey, uuid, authority;
  {
    AccountServer server(options);
    EXPECT_TRUE(server.madeAuthority());
    EXPECT_EQ(server.address().rfind("127.0.0.1:", 0), 0u);
    Client client(server);
    const Client::Grant made = client.passwordAuth("ada@example.org", "correct horse");
    ASSERT_TRUE(made.status.ok()) << made.status.error_message();
    EXPECT_EQ(zc::gen_keypair().first.size(), made.publicKey.size());
    token = made.token;
    secretKey = made.privateKey;
    uuid = made.uuid;
    const Client::Grant wrong = client.passwordAuth("ada@example.org", "wrong horse");
    EXPECT_EQ(wrong.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(wrong.status.error_message(), "wrong e-mail or password");
    const Client::Grant again = client.passwordAuth("ada@example.org", "correct horse");
    ASSERT_TRUE(again.status.ok());
    EXPECT_EQ(again.uuid, uuid);
    EXPECT_EQ(again.privateKey, secretKey);
    authority = testsupport::readText(server.authorityPath());
  }
  for (const char* file : {"authority.key", "server.key", "service.key", "accounts"})
    EXPECT_EQ(modeOf(options.folder + "/" + file), 0600) << file;
  EXPECT_EQ(modeOf(options.folder), 0700);
  {
    std::lock_guard<std::mutex> lock(linesMutex);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find("made a new account for ada@example.org"), std::string::npos) << all;
    EXPECT_NE(all.find("refused the sign-in of ada@example.org: wrong password"), std::string::npos) << all;
    EXPECT_EQ(all.find("horse"), std::string::npos) << "a password in the log: " << all;
  }

  // A new start keeps the authority, the keys and the accounts: the token still refreshes.
  AccountServer server(options);
  EXPECT_FALSE(server.madeAuthority());
  EXPECT_EQ(testsupport::readText(server.authorityPath()), authority);
  Client client(server);
  const Client::Grant refreshed = client.refresh(token, secretKey);
  ASSERT_TRUE(refreshed.status.ok()) << refreshed.status.error_message();
  EXPECT_NE(refreshed.token, "");
  commondata::AuthToken request;
  request.set_payload(refreshed.token);
  authprotocol::User user;
  ASSERT_TRUE(client.auth->GetUserInfo(context().get(), request, &user).ok());
  EXPECT_EQ(user.email(), "ada@example.org");
  EXPECT_EQ(user.uuid(), uuid);

  // A second service on the same folder is refused while this one runs.
  try {
    AccountServer second(options);
    ADD_FAILURE() << "two services on one folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Another zhp-account-service"), std::string::npos) << e.what();
  }
}

TEST(AccountServer, RefusesHostileRequestsAndChangesNothing) {
  testsupport::TempDir dir("zhp-account-service");
  const ServerOptions options = optionsIn(dir);
  AccountServer server(options);
  Client client(server);
  ASSERT_TRUE(client.signIn("ada@example.org", "correct horse").status.ok());
  const std::string accounts = testsupport::readText(options.folder + "/accounts");

  auto [pk, sk] = zc::gen_keypair();
  authprotocol::AuthInfo info;
  info.set_email("eve@example.org");
  info.set_password("correct horse");
  const std::string sealed = zc::encrypt_proto_msg(info, client.serverKey, sk);
  authprotocol::AuthInfo newline = info;
  newline.set_email("eve@example.org\nmallory@example.org\t0011");
  std::string garbage(1000, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
  struct Case {
    const char* what;
    std::string box, key;
    grpc::StatusCode code;
  } cases[] = {
      {"a key of 31 bytes", sealed, pk.substr(1), grpc::StatusCode::INVALID_ARGUMENT},
      {"another key than the box's", sealed, zc::gen_keypair().first, grpc::StatusCode::INVALID_ARGUMENT},
      {"no box", "", pk, grpc::StatusCode::INVALID_ARGUMENT},
      {"a box cut short", sealed.substr(0, 39), pk, grpc::StatusCode::INVALID_ARGUMENT},
      {"random bytes", garbage, pk, grpc::StatusCode::INVALID_ARGUMENT},
      {"a box of bytes that are no request", zc::encrypt(std::string("\xff\xff\xff", 3), client.serverKey, sk), pk,
       grpc::StatusCode::INVALID_ARGUMENT},
      {"an e-mail with a line break", zc::encrypt_proto_msg(newline, client.serverKey, sk), pk,
       grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    authprotocol::AuthRequest request;
    request.set_encrypted_auth(c.box);
    request.set_temp_pubkey(c.key);
    commondata::AuthGrant grant;
    EXPECT_EQ(client.auth->PasswordAuth(context().get(), request, &grant).error_code(), c.code);
    EXPECT_EQ(grant.encrypted_payload(), "");
  }

  // Tokens this service did not sign, or not as they are, refresh nothing and upload nothing.
  const Client::Grant ada = client.passwordAuth("ada@example.org", "correct horse");
  // The token's own account, with its validity stretched: only the signature tells.
  std::string forged = ada.token;
  forged[20] ^= 0x40;
  for (const std::string& token : {std::string(), std::string("token-1-abcd"), forged, garbage}) {
    EXPECT_EQ(client.refresh(token, ada.privateKey).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    commondata::LogEntry entry;
    entry.set_description("from a stranger");
    logprotocol::Void none;
    auto c = context();
    c->AddMetadata("authtoken", zc::base64enc(token));
    EXPECT_EQ(client.logs->Log(c.get(), entry, &none).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  {
    commondata::LogEntry entry;
    logprotocol::Void none;
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("authtoken", "%%% not base64 %%%");
    EXPECT_EQ(client.logs->Log(c.get(), entry, &none).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  EXPECT_EQ(testsupport::readText(options.folder + "/accounts"), accounts);
  EXPECT_TRUE(std::filesystem::is_empty(options.folder + "/logs"));
}

TEST(AccountServer, KeepsUploadedLogsAndRefusesStreamsThatLieAboutTheirSize) {
  testsupport::TempDir dir("zhp-account-service");
  const ServerOptions options = optionsIn(dir);
  AccountServer server(options);
  Client client(server);
  const Client::Grant ada = client.signIn("ada@example.org", "correct horse");
  ASSERT_TRUE(ada.status.ok());

  commondata::LogEntry entry;
  entry.set_description("hello from the program");
  logprotocol::Void none;
  ASSERT_TRUE(client.logs->Log(context(ada.token).get(), entry, &none).ok());
  commondata::StatEntry stat;
  stat.set_name("started");
  ASSERT_TRUE(client.logs->LogStat(context(ada.token).get(), stat, &none).ok());

  const std::string whole = [] {
    commondata::LogEntry big;
    big.set_description(std::string(70000, 'w'));
    return big.SerializeAsString();
  }();
  struct Block {
    int32_t total;
    std::string chunk;
  };
  auto stream = [&](const std::vector<Block>& blocks) {
    auto c = context(ada.token);
    logprotocol::Void reply;
    auto writer = client.logs->StreamLog(c.get(), &reply);
    for (const Block& b : blocks) {
      logprotocol::LogBlock block;
      block.set_total_size(b.total);
      block.set_chunk(b.chunk);
      if (!writer->Write(block)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  };
  const int32_t n = static_cast<int32_t>(whole.size());
  ASSERT_TRUE(stream({{n, whole.substr(0, 32768)}, {n, whole.substr(32768, 32768)}, {n, whole.substr(65536)}}).ok());
  struct Case {
    const char* what;
    std::vector<Block> blocks;
  } cases[] = {
      {"no blocks", {}},
      {"a negative size", {{-5, "abc"}}},
      {"a size beyond 32 MiB", {{(32 << 20) + 1, "abc"}}},
      {"sizes that change", {{n, whole.substr(0, 32768)}, {n + 1, whole.substr(32768)}}},
      {"more bytes than the size", {{10, std::string(11, 'x')}}},
      {"fewer bytes than the size", {{n, whole.substr(0, 32768)}}},
      {"bytes that are no entry", {{3, "\xff\xff\xff"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stream(c.blocks).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(options.folder + "/logs"))
    kept.push_back(testsupport::readText(e.path().string()));
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 3u);
  std::string all;
  for (const auto& k : kept) all += k;
  EXPECT_NE(all.find("hello from the program"), std::string::npos);
  EXPECT_NE(all.find("name: \"started\""), std::string::npos);
  EXPECT_NE(all.find(std::string(70000, 'w')), std::string::npos);
  EXPECT_NE(all.find("account: ada@example.org"), std::string::npos);
}

// Calculation jobs and blob storage are the maker's cloud's: a plain answer at once, for unary
// calls and streams alike; methods of no known service are unknown.
TEST(AccountServer, CalculationAndBlobStorageAreNotAvailableHere) {
  testsupport::TempDir dir("zhp-account-service");
  AccountServer server(optionsIn(dir));
  Client client(server);
  auto calc = calcprotocol::Calculation::NewStub(client.channel);
  auto blobs = blobprotocol::BlobStorage::NewStub(client.channel);
  const auto started = std::chrono::steady_clock::now();

  calcprotocol::JobTicket ticket;
  calcprotocol::Progress progress;
  const grpc::Status p = calc->GetProgress(context().get(), ticket, &progress);
  commondata::PhaseCorrRequest phase;
  calcprotocol::JobTicket got;
  const grpc::Status s = calc->PhaseCorr(context().get(), phase, &got);
  blobprotocol::BlobRequest request;
  blobprotocol::BlobResponse response;
  const grpc::Status b = blobs->GetBlobs(context().get(), request, &response);
  auto c = context();
  commondata::BelmotProject project;
  auto writer = calc->BelmotParse(c.get(), &project);
  commondata::Blob blob;
  blob.set_data(std::string(1000, 'b'));
  writer->Write(blob);
  writer->WritesDone();
  const grpc::Status stream = writer->Finish();

  for (const grpc::Status& status : {p, s, b, stream}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "not available on this computer");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  grpc::GenericStub generic(client.channel);
  grpc::ClientContext unknown;
  unknown.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::ByteBuffer reply;
  grpc::Slice slice("x", 1);
  grpc::ByteBuffer requestBytes(&slice, 1);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  grpc::Status unknownStatus;
  generic.UnaryCall(&unknown, "/nothere.Service/Method", grpc::StubOptions(), &requestBytes, &reply,
                    [&](grpc::Status st) {
                      std::lock_guard<std::mutex> lock(m);
                      unknownStatus = st;
                      done = true;
                      cv.notify_all();
                    });
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return done; }));
  EXPECT_EQ(unknownStatus.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(AccountServer, RefusesAFolderItCannotUse) {
  testsupport::TempDir dir("zhp-account-service");
  ServerOptions options = optionsIn(dir);
  { std::ofstream(options.folder) << "a file, not a folder"; }
  EXPECT_THROW(AccountServer{options}, std::runtime_error);
  options.folder = dir.file("damaged");
  { AccountServer first(options); }
  { std::ofstream(options.folder + "/accounts", std::ios::app) << "one more line\n"; }
  try {
    AccountServer second(options);
    ADD_FAILURE() << "served a damaged accounts file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("accounts"), std::string::npos) << e.what();
  }
}

namespace {

// A line of the accounts file with the given e-mail and a uuid made from n; every line shares one
// real hash and key pair (the file's reader checks their form, not their use).
std::string accountLine(const std::string& email, size_t n, const std::string& hash) {
  char uuid[33];
  std::snprintf(uuid, sizeof uuid, "%032zx", n + 1);
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  return email + "\t" + uuid + "\t" + hash + "\t" + key + "\t" + key + "\n";
}

}  // namespace

// A new account that would take the accounts file past the bound that the start enforces is
// refused with a text (RESOURCE_EXHAUSTED): the file stays as it was and a new start reads it;
// accounts that are there still sign in.
TEST(AccountServer, RefusesANewAccountThatWouldOverfillTheAccountsFile) {
  testsupport::TempDir dir("zhp-account-service");
  ServerOptions options = optionsIn(dir);
  std::string hash;
  {
    AccountServer server(options);
    Client client(server);
    ASSERT_TRUE(client.signIn("ada@example.org", "correct horse").status.ok());
    hash = testsupport::readText(options.folder + "/accounts");
    hash = hash.substr(hash.find("$argon2id$"));
    hash = hash.substr(0, hash.find('\t'));
  }
  // Filled up to the bound, short of less than a line of about 470 bytes; the new account's line
  // (a 252-byte e-mail) is a few bytes longer.
  std::string text = testsupport::readText(options.folder + "/accounts");
  const std::string local(230, 'm');
  for (size_t n = 0;; ++n) {
    const std::string line = accountLine(local + std::to_string(n) + "@example.org", n, hash);
    if (text.size() + line.size() > kMaxAccountsFileBytes) break;
    text += line;
  }
  { std::ofstream(options.folder + "/accounts", std::ios::binary | std::ios::trunc) << text; }

  std::vector<std::string> lines;
  std::mutex linesMutex;
  options.say = [&](const std::string& l) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(l);
  };
  {
    AccountServer server(options);
    Client client(server);
    const Client::Grant refused = client.passwordAuth(std::string(240, 'z') + "@example.org", "correct horse");
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(refused.status.error_message().find("fill the accounts file (16 MiB); no new account can be made"),
              std::string::npos)
        << refused.status.error_message();
    EXPECT_TRUE(testsupport::readText(options.folder + "/accounts") == text) << "the accounts file changed";
    EXPECT_TRUE(client.passwordAuth("ada@example.org", "correct horse").status.ok());
  }
  {
    std::lock_guard<std::mutex> lock(linesMutex);
    bool said = false;
    for (const auto& l : lines) said = said || l.find("no new account can be made") != std::string::npos;
    EXPECT_TRUE(said);
  }
  AccountServer again(options);
  Client client(again);
  EXPECT_TRUE(client.passwordAuth("ada@example.org", "correct horse").status.ok());
}

// An accounts file that is no regular file is refused at once: a FIFO would block the start for as
// long as no writer comes.
TEST(AccountStore, RefusesAnAccountsFileThatIsNoRegularFile) {
  testsupport::TempDir dir("zhp-accounts");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("folder");
  std::filesystem::create_directory(folder);
  for (const std::string& path : {fifo, folder}) {
    SCOPED_TRACE(path);
    auto opening = std::async(std::launch::async, [&]() -> std::string {
      try {
        AccountStore store(path);
        return "";
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the blocked open go (a writer that comes and goes: the read ends at once), so that the
      // test ends.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      opening.wait();
      ADD_FAILURE() << "opening the accounts file blocked";
      continue;
    }
    const std::string why = opening.get();
    EXPECT_NE(why.find("no regular file"), std::string::npos) << why;
    EXPECT_NE(why.find(path), std::string::npos) << why;
  }
}

// A write killed midway leaves ".<name>.tmp-<pid>-<n>" beside its file. The service holds the folder's
// lock, so every one of another process is stale, even when that process number is in use again;
// other names stay.
TEST(AccountServer, RemovesTheTemporariesOfAnEarlierRunAtStart) {
  testsupport::TempDir dir("zhp-account-service");
  ServerOptions options = optionsIn(dir);
  { AccountServer first(options); }
  // A process that has ended, and one that runs (the parent of this test).
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child), running = std::to_string(::getppid());
  const std::vector<std::string> stale = {"/.accounts.tmp-" + gone + "-0", "/.service.key.tmp-" + running + "-3",
                                          "/logs/.20260101-120000-000001-log.txt.tmp-" + gone + "-7"};
  const std::vector<std::string> kept = {"/.accounts.tmp-" + gone + "-x", "/accounts.tmp-" + gone + "-0",
                                         "/logs/notes.txt"};
  for (const auto& name : stale) std::ofstream(options.folder + name) << "half of it";
  for (const auto& name : kept) std::ofstream(options.folder + name) << "the user's";
  std::vector<std::string> lines;
  options.say = [&](const std::string& l) { lines.push_back(l); };
  AccountServer server(options);
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(options.folder + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(options.folder + name)) << name;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "removed 3 file(s) left half-written by an earlier run");
  Client client(server);
  EXPECT_TRUE(client.passwordAuth("ada@example.org", "correct horse").status.ok());
}

// Entries are printed to disk piece by piece exactly as protobuf's text format prints them with
// UTF-8 kept (strings beyond a piece, a multi-byte character across a piece's end, control
// characters, quotes, backslashes, raw bytes), and measured as stored: one larger than the folder
// keeps is refused and leaves no file.
TEST(LogFolder, PrintsEntriesAsTheTextFormatAndRefusesOnesTooLargeAsStored) {
  testsupport::TempDir dir("zhp-logs");
  LogFolder folder(dir.path().string(), 100, 1 << 20);
  commondata::LogEntry entry;
  std::string description = "caf\xc3\xa9 \"quoted\" back\\slash\ttab\nline\x01\x7f";
  description += std::string(65536 - description.size() - 1, 'x') + "\xe2\x82\xac" + std::string(70000, 'y');
  entry.set_description(description);
  entry.set_error_code(-7);
  entry.set_waveform_uuid(std::string("\x00\xff\x80 \"\\", 6));
  commondata::StatEntry stat;
  stat.set_name("\xf0\x9f\x8e\xb5 played");
  stat.add_kv_pairs()->set_key("k\x02");
  stat.mutable_kv_pairs(0)->set_string_val("v\xc3");
  for (const google::protobuf::Message* message :
       std::initializer_list<const google::protobuf::Message*>{&entry, &stat}) {
    google::protobuf::TextFormat::Printer reference;
    reference.SetUseUtf8StringEscaping(true);
    std::string expected;
    ASSERT_TRUE(reference.PrintToString(*message, &expected));
    const std::string name = folder.store("log", "account: ada\n", *message);
    EXPECT_EQ(testsupport::readText(dir.file(name)), "account: ada\n" + expected);
  }

  // 300 kB of control characters: 1.2 MB as stored, beyond the folder's 1 MiB.
  commondata::LogEntry control;
  control.set_description(std::string(300000, '\x01'));
  const auto before = dir.entries();
  EXPECT_THROW(folder.store("log", "", control), LogFolder::TooLarge);
  EXPECT_EQ(dir.entries(), before) << "a refused entry leaves a file";
  // 250 kB of them (1 MB as stored) fit, and the folder stays within its size.
  control.set_description(std::string(250000, '\x01'));
  folder.store("log", "", control);
  uint64_t total = 0;
  for (const auto& name : dir.entries()) total += std::filesystem::file_size(dir.file(name));
  EXPECT_LE(total, 1u << 20);
}

// Log uploads are handled two at a time; a third while two are open is refused at once with a text
// (the client sends it again later), and uploads go on once the two are done.
TEST(AccountServer, RefusesLogUploadsBeyondTwoAtOnce) {
  testsupport::TempDir dir("zhp-account-service");
  ServerOptions options = optionsIn(dir);
  std::atomic<int> refusals{0};
  options.say = [&](const std::string& line) {
    if (line.rfind("refused a log upload from ", 0) == 0) ++refusals;
  };
  AccountServer server(options);
  Client client(server);
  const Client::Grant ada = client.signIn("ada@example.org", "correct horse");
  ASSERT_TRUE(ada.status.ok()) << ada.status.error_message();
  commondata::LogEntry entry;
  entry.set_description("held open");
  const std::string whole = entry.SerializeAsString();
  logprotocol::LogBlock first;
  first.set_total_size(static_cast<int32_t>(whole.size()));
  first.set_chunk(whole.substr(0, 4));
  logprotocol::LogBlock rest = first;
  rest.set_chunk(whole.substr(4));

  // Three uploads held open: the two that the service takes first keep their places until they
  // end, so one of the three is refused in whatever order they reach it, and it may be refused as it
  // opens, before its first block is written. (A short upload tried while the held ones are still
  // on their way would take a place for its moment and could push one of them out instead.)
  struct Open {
    std::unique_ptr<grpc::ClientContext> context;
    logprotocol::Void reply;
    std::unique_ptr<grpc::ClientWriter<logprotocol::LogBlock>> writer;
    bool wrote = false;
  };
  std::vector<Open> held(3);
  for (auto& h : held) {
    h.context = context(ada.token);
    h.writer = client.logs->StreamLog(h.context.get(), &h.reply);
    h.wrote = h.writer->Write(first);
  }
  ASSERT_TRUE(testsupport::eventually([&] { return refusals.load() > 0; })) << "none of three uploads was refused";
  // While two are open, a further upload is refused at once.
  logprotocol::Void none;
  const grpc::Status further = client.logs->Log(context(ada.token).get(), entry, &none);
  EXPECT_EQ(further.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << further.error_message();
  EXPECT_EQ(further.error_message(), "other log uploads are in progress; send the entry again later");
  // The two open ones are kept once whole; the third was answered with the text.
  int kept = 0;
  std::vector<grpc::Status> refused;
  for (auto& h : held) {
    const bool wroteRest = h.writer->Write(rest);  // the refused one's stream is closed already
    h.writer->WritesDone();
    const grpc::Status s = h.writer->Finish();
    if (s.ok()) {
      ++kept;
      EXPECT_TRUE(h.wrote && wroteRest) << "a kept upload refused one of its blocks";
    } else {
      refused.push_back(s);
    }
  }
  EXPECT_EQ(kept, 2);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused[0].error_message();
  EXPECT_EQ(refused[0].error_message(), "other log uploads are in progress; send the entry again later");
  EXPECT_TRUE(client.logs->Log(context(ada.token).get(), entry, &none).ok());
}

// A save that fails is the service's fault: the client is told to come back (UNAVAILABLE, which it
// retries), never where the service keeps its files; the service's own output says what failed.
TEST(AccountServer, AFailedSaveIsAnsweredAsTheServicesOwnWithoutItsPaths) {
  testsupport::TempDir dir("zhp-account-service");
  ServerOptions options = optionsIn(dir);
  std::vector<std::string> lines;
  std::mutex linesMutex;
  options.say = [&](const std::string& l) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(l);
  };
  AccountServer server(options);
  Client client(server);
  // The accounts file cannot be replaced while a folder stands in its place.
  ASSERT_EQ(::mkdir((options.folder + "/accounts").c_str(), 0700), 0);
  const Client::Grant failed = client.passwordAuth("ada@example.org", "correct horse");
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::UNAVAILABLE) << failed.status.error_message();
  EXPECT_EQ(failed.status.error_message().find('/'), std::string::npos) << failed.status.error_message();
  EXPECT_EQ(failed.status.error_message().find(dir.file("")), std::string::npos) << failed.status.error_message();
  {
    std::lock_guard<std::mutex> lock(linesMutex);
    bool said = false;
    for (const auto& l : lines)
      said = said || (l.find("ada@example.org") != std::string::npos &&
                      l.find(options.folder + "/accounts") != std::string::npos);
    EXPECT_TRUE(said) << "the service's output names neither the account nor the file";
  }
  // Once the folder is mended, the same sign-in makes the account.
  ASSERT_EQ(::rmdir((options.folder + "/accounts").c_str()), 0);
  EXPECT_TRUE(client.passwordAuth("ada@example.org", "correct horse").status.ok());
}

// Clients that keep sending wrong passwords get their answers, and the service's output a few lines.
TEST(AccountServer, AFloodOfWrongPasswordsLeavesAFewLines) {
  testsupport::TempDir dir("zhp-account-service");
  ServerOptions options = optionsIn(dir);
  std::atomic<int> lines{0};
  options.say = [&](const std::string& l) {
    if (l.find("refused") != std::string::npos) ++lines;
  };
  AccountServer server(options);
  Client client(server);
  ASSERT_TRUE(client.signIn("ada@example.org", "correct horse").status.ok());
  constexpr int kClients = 8, kEach = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      Client own(server);
      for (int n = 0; n < kEach; ++n) {
        const grpc::StatusCode code = own.passwordAuth("ada@example.org", "wrong horse").status.error_code();
        if (code == grpc::StatusCode::PERMISSION_DENIED || code == grpc::StatusCode::RESOURCE_EXHAUSTED) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, kClients * kEach);
  // Five a minute of each kind: the wrong passwords, and the sign-ins refused while others hash.
  EXPECT_LE(lines, 10) << "of " << kClients * kEach << " refusals";
  EXPECT_GE(lines, 1);
}
