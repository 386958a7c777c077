#pragma once
// Sign-in exchanges with the account service and token refresh. Each operation builds fresh
// account data and a token from the service's grant and touches no session; the flat zc_user_ and
// zc_auth_ functions store the result in the session.

#include <memory>
#include <string>

#include "cloud/Session.h"
#include "cloud/zc.h"
#include "connect/authentication/authprotocol/authentication.grpc.pb.h"

namespace zc {

struct login_result {
  std::unique_ptr<auth_data> auth;
  std::unique_ptr<auth_token> token;
};

struct user_info {
  std::string email;
};

using AuthStub = authprotocol::Authentication::StubInterface;

std::unique_ptr<authprotocol::Authentication::Stub> auth_connect();
// The service's 32-byte public key, fetched once per process (datamodel::VersionError for a service
// that needs a newer client or offers a key of another length; nothing is cached then).
std::string server_pubkey(AuthStub& stub);

login_result password_auth(AuthStub& stub, const char* email, const char* password);
login_result token_auth(AuthStub& stub, const char* token, ZC_EXTERNAL_TOKEN_TYPE type, const char* provider);
login_result register_user(AuthStub& stub, const char* email, const char* password);
login_result register_anonymous(AuthStub& stub);
login_result upgrade_anonymous(AuthStub& stub, auth_data data, auth_token token, const char* email,
                               const char* password);
login_result set_login_info(AuthStub& stub, auth_data data, auth_token token, const char* old_password,
                            const char* new_password);
login_result refresh_auth(AuthStub& stub, auth_data data, auth_token token);
std::unique_ptr<user_info> get_user_info(AuthStub& stub, auth_token token);

// The token of a grant on the local clock, opened with the exchange's secret key.
std::unique_ptr<auth_token> to_zc_token(const commondata::AuthGrant& grant, const std::string& secret_key,
                                        const std::string& server_key);

}  // namespace zc
