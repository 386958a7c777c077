/*
 * Plays the account server in memory, so client code can log in, register, refresh and upgrade
 * without a real one. Clients first fetch the public key from GetServerInfo and seal their
 * credentials with it; open() unseals them, the handler finds or makes an account, and fill()
 * issues the grant. Each grant records a new token payload, by which the refresh, user info and
 * upgrade calls later find the account. gRPC runs handlers on its own threads, so one mutex guards
 * the maps and the settings that tests change are atomic. fill() must be called with that mutex
 * held, while open() needs no lock.
 */
#pragma once
// An account service for tests, built on the generated service base: it opens every sealed request
// with its own secret key and the key the request names, keeps accounts in memory, and seals its
// grants for the client's key exactly as the real service does.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/Crypto.h"
#include "cloud/Uuid.h"
#include "connect/authentication/authprotocol/authentication.grpc.pb.h"

namespace cloudtest {

class FakeAuthService final : public authprotocol::Authentication::Service {
 public:
  // Copied by value into both maps, so an account and the tokens issued for it can differ after a
  // change.
  struct Account {
    std::string uuid, email, password, publicKey, privateKey;
  };

  FakeAuthService() {
    auto [pk, sk] = zc::gen_keypair();
    m_publicKey = pk;
    m_secretKey = sk;
  }

