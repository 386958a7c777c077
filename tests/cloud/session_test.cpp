// Sessions behind handles and their stored blobs; no network.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cloud/Crypto.h"
#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/Session.h"
#include "cloud/zc.h"
#include "connect/session/session_data.pb.h"
#include "support/TestSupport.h"

namespace {

// Exercises sessions through the C interface: created empty or from a blob, queried, saved,
// restored and destroyed. A blob is a serialised SessionData record encrypted with the process's
// key, so blobOf can build records that the interface alone would not produce, while restore and
// saved go through the real calls. KeyWorld names the key file before zc_initialize, and the key
// then serves the whole process. The later tests feed in damaged blobs and dead handles, and
// destroy sessions that other threads are using.
std::string lastError() {
  char buffer[256];
  zc_last_errmsg(buffer, sizeof buffer);
  return buffer;
}

// A key file of this process's own, made on first use.
struct KeyWorld : ::testing::Environment {
  void SetUp() override {
    setenv("ZOLVA_SESSION_KEY_FILE", folder.file("keys/session.key").c_str(), 1);
    ASSERT_EQ(zc_initialize("session-test", "1.0.0"), ZC_RESULT_SUCCESS);
  }
  void TearDown() override { zc_terminate(); }
  testsupport::TempDir folder{"zhp-cloud-session"};
};
KeyWorld* world = static_cast<KeyWorld*>(::testing::AddGlobalTestEnvironment(new KeyWorld));

std::string blobOf(const session::SessionData& record) {
  return zc::encrypt(record.SerializeAsString(), zc::obfuscation_key());
}

// On a failed create the handle stays 0, and that is what the caller gets.
zc_session_handle restore(const std::string& blob, zc_result_enum expected = ZC_RESULT_SUCCESS) {
  zc_session_handle h = 0;
  EXPECT_EQ(zc_session_create(&h, blob.data(), blob.size()), expected) << lastError();
  return h;
}

// The size query builds the blob and the save copies it out, so the order matters. zc_session_save
// is told no buffer length; the buffer must have the size just returned.
std::string saved(zc_session_handle h) {
  const size_t size = zc_session_size(h);
  std::string blob(size, '\0');
  EXPECT_EQ(zc_session_save(h, blob.data()), ZC_RESULT_SUCCESS);
  return blob;
}

// The file holds the raw 32 key bytes, and only its owner may read or write it.
TEST(Session, KeyFileIsMadeOnceAndPrivate) {
  const std::string key = zc::obfuscation_key();
  EXPECT_EQ(key.size(), 32u);
  const std::string path = world->folder.file("keys/session.key");
  EXPECT_EQ(testsupport::readText(path), key);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Session, NewSessionIsEmpty) {
  // A length of 0 asks for a new session whether or not the data pointer is null.
  for (const char* data : {static_cast<const char*>(nullptr), "something"}) {
    zc_session_handle h = 0;
    ASSERT_EQ(zc_session_create(&h, data, 0), ZC_RESULT_SUCCESS);
    EXPECT_NE(h, 0u);
    EXPECT_FALSE(zc_session_is_registered(h));
    EXPECT_TRUE(zc_session_is_anonymous(h));
    // 36 characters of text and the terminator.
    char uuid[37];
    EXPECT_EQ(zc_session_uuid(h, uuid), ZC_RESULT_NOT_READY);
    EXPECT_EQ(lastError(), "session has no uuid yet");
    char email[64];
    EXPECT_EQ(zc_session_email(h, email, sizeof email), ZC_RESULT_NOT_READY);
    EXPECT_EQ(lastError(), "session has no email set");
    EXPECT_EQ(zc_auth_time(h), 0);

    const std::string blob = saved(h);
    // An empty record serialises to no bytes, so these 40 are the encryption's own overhead and
    // the least a blob can have.
    EXPECT_EQ(blob.size(), 40u);
    const zc_session_handle again = restore(blob);
    EXPECT_FALSE(zc_session_is_registered(again));
    zc_session_destroy(again);
    zc_session_destroy(h);
  }
}

TEST(Session, SaveNeedsASizeFirstAndRepeatsTheSameBlob) {
  zc_session_handle h = 0;
  ASSERT_EQ(zc_session_create(&h, nullptr, 0), ZC_RESULT_SUCCESS);
  // Plants a message to show that a save without a size query returns its code but leaves the last
  // error untouched.
  zc::error(ZC_RESULT_GENERAL_ERROR, "before");
  char buffer[64];
  EXPECT_EQ(zc_session_save(h, buffer), ZC_RESULT_NOT_READY);
  EXPECT_EQ(lastError(), "before");
  const std::string first = saved(h);
  // The second save has no size query before it and must hand out the stored blob again.
  std::string second(first.size(), '\0');
  EXPECT_EQ(zc_session_save(h, second.data()), ZC_RESULT_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_NE(saved(h), first);  // a new size query boxes anew with a fresh nonce
  zc_session_destroy(h);
}

TEST(Session, RestoredAccountKeepsItsFieldsAndFlags) {
  session::SessionData record;
  auto* a = record.mutable_auth_data();
  // The length is given because the first byte is zero; without it the string would end up empty.
  const std::string uuid("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  a->set_user_uuid(uuid);
  a->set_email("ada@example.org");
  a->set_password("correct horse");
  a->set_private_key(std::string(32, 's'));
  a->set_public_key(std::string(32, 'p'));
  record.mutable_auth_token()->set_valid_from(zc::time_now() - 300);
  record.mutable_auth_token()->set_valid_until(zc::time_now() + 3300);
  record.mutable_auth_token()->set_payload("opaque");

  const zc_session_handle h = restore(blobOf(record));
  EXPECT_TRUE(zc_session_is_registered(h));
  EXPECT_FALSE(zc_session_is_anonymous(h));
  char text[37];
  ASSERT_EQ(zc_session_uuid(h, text), ZC_RESULT_SUCCESS);
  EXPECT_STREQ(text, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  char email[64];
  ASSERT_EQ(zc_session_email(h, email, sizeof email), ZC_RESULT_SUCCESS);
  EXPECT_STREQ(email, "ada@example.org");
  // With room for one byte, only the terminator is written. The x after it shows that nothing goes
  // past the given size, and a size of 0 is refused since not even the terminator fits.
  char cut[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(zc_session_email(h, cut, 1), ZC_RESULT_SUCCESS);
  EXPECT_EQ(cut[0], '\0');
  EXPECT_EQ(cut[1], 'x');
  EXPECT_EQ(zc_session_email(h, email, 0), ZC_RESULT_INVALID_ARGUMENT);
  // The window ends 3300 seconds from now; two seconds of slack allow for the clock moving on.
  EXPECT_NEAR(static_cast<double>(zc_auth_time(h)), 3300.0, 2.0);

  // The blob of the restored session holds the same record.
  const std::string again = saved(h);
  session::SessionData back;
  // The records are compared after decryption, since a fresh nonce makes the two blobs differ even
  // for equal content.
  ASSERT_TRUE(back.ParseFromString(zc::decrypt(again.data(), again.size(), zc::obfuscation_key())));
  EXPECT_EQ(back.SerializeAsString(), record.SerializeAsString());
  zc_session_destroy(h);

  // Without e-mail and private key: not registered, anonymous.
  session::SessionData bare;
  bare.mutable_auth_data()->set_user_uuid(uuid);
  const zc_session_handle b = restore(blobOf(bare));
  EXPECT_FALSE(zc_session_is_registered(b));
  EXPECT_TRUE(zc_session_is_anonymous(b));
  zc_session_destroy(b);
}

// The window is read from the file as it stands: values at the ends of the range give a sane time
// left, never an overflowed one (UBSan in the sanitizer build).
TEST(Session, TimeLeftOfAnyStoredWindow) {
  const int64_t now = zc::time_now();
  constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  struct Case {
    // Bounds rather than one value, because the clock may advance between building the record and
    // asking. An end 100 seconds ahead may give 98 to 100. A window that has ended, or that starts
    // only in 10 seconds, gives 0.
    int64_t from, until, low, high;
  };
  const Case cases[] = {
      {kMin, kMin, 0, 0},          {kMin, kMax, kMax - now - 5, kMax - now},
      {kMax, kMax, 0, 0},          {kMax, kMin, 0, 0},
      {now - 300, kMin, 0, 0},     {kMin, now + 100, 98, 100},
      {now + 10, now + 100, 0, 0},
  };
  for (const Case& c : cases) {
    session::SessionData record;
    record.mutable_auth_data()->set_email("ada@example.org");
    record.mutable_auth_data()->set_private_key(std::string(32, 's'));
    record.mutable_auth_token()->set_valid_from(c.from);
    record.mutable_auth_token()->set_valid_until(c.until);
    const zc_session_handle h = restore(blobOf(record));
    // Subtracting the present from an end of INT64_MIN would overflow, so such an end has to be
    // recognised as past without the plain difference.
    const int64_t left = zc_auth_time(h);
    EXPECT_GE(left, c.low) << c.from << " .. " << c.until;
    EXPECT_LE(left, c.high) << c.from << " .. " << c.until;
    zc_session_destroy(h);
  }
}

TEST(Session, BadBlobsAreRefusedWithTheirCodes) {
  session::SessionData signedIn;
  signedIn.mutable_auth_data()->set_email("a@b.c");
  signedIn.mutable_auth_data()->set_private_key(std::string(32, 's'));
  // A uuid of 15 bytes does not stop a restore; it is noticed only when the uuid is asked for as
  // text, as the end of this test shows.
  session::SessionData shortUuid;
  shortUuid.mutable_auth_data()->set_user_uuid(std::string(15, 'u'));
  const std::string good = blobOf(shortUuid);
  std::string flipped = good;
  // With 40 bytes of overhead and at least 15 of content, index 45 lies inside the blob.
  flipped[45] ^= 0x01;
  struct Case {
    const char* name;
    std::string blob;
    zc_result_enum code;
    const char* text;
  };
  // The code tells how far a restore got. Below 40 bytes it is INVALID_ARGUMENT before any
  // decryption, a failed decryption is GENERAL_ERROR, decrypted bytes that do not parse are
  // INVALID_ARGUMENT again, and a signed-in account without a token is NOT_READY.
  const Case cases[] = {
      {"shorter than a box", good.substr(0, 39), ZC_RESULT_INVALID_ARGUMENT, "Bad message"},
      {"cut", good.substr(0, good.size() - 1), ZC_RESULT_GENERAL_ERROR, "Bad message"},
      {"changed byte", flipped, ZC_RESULT_GENERAL_ERROR, "Bad message"},
      {"other key", zc::encrypt(shortUuid.SerializeAsString(), zc::gen_key()), ZC_RESULT_GENERAL_ERROR, "Bad message"},
      {"not a record", zc::encrypt(std::string("\x0a\x05\x01", 3), zc::obfuscation_key()), ZC_RESULT_INVALID_ARGUMENT,
       "Bad serialized data"},
      {"password not UTF-8", zc::encrypt(std::string("\x0a\x04\x1a\x02\xc3\x28", 6), zc::obfuscation_key()),
       ZC_RESULT_INVALID_ARGUMENT, "Bad serialized data"},
      {"signed in without token", blobOf(signedIn), ZC_RESULT_NOT_READY, "session has no token"},
  };
  for (const Case& c : cases) {
    zc_session_handle h = 0xdead;
    EXPECT_EQ(zc_session_create(&h, c.blob.data(), c.blob.size()), c.code) << c.name;
    EXPECT_EQ(lastError(), c.text) << c.name;
    EXPECT_EQ(h, 0xdeadu) << c.name << ": a failed restore leaves the handle alone";
  }
  const zc_session_handle h = restore(good);
  char text[37];
  EXPECT_EQ(zc_session_uuid(h, text), ZC_RESULT_GENERAL_ERROR);
  EXPECT_EQ(lastError(), "corrupt uuid in session");
  zc_session_destroy(h);
}

TEST(Session, HandlesThatAreNotLiveSessionsAreRefused) {
  zc_session_handle h = 0;
  ASSERT_EQ(zc_session_create(&h, nullptr, 0), ZC_RESULT_SUCCESS);
  zc_session_destroy(h);
  int local = 0;
  // Zero, a destroyed session, the address of an unrelated variable and an arbitrary number.
  // Handles must be looked up among the live sessions; following one as a pointer would read
  // foreign memory here.
  for (zc_session_handle bad :
       {zc_session_handle{0}, h, reinterpret_cast<zc_session_handle>(&local), zc_session_handle{0x1234}}) {
    char text[64];
    EXPECT_EQ(zc_session_uuid(bad, text), ZC_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(zc_session_email(bad, text, sizeof text), ZC_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(zc_session_save(bad, text), ZC_RESULT_INVALID_ARGUMENT);
    // Calls that return no result code answer with a neutral value instead: 0 or false.
    EXPECT_EQ(zc_session_size(bad), 0u);
    EXPECT_FALSE(zc_session_is_registered(bad));
    EXPECT_EQ(zc_user_login(bad, "a@b.c", "password"), ZC_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(), "invalid session handle");
    EXPECT_EQ(zc_auth_time(bad), 0);
    zc_session_destroy(bad);  // only a warning
  }
  EXPECT_EQ(zc_session_create(nullptr, nullptr, 0), ZC_RESULT_INVALID_ARGUMENT);
}

TEST(Session, UuidTextForms) {
  const std::string bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  EXPECT_EQ(zc::render_uuid(bytes), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // Bytes of the wrong length render as the all-zero uuid rather than throwing, unlike parse_uuid,
  // which throws on bad text.
  EXPECT_EQ(zc::render_uuid("short"), "00000000-0000-0000-0000-000000000000");
  for (const char* text : {"00010203-0405-0607-0809-0a0b0c0d0e0f", "00010203-0405-0607-0809-0A0B0C0D0E0F",
                           "000102030405060708090a0b0c0d0e0f", "{00010203-0405-0607-0809-0a0b0c0d0e0f}"})
    EXPECT_EQ(zc::parse_uuid(text), bytes) << text;
  // 31 and 33 digits, one short of and one beyond the 32 that make 16 bytes.
  for (const char* text : {"000102030405060708090a0b0c0d0e0", "000102030405060708090a0b0c0d0e0f0"})
    EXPECT_THROW(zc::parse_uuid(text), datamodel::InvalidArgument);
  EXPECT_THROW(zc::parse_uuid(nullptr), datamodel::InvalidArgument);
}

// Every prefix and every single-byte change of a valid blob: refused or restored, never read past
// its end (run under ASan).
TEST(Session, RestoreSurvivesEveryCutAndFlip) {
  session::SessionData record;
  record.mutable_auth_data()->set_email("a@b.c");
  record.mutable_auth_data()->set_private_key(std::string(32, 's'));
  record.mutable_auth_token()->set_payload("token");
  const std::string blob = blobOf(record);
  for (size_t n = 0; n <= blob.size(); ++n) {
    // The vector holds no spare byte behind the prefix that belongs to the blob, so ASan catches a
    // read beyond n.
    std::vector<char> exact(blob.begin(), blob.begin() + n);  // a buffer of exactly n bytes
    zc_session_handle h = 0;
    const zc_result_enum code = zc_session_create(&h, exact.data(), exact.size());
    if (n == blob.size()) {
      EXPECT_EQ(code, ZC_RESULT_SUCCESS);
    } else if (n != 0) {
      EXPECT_NE(code, ZC_RESULT_SUCCESS) << n;
    }
    // After a failed restore h is still 0, and destroying that does no more than warn.
    zc_session_destroy(h);
  }
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    changed[i] ^= 0x80;
    zc_session_handle h = 0;
    // The length is unchanged, so a flip anywhere, from the first byte to the last, ends in a
    // failed decryption and one and the same code. No session comes of it, so there is nothing to
    // destroy.
    EXPECT_EQ(zc_session_create(&h, changed.data(), changed.size()), ZC_RESULT_GENERAL_ERROR) << i;
  }
}

TEST(Session, DestroyWhileOtherThreadsUseTheSession) {
  for (int round = 0; round < 20; ++round) {
    zc_session_handle h = 0;
    ASSERT_EQ(zc_session_create(&h, nullptr, 0), ZC_RESULT_SUCCESS);
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
      // Results are ignored, since a call may find the session live or gone. What matters is that
      // a call under way keeps the session usable until it returns.
      users.emplace_back([h] {
        for (int i = 0; i < 50; ++i) {
          zc_session_is_registered(h);
          zc_session_size(h);
          zc_auth_time(h);
        }
      });
    }
    // Comes without a pause, so over the 20 rounds it may fall before, between or during the
    // threads' calls.
    zc_session_destroy(h);
    for (auto& t : users) t.join();
  }
}

}  // namespace
