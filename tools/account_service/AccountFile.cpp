#include "AccountFile.h"

#include <sodium.h>

#include <set>
#include <stdexcept>

namespace accountservice {
namespace {

const char* const kFormatLine = "zhp-accounts 1";

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == '\t')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool fromHex(const std::string& text, std::string& out) {
  if (text.size() != 32) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexValue(text[i]), low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
  }
  return true;
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool fromBase64Key(const std::string& text, std::string& out) {
  unsigned char key[32];
  size_t length = 0;
  const char* end = nullptr;
  if (text.size() != sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL) - 1) return false;
  if (sodium_base642bin(key, sizeof key, text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != sizeof key)
    return false;
  out.assign(reinterpret_cast<const char*>(key), sizeof key);
  return true;
}

std::string toBase64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&out[0], out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Printable ASCII without blanks: what crypto_pwhash_str writes.
bool isHashText(const std::string& text) {
  if (text.empty() || text.size() >= crypto_pwhash_STRBYTES || text.compare(0, 10, "$argon2id$") != 0) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c > '~') return false;
  return true;
}

bool isValidUtf8WithoutControls(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more = 0;
    unsigned code = 0;
    if ((c & 0xe0) == 0xc0) {
      more = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const unsigned char d = text[i + k];
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates, beyond U+10FFFF and the C1 controls.
    if ((more == 1 && code < 0x80) || (more == 2 && code < 0x800) || (more == 3 && code < 0x10000) ||
        (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff || (code >= 0x80 && code < 0xa0))
      return false;
    i += more + 1;
  }
  return true;
}

}  // namespace

bool isAcceptableEmail(const std::string& email) {
  if (email.empty() || email.size() > kMaxEmailBytes || !isValidUtf8WithoutControls(email)) return false;
  const size_t at = email.find('@');
  return at != std::string::npos && at != 0 && at != email.size() - 1;
}

std::string emailKey(const std::string& email) {
  std::string key = email;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::vector<Account> parseAccounts(const std::string& text) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  std::vector<Account> accounts;
  std::set<std::string> emails, uuids;
  size_t start = 0;
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    auto fail = [&](const std::string& what) {
      throw std::runtime_error("line " + std::to_string(number) + ": " + what);
    };
    if (number == 1) {
      if (line != kFormatLine) fail("not an accounts file (the first line is not '" + std::string(kFormatLine) + "')");
      continue;
    }
    if (line.empty()) continue;
    const std::vector<std::string> fields = splitTabs(line);
    if (fields.size() != 5) fail("expected 5 fields separated by tabs, found " + std::to_string(fields.size()));
    Account a;
    a.email = fields[0];
    if (!isAcceptableEmail(a.email)) fail("the e-mail is not a usable address");
    if (!fromHex(fields[1], a.uuid)) fail("the uuid is not 32 hexadecimal digits");
    if (!isHashText(fields[2])) fail("the password hash is not an argon2id hash");
    a.passwordHash = fields[2];
    if (!fromBase64Key(fields[3], a.publicKey)) fail("the public key is not base64 of 32 bytes");
    if (!fromBase64Key(fields[4], a.privateKey)) fail("the private key is not base64 of 32 bytes");
    if (!emails.insert(emailKey(a.email)).second) fail("a second account for " + a.email);
    if (!uuids.insert(a.uuid).second) fail("a second account with the uuid " + fields[1]);
    accounts.push_back(std::move(a));
  }
  return accounts;
}

std::string renderAccounts(const std::vector<Account>& accounts) {
  std::string text = std::string(kFormatLine) + "\n";
  for (const Account& a : accounts)
    text += a.email + "\t" + toHex(a.uuid) + "\t" + a.passwordHash + "\t" + toBase64(a.publicKey) + "\t" +
            toBase64(a.privateKey) + "\n";
  return text;
}

}  // namespace accountservice
