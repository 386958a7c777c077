// The accounts file as the service reads it at start: every account survives a round trip, and a
// damaged or hostile file is refused with the line that is wrong, never half read.
#include "AccountFile.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace accountservice;

namespace {

const std::string kHash =
    "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$2Wq0U0N0h6hCKv6m0m8rXx1W1N2R0o9T8bS9Zp4zK5Y";
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
const std::string kUuid = "00112233445566778899aabbccddeeff";

std::string line(const std::string& email, const std::string& uuid = kUuid, const std::string& hash = kHash,
                 const std::string& pk = kKey, const std::string& sk = kKey) {
  return email + "\t" + uuid + "\t" + hash + "\t" + pk + "\t" + sk + "\n";
}

const std::string kHeader = "zhp-accounts 1\n";

}  // namespace

TEST(AccountFile, AccountsSurviveARoundTrip) {
  std::vector<Account> accounts;
  for (int i = 0; i < 3; ++i) {
    Account a;
    a.email = "user" + std::to_string(i) + "@example.org";
    a.uuid = std::string(16, static_cast<char>(i + 1));
    a.passwordHash = kHash;
    a.publicKey = std::string(32, static_cast<char>(0xa0 + i));
    a.privateKey = std::string(32, static_cast<char>(0x10 + i));
    accounts.push_back(a);
  }
  accounts[2].email = "Zoë@例え.jp";
  const std::vector<Account> back = parseAccounts(renderAccounts(accounts));
  ASSERT_EQ(back.size(), accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    EXPECT_EQ(back[i].email, accounts[i].email);
    EXPECT_EQ(back[i].uuid, accounts[i].uuid);
    EXPECT_EQ(back[i].passwordHash, accounts[i].passwordHash);
    EXPECT_EQ(back[i].publicKey, accounts[i].publicKey);
    EXPECT_EQ(back[i].privateKey, accounts[i].privateKey);
  }
  EXPECT_TRUE(parseAccounts("").empty());
  EXPECT_EQ(parseAccounts(kHeader + "\n" + line("a@b") + "\n").size(), 1u);
}

TEST(AccountFile, RefusesADamagedFileNamingTheLine) {
  const std::string otherUuid = "ffeeddccbbaa99887766554433221100";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"another format", "zhp-accounts 2\n" + line("a@b"), "line 1: not an accounts file"},
      {"no format line", line("a@b"), "line 1: not an accounts file"},
      {"four fields", kHeader + "a@b\t" + kUuid + "\t" + kHash + "\t" + kKey + "\n", "line 2: expected 5 fields"},
      {"six fields", kHeader + line("a@b").substr(0, line("a@b").size() - 1) + "\tmore\n", "line 2: expected 5"},
      {"short uuid", kHeader + line("a@b", kUuid.substr(2)), "line 2: the uuid"},
      {"uuid not hex", kHeader + line("a@b", "0011223344556677889900aabbccddgg"), "line 2: the uuid"},
      {"plain password", kHeader + line("a@b", kUuid, "hunter22"), "line 2: the password hash"},
      {"hash with a blank", kHeader + line("a@b", kUuid, "$argon2id$v=19 m=1"), "line 2: the password hash"},
      {"key not base64", kHeader + line("a@b", kUuid, kHash, std::string(43, '!') + "="), "line 2: the public key"},
      {"key of 31 bytes", kHeader + line("a@b", kUuid, kHash, kKey, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="),
       "line 2: the private key"},
      {"the same e-mail twice", kHeader + line("Ada@Example.org") + line("ada@example.org", otherUuid),
       "line 3: a second account for ada@example.org"},
      {"the same uuid twice", kHeader + line("a@b") + line("c@d"), "line 3: a second account with the uuid"},
      {"no @", kHeader + line("ada.example.org"), "line 2: the e-mail"},
      {"@ last", kHeader + line("ada@"), "line 2: the e-mail"},
      {"a carriage return", kHeader + line("a@b\r"), "line 2: the e-mail"},
      {"a NUL byte", kHeader + line(std::string("a@b\0c", 5)), "line 2: the e-mail"},
      {"an overlong UTF-8 form", kHeader + line("a\xc0\xaf@b"), "line 2: the e-mail"},
      {"a cut UTF-8 sequence", kHeader + line("a@b\xe2\x82"), "line 2: the e-mail"},
      {"a UTF-16 surrogate", kHeader + line("a@\xed\xa0\x80"), "line 2: the e-mail"},
      {"a C1 control", kHeader + line("a@\xc2\x85"), "line 2: the e-mail"},
      {"an e-mail of 255 bytes", kHeader + line(std::string(250, 'a') + "@b.cd"), "line 2: the e-mail"},
      {"a line of a megabyte", kHeader + std::string(1 << 20, 'x') + "\n", "line 2: expected 5 fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parseAccounts(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  EXPECT_NO_THROW(parseAccounts(kHeader + line(std::string(249, 'a') + "@b.cd")));
}

// Random damage to a valid file: each result is read in full or refused with a line, never more.
TEST(AccountFile, RandomDamageIsReadOrRefusedNeverCrashes) {
  const std::string valid =
      kHeader + line("ada@example.org") + line("bob@example.org", "ffeeddccbbaa99887766554433221100");
  std::mt19937 random(54);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          text.erase(at, 1 + random() % 8);
          break;
        default:
          text.insert(at, 1, "\t\n\0\xff@="[random() % 6]);
          break;
      }
      if (text.empty()) text = "x";
    }
    try {
      for (const Account& a : parseAccounts(text)) {
        EXPECT_EQ(a.uuid.size(), 16u);
        EXPECT_EQ(a.publicKey.size(), 32u);
        EXPECT_EQ(a.privateKey.size(), 32u);
        EXPECT_TRUE(isAcceptableEmail(a.email));
      }
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("line ", 0), 0u) << e.what();
      ++refused;
    }
  }
  EXPECT_GT(refused, 1000);
}
