/*
 * Signs users in against the authentication service and keeps the resulting account data and token
 * in a session. The C entry points at the end share one path: flat checks the library and the
 * handle, check_state checks the session flags, a zc function makes the remote call, and store
 * puts the result back. The zc functions take no session and return a login_result, so a call that
 * throws leaves the session as it was. Requests and grants are encrypted between the server's
 * public key, fetched once and cached for the process, and a client key pair. The session lock is
 * taken for the check and again for the store, not across the network call.
 */
#include "cloud/SignIn.h"

#include <cstring>
#include <functional>
#include <mutex>

#include "cloud/Crypto.h"
#include "cloud/Endpoints.h"
#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/LogSender.h"

namespace zc {
namespace {

// Guards server_key_cache, which all sessions and threads share.
std::mutex server_key_mutex;
// Empty means not fetched yet. Once filled it is kept for the life of the process.
std::string server_key_cache;

// Encrypts with the server's public key and the caller's secret key. Both keys are plain strings
// and encrypt_proto_msg takes them in the opposite order to this function, so the compiler would
// not notice a swap. The matching public key has to travel in the same request, outside the box.
std::string box(const authprotocol::AuthInfo& info, const std::string& secret_key, const std::string& server_key) {
  return encrypt_proto_msg(info, server_key, secret_key);
}

// The account data of a grant: uuid and public key from the grant, the private key opened from it.
std::unique_ptr<auth_data> update_auth_data(const auth_data* previous, const commondata::AuthGrant& grant,
                                            const std::string& secret_key, const std::string& server_key) {
  auto data = std::make_unique<auth_data>();
  // Null for a sign-in that starts from nothing; email and password then stay empty until granted
  // sets them.
  if (previous) {
    data->email = previous->email;
    data->password = previous->password;
    data->user_uuid = previous->user_uuid;
  }
  data->public_key = grant.client_pubkey();
  data->user_uuid = grant.user_uuid();
  // Opens only with the secret key whose public half went out in the request that produced this
  // grant.
  data->private_key = decrypt(grant.encrypted_client_privkey(), secret_key, server_key);
  return data;
}

}  // namespace

std::unique_ptr<authprotocol::Authentication::Stub> auth_connect() {
  return authprotocol::Authentication::NewStub(auth_channel());
}

// Returns the server's public key, asking the server only while the cache is empty. The lock is
// held across the request, so threads that arrive together wait for one fetch instead of each
// making their own. The callers run it first, which also makes it the protocol check ahead of
// their own request.
std::string server_pubkey(AuthStub& stub) {
  std::lock_guard<std::mutex> lock(server_key_mutex);
  if (!server_key_cache.empty()) return server_key_cache;
  commondata::ServerInfo info;
  throw_status(stub.GetServerInfo(context_with_deadline().get(), commondata::Empty(), &info));
  // Version 2 passes, 3 and above is refused. Both checks come before the cache is written, so a
  // refused server leaves it empty and the next call asks again.
  if (info.required_protocol_version() >= 3) throw datamodel::VersionError("libzc needs to be updated");
  if (info.public_key().size() != 32) throw datamodel::VersionError("protocol mismatch, update libzc");
  server_key_cache = info.public_key();
  return server_key_cache;
}

// Turns a grant into a token whose validity is expressed in local clock time. The window is
// shifted so that it starts 300 seconds before now, and its length stays what the server gave.
std::unique_ptr<auth_token> to_zc_token(const commondata::AuthGrant& grant, const std::string& secret_key,
                                        const std::string& server_key) {
  const int64_t now = time_now();
  // The shift from server time to local time. With now 10000 and a grant valid from 9900 to 13500,
  // d is 10000 - 300 - 9900 = -200; the token then runs from 9700 to 13300, still 3600 seconds
  // long.
  const int64_t d = now - 300 - grant.valid_from();
  auto token = std::make_unique<auth_token>();
  token->valid_from = now - 300;
  token->valid_until = grant.valid_until() + d;
  token->payload = decrypt(grant.encrypted_payload(), secret_key, server_key);
  logd("token validity: now - from: " + std::to_string(now - token->valid_from));
  logd("token validity: until - now: " + std::to_string(token->valid_until - now));
  // Only a warning, since the window is already shifted. A d of -200 is logged, one of exactly 180
  // or -180 is not.
  if (d > 180 || d < -180) {
    logw("The difference between the local clock and server clock is: " + std::to_string(d) +
         " seconds. The time has been compensated but it might cause problems.");
  }
  return token;
}

namespace {

// What a sign-in returns for a grant: the account data (from `previous`, with the grant's keys) and
// the token; the e-mail and password are set only where the call changed them.
login_result granted(const auth_data* previous, const commondata::AuthGrant& grant, const std::string& secret_key,
                     const std::string& server_key, const char* email = nullptr, const char* password = nullptr) {
  login_result result;
  result.auth = update_auth_data(previous, grant, secret_key, server_key);
  // Null means unchanged: the value copied from previous stays, or the field stays empty when
  // there is no previous.
  if (email) result.auth->email = email;
  if (password) result.auth->password = password;
  result.token = to_zc_token(grant, secret_key, server_key);
  return result;
}

}  // namespace

// Signs in with a key pair made for this one call. The public half goes out in the clear so that
// the server can open the box and encrypt the grant; the secret half opens the grant and is then
// dropped, because the account's own private key arrives inside the grant.
login_result password_auth(AuthStub& stub, const char* email, const char* password) {
  // Fetched before the arguments are checked, so an unreachable or incompatible server is reported
  // ahead of a missing email.
  const std::string key = server_pubkey(stub);
  if (!email || !password) throw datamodel::InvalidArgument("No email or password");
  const auto [pk, sk] = gen_keypair();
  authprotocol::AuthInfo info;
  info.set_email(email);
  info.set_password(password);
  authprotocol::AuthRequest request;
  request.set_encrypted_auth(box(info, sk, key));
  request.set_temp_pubkey(pk);
  commondata::AuthGrant grant;
  throw_status(stub.PasswordAuth(context_with_deadline().get(), request, &grant));
  return granted(nullptr, grant, sk, key, email, password);
}

// Signs in with a token from an external provider. The result has neither email nor password,
// since the grant carries no email; zc_user_login_token adds the email afterwards.
login_result token_auth(AuthStub& stub, const char* token, ZC_EXTERNAL_TOKEN_TYPE type, const char* provider) {
  const std::string key = server_pubkey(stub);
  if (!token) throw datamodel::InvalidArgument("No token provided");
  if (!provider) throw datamodel::InvalidArgument("A provider must be specified");
  // Must be refused here: the choice below sends every type other than ZC_EXTERNAL_TOKEN_ID as an
  // access token.
  if (type == ZC_EXTERNAL_TOKEN_NONE) throw datamodel::InvalidArgument("A valid token_type must be specified");
  const auto [pk, sk] = gen_keypair();
  authprotocol::TokenAuthRequest request;
  request.set_provider(provider);
  request.set_token(token);
  request.set_temp_pubkey(pk);
  request.set_token_type(type == ZC_EXTERNAL_TOKEN_ID ? authprotocol::TokenAuthRequest::ID_TOKEN
                                                      : authprotocol::TokenAuthRequest::ACCESS_TOKEN);
  commondata::AuthGrant grant;
  throw_status(stub.TokenAuth(context_with_deadline().get(), request, &grant));
  return granted(nullptr, grant, sk, key);
}

// Creates an account whose permanent key pair is generated here, unlike the throwaway pair in
// password_auth. The private key is sent inside the encrypted box, so the server can hand it back
// in a later grant.
login_result register_user(AuthStub& stub, const char* email, const char* password) {
  const std::string key = server_pubkey(stub);
  if (!email || std::strlen(email) < 3) throw datamodel::InvalidArgument("Email not set");
  // Length is counted in bytes: "abcdefg" has 7 and is refused, "abcdefgh" passes.
  if (!password || std::strlen(password) < 8) throw datamodel::InvalidArgument("Password too short");
  const auto [pk, sk] = gen_keypair();
  authprotocol::AuthInfo info;
  info.set_email(email);
  info.set_password(password);
  info.set_new_pubkey(pk);
  info.set_new_privkey(sk);
  authprotocol::RegistrationRequest request;
  request.set_encrypted_auth(box(info, sk, key));
  request.set_client_pubkey(pk);
  commondata::AuthGrant grant;
  throw_status(stub.Register(context_with_deadline().get(), request, &grant));
  return granted(nullptr, grant, sk, key, email, password);
}

// Registers by public key alone. The private key never leaves the client, so the result takes both
// keys from here and only the uuid and token from the grant, which is why granted is not used.
login_result register_anonymous(AuthStub& stub) {
  const std::string key = server_pubkey(stub);
  const auto [pk, sk] = gen_keypair();
  authprotocol::RegistrationRequest request;
  request.set_client_pubkey(pk);
  commondata::AuthGrant grant;
  throw_status(stub.RegisterAnonymous(context_with_deadline().get(), request, &grant));
  login_result result;
  result.auth = std::make_unique<auth_data>();
  result.auth->user_uuid = grant.user_uuid();
  result.auth->public_key = pk;
  result.auth->private_key = sk;
  result.token = to_zc_token(grant, sk, key);
  return result;
}

// Gives an anonymous account an email and password while it keeps its key pair. The existing
// private key goes to the server inside the box, as in register_user, and the current token
// payload names the account being upgraded.
login_result upgrade_anonymous(AuthStub& stub, auth_data data, auth_token token, const char* email,
                               const char* password) {
  const std::string key = server_pubkey(stub);
  if (!email || std::strlen(email) < 3) throw datamodel::InvalidArgument("Email not set");
  if (!password || std::strlen(password) < 8) throw datamodel::InvalidArgument("Password too short");
  authprotocol::AuthInfo info;
  info.set_email(email);
  info.set_password(password);
  info.set_new_pubkey(data.public_key);
  info.set_new_privkey(data.private_key);
  authprotocol::LoginInfo request;
  request.set_auth_token_payload(token.payload);
  request.set_encrypted_new_auth(box(info, data.private_key, key));
  request.set_client_pubkey(data.public_key);
  commondata::AuthGrant grant;
  throw_status(stub.UpgradeAnonymous(context_with_deadline().get(), request, &grant));
  // Passing data as previous is harmless to the new values: granted copies the old fields first
  // and then overwrites email and password.
  return granted(&data, grant, data.private_key, key, email, password);
}

// Changes the password only. The new box carries no email, and the result keeps the stored one
// through previous.
login_result set_login_info(AuthStub& stub, auth_data data, auth_token token, const char* old_password,
                            const char* new_password) {
  const std::string key = server_pubkey(stub);
  // Compared with the password held in the session before any change is requested, so a wrong old
  // password costs no SetLoginInfo call. A null pointer counts as wrong.
  if (!old_password || data.password != old_password) throw datamodel::AuthError("authentication failed");
  if (!new_password || std::strlen(new_password) < 8) throw datamodel::InvalidArgument("new password too short");
  authprotocol::AuthInfo old_info;
  old_info.set_email(data.email);
  old_info.set_password(data.password);
  authprotocol::AuthInfo new_info;
  new_info.set_password(new_password);
  authprotocol::LoginInfo request;
  request.set_auth_token_payload(token.payload);
  request.set_encrypted_old_auth(box(old_info, data.private_key, key));
  request.set_encrypted_new_auth(box(new_info, data.private_key, key));
  request.set_client_pubkey(data.public_key);
  commondata::AuthGrant grant;
  throw_status(stub.SetLoginInfo(context_with_deadline().get(), request, &grant));
  return granted(&data, grant, data.private_key, key, nullptr, new_password);
}

// Renews the token. A denied refresh is not final: an account with an email signs in again with
// its stored password, one without registers again under its existing public key. Any other
// failure is thrown.
login_result refresh_auth(AuthStub& stub, auth_data data, auth_token token) {
  const std::string key = server_pubkey(stub);
  commondata::AuthToken request;
  request.set_payload(token.payload);
  commondata::AuthGrant grant;
  // The status is kept rather than thrown at once, because PERMISSION_DENIED selects the fallback
  // below.
  const grpc::Status status = stub.RefreshAuth(context_with_deadline().get(), request, &grant);
  if (status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    if (!data.email.empty()) return password_auth(stub, data.email.c_str(), data.password.c_str());
    authprotocol::RegistrationRequest again;
    again.set_client_pubkey(data.public_key);
    commondata::AuthGrant anonymous;
    throw_status(stub.RegisterAnonymous(context_with_deadline().get(), again, &anonymous));
    login_result result;
    result.token = to_zc_token(anonymous, data.private_key, key);
    result.auth = std::make_unique<auth_data>(data);
    // The new registration may carry another uuid, so it replaces the copied one; the key pair
    // stays.
    result.auth->user_uuid = anonymous.user_uuid();
    return result;
  }
  throw_status(status);
  login_result result;
  // A plain refresh takes only the token from the grant. Account data, keys included, is carried
  // over unchanged.
  result.token = to_zc_token(grant, data.private_key, key);
  result.auth = std::make_unique<auth_data>(data);
  return result;
}

std::unique_ptr<user_info> get_user_info(AuthStub& stub, auth_token token) {
  // Called for its protocol check; the key itself is not needed, as this request is not encrypted
  // with it.
  server_pubkey(stub);
  commondata::AuthToken request;
  request.set_payload(token.payload);
  authprotocol::User user;
  throw_status(stub.GetUserInfo(context_with_deadline().get(), request, &user));
  return std::make_unique<user_info>(user_info{user.email()});
}

}  // namespace zc

