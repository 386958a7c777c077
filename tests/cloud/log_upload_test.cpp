// The per-session log uploader against a fake log service over TLS on 127.0.0.1, with sessions
// signed in at a fake account service.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FakeAuthService.h"
#include "FakeLogService.h"
#include "TestAuthority.h"
#include "cloud/Crypto.h"
#include "cloud/Session.h"
#include "cloud/zc.h"
#include "connect/session/session_data.pb.h"

// The entry's deprecated uuid field is read to show that text entries leave it unset.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Drives the C logging calls of signed-in sessions and checks what reaches the fake log service.
// The global environment starts both TLS servers and points the library at them through
// environment variables before zc_initialize; teardown shuts the library down before the servers
// go. Log calls queue entries, so the tests flush before they read what arrived, and they read it
// under logs.mutex because the service fills it from other threads. The tests share one service:
// takeEntries drops what an earlier test left, and a test that replaces the accepts predicate puts
// an accept-all one back.
struct UploadWorld : ::testing::Environment {
  void SetUp() override {
    authority = std::make_unique<cloudtest::TestAuthority>(folder, "uploads");
    authServer = std::make_unique<cloudtest::TlsServer>(*authority, std::vector<grpc::Service*>{&auth});
    logServer = std::make_unique<cloudtest::TlsServer>(*authority, std::vector<grpc::Service*>{&logs});
    // setenv copies its arguments, so the temporaries behind c_str() may go at once. The variables
    // must be in place before zc_initialize, whichever moment the library first reads them.
    setenv("ZOLVA_CA_OVERRIDE", authority->caPem().c_str(), 1);
    setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", authServer->address().c_str(), 1);
    setenv("ZOLVA_CONNECT_LOG_TEST_SERVER", logServer->address().c_str(), 1);
    setenv("ZOLVA_SESSION_KEY_FILE", folder.file("session.key").c_str(), 1);
    ASSERT_EQ(zc_initialize("upload-test", "1.0.0"), ZC_RESULT_SUCCESS);
    auth.addAccount("ada@example.org", "correct horse");
  }
  void TearDown() override {
    // The library is shut down while its endpoints still exist; the authority outlives both
    // servers, which were given a reference to it.
    zc_terminate();
    logServer.reset();
    authServer.reset();
  }
  // Declared first and so destroyed last: the authority was built on this folder and the session
  // key file lies in it.
  testsupport::TempDir folder{"zhp-cloud-upload"};
  std::unique_ptr<cloudtest::TestAuthority> authority;
  cloudtest::FakeAuthService auth;
  cloudtest::FakeLogService logs;
  std::unique_ptr<cloudtest::TlsServer> authServer, logServer;
};
// googletest takes ownership of the environment and deletes it, so this pointer is only borrowed.
// Registration happens during static initialisation, before the tests run.
UploadWorld* world = static_cast<UploadWorld*>(::testing::AddGlobalTestEnvironment(new UploadWorld));

std::string lastError() {
  char buffer[256];
  zc_last_errmsg(buffer, sizeof buffer);
  return buffer;
}

