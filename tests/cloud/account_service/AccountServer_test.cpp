// The local account service in process: its store on disk, and the requests it answers over TLS
// with the authority it made, sent by the generated client stubs and sealed with the cloud client's
// own boxes. Hostile requests (boxes that do not open, forged tokens, streams that lie about their
// size) are refused with a status and change nothing.
#include "AccountServer.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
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

std::unique_ptr<grpc::ClientContext> context(const std::string& token = "") {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (!token.empty()) c->AddMetadata("authtoken", zc::base64enc(token));
  return c;
}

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
    const grpc::Status s = auth->GetServerInfo(context().get(), empty, &info);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(info.required_protocol_version(), 2);
    serverKey = info.public_key();
  }

  struct Grant {
    grpc::Status status;
    std::string token, uuid, publicKey, privateKey;
  };

  Grant passwordAuth(const std::string& email, const std::string& password) {
    auto [pk, sk] = zc::gen_keypair();
    authprotocol::AuthInfo info;
    info.set_email(email);
    info.set_password(password);
    authprotocol::AuthRequest request;
    request.set_encrypted_auth(zc::encrypt_proto_msg(info, serverKey, sk));
    request.set_temp_pubkey(pk);
    commondata::AuthGrant grant;
    Grant g;
    g.status = auth->PasswordAuth(context().get(), request, &grant);
    if (g.status.ok()) {
      g.token = zc::decrypt(grant.encrypted_payload(), sk, serverKey);
      g.privateKey = zc::decrypt(grant.encrypted_client_privkey(), sk, serverKey);
      g.publicKey = grant.client_pubkey();
      g.uuid = grant.user_uuid();
      EXPECT_EQ(grant.valid_until() - grant.valid_from(), 24 * 3600);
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
  ASSERT_TRUE(client.passwordAuth("ada@example.org", "correct horse").status.ok());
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
  const Client::Grant ada = client.passwordAuth("ada@example.org", "correct horse");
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