namespace {

// The state a call demands of the session. Registered accepts anonymous and named accounts alike,
// while Named looks at the anonymous flag alone.
enum class Needs { Unregistered, RegisteredAnonymous, Named, Registered };

// Checks the session's state and copies its account data and token under the session lock. A
// session whose flags let the call through but that lacks its data is turned away, not read.
std::pair<zc::auth_data, zc::auth_token> check_state(zc_session_handle handle, Needs needs, const char* message,
                                                     bool copy) {
  zc::locked_session s = zc::get_session(handle);
  bool ok = false;
  switch (needs) {
    case Needs::Unregistered:
      ok = !s->registered.load();
      break;
    case Needs::RegisteredAnonymous:
      ok = s->registered.load() && s->anonymous.load();
      break;
    case Needs::Named:
      ok = !s->anonymous.load();
      break;
    case Needs::Registered:
      ok = s->registered.load();
      break;
  }
  if (!ok) throw datamodel::InvalidArgument(message);
  // Calls that start from an unregistered session have no data to copy and get empty values, which
  // they ignore.
  if (!copy) return {};
  if (!s->auth || !s->token) throw datamodel::NotReady("session has no token");
  // Copies, so the network call that follows can run after the lock is released on return.
  return {*s->auth, *s->token};
}

// Stores a result: the cached blob is emptied, account data and token replaced.
zc::locked_session store(zc_session_handle handle, zc::login_result& result) {
  zc::locked_session s = zc::get_session(handle);
  s->cached_blob.clear();
  s->auth = std::move(result.auth);
  s->token = std::move(result.token);
  // The uploader presents the current token from now on, so uploads after a refresh go through.
  if (s->uploader) s->uploader->set_token(s->token->payload);
  return s;
}

// Shared frame of the entry points that return a result code. The bodies report failure by
// throwing, so they are run through to_result_code instead of being called directly.
zc_result_enum flat(zc_session_handle handle, const std::function<void()>& body) {
  if (!zc::is_initialized()) return zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
  if (!zc::find_session(handle)) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle");
  return zc::to_result_code(body);
}

}  // namespace

