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
#include "core/DurableFile.h"

namespace accountservice {
namespace {

std::string readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw std::runtime_error("Could not read the accounts file '" + path + "': " + std::strerror(errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("Could not read the accounts file '" + path + "': " + std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxAccountsFileBytes) {
      ::close(fd);
      throw std::runtime_error("The accounts file '" + path + "' is larger than " +
                               std::to_string(kMaxAccountsFileBytes >> 20) + " MiB");
    }
  }
  ::close(fd);
  return text;
}

std::optional<std::string> hashPassword(const std::string& password) {
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return std::nullopt;
  return std::string(hash);
}

bool passwordMatches(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

AccountStore::Result refused(std::string reason) {
  AccountStore::Result r;
  r.outcome = AccountStore::Outcome::Refused;
  r.reason = std::move(reason);
  return r;
}

}  // namespace

AccountStore::AccountStore(std::string path) : m_path(std::move(path)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  const std::string text = readWholeFile(m_path);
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
    Result r;
    r.outcome = passwordMatches(existing->passwordHash, password) ? Outcome::SignedIn : Outcome::WrongPassword;
    if (r.outcome == Outcome::SignedIn) r.account = *existing;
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
  const std::optional<std::string> hash = hashPassword(password);
  if (!hash) return refused("the password could not be hashed (out of memory)");
  account.passwordHash = *hash;

  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_byEmail.find(emailKey(account.email));
  if (it != m_byEmail.end()) {
    // Made by a concurrent first sign-in meanwhile: this one is a sign-in to it.
    Result r;
    const Account& other = m_accounts[it->second];
    r.outcome = passwordMatches(other.passwordHash, password) ? Outcome::SignedIn : Outcome::WrongPassword;
    if (r.outcome == Outcome::SignedIn) r.account = other;
    return r;
  }
  std::vector<Account> next = m_accounts;
  next.push_back(account);
  if (auto failure = save(next)) return refused(*failure);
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
  if (!existing || !passwordMatches(existing->passwordHash, oldPassword)) {
    r.outcome = Outcome::WrongPassword;
    return r;
  }
  const std::optional<std::string> hash = hashPassword(newPassword);
  if (!hash) return refused("the password could not be hashed (out of memory)");
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_byEmail.find(emailKey(email));
  if (it == m_byEmail.end() || m_accounts[it->second].passwordHash != existing->passwordHash) {
    r.outcome = Outcome::WrongPassword;  // changed meanwhile by another request
    return r;
  }
  std::vector<Account> next = m_accounts;
  next[it->second].passwordHash = *hash;
  if (auto failure = save(next)) return refused(*failure);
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

std::optional<std::string> AccountStore::save(const std::vector<Account>& accounts) {
  try {
    utils::writeFileDurably(m_path, renderAccounts(accounts));
    // Private whatever the umask: the hashes are worth guessing at.
    if (::chmod(m_path.c_str(), 0600) != 0) return std::string("the accounts file could not be made private");
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("the account could not be saved: ") + e.what();
  }
}

}  // namespace accountservice
