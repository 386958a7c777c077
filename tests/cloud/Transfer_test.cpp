#include "cloud/Transfer.h"
#include "cloud/zc.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "HttpsBlobServer.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using zc::ObjectMetadata;

const unsigned char kUuid[16] = {0x5e, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 0xe5};

std::string sha256(const void* data, size_t size) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, static_cast<const unsigned char*>(data), size);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::vector<char> randomBytes(size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  std::mt19937 engine(seed);
  for (char& b : bytes) b = static_cast<char>(engine());
  return bytes;
}

ObjectMetadata meta(uint64_t size) {
  return ObjectMetadata("owner", datamodel::Uuid(kUuid), datamodel::Uuid(nullptr), size, {{"kind", "test"}});
}

std::string lastError() {
  char text[512];
  zc::get_last_error(text, sizeof text);
  return text;
}

// Waits for the end with a generous bound; returns the final state.
zc_sync_state finish(zc::Transfer& transfer) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!transfer.state().finished && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  transfer.wait();
  return transfer.state();
}

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(zc_initialize("transfer-test", "1.0.0"), ZC_RESULT_SUCCESS);
    ASSERT_EQ(zc_log_set_callback(ZC_LOG_DEBUG, &TransferTest::keepDiagnostic), ZC_RESULT_SUCCESS);
    s_dir = new testsupport::TempDir("zhp-transfer");
    s_served = s_dir->path() / "served";
    std::filesystem::create_directory(s_served);
    const cloudtest::Credentials trusted = cloudtest::makeCredentials(s_dir->path(), "trusted");
    s_untrusted = new cloudtest::Credentials(cloudtest::makeCredentials(s_dir->path(), "other"));
    // Transfers trust this authority alone, as they would a service's test authority.
    setenv("ZOLVA_CA_OVERRIDE", cloudtest::readFile(trusted.ca).c_str(), 1);
    s_server = new cloudtest::HttpsBlobServer(s_served, trusted);
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_untrusted;
    delete s_dir;
    zc_log_set_callback(ZC_LOG_QUIET, nullptr);
    zc_terminate();
  }

  static void keepDiagnostic(log_level, const char* message) {
    std::lock_guard<std::mutex> guard(s_diagnostics_lock);
    s_diagnostics.emplace_back(message);
  }
  static std::vector<std::string> diagnostics() {
    std::lock_guard<std::mutex> guard(s_diagnostics_lock);
    return s_diagnostics;
  }

  static void serve(const std::string& name, const std::vector<char>& bytes) {
    std::ofstream(s_served / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string url(const std::string& path) { return s_server->url(path); }

  static testsupport::TempDir* s_dir;
  static std::filesystem::path s_served;
  static cloudtest::Credentials* s_untrusted;
  static cloudtest::HttpsBlobServer* s_server;
  static std::mutex s_diagnostics_lock;
  static std::vector<std::string> s_diagnostics;
};

testsupport::TempDir* TransferTest::s_dir = nullptr;
std::filesystem::path TransferTest::s_served;
cloudtest::Credentials* TransferTest::s_untrusted = nullptr;
cloudtest::HttpsBlobServer* TransferTest::s_server = nullptr;
std::mutex TransferTest::s_diagnostics_lock;
std::vector<std::string> TransferTest::s_diagnostics;

struct HashingSink {
  crypto_hash_sha256_state state;
  uint64_t bytes = 0;
  static int consume(const void* data, int count, void* user) {
    auto* self = static_cast<HashingSink*>(user);
    crypto_hash_sha256_update(&self->state, static_cast<const unsigned char*>(data), static_cast<size_t>(count));
    self->bytes += static_cast<uint64_t>(count);
    return count;
  }
  std::string digest() {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  }
};

TEST_F(TransferTest, DownloadsALargeBlobIntoMemoryAndThroughACallback) {
  const size_t size = size_t(64) << 20;
  const std::vector<char> blob = randomBytes(size, 64);
  const std::string expected = sha256(blob.data(), blob.size());
  serve("large.bin", blob);

  zc::DirectDownloader direct(url("/blob/large.bin"), meta(size));
  HashingSink sink;
  crypto_hash_sha256_init(&sink.state);
  zc::CallbackDownloader callback(url("/blob/large.bin"), meta(size), &HashingSink::consume, &sink);
  direct.start();
  callback.start();

  const zc_sync_state state = finish(direct);
  EXPECT_EQ(state.result, ZC_RESULT_SUCCESS) << lastError();
  EXPECT_EQ(state.direction, ZC_SYNC_DIRECTION_DOWNLOAD);
  EXPECT_FLOAT_EQ(state.progress, 1.0f);
  EXPECT_EQ(std::memcmp(state.uuid, kUuid, 16), 0);
  const zc_sync_object* object = direct.checkout();
  ASSERT_NE(object, nullptr);
  ASSERT_NE(object->data, nullptr);
  EXPECT_EQ(object->size, size);
  EXPECT_EQ(sha256(object->data, object->size), expected);
  ASSERT_EQ(object->num_tags, 1);
  EXPECT_STREQ(object->tags[0].key, "kind");
  EXPECT_EQ(direct.checkout(), object) << "a second checkout gives the same object";

  EXPECT_EQ(finish(callback).result, ZC_RESULT_SUCCESS) << lastError();
  EXPECT_EQ(sink.bytes, size);
  EXPECT_EQ(sink.digest(), expected);
  const zc_sync_object* streamed = callback.checkout();
  ASSERT_NE(streamed, nullptr);
  EXPECT_EQ(streamed->data, nullptr) << "the bytes went to the function";
  EXPECT_EQ(streamed->size, size);
}

struct Source {
  const std::vector<char>* bytes;
  size_t position = 0;
  static int fill(void* buffer, int count, void* user) {
    auto* self = static_cast<Source*>(user);
    std::memcpy(buffer, self->bytes->data() + self->position, static_cast<size_t>(count));
    self->position += static_cast<size_t>(count);
    return count;
  }
};

TEST_F(TransferTest, UploadsArriveIntact) {
  const std::vector<char> blob = randomBytes((size_t(3) << 20) + 17, 3);
  zc::DirectUploader direct(url("/upload/direct.bin"), meta(blob.size()), blob);
  Source source{&blob};
  zc::CallbackUploader callback(url("/upload/callback.bin"), meta(blob.size()), &Source::fill, &source);
  direct.start();
  callback.start();
  for (zc::Transfer* transfer : {static_cast<zc::Transfer*>(&direct), static_cast<zc::Transfer*>(&callback)}) {
    const zc_sync_state state = finish(*transfer);
    EXPECT_EQ(state.result, ZC_RESULT_SUCCESS) << lastError();
    EXPECT_EQ(state.direction, ZC_SYNC_DIRECTION_UPLOAD);
    EXPECT_FLOAT_EQ(state.progress, 1.0f);
    EXPECT_EQ(transfer->checkout(), nullptr);
  }
  for (const char* name : {"direct.bin", "callback.bin"}) {
    const std::string arrived = testsupport::readText(s_served / name);
    EXPECT_EQ(sha256(arrived.data(), arrived.size()), sha256(blob.data(), blob.size())) << name;
  }
}

// What the server answers, against the size the metadata declares.
TEST_F(TransferTest, DownloadOutcomes) {
  serve("small.bin", randomBytes(5000, 5));
  struct Case {
    const char* path;
    uint64_t declared;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"/blob/small.bin", 5000, ZC_RESULT_SUCCESS},
      {"/blob/small.bin", 5001, ZC_RESULT_VALIDATION_FAILED},  // shorter than declared
      {"/blob/small.bin", 4999, ZC_RESULT_VALIDATION_FAILED},  // longer than declared
      {"/blob/small.bin", 1, ZC_RESULT_VALIDATION_FAILED},
      // The body ends before its Content-Length, which matches the metadata, and the server closes.
      {"/cut/5000-3000", 5000, ZC_RESULT_VALIDATION_FAILED},
      {"/cut/5000-0", 5000, ZC_RESULT_VALIDATION_FAILED},
      // As many bytes as declared arrive, but the server announced more and hung up.
      {"/cut/7000-5000", 5000, ZC_RESULT_VALIDATION_FAILED},
      // The body runs past its Content-Length: the object is the announced bytes, which are more
      // or fewer than declared.
      {"/cut/5000-7000", 7000, ZC_RESULT_VALIDATION_FAILED},
      {"/cut/5000-7000", 4000, ZC_RESULT_VALIDATION_FAILED},
      // Bytes past the Content-Length are not part of the response, so they never reach the caller.
      {"/cut/5000-7000", 5000, ZC_RESULT_SUCCESS},
      {"/blob/missing.bin", 10, ZC_RESULT_NON_EXISTENT},
      {"/status/404", 10, ZC_RESULT_NON_EXISTENT},
      {"/status/302", 10, ZC_RESULT_NON_EXISTENT},
      {"/status/503", 10, ZC_RESULT_NETWORK_ERROR},
      {"/status/500", 10, ZC_RESULT_NETWORK_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " declared " + std::to_string(c.declared));
    zc::DirectDownloader direct(url(c.path), meta(c.declared));
    direct.start();
    EXPECT_EQ(finish(direct).result, c.result) << lastError();
    EXPECT_EQ(direct.checkout() != nullptr, c.result == ZC_RESULT_SUCCESS);
    if (c.result != ZC_RESULT_SUCCESS) {
      EXPECT_EQ(lastError().find("sig="), std::string::npos) << lastError();
    }

    // The caller's function never sees a byte beyond the declared size.
    HashingSink sink;
    crypto_hash_sha256_init(&sink.state);
    zc::CallbackDownloader callback(url(c.path), meta(c.declared), &HashingSink::consume, &sink);
    callback.start();
    EXPECT_EQ(finish(callback).result, c.result);
    EXPECT_LE(sink.bytes, c.declared);
  }
  // The signature of a URL is a credential: no diagnostic line carries it.
  const std::vector<std::string> lines = diagnostics();
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.find("sig="), std::string::npos) << line;
}