extern "C" {

zc_result_enum zc_user_reg(zc_session_handle handle, const char* email, const char* password) {
  return flat(handle, [&] {
    check_state(handle, Needs::Unregistered, "already registered", false);
    auto stub = zc::auth_connect();
    zc::login_result result = zc::register_user(*stub, email, password);
    zc::locked_session s = store(handle, result);
    // Set only after store, while s still holds the lock; an exception earlier leaves the session
    // unregistered and the call can be repeated.
    s->registered.exchange(true);
    s->anonymous.exchange(false);
    zc::logd("session " + zc::render_uuid(s->auth->user_uuid) + " registered for email " + s->auth->email);
  });
}

zc_result_enum zc_user_reg_anonymous(zc_session_handle handle) {
  return flat(handle, [&] {
    check_state(handle, Needs::Unregistered, "already registered", false);
    auto stub = zc::auth_connect();
    zc::login_result result = zc::register_anonymous(*stub);
    zc::locked_session s = store(handle, result);
    s->registered.exchange(true);
    s->anonymous.exchange(true);
    zc::logd("anonymous session " + zc::render_uuid(s->auth->user_uuid) + " registered");
  });
}

zc_result_enum zc_user_upgrade_anonymous(zc_session_handle handle, const char* email, const char* password) {
  return flat(handle, [&] {
    auto [data, token] = check_state(handle, Needs::RegisteredAnonymous, "requires registered anonymous session", true);
    auto stub = zc::auth_connect();
    zc::login_result result = zc::upgrade_anonymous(*stub, data, token, email, password);
    zc::locked_session s = store(handle, result);
    s->registered.exchange(true);
    s->anonymous.exchange(false);
  });
}

// Leaves both flags alone, since a password change does not alter what kind of account the session
// has.
zc_result_enum zc_user_set_password(zc_session_handle handle, const char* old_password, const char* new_password) {
  return flat(handle, [&] {
    auto [data, token] = check_state(handle, Needs::Named, "registered session required", true);
    auto stub = zc::auth_connect();
    zc::login_result result = zc::set_login_info(*stub, data, token, old_password, new_password);
    store(handle, result);
  });
}

zc_result_enum zc_user_login(zc_session_handle handle, const char* email, const char* password) {
  return flat(handle, [&] {
    check_state(handle, Needs::Unregistered, "unregistred session required", false);
    auto stub = zc::auth_connect();
    zc::login_result result = zc::password_auth(*stub, email, password);
    zc::locked_session s = store(handle, result);
    s->anonymous.exchange(false);
    s->registered.exchange(true);
    zc::logd("logged in user " + s->auth->email + " with session " + zc::render_uuid(s->auth->user_uuid));
  });
}

zc_result_enum zc_user_login_token(zc_session_handle handle, const char* token, ZC_EXTERNAL_TOKEN_TYPE type,
                                   const char* provider) {
  return flat(handle, [&] {
    check_state(handle, Needs::Unregistered, "unregistred session required", false);
    auto stub = zc::auth_connect();
    zc::login_result result = zc::token_auth(*stub, token, type, provider);
    // Asked with the new token before anything is stored, so if this request fails the session
    // stays unregistered even though the sign-in itself succeeded.
    result.auth->email = zc::get_user_info(*stub, *result.token)->email;
    zc::locked_session s = store(handle, result);
    s->anonymous.exchange(false);
    s->registered.exchange(true);
    zc::logd("logged in user " + s->auth->email + " with session " + zc::render_uuid(s->auth->user_uuid));
  });
}

// The flags need no update: both fallbacks in refresh_auth return the same kind of account, named
// or anonymous, as the session had.
zc_result_enum zc_auth_refresh(zc_session_handle handle) {
  return flat(handle, [&] {
    auto [data, token] = check_state(handle, Needs::Registered, "registred session required", true);
    zc::logd("refresing session " + zc::render_uuid(data.user_uuid));
    auto stub = zc::auth_connect();
    zc::login_result result = zc::refresh_auth(*stub, data, token);
    store(handle, result);
  });
}

// Returns the seconds left on the token, or 0 when there is no library, session, registration or
// token, or when now is outside the window. It does not go through flat because its result is a
// time, not a code.
int64_t zc_auth_time(zc_session_handle handle) {
  if (!zc::is_initialized()) {
    zc::loge("library is uninitialized");
    return 0;
  }
  const auto session = zc::find_session(handle);
  if (!session) {
    zc::logw("empty sessions never have time left");
    return 0;
  }
  std::lock_guard<std::mutex> lock(session->mutex);
  if (!session->registered.load() || !session->token) {
    zc::logw("unregistered sessions never have time left");
    return 0;
  }
  // The window comes from the session file: compared before subtracting, so that no value in it
  // can overflow the difference.
  const int64_t now = zc::time_now();
  const int64_t until = session->token->valid_until;
  // Both ends are exclusive. With a window from 9700 to 13300, a now of 13300 or 9700 gives 0, and
  // 13000 gives 300.
  if (until <= now || now <= session->token->valid_from) return 0;
  int64_t left = 0;
  // The difference is known to be positive here, so an overflow can only be upwards and is capped
  // at the largest value.
  return __builtin_sub_overflow(until, now, &left) ? INT64_MAX : left;
}

}  // extern "C"