struct SignedIn {
  // A constructor cannot use the ASSERT macros, which return from the function; a failed sign-in
  // is recorded here and the test goes on.
  SignedIn() {
    EXPECT_EQ(zc_session_create(&h, nullptr, 0), ZC_RESULT_SUCCESS);
    EXPECT_EQ(zc_user_login(h, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS) << lastError();
  }
  ~SignedIn() { zc_session_destroy(h); }
  // Base64 of the payload is the form in which the log service sees a token, so the result can be
  // compared with logs.tokens.
  std::string tokenText() {
    zc::locked_session s = zc::get_session(h);
    return zc::base64enc(s->token->payload);
  }
  zc_session_handle h = 0;
};

// Takes logs.mutex itself, so a caller that already holds it would deadlock. Entries and streams
// are cleared together, while stats, tokens and the refused count keep growing across tests.
std::vector<commondata::LogEntry> takeEntries() {
  std::lock_guard<std::mutex> lock(world->logs.mutex);
  auto entries = world->logs.entries;
  world->logs.entries.clear();
  world->logs.streams.clear();
  return entries;
}

// An entry passes when its level is not above the session's. At the initial level 0, level 1 is
// dropped yet still reported as success, while 0 and -1 pass; after the level is raised to 2,
// level 2 passes as well.
TEST(LogUpload, TextEntriesPassTheLevelFilterInOrder) {
  takeEntries();
  SignedIn s;
  EXPECT_EQ(zc_log_get_level(s.h), 0);
  EXPECT_EQ(zc_log_text(s.h, 1, 11, "filtered"), ZC_RESULT_SUCCESS);
  EXPECT_EQ(zc_log_text(s.h, 0, 12, "error level"), ZC_RESULT_SUCCESS);
  EXPECT_EQ(zc_log_text(s.h, -1, 13, "quiet level"), ZC_RESULT_SUCCESS);
  // Values on either side of the allowed range are refused and leave the level as it was.
  EXPECT_EQ(zc_log_set_level(s.h, 3), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "invalid log level");
  EXPECT_EQ(zc_log_set_level(s.h, -2), ZC_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(zc_log_set_level(s.h, 2), ZC_RESULT_SUCCESS);
  EXPECT_EQ(zc_log_text(s.h, 2, 14, "debug level"), ZC_RESULT_SUCCESS);
  ASSERT_EQ(zc_log_flush(s.h), ZC_RESULT_SUCCESS);

  const auto entries = takeEntries();
  ASSERT_EQ(entries.size(), 3u);
  const char* texts[] = {"error level", "quiet level", "debug level"};
  const int64_t now = zc::time_now();
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].description(), texts[i]);
    // The codes 12, 13 and 14 follow the order of the calls; 11 belonged to the filtered entry, so
    // a leaked or reordered entry would show here.
    EXPECT_EQ(entries[i].error_code(), static_cast<int>(12 + i));
    EXPECT_EQ(entries[i].origin(), commondata::LIB_ZC);
    EXPECT_NEAR(static_cast<double>(entries[i].epoch_sec()), static_cast<double>(now), 5.0);
    EXPECT_GE(entries[i].epoch_nano(), 0);
    EXPECT_LT(entries[i].epoch_nano(), 1000000000);
    EXPECT_TRUE(entries[i].uuid().empty());
  }
  // takeEntries has released the mutex by now, so it can be locked again. The last token recorded
  // must be this session's, since it made the latest upload.
  std::lock_guard<std::mutex> lock(world->logs.mutex);
  EXPECT_EQ(world->logs.tokens.back(), s.tokenText());
}

