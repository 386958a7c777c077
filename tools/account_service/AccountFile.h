#pragma once
// The accounts of the local account service as one text file: a first line naming the format, then
// one account per line with its fields separated by tabs: e-mail, uuid (32 hexadecimal digits), the
// password's hash (libsodium's argon2id string), and the account's public and private key (base64
// of 32 bytes each). The file is written only by the service; a file it cannot read in full stops
// the service instead of losing accounts.

#include <cstddef>
#include <string>
#include <vector>

namespace accountservice {

struct Account {
  std::string email;         // as first given; looked up by emailKey()
  std::string uuid;          // 16 bytes
  std::string passwordHash;  // crypto_pwhash_str's text
  std::string publicKey;     // 32 bytes
  std::string privateKey;    // 32 bytes
};

constexpr size_t kMaxEmailBytes = 254;
constexpr size_t kMaxAccountsFileBytes = 16u << 20;

// Accounts from the file's text. Throws std::runtime_error "line <n>: <what is wrong>" for the first
// line that is not a valid account, for a duplicate e-mail or uuid, and for an unknown format line.
std::vector<Account> parseAccounts(const std::string& text);
std::string renderAccounts(const std::vector<Account>& accounts);

// An e-mail the file can hold: 1 to kMaxEmailBytes bytes, valid UTF-8 without control characters,
// and an '@' that is neither first nor last.
bool isAcceptableEmail(const std::string& email);
// The lookup key of an e-mail: ASCII letters in lower case (addresses differ by case only in
// ways nobody relies on).
std::string emailKey(const std::string& email);

}  // namespace accountservice