  // What GetServerInfo answers (a key of another length or a newer version makes clients refuse).
  std::atomic<int> protocolVersion{2};
  std::atomic<int> keyLength{32};
  std::atomic<int> serverInfoCalls{0};
  // Counts every call except GetServerInfo, refused ones included, since handlers increment it
  // before checking anything.
  std::atomic<int> calls{0};
  // Validity of the grants on the service's clock: [validFrom, validFrom + lifetime].
  std::atomic<int64_t> validFrom{1000};
  // With the defaults, a grant runs from 1000 to 4600.
  std::atomic<int64_t> lifetime{3600};
  // Refreshes of these payloads are refused with PERMISSION_DENIED.
  void revoke(const std::string& payload) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Applies to this one payload; another grant for the same account can still be refreshed.
    m_revoked[payload] = true;
  }
  void addAccount(const std::string& email, const std::string& password) {
    auto [pk, sk] = zc::gen_keypair();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adding an e-mail again replaces the account with a new uuid and key pair.
    m_accounts[email] = Account{datamodel::Uuid().toRawString(), email, password, pk, sk};
  }
  Account account(const std::string& email) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so later changes in the service do not show in it. An unknown e-mail gives
    // an empty Account, which operator[] also stores.
    return m_accounts[email];
  }
  std::string lastPayload() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastPayload;
  }
  // Every token payload handed out, oldest first.
  std::vector<std::string> issuedPayloads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_issued;
  }
  int anonymousRegistrations() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_anonymousRegistrations;
  }

  grpc::Status GetServerInfo(grpc::ServerContext*, const commondata::Empty*, commondata::ServerInfo* r) override {
    ++serverInfoCalls;
    r->set_required_protocol_version(protocolVersion);
    // 32 means the real key; any other number sends that many 'k' bytes, so 31 gives a key one
    // byte short.
    r->set_public_key(keyLength == 32 ? m_publicKey : std::string(keyLength, 'k'));
    return grpc::Status::OK;
  }

  grpc::Status PasswordAuth(grpc::ServerContext*, const authprotocol::AuthRequest* request,
                            commondata::AuthGrant* grant) override {
    ++calls;
    authprotocol::AuthInfo info;
    if (!open(request->encrypted_auth(), request->temp_pubkey(), &info))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "credentials do not open");
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_accounts.find(info.email());
    // An unknown e-mail and a wrong password get the same answer.
    if (it == m_accounts.end() || it->second.password != info.password())
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "wrong e-mail or password");
    // Sealed for the temporary key of this request, with the account's own key pair inside, so a
    // client that knows only the password can get its keys back.
    fill(it->second, request->temp_pubkey(), grant, true);
    return grpc::Status::OK;
  }

  grpc::Status TokenAuth(grpc::ServerContext*, const authprotocol::TokenAuthRequest* request,
                         commondata::AuthGrant* grant) override {
    ++calls;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Provider "p" and token "t" give "p:t:" plus the name of the token type. The same three
    // values find the same account, and its uuid, on every login.
    const std::string email = request->provider() + ":" + request->token() + ":" +
                              authprotocol::TokenAuthRequest::TokenType_Name(request->token_type());
    // emplace leaves an existing account alone; the empty placeholder is filled, and keys are
    // generated, only on the first login.
    auto [it, added] = m_accounts.emplace(email, Account{});
    if (added) {
      auto [pk, sk] = zc::gen_keypair();
      it->second = Account{datamodel::Uuid().toRawString(), email, "", pk, sk};
    }
    fill(it->second, request->temp_pubkey(), grant, true);
    return grpc::Status::OK;
  }

  grpc::Status RefreshAuth(grpc::ServerContext*, const commondata::AuthToken* request,
                           commondata::AuthGrant* grant) override {
    ++calls;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked before the lookup, so a revoked payload gets PERMISSION_DENIED and not
    // UNAUTHENTICATED.
    if (m_revoked.count(request->payload()))
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "token can no longer be refreshed");
    auto it = m_tokens.find(request->payload());
    if (it == m_tokens.end()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown token");
    const Account& a = it->second;
    // Sealed for the account's own key and sent without keys, so the client must already hold the
    // private key. `a` refers into m_tokens while fill() adds to it; that works because inserting
    // into a std::map keeps references valid.
    fill(a, a.publicKey, grant, false);
    return grpc::Status::OK;
  }

  grpc::Status GetUserInfo(grpc::ServerContext*, const commondata::AuthToken* request,
                           authprotocol::User* user) override {
    ++calls;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tokens.find(request->payload());
    if (it == m_tokens.end()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown token");
    // Answers from the copy stored with the token, so the e-mail is the one the account had when
    // that token was issued.
    user->set_uuid(it->second.uuid);
    user->set_email(it->second.email);
    return grpc::Status::OK;
  }

  grpc::Status RegisterAnonymous(grpc::ServerContext*, const authprotocol::RegistrationRequest* request,
                                 commondata::AuthGrant* grant) override {
    ++calls;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_anonymousRegistrations;
    // The client keeps its private key to itself, so that field stays empty and the grant below
    // carries no keys.
    Account a{datamodel::Uuid().toRawString(), "", "", request->client_pubkey(), ""};
    m_accounts["anonymous:" + zc::base64enc(a.publicKey)] = a;
    fill(a, a.publicKey, grant, false);
    return grpc::Status::OK;
  }

  grpc::Status Register(grpc::ServerContext*, const authprotocol::RegistrationRequest* request,
                        commondata::AuthGrant* grant) override {
    ++calls;
    authprotocol::AuthInfo info;
    // The public key inside the sealed data must equal the one sent in the open, which ties the
    // credentials to the key that the grant is sealed for.
    if (!open(request->encrypted_auth(), request->client_pubkey(), &info) ||
        info.new_pubkey() != request->client_pubkey())
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "credentials do not open");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Check and insert happen under one lock, so two registrations of the same e-mail cannot both
    // succeed.
    if (m_accounts.count(info.email())) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "account exists");
    Account a{datamodel::Uuid().toRawString(), info.email(), info.password(), info.new_pubkey(), info.new_privkey()};
    m_accounts[info.email()] = a;
    fill(a, a.publicKey, grant, true);
    return grpc::Status::OK;
  }

  grpc::Status UpgradeAnonymous(grpc::ServerContext*, const authprotocol::LoginInfo* request,
                                commondata::AuthGrant* grant) override {
    ++calls;
    authprotocol::AuthInfo info;
    if (!open(request->encrypted_new_auth(), request->client_pubkey(), &info))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "credentials do not open");
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tokens.find(request->auth_token_payload());
    if (it == m_tokens.end()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown token");
    // Starts from the token's account, so uuid and public key carry over; e-mail, password and
    // private key come from the sealed request.
    Account a = it->second;
    a.email = info.email();
    a.password = info.password();
    a.privateKey = info.new_privkey();
    m_accounts[a.email] = a;
    fill(a, a.publicKey, grant, true);
    return grpc::Status::OK;
  }

  grpc::Status SetLoginInfo(grpc::ServerContext*, const authprotocol::LoginInfo* request,
                            commondata::AuthGrant* grant) override {
    ++calls;
    authprotocol::AuthInfo old, fresh;
    if (!open(request->encrypted_old_auth(), request->client_pubkey(), &old) ||
        !open(request->encrypted_new_auth(), request->client_pubkey(), &fresh))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "credentials do not open");
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_accounts.find(old.email());
    if (it == m_accounts.end() || it->second.password != old.password())
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "wrong e-mail or password");
    // Only the password changes; uuid, e-mail and keys stay as they were.
    it->second.password = fresh.password();
    fill(it->second, request->client_pubkey(), grant, true);
    return grpc::Status::OK;
  }

 private:
  // Decryption that throws and bytes that do not parse both come back as false, so no exception
  // leaves a handler and callers answer INVALID_ARGUMENT.
  bool open(const std::string& sealed, const std::string& peerKey, google::protobuf::Message* out) {
    try {
      return out->ParseFromString(zc::decrypt(sealed, m_secretKey, peerKey));
    } catch (...) {
      return false;
    }
  }

  // A grant sealed for `clientKey`; with keys, the account's private key rides along.
  void fill(const Account& a, const std::string& clientKey, commondata::AuthGrant* grant, bool keys) {
    // The counter makes every payload unique: the first grant gets "token-1-" followed by the
    // first four bytes of the uuid.
    const std::string payload = "token-" + std::to_string(++m_counter) + "-" + a.uuid.substr(0, 4);
    m_tokens[payload] = a;
    m_lastPayload = payload;
    m_issued.push_back(payload);
    // encrypt takes the peer's key before the secret key, while decrypt in open() takes them the
    // other way round.
    grant->set_encrypted_payload(zc::encrypt(payload, clientKey, m_secretKey));
    grant->set_valid_from(validFrom);
    grant->set_valid_until(validFrom + lifetime);
    grant->set_user_uuid(a.uuid);
    if (keys) {
      grant->set_client_pubkey(a.publicKey);
      grant->set_encrypted_client_privkey(zc::encrypt(a.privateKey, clientKey, m_secretKey));
    }
  }

  std::string m_publicKey, m_secretKey;
  std::mutex m_mutex;
  // Keyed by e-mail, by the composed name from TokenAuth, or by "anonymous:" plus the base64
  // public key.
  std::map<std::string, Account> m_accounts;
  // Keyed by payload. Entries are never removed, so a token still resolves after it has been
  // refreshed.
  std::map<std::string, Account> m_tokens;
  // Only the presence of a payload counts; the stored value is not read.
  std::map<std::string, bool> m_revoked;
  std::string m_lastPayload;
  std::vector<std::string> m_issued;
  int m_counter = 0;
  int m_anonymousRegistrations = 0;
};

}  // namespace cloudtest
