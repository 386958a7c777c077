#include "AccountStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "cloud/Crypto.h"
#include "cloud/Uuid.h"
#include "core/BoundedFile.h"
#include "core/DurableFile.h"

namespace accountservice {
namespace {

// The accounts file's text: only a regular file is read (a FIFO or a device in its place would
// hang the start or never end), within the bound that save() keeps as well. A missing file holds
// no accounts.
std::string readAccountsFile(const std::string& path) {
  std::string text;
  try {
    utils::readBoundedFile(path, kMaxAccountsFileBytes, text);
  } catch (const utils::FileRefused& e) {
    throw std::runtime_error(std::string("The accounts file cannot be read: ") + e.what() + "; nothing was changed");
  }
  return text;
}

AccountStore::Result refused(std::string reason, AccountStore::Outcome outcome = AccountStore::Outcome::Refused) {
  AccountStore::Result r;
  r.outcome = outcome;
  r.reason = std::move(reason);
  return r;
}

const char* const kBusy = "the service is busy with other sign-ins; try again in a moment";

AccountStore::Result busy() { return refused(kBusy, AccountStore::Outcome::Exhausted); }

// The service's own failure: the client is told to come back, never where or how it failed.
AccountStore::Result failed(std::string detail,
                            std::string reason = "the service could not save the account; try again later") {
  AccountStore::Result r = refused(std::move(reason), AccountStore::Outcome::Failed);
  r.detail = std::move(detail);
  return r;
}

}  // namespace

AccountStore::AccountStore(std::string path, HashLimits limits) : m_path(std::move(path)), m_limits(limits) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  const std::string text = readAccountsFile(m_path);
  try {
    m_accounts = parseAccounts(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("The accounts file '" + m_path + "' cannot be used (" + e.what() +
                             "); nothing was changed");
  }
  for (size_t i = 0; i < m_accounts.size(); ++i) m_byEmail[emailKey(m_accounts[i].email)] = i;
}

AccountStore::Result AccountStore::signIn(const std::string& email, const std::string& password) {
  if (!isAcceptableEmail(email)) return refused("the e-mail is not a usable address");
  if (password.size() > kMaxPasswordBytes) return refused("the password is longer than 1024 bytes");
  std::optional<Account> existing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_byEmail.find(emailKey(email));
    if (it != m_byEmail.end()) existing = m_accounts[it->second];
  }
  if (existing) {
    bool noSlot = false;
    const bool matches = passwordMatches(existing->passwordHash, password, noSlot);
    if (noSlot) return busy();
    Result r;
    r.outcome = matches ? Outcome::SignedIn : Outcome::WrongPassword;
    if (matches) r.account = *existing;
    return r;
  }
  auto [publicKey, privateKey] = zc::gen_keypair();
  Account account{email, datamodel::Uuid().toRawString(), "", publicKey, privateKey};
  return add(std::move(account), password);
}

AccountStore::Result AccountStore::create(const std::string& email, const std::string& password,
                                          const std::string& publicKey, const std::string& privateKey) {
  if (!isAcceptableEmail(email)) return refused("the e-mail is not a usable address");
  if (publicKey.size() != 32 || privateKey.size() != 32) return refused("the account's keys are not 32 bytes");
  Result r = add(Account{email, datamodel::Uuid().toRawString(), "", publicKey, privateKey}, password);
  // An account that was there already is not signed in to by registering.
  if (r.outcome == Outcome::SignedIn || r.outcome == Outcome::WrongPassword)
    return refused("an account for this e-mail exists already");
  return r;
}

AccountStore::Result AccountStore::add(Account account, const std::string& password) {
  if (password.size() < kMinNewPasswordBytes) return refused("a new account needs a password of at least 8 characters");
  if (password.size() > kMaxPasswordBytes) return refused("the password is longer than 1024 bytes");
  bool noSlot = false;
  const std::optional<std::string> hash = hashPassword(password, noSlot);
  if (noSlot) return busy();
  if (!hash)
    return failed("the password could not be hashed (out of memory)", "the service is out of memory; try again later");
  account.passwordHash = *hash;

  std::unique_lock<std::mutex> lock(m_mutex);
  auto it = m_byEmail.find(emailKey(account.email));
  if (it != m_byEmail.end()) {
    // Made by a concurrent first sign-in meanwhile: this one is a sign-in to it (checked outside
    // the lock, which the hash would hold for its whole time).
    const Account other = m_accounts[it->second];
    lock.unlock();
    const bool matches = passwordMatches(other.passwordHash, password, noSlot);
    if (noSlot) return busy();
    Result r;
    r.outcome = matches ? Outcome::SignedIn : Outcome::WrongPassword;
    if (matches) r.account = other;
    return r;
  }
  std::vector<Account> next = m_accounts;
  next.push_back(account);
  if (auto failure = save(next)) return *failure;
  m_accounts = std::move(next);
  m_byEmail[emailKey(account.email)] = m_accounts.size() - 1;
  Result r;
  r.outcome = Outcome::Created;
  r.account = std::move(account);
  return r;
}