TEST_F(TransferTest, CallbackResultsEndTheTransfer) {
  serve("five.bin", randomBytes(5000, 7));
  struct Case {
    const char* name;
    bool upload;
    int (*function)(void*, int, void*);
    int32_t result;
  };
  const auto downloadWith = [](int (*f)(const void*, int, void*)) {
    return reinterpret_cast<int (*)(void*, int, void*)>(f);
  };
  const std::vector<Case> cases = {
      {"download returns -42", false, downloadWith([](const void*, int, void*) { return -42; }), 42},
      {"download consumes half", false, downloadWith([](const void*, int count, void*) { return count / 2; }),
       ZC_RESULT_CALLBACK_ERROR},
      {"upload returns -7", true, [](void*, int, void*) { return -7; }, 7},
      {"upload gives more", true, [](void* b, int count, void*) { return std::memset(b, 0, count), count + 1; },
       ZC_RESULT_CALLBACK_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<zc::Transfer> transfer;
    if (c.upload)
      transfer = std::make_unique<zc::CallbackUploader>(url("/upload/cb.bin"), meta(5000), c.function, nullptr);
    else
      transfer = std::make_unique<zc::CallbackDownloader>(
          url("/blob/five.bin"), meta(5000), reinterpret_cast<int (*)(const void*, int, void*)>(c.function), nullptr);
    transfer->start();
    EXPECT_EQ(finish(*transfer).result, c.result);
    EXPECT_EQ(transfer->checkout(), nullptr);
  }

  // An upload that declares more than the uploader holds.
  zc::DirectUploader shortOfBytes(url("/upload/short.bin"), meta(1000), std::vector<char>(600, 'x'));
  shortOfBytes.start();
  EXPECT_EQ(finish(shortOfBytes).result, ZC_RESULT_INVALID_ARGUMENT);
}

TEST_F(TransferTest, AStalledResponseTimesOut) {
  zc::DirectDownloader stalled(url("/stall/100000"), meta(100000));
  stalled.set_timeouts({std::chrono::milliseconds(10000), std::chrono::seconds(1)});
  const auto begin = Clock::now();
  stalled.start();
  const zc_sync_state state = finish(stalled);
  EXPECT_EQ(state.result, ZC_RESULT_TIMEOUT) << lastError();
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(stalled.checkout(), nullptr);
}

// Cancellation must not wait for data or for the stall time-out (a minute by default).
TEST_F(TransferTest, CancelEndsTheRequestAtOnceWhetherDataFlowsOrNot) {
  for (const char* path : {"/trickle/10000000", "/stall/10000000"}) {
    SCOPED_TRACE(path);
    zc::DirectDownloader download(url(path), meta(10000000));
    download.start();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (download.state().progress <= 0.0f && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(download.state().progress, 0.0f) << "the request should have begun";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto begin = Clock::now();
    download.cancel();
    download.wait();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
    const zc_sync_state state = download.state();
    EXPECT_TRUE(state.finished);
    EXPECT_EQ(state.result, ZC_RESULT_CANCELLATION);
    EXPECT_EQ(download.checkout(), nullptr);
  }

  std::vector<char> blob(1 << 20, 'u');
  zc::DirectUploader early(url("/upload/early.bin"), meta(blob.size()), blob);
  early.cancel();
  early.start();
  EXPECT_EQ(finish(early).result, ZC_RESULT_CANCELLATION);

  // Destroying a running transfer cancels it and returns once it has stopped.
  auto running = std::make_unique<zc::DirectDownloader>(url("/stall/1000"), meta(1000));
  running->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto begin = Clock::now();
  running.reset();
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
}

TEST_F(TransferTest, RefusesOtherProtocolsAndUntrustedServers) {
  cloudtest::HttpsBlobServer untrusted(s_served, *s_untrusted);
  serve("t.bin", randomBytes(100, 1));
  const std::vector<std::string> urls = {
      "file:///etc/hostname",    "http://127.0.0.1:" + std::to_string(s_server->port()) + "/blob/t.bin",
      "ftp://127.0.0.1:1/t.bin", untrusted.url("/blob/t.bin"),
      "not a url at all",
  };
  for (const std::string& u : urls) {
    SCOPED_TRACE(u);
    HashingSink sink;
    crypto_hash_sha256_init(&sink.state);
    zc::CallbackDownloader download(u, meta(100), &HashingSink::consume, &sink);
    download.start();
    EXPECT_EQ(finish(download).result, ZC_RESULT_THIRD_PARTY_ERROR);
    EXPECT_EQ(sink.bytes, 0u);
    EXPECT_EQ(lastError().rfind("transfer failed, with libcurl error \"", 0), 0u) << lastError();
  }
}

TEST_F(TransferTest, StartsOnceAndReportsAnUnstartedState) {
  serve("once.bin", randomBytes(10, 2));
  zc::DirectDownloader download(url("/blob/once.bin"), meta(10));
  zc_sync_state state = download.state();
  EXPECT_FALSE(state.finished);
  EXPECT_EQ(state.progress, 0.0f);
  EXPECT_EQ(state.result, 0);
  download.wait();  // never started: returns at once
  EXPECT_EQ(download.checkout(), nullptr);

  download.start();
  EXPECT_EQ(testsupport::errorText([&] { download.start(); }), "a transfer can only be started once");
  EXPECT_EQ(finish(download).result, ZC_RESULT_SUCCESS);
  EXPECT_EQ(testsupport::errorText([&] { download.start(); }), "a transfer can only be started once");
}

TEST_F(TransferTest, SignedUrlsReachNoErrorTextBeyondTheirPath) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"https://storage.example:8443/bucket/obj?X-Signature=abc&exp=1", "https://storage.example:8443/bucket/obj"},
      {"https://user:secret@host.example/p#frag", "https://host.example/p"},
      {"https://host.example", "https://host.example/"},
      {"", "(unreadable url)"},
      {"no scheme at all?sig=1", "no scheme at all"},
      {"https://u:p@bad host/x?sig=1", "https://bad host/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(zc::url_for_logs(c.url), c.shown) << c.url;

  // libcurl refuses a URL this long at set-up; the error names the path only.
  const std::string huge = "https://127.0.0.1/bucket/obj?sig=TOPSECRET" + std::string(9 << 20, 'x');
  zc::DirectDownloader download(huge, meta(10));
  const std::string text = testsupport::errorText([&] { download.start(); });
  EXPECT_EQ(text.rfind("failed to set url https://127.0.0.1/bucket/obj, got libcurl error \"", 0), 0u)
      << text.substr(0, 200);
  EXPECT_EQ(text.find("TOPSECRET"), std::string::npos);
  EXPECT_FALSE(download.state().finished);
}

// Many transfers at once, watched and cancelled from other threads (for ThreadSanitizer).
TEST_F(TransferTest, ConcurrentTransfersStayApart) {
  const std::vector<char> blob = randomBytes(1 << 20, 9);
  serve("shared.bin", blob);
  const std::string expected = sha256(blob.data(), blob.size());
  std::vector<std::unique_ptr<zc::DirectDownloader>> downloads;
  for (int i = 0; i < 8; ++i) {
    downloads.push_back(std::make_unique<zc::DirectDownloader>(
        url(i % 4 == 3 ? "/trickle/1000000" : "/blob/shared.bin"), meta(i % 4 == 3 ? 1000000 : blob.size())));
    downloads.back()->start();
  }
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop)
      for (auto& d : downloads) (void)d->state();
  });
  for (int i = 3; i < 8; i += 4) downloads[static_cast<size_t>(i)]->cancel();
  for (int i = 0; i < 8; ++i) {
    const zc_sync_state state = finish(*downloads[static_cast<size_t>(i)]);
    if (i % 4 == 3) {
      EXPECT_EQ(state.result, ZC_RESULT_CANCELLATION);
    } else {
      ASSERT_EQ(state.result, ZC_RESULT_SUCCESS) << lastError();
      const zc_sync_object* object = downloads[static_cast<size_t>(i)]->checkout();
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(sha256(object->data, object->size), expected);
    }
  }
  stop = true;
  watcher.join();
}

}  // namespace
