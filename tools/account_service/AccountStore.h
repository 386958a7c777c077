#pragma once
// The service's accounts: loaded from the accounts file at start, every change written back to it
// at once (durably, the whole file). The first sign-in of an e-mail makes its account; later ones
// check the password against the stored hash. Safe to call from the server's threads; the slow
// password hashing runs outside the lock.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AccountFile.h"

namespace accountservice {

constexpr size_t kMinNewPasswordBytes = 8;
constexpr size_t kMaxPasswordBytes = 1024;

class AccountStore {
 public:
  // Reads the file at path (a missing file holds no accounts). Throws std::runtime_error naming the
  // file and the line for a file that cannot be read in full.
  explicit AccountStore(std::string path);

  enum class Outcome {
    SignedIn,       // the password matched
    Created,        // a new account was made with this password
    WrongPassword,  // the account exists and the password does not match
    Refused,        // nothing was made or changed; `reason` says why
  };
  struct Result {
    Outcome outcome = Outcome::Refused;
    Account account;     // for SignedIn and Created
    std::string reason;  // for Refused
  };

  // Signs in, making the account on the first sign-in of the e-mail.
  Result signIn(const std::string& email, const std::string& password);
  // Makes an account with the client's own key pair; Refused when the e-mail has one already.
  Result create(const std::string& email, const std::string& password, const std::string& publicKey,
                const std::string& privateKey);
  // Replaces the password after checking the old one.
  Result changePassword(const std::string& email, const std::string& oldPassword, const std::string& newPassword);

  std::optional<Account> byUuid(const std::string& uuid) const;
  size_t size() const;

 private:
  Result add(Account account, const std::string& password);
  std::optional<std::string> save(const std::vector<Account>& accounts);  // the failure's text

  const std::string m_path;
  mutable std::mutex m_mutex;
  std::vector<Account> m_accounts;
  std::map<std::string, size_t> m_byEmail;  // emailKey -> index
};

}  // namespace accountservice