AccountStore::Result AccountStore::changePassword(const std::string& email, const std::string& oldPassword,
                                                  const std::string& newPassword) {
  if (newPassword.size() < kMinNewPasswordBytes) return refused("the new password needs at least 8 characters");
  if (newPassword.size() > kMaxPasswordBytes || oldPassword.size() > kMaxPasswordBytes)
    return refused("the password is longer than 1024 bytes");
  std::optional<Account> existing;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_byEmail.find(emailKey(email));
    if (it != m_byEmail.end()) existing = m_accounts[it->second];
  }
  Result r;
  bool noSlot = false;
  const bool matches = existing && passwordMatches(existing->passwordHash, oldPassword, noSlot);
  if (noSlot) return busy();
  if (!matches) {
    r.outcome = Outcome::WrongPassword;
    return r;
  }
  const std::optional<std::string> hash = hashPassword(newPassword, noSlot);
  if (noSlot) return busy();
  if (!hash)
    return failed("the password could not be hashed (out of memory)", "the service is out of memory; try again later");
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_byEmail.find(emailKey(email));
  if (it == m_byEmail.end() || m_accounts[it->second].passwordHash != existing->passwordHash) {
    r.outcome = Outcome::WrongPassword;  // changed meanwhile by another request
    return r;
  }
  std::vector<Account> next = m_accounts;
  next[it->second].passwordHash = *hash;
  if (auto failure = save(next)) return *failure;
  m_accounts = std::move(next);
  r.outcome = Outcome::SignedIn;
  r.account = m_accounts[it->second];
  return r;
}

std::optional<Account> AccountStore::byUuid(const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Account& a : m_accounts)
    if (a.uuid == uuid) return a;
  return std::nullopt;
}

size_t AccountStore::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_accounts.size();
}

std::optional<AccountStore::Result> AccountStore::save(const std::vector<Account>& accounts) {
  const std::string text = renderAccounts(accounts);
  // A file past the bound would keep the service from starting again: the list is full instead.
  if (text.size() > kMaxAccountsFileBytes) {
    return refused("the accounts of this computer fill the accounts file (" +
                       std::to_string(kMaxAccountsFileBytes >> 20) + " MiB); no new account can be made",
                   Outcome::Exhausted);
  }
  try {
    utils::writeFileDurably(m_path, text);
    // Private whatever the umask: the hashes are worth guessing at.
    if (::chmod(m_path.c_str(), 0600) != 0)
      return failed("the accounts file " + m_path + " could not be made private: " + std::strerror(errno));
    return std::nullopt;
  } catch (const std::exception& e) {
    return failed(std::string("the account could not be saved: ") + e.what());
  }
}

bool AccountStore::takeHashSlot() {
  std::unique_lock<std::mutex> lock(m_hashMutex);
  if (m_hashing < m_limits.running) {
    ++m_hashing;
    return true;
  }
  if (m_hashWaiting >= m_limits.waiting) return false;
  ++m_hashWaiting;
  const bool freed = m_hashFreed.wait_for(lock, m_limits.wait, [this] { return m_hashing < m_limits.running; });
  --m_hashWaiting;
  if (!freed) return false;
  ++m_hashing;
  return true;
}

void AccountStore::giveHashSlot() {
  {
    std::lock_guard<std::mutex> lock(m_hashMutex);
    --m_hashing;
  }
  m_hashFreed.notify_one();
}

std::optional<std::string> AccountStore::hashPassword(const std::string& password, bool& busy) {
  busy = !takeHashSlot();
  if (busy) return std::nullopt;
  char hash[crypto_pwhash_STRBYTES];
  const int result = crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                       crypto_pwhash_MEMLIMIT_INTERACTIVE);
  giveHashSlot();
  if (result != 0) return std::nullopt;
  return std::string(hash);
}

bool AccountStore::passwordMatches(const std::string& hash, const std::string& password, bool& busy) {
  busy = !takeHashSlot();
  if (busy) return false;
  errno = 0;
  const int result = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size());
  const int error = errno;
  giveHashSlot();
  // A mismatch is told by EINVAL; any other failure (the hash's memory not to be had) says nothing
  // of the password, and is answered as a busy service rather than a wrong password.
  if (result != 0 && error != EINVAL) busy = true;
  return result == 0;
}

}  // namespace accountservice