// A caller's timestamp survives only if it is fresh. The first entry keeps its 123 nanoseconds,
// while the second, with no time set, arrives stamped with the present.
TEST(LogUpload, CallerEntriesKeepTheirFieldsAndTimeWhenCurrent) {
  takeEntries();
  SignedIn s;
  commondata::LogEntry current;
  current.set_epoch_sec(zc::time_now());
  current.set_epoch_nano(123);
  current.set_measurement_uuid(std::string(16, '\x42'));
  commondata::LogEntry stale;
  stale.set_description("no time");
  for (const auto& e : {current, stale}) {
    const std::string bytes = e.SerializeAsString();
    ASSERT_EQ(zc_log_bin(s.h, 0, bytes.data(), static_cast<int32_t>(bytes.size())), ZC_RESULT_SUCCESS);
  }
  // The length byte promises five bytes and only one follows, so the record cannot be parsed.
  const std::string garbage = "\x0a\x05\x01";
  EXPECT_EQ(zc_log_bin(s.h, 0, garbage.data(), static_cast<int32_t>(garbage.size())), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(zc_log_bin(s.h, 0, nullptr, 4), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "nullptr argument");
  EXPECT_EQ(zc_log_text(s.h, 0, 0, nullptr), ZC_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(zc_log_flush(s.h), ZC_RESULT_SUCCESS);
  const auto entries = takeEntries();
  // Exactly two entries also shows that the refused calls queued nothing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].epoch_nano(), 123);
  EXPECT_EQ(entries[0].measurement_uuid(), std::string(16, '\x42'));
  EXPECT_NEAR(static_cast<double>(entries[1].epoch_sec()), static_cast<double>(zc::time_now()), 5.0);
}

// The order of the checks differs between calls: zc_log_bin asks for a token before it looks at
// the level, whereas zc_log_text applies the filter first and reports a dropped entry as success
// even without a token.
TEST(LogUpload, SessionWithoutTokenIsRefused) {
  zc_session_handle h = 0;
  ASSERT_EQ(zc_session_create(&h, nullptr, 0), ZC_RESULT_SUCCESS);
  commondata::LogEntry e;
  // An entry with no fields serialises to zero bytes, but data() is still not null, so the missing
  // token is what refuses the call.
  const std::string bytes = e.SerializeAsString();
  EXPECT_EQ(zc_log_bin(h, 2, bytes.data(), 0), ZC_RESULT_NOT_READY);  // even when filtered
  EXPECT_EQ(zc_log_text(h, 2, 0, "filtered"), ZC_RESULT_SUCCESS);
  EXPECT_EQ(zc_log_text(h, 0, 0, "sent"), ZC_RESULT_NOT_READY);
  EXPECT_EQ(zc_log_event(h, "event", 0, nullptr), ZC_RESULT_NOT_READY);
  EXPECT_EQ(zc_log_flush(h), ZC_RESULT_SUCCESS);  // never uploaded
  zc_session_destroy(h);
  EXPECT_EQ(zc_log_text(h, 0, 0, "gone"), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(zc_log_get_level(0), 0);
}

// Pairs go in as b=1, a="text", b=2.5 and the long key. They come out sorted as a, b and the long
// key, with the later b replacing the earlier one in both type and value.
TEST(LogUpload, EventsHoldOnePairPerKeyInKeyOrder) {
  SignedIn s;
  const std::string longKey(3000, 'k');
  zc_key_variant_value pairs[4] = {};
  pairs[0].key = "b";
  pairs[0].type = ZC_VARIANT_INT;
  pairs[0].value.i = 1;
  pairs[1].key = "a";
  pairs[1].type = ZC_VARIANT_STRING;
  pairs[1].value.s = "text";
  pairs[2].key = "b";
  pairs[2].type = ZC_VARIANT_FLOAT;
  pairs[2].value.f = 2.5f;
  pairs[3].key = longKey.c_str();
  pairs[3].type = ZC_VARIANT_INT;
  pairs[3].value.i = 7;
  ASSERT_EQ(zc_log_event(s.h, "started", 4, pairs), ZC_RESULT_SUCCESS);
  ASSERT_EQ(zc_log_event(s.h, "empty", 0, nullptr), ZC_RESULT_SUCCESS);
  // An unknown type is refused, and its number is appended to the message.
  pairs[0].type = static_cast<ZC_VARIANT>(7);
  EXPECT_EQ(zc_log_event(s.h, "bad", 1, pairs), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "unsupported ZC_VARIANT7");
  pairs[0].type = ZC_VARIANT_INT;
  pairs[0].key = nullptr;
  EXPECT_EQ(zc_log_event(s.h, "bad", 1, pairs), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "nullptr string");
  EXPECT_EQ(zc_log_event(s.h, "bad", -1, pairs), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(zc_log_event(s.h, "bad", 1, nullptr), ZC_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(zc_log_event(s.h, nullptr, 0, nullptr), ZC_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(zc_log_flush(s.h), ZC_RESULT_SUCCESS);

  // The lock is held to the end because event refers into stats. That list is not cleared between
  // tests, so positions are counted from its back: the last is "empty" and the one before it
  // "started", which also shows that no "bad" event got through.
  std::lock_guard<std::mutex> lock(world->logs.mutex);
  ASSERT_GE(world->logs.stats.size(), 2u);
  const auto& event = world->logs.stats[world->logs.stats.size() - 2];
  EXPECT_EQ(event.name(), "started");
  EXPECT_EQ(event.uuid().size(), 16u);
  ASSERT_EQ(event.kv_pairs_size(), 3);
  EXPECT_EQ(event.kv_pairs(0).key(), "a");
  EXPECT_EQ(event.kv_pairs(0).string_val(), "text");
  EXPECT_EQ(event.kv_pairs(1).key(), "b");
  EXPECT_EQ(event.kv_pairs(1).float_val(), 2.5f);
  // The key of 3000 characters is cut to 2048 rather than refused.
  EXPECT_EQ(event.kv_pairs(2).key(), std::string(2048, 'k'));
  EXPECT_EQ(world->logs.stats.back().kv_pairs_size(), 0);
}

TEST(LogUpload, LargeEntriesAreStreamedInBlocks) {
  takeEntries();
  SignedIn s;
  // Sizes of the serialised entries: at the limit (one unary call), one byte above, and 10 MiB.
  for (const size_t size : {size_t{3145728}, size_t{3145729}, size_t{10485760}}) {
    commondata::LogEntry entry;
    entry.set_epoch_sec(zc::time_now());
    // A first guess at the padding: 6 bytes for epoch_sec, 4 for the length and 2 for the tag.
    entry.set_waveform_uuid(std::string(size - 6 - 4 - 2, 'w'));  // 2-byte tag + 4-byte length
    std::string bytes = entry.SerializeAsString();
    // The second pass measures the real overhead, total minus padding, and fills the rest exactly.
    // This holds because the padding stays between 2^21 and 2^28 bytes, where the length prefix
    // keeps its 4 bytes.
    entry.set_waveform_uuid(std::string(size - (bytes.size() - entry.waveform_uuid().size()), 'w'));
    // An entry more than a second old is stamped anew, nanoseconds and all, which changes its
    // size; so it is stamped last, into memory already written, to hand it over at once even
    // on a loaded machine.
    bytes.assign(size, '\0');
    entry.set_epoch_sec(zc::time_now());
    // A later second does not change the encoded length of epoch_sec, so the size still fits.
    ASSERT_EQ(entry.ByteSizeLong(), size);
    ASSERT_TRUE(entry.SerializeToArray(bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_EQ(zc_log_bin(s.h, 0, bytes.data(), static_cast<int32_t>(bytes.size())), ZC_RESULT_SUCCESS);
  }
  ASSERT_EQ(zc_log_flush(s.h), ZC_RESULT_SUCCESS);
  std::lock_guard<std::mutex> lock(world->logs.mutex);
  // The entry at the limit counts among the entries but leaves no stream.
  ASSERT_EQ(world->logs.entries.size(), 3u);
  ASSERT_EQ(world->logs.streams.size(), 2u);
  const auto& odd = world->logs.streams[0];
  // 3145729 bytes are 96 blocks of 32768 plus one byte, hence 97 chunks.
  ASSERT_EQ(odd.chunkSizes.size(), 97u);
  EXPECT_EQ(odd.chunkSizes[95], 32768u);
  EXPECT_EQ(odd.chunkSizes[96], 1u);
  for (int32_t total : odd.totalSizes) EXPECT_EQ(total, 3145729);
  const auto& big = world->logs.streams[1];
  EXPECT_EQ(big.chunkSizes.size(), 320u);  // 10 MiB in whole blocks, no empty block after them
  EXPECT_EQ(big.bytes.size(), 10485760u);
  // Cleared by hand, since takeEntries would lock the mutex already held here.
  world->logs.entries.clear();
  world->logs.streams.clear();
}

TEST(LogUpload, RefreshInTheMiddleOfUploadsLosesNothing) {
  takeEntries();
  SignedIn s;
  // The service takes only the session's current token.
  {
    std::lock_guard<std::mutex> lock(world->logs.mutex);
    // Captures the handle, not the session, and looks it up on each call, so a session that is
    // gone means a refusal and the token compared is the one after any refresh.
    world->logs.accepts = [h = s.h](const std::string& token) {
      const auto session = zc::find_session(h);
      return session && token == zc::base64enc(session->token->payload);
    };
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(zc_log_text(s.h, 0, i, "before"), ZC_RESULT_SUCCESS);
  // The first five must arrive before the refresh; one still under way would carry the old token
  // and be refused.
  ASSERT_EQ(zc_log_flush(s.h), ZC_RESULT_SUCCESS);
  ASSERT_EQ(zc_auth_refresh(s.h), ZC_RESULT_SUCCESS) << lastError();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(zc_log_text(s.h, 0, i, "after"), ZC_RESULT_SUCCESS);
  EXPECT_EQ(zc_log_flush(s.h), ZC_RESULT_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(world->logs.mutex);
    world->logs.accepts = [](const std::string&) { return true; };
    EXPECT_EQ(world->logs.refused, 0);
  }
  EXPECT_EQ(takeEntries().size(), 10u);
}

// A refused upload keeps its entry queued. The first flush reports the failure, the second finds
// the entry delivered and no longer repeats the error.
TEST(LogUpload, FlushReportsAFailedAttemptOnce) {
  takeEntries();
  SignedIn s;
  {
    std::lock_guard<std::mutex> lock(world->logs.mutex);
    // The counter lives inside the lambda, which must be mutable to change it: n++ > 0 is false on
    // the first call and true from then on.
    world->logs.accepts = [n = 0](const std::string&) mutable { return n++ > 0; };  // refuse the first try
  }
  ASSERT_EQ(zc_log_text(s.h, 0, 1, "retried"), ZC_RESULT_SUCCESS);
  EXPECT_EQ(zc_log_flush(s.h), ZC_RESULT_NETWORK_ERROR);
  EXPECT_EQ(zc_log_flush(s.h), ZC_RESULT_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(world->logs.mutex);
    world->logs.accepts = [](const std::string&) { return true; };
  }
  const auto entries = takeEntries();
  ASSERT_EQ(entries.size(), 1u);  // delivered by the second attempt
  EXPECT_EQ(entries[0].description(), "retried");
}

// One session that several threads upload through and refresh while other sessions sign in, then
// destroyed while they still run: every upload before the destruction arrives with a token the
// account service issued, and nothing races (TSan build).
TEST(LogUpload, UploadsRefreshesAndSignInsFromSeveralThreads) {
  takeEntries();
  {
    std::lock_guard<std::mutex> lock(world->logs.mutex);
    // An earlier test has the service refuse a token, so the count starts again from zero.
    world->logs.refused = 0;
    world->logs.accepts = [](const std::string& token) {
      // Tokens from before a refresh count too, because an upload may have picked up its token
      // just before the change.
      for (const std::string& payload : world->auth.issuedPayloads())
        if (token == zc::base64enc(payload)) return true;
      return false;
    };
  }
  auto s = std::make_unique<SignedIn>();
  const zc_session_handle h = s->h;
  // Returns the threads still running, so that the second phase can destroy the session under
  // them. Once that may happen, INVALID_ARGUMENT is as good an outcome as success.
  const auto run = [h](bool destroyed) {
    const auto allowed = [destroyed](zc_result_enum code) {
      return code == ZC_RESULT_SUCCESS || (destroyed && code == ZC_RESULT_INVALID_ARGUMENT);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // The captures are copies because run returns, and its locals end, while the threads go on.
      threads.emplace_back([allowed, h, t] {
        for (int i = 0; i < 20; ++i) EXPECT_PRED1(allowed, zc_log_text(h, 0, t, "while the token changes"));
      });
    }
    threads.emplace_back([allowed, h] {
      for (int i = 0; i < 4; ++i) {
        EXPECT_PRED1(allowed, zc_auth_refresh(h));
        zc_auth_time(h);
        zc_session_size(h);
      }
    });
    // Sign-ins of other sessions at the same time share the channels and the service key.
    threads.emplace_back([] {
      for (int i = 0; i < 2; ++i) {
        SignedIn other;
        EXPECT_EQ(zc_log_text(other.h, 0, i, "from another session"), ZC_RESULT_SUCCESS);
      }
    });
    return threads;
  };
  for (auto& t : run(false)) t.join();
  EXPECT_EQ(zc_log_flush(h), ZC_RESULT_SUCCESS);
  // The other sessions' entries may still be on their way when those sessions end.
  size_t ours = 0;
  // Adds a bool as 0 or 1. Two threads with 20 entries each give 40.
  for (const auto& entry : takeEntries()) ours += entry.description() == "while the token changes";
  EXPECT_EQ(ours, 40u);
  {
    std::lock_guard<std::mutex> lock(world->logs.mutex);
    EXPECT_EQ(world->logs.refused, 0);
  }

  auto threads = run(true);
  // Gives the threads time to get going; the checks hold wherever the destruction falls.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.reset();  // destroys the session while the threads still use it
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(world->logs.mutex);
    world->logs.accepts = [](const std::string&) { return true; };
  }
  takeEntries();
}

// Three threads mix uploads with flushes at i = 0, 10 and 20 while the session goes away. A call
// sees either a live session or an invalid handle; the flush result is ignored, as it may depend
// on an upload that was cut off.
TEST(LogUpload, UploadsAndDestructionFromSeveralThreads) {
  for (int round = 0; round < 3; ++round) {
    auto s = std::make_unique<SignedIn>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([h = s->h, t] {
        for (int i = 0; i < 30; ++i) {
          const zc_result_enum code = zc_log_text(h, 0, t, "concurrent");
          EXPECT_TRUE(code == ZC_RESULT_SUCCESS || code == ZC_RESULT_INVALID_ARGUMENT);
          if (i % 10 == 0) zc_log_flush(h);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.reset();  // destroys the session while the threads upload
    for (auto& t : threads) t.join();
  }
  takeEntries();
}

}  // namespace
