#pragma once
// The service's accounts: loaded from the accounts file at start, every change written back to it
// at once (durably, the whole file). The first sign-in of an e-mail makes its account; later ones
// check the password against the stored hash. Safe to call from the server's threads; the slow
// password hashing runs outside the lock, and only a few hashes run at once: each takes 64 MiB,
// and any local process can ask for as many as it likes.

#include <chrono>
#include <condition_variable>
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

// Password hashes that run at once, requests that may wait for one, and how long they wait.
struct HashLimits {
  size_t running = 2;
  size_t waiting = 16;
  std::chrono::milliseconds wait{10000};
};

class AccountStore {
 public:
  // Reads the file at path (a missing file holds no accounts). Throws std::runtime_error naming the
  // file and the line for a file that cannot be read in full.
  explicit AccountStore(std::string path, HashLimits limits = {});

  enum class Outcome {
    SignedIn,       // the password matched
    Created,        // a new account was made with this password
    WrongPassword,  // the account exists and the password does not match
    Refused,        // nothing was made or changed; `reason` says why
    Exhausted,      // nothing was made or changed for want of room or time; `reason` says which
    Failed,         // nothing was made or changed: the service's own fault (its files, its memory)
  };
  struct Result {
    Outcome outcome = Outcome::Refused;
    Account account;     // for SignedIn and Created
    std::string reason;  // for Refused, Exhausted and Failed: what the client is told
    std::string detail;  // for Failed: what went wrong, for the service's own log (it may name files)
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
  // Nothing when saved; otherwise Exhausted for a list beyond the file's bound, Failed for a write
  // that failed.
  std::optional<Result> save(const std::vector<Account>& accounts);

  // A hashing slot; false when none came free in time, or too many requests wait for one already.
  bool takeHashSlot();
  void giveHashSlot();
  std::optional<std::string> hashPassword(const std::string& password, bool& busy);
  // Matches, does not, or no slot came free (busy).
  bool passwordMatches(const std::string& hash, const std::string& password, bool& busy);

  const std::string m_path;
  const HashLimits m_limits;
  std::mutex m_hashMutex;
  std::condition_variable m_hashFreed;
  size_t m_hashing = 0, m_hashWaiting = 0;
  mutable std::mutex m_mutex;
  std::vector<Account> m_accounts;
  std::map<std::string, size_t> m_byEmail;  // emailKey -> index
};

}  // namespace accountservice
