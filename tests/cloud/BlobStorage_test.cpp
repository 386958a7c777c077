// The blob storage client end to end: a fake storage service over TLS on 127.0.0.1 hands out URLs of
// a local HTTPS blob server, and uploads, listings, lookups, downloads and deletion run through them,
// for a session signed in through the flat interface at a fake account service on the same server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeAuthService.h"
#include "FakeBlobService.h"
#include "HttpsBlobServer.h"
#include "cloud/BlobStorage.h"
#include "cloud/Endpoints.h"
#include "cloud/Session.h"
#include "cloud/zc.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using datamodel::Uuid;

// Guards g_diagnostics, because the client may log from threads of its own while a test searches
// the lines.
std::mutex g_diagnosticsLock;
// The lines gather over the whole run and are not cleared between tests, so a test has to look for
// text that is specific to its own case.
std::vector<std::string> g_diagnostics;

// Copies the text, since the pointer is the caller's and need not stay valid after the call.
void keepDiagnostic(log_level, const char* message) {
  std::lock_guard<std::mutex> guard(g_diagnosticsLock);
  g_diagnostics.emplace_back(message);
}

// True if a line logged so far contains the text; the line need not equal it.
bool diagnosed(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_diagnosticsLock);
  for (const std::string& line : g_diagnostics)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Brings up the servers and the client once for the whole run. Each step feeds the next: the
// certificates are needed by both servers, the HTTPS port goes into the URLs the blob service
// hands out, and the port of the gRPC server goes into the environment before the client is
// initialised.
struct BlobWorld : ::testing::Environment {
  void SetUp() override {
    served = folder.path() / "served";
    std::filesystem::create_directory(served);
    credentials = cloudtest::makeCredentials(folder.path(), "blobs");
    https = std::make_unique<cloudtest::HttpsBlobServer>(served, credentials);
    service = std::make_unique<cloudtest::FakeBlobService>("https://127.0.0.1:" + std::to_string(https->port()));
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({cloudtest::readFile(credentials.key), cloudtest::readFile(credentials.cert)});
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free one. The variable is filled by BuildAndStart, so it must
    // not be read before that; it is still 0 if binding failed, which the assertion below catches.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
    builder.RegisterService(service.get());
    // Both services share one server, so the two server variables below carry the same address.
    builder.RegisterService(&accounts);
    server = builder.BuildAndStart();
    ASSERT_TRUE(server && port > 0);
    accounts.addAccount("ada@example.org", "correct horse");
    // This variable holds the text of the certificate itself, while the one for the session key
    // holds a path. All four are set before zc_initialize, so it does not matter whether the
    // client reads them there or at its first call.
    setenv("ZOLVA_CA_OVERRIDE", cloudtest::readFile(credentials.ca).c_str(), 1);
    setenv("ZOLVA_CONNECT_BLOB_TEST_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    setenv("ZOLVA_CONNECT_AUTH_TEST_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    setenv("ZOLVA_SESSION_KEY_FILE", (folder.path() / "session.key").c_str(), 1);
    ASSERT_EQ(zc_initialize("blob-test", "1.0.0"), ZC_RESULT_SUCCESS);
    ASSERT_EQ(zc_log_set_callback(ZC_LOG_DEBUG, &keepDiagnostic), ZC_RESULT_SUCCESS);
  }
  void TearDown() override {
    // The client stops first, while its servers still answer. The gRPC server is destroyed here as
    // well, ahead of the service objects it was given by pointer.
    zc_terminate();
    server->Shutdown();
    server.reset();
    https.reset();
  }
  testsupport::TempDir folder{"zhp-cloud-blobs"};
  std::filesystem::path served;
  cloudtest::Credentials credentials;
  std::unique_ptr<cloudtest::HttpsBlobServer> https;
  std::unique_ptr<cloudtest::FakeBlobService> service;
  cloudtest::FakeAuthService accounts;
  std::unique_ptr<grpc::Server> server;
};
// Google Test takes ownership of the environment and deletes it, so nothing here may. The pointer
// gives the tests access to the fake services; SetUp itself runs once the test run starts.
BlobWorld* world = static_cast<BlobWorld*>(::testing::AddGlobalTestEnvironment(new BlobWorld));

// The payload has a zero byte in the middle. The explicit length of 6 keeps it whole, as building
// the string from the literal alone would stop after three characters.
zc::auth_token token() {
  zc::auth_token t;
  t.payload = std::string("tok\0en", 6);
  return t;
}

// The same seed gives the same bytes on every run, so a failed comparison can be repeated.
std::vector<char> randomBytes(size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  std::mt19937 engine(seed);
  for (char& b : bytes) b = static_cast<char>(engine());
  return bytes;
}

// A flat object over `uuid` and `type` (both outlive it) with the given tags and size.
zc_sync_object flatObject(const Uuid& uuid, const Uuid& type, const std::vector<zc_key_value>& tags, uint64_t size,
                          const void* data) {
  zc_sync_object object{};
  // Ids are copied as 16 raw bytes, not as text, so zero bytes in them are ordinary content. The
  // tags and the data, in contrast, are only pointed to and must live as long as the object is
  // used.
  std::memcpy(object.uuid, uuid.getRawData(), 16);
  std::memcpy(object.type, type.getRawData(), 16);
  object.num_tags = static_cast<int32_t>(tags.size());
  object.tags = tags.data();
  object.size = size;
  object.data = static_cast<const char*>(data);
  return object;
}

// Polls the transfer every 2 milliseconds for up to 60 seconds, then calls wait and returns the
// final state. The shared pointer keeps the transfer alive for the whole function, whatever
// happens to the handle. Freeing the handle is left to the caller.
zc_sync_state finish(zc::SyncHandle handle) {
  std::shared_ptr<zc::Transfer> transfer = zc::handle2transfer(handle);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!transfer->state().finished && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  transfer->wait();
  return transfer->state();
}

// Runs the call and demands an exception of the given type whose message equals the text exactly.
// An exception of another type is not caught here and fails the test on its way out. A call that
// returns normally is recorded as a failure.
template <class Error>
void expectError(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// A blob description put straight into the fake service, for listings and lookups.
blobprotocol::Blob storedBlob(const Uuid& uuid, const Uuid& type, int64_t size) {
  // No tags are set, so such a blob can be found by type or through a prepared answer, but not by
  // a tag filter.
  blobprotocol::Blob blob;
  blob.set_blob_uuid(uuid.toRawString());
  blob.set_type_uuid(type.toRawString());
  blob.set_owner("ada");
  blob.set_size(size);
  return blob;
}

class BlobStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake service is shared by all tests and answers on server threads, so it is reset under
    // its lock. A total of -1 leaves the count to the real number of blobs; the tests set other
    // values to force a contradiction.
    std::lock_guard<std::mutex> lock(world->service->mutex);
    world->service->blobs.clear();
    world->service->lookupAnswer.clear();
    world->service->lookupTotal = -1;
    world->service->listTotal = -1;
    world->service->tokens.clear();
  }
};

// Follows five objects through their whole life: upload, listing, lookup, two kinds of download
// and deletion. Each stage uses what the earlier one stored, so the order of the blocks is part of
// the test.
TEST_F(BlobStorageTest, UploadListLookUpDownloadAndDeleteEndToEnd) {
  // A session signed in through the flat calls: its handle keys the blob handles, and the token it
  // was granted goes into every request.
  zc_session_handle session = 0;
  ASSERT_EQ(zc_session_create(&session, nullptr, 0), ZC_RESULT_SUCCESS);
  ASSERT_EQ(zc_user_login(session, "ada@example.org", "correct horse"), ZC_RESULT_SUCCESS);
  // The token is copied out of the session, so it can be compared and passed on independently of
  // the session's own copy.
  const zc::auth_token signedIn = *zc::get_session(session)->token;
  ASSERT_EQ(signedIn.payload, world->accounts.lastPayload());
  const Uuid type;
  const std::vector<zc_key_value> tags{{"kind", "measurement"}, {"room", "studio"}};
  // A default-constructed Uuid is a fresh id, whereas Uuid(nullptr) is all zeros.
  std::vector<Uuid> uuids(5);
  std::vector<std::vector<char>> contents;
  std::vector<zc::SyncHandle> handles;
  for (size_t i = 0; i < uuids.size(); ++i) {
    // The sizes all differ (100000, 100777, 101554 and so on), so mixed-up objects would show by
    // size alone. Growing the outer vector moves the inner ones without relocating their bytes, so
    // pointers given to running uploads stay valid.
    contents.push_back(randomBytes(100000 + i * 777, static_cast<unsigned>(i)));
    const zc_sync_object object = flatObject(uuids[i], type, tags, contents[i].size(), contents[i].data());
    // The first four uploads read from memory; the fifth gets its bytes through a function.
    if (i < 4) {
      handles.push_back(zc::upload(session, signedIn, &object));
    } else {
      struct Source {
        const std::vector<char>* bytes;
        size_t at = 0;
      };
      // Static, because the upload goes on reading from it after this block has ended.
      static Source source;
      // A pointer to the element itself is sound here since the fifth is the last to be added;
      // another push_back could move it.
      source = Source{&contents[i]};
      handles.push_back(zc::upload(
          session, signedIn, &object,
          [](void* buffer, int count, void* user) {
            auto* s = static_cast<Source*>(user);
            std::memcpy(buffer, s->bytes->data() + s->at, static_cast<size_t>(count));
            // The position is kept between calls, so each call continues where the last one
            // stopped.
            s->at += static_cast<size_t>(count);
            return count;
          },
          &source));
    }
  }
  // One object of another type that the listing must leave out.
  const Uuid other;
  const std::vector<char> otherBytes(10, 'x');
  // It carries the same tags as the others, so only the type can keep it out of the listing.
  const zc_sync_object otherObject = flatObject(other, Uuid(nullptr), tags, otherBytes.size(), otherBytes.data());
  handles.push_back(zc::upload(session, signedIn, &otherObject));
  for (zc::SyncHandle h : handles) {
    // The handle must stay valid until the transfer is done, as finish looks the transfer up
    // through it; it is freed afterwards.
    const zc_sync_state state = finish(h);
    EXPECT_EQ(state.result, ZC_RESULT_SUCCESS) << state.result;
    zc::free_handle(h);
  }
  {
    std::lock_guard<std::mutex> lock(world->service->mutex);
    for (const std::string& t : world->service->tokens) EXPECT_EQ(t, signedIn.payload);
    // The object with the null type was uploaded last, so its type is the last one recorded.
    EXPECT_EQ(world->service->uploadTypes.back(), std::string(16, '\0')) << "a null type goes out as zero bytes";
  }

  // The listing pages through the five of this type and tag.
  zc_sync_query query{};
  std::memcpy(query.type, type.getRawData(), 16);
  // The query only points to this filter, which therefore has to outlive the call. One of the two
  // tags is enough for a match.
  const std::vector<zc_key_value> filter{{"room", "studio"}};
  query.num_tags = 1;
  query.tags = filter.data();
  const zc::SyncHandle listingHandle = zc::create_listing(session, signedIn, Uuid(), &query);
  // The variant tells listings from lookups; std::get throws if the handle held the other kind.
  auto listing = std::get<std::shared_ptr<zc::Listing>>(zc::handle2listable(listingHandle));
  EXPECT_EQ(listing->num_hits(), 5);
  std::set<std::string> listed;
  std::vector<int32_t> pageCounts;
  // Five hits in pages of 2 take four calls: 2, 2, 1 and an empty page. The limit of 10 rounds
  // makes a listing that never ends fail the test instead of hanging it.
  for (int round = 0; round < 10; ++round) {
    auto [count, objects] = listing->get_page(2);
    if (count == 0) {
      EXPECT_EQ(objects, nullptr);
      break;
    }
    pageCounts.push_back(count);
    for (int32_t i = 0; i < count; ++i) {
      // The length is given because a raw id may contain zero bytes.
      listed.insert(std::string(objects[i].uuid, 16));
      EXPECT_STREQ(objects[i].owner, "ada");
      EXPECT_EQ(objects[i].num_tags, 2);
      // A listing describes objects without fetching their contents.
      EXPECT_EQ(objects[i].data, nullptr);
    }
  }
  EXPECT_EQ(pageCounts, (std::vector<int32_t>{2, 2, 1}));
  std::set<std::string> expected;
  for (const Uuid& u : uuids) expected.insert(u.toRawString());
  // Comparing as sets ignores the order of the listing, while the page counts above rule out
  // repeated entries.
  EXPECT_EQ(listed, expected);
  zc::free_handle(listingHandle);

  // Look one up, then download it into memory and through a function.
  const zc::SyncHandle lookupHandle = zc::create_lookup(session, signedIn, uuids[2]);
  auto lookup = std::get<std::shared_ptr<zc::LookupResult>>(zc::handle2listable(lookupHandle));
  ASSERT_EQ(lookup->num_hits(), 1);
  // A page size above the number of hits simply yields what there is.
  auto [count, found] = lookup->get_page(10);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(found[0].size, contents[2].size());
  zc::free_handle(lookupHandle);

  const zc::SyncHandle direct = zc::download(session, signedIn, reinterpret_cast<const char*>(uuids[2].getRawData()));
  EXPECT_EQ(finish(direct).result, ZC_RESULT_SUCCESS);
  // The object is compared before its handle is freed, since the memory belongs to the transfer.
  const zc_sync_object* object = zc::handle2transfer(direct)->checkout();
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->size, contents[2].size());
  EXPECT_EQ(std::memcmp(object->data, contents[2].data(), object->size), 0);
  zc::free_handle(direct);

  std::string received;
  // This one fetches the object that was uploaded through a function, so both streaming directions
  // are compared with the same bytes.
  const zc::SyncHandle viaFunction = zc::download(
      session, signedIn, reinterpret_cast<const char*>(uuids[4].getRawData()),
      [](const void* bytes, int n, void* user) {
        static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), static_cast<size_t>(n));
        return n;
      },
      &received);
  // The string is read only after the transfer has finished, because until then the function may
  // still append to it.
  EXPECT_EQ(finish(viaFunction).result, ZC_RESULT_SUCCESS);
  zc::free_handle(viaFunction);
  EXPECT_EQ(received, std::string(contents[4].begin(), contents[4].end()));

  // Deletion: the object is gone from lookups and downloads, and a second deletion fails.
  const char* raw = reinterpret_cast<const char*>(uuids[2].getRawData());
  zc::delete_object(signedIn, raw);
  const zc::SyncHandle gone = zc::create_lookup(session, signedIn, uuids[2]);
  // A lookup without hits is a valid empty answer, while downloading or deleting a missing object
  // throws in the call itself, before any transfer handle exists.
  EXPECT_EQ(std::get<std::shared_ptr<zc::LookupResult>>(zc::handle2listable(gone))->num_hits(), 0);
  zc::free_handle(gone);
  EXPECT_THROW(zc::download(session, signedIn, raw), datamodel::NonExistent);
  EXPECT_THROW(zc::delete_object(signedIn, raw), datamodel::NonExistent);
  zc_session_destroy(session);
}

// Handles come in two kinds, transfers and listables, and the table checks both existence and
// kind. The session numbers in this and the following tests are arbitrary and differ from test to
// test, so one test does not cancel or free another's handles.
TEST_F(BlobStorageTest, HandleTableRefusesWrongKindsUnknownAndFreedHandles) {
  const std::vector<char> bytes(64, 'b');
  const Uuid uuid;
  const zc_sync_object object = flatObject(uuid, Uuid(nullptr), {}, bytes.size(), bytes.data());
  const zc::SyncHandle upload = zc::upload(3, token(), &object);
  zc_sync_query query{};
  const zc::SyncHandle listing = zc::create_listing(3, token(), Uuid(), &query);
  const zc::SyncHandle lookup = zc::create_lookup(3, token(), uuid);

  expectError<datamodel::InvalidArgument>([&] { zc::handle2transfer(listing); }, "sync handle is not a transfer");
  expectError<datamodel::InvalidArgument>([&] { zc::handle2listable(upload); }, "sync handle is not a listable");
  EXPECT_NO_THROW(zc::handle2listable(lookup));
  EXPECT_NO_THROW(zc::handle2listable(listing));
  // A made-up handle is refused without being touched.
  expectError<datamodel::InvalidArgument>([&] { zc::handle2sync(upload ^ 0x5a5a5a5a5a5a0000ull); },
                                          "invalid sync handle");
  expectError<datamodel::InvalidArgument>([&] { zc::handle2sync(0); }, "invalid sync handle");

  for (zc::SyncHandle h : {upload, listing, lookup}) zc::free_handle(h);
  expectError<datamodel::InvalidArgument>([&] { zc::handle2sync(listing); }, "invalid sync handle");
  // Freeing twice does not throw; the second call only leaves a diagnostic.
  zc::free_handle(listing);
  EXPECT_TRUE(diagnosed("user tried to free non existant sync handle (double free?)"));
}

TEST_F(BlobStorageTest, UploadArgumentsAreCheckedBeforeAnyCall) {
  const Uuid uuid;
  const std::vector<zc_key_value> emptyKey{{"", "v"}};
  // A size of 10 with neither data nor a source function gives the upload nothing to read.
  const zc_sync_object noData = flatObject(uuid, Uuid(nullptr), {}, 10, nullptr);
  expectError<datamodel::InvalidArgument>([&] { zc::upload(4, token(), &noData); }, "object datapointer is NULL");
  // Here the data is valid, so the empty tag key is the only thing wrong.
  const zc_sync_object badKey = flatObject(uuid, Uuid(nullptr), emptyKey, 10, "0123456789");
  expectError<datamodel::InvalidArgument>([&] { zc::upload(4, token(), &badKey); }, "empty tag keys are not allowed");
  // The size check comes before the data pointer's.
  const zc_sync_object empty = flatObject(uuid, Uuid(nullptr), {}, 0, nullptr);
  EXPECT_THROW(zc::upload(4, token(), &empty), datamodel::InvalidArgument);
  EXPECT_THROW(zc::download(4, token(), nullptr), datamodel::InvalidArgument);
  EXPECT_THROW(zc::create_listing(4, token(), Uuid(), nullptr), datamodel::InvalidArgument);
  std::lock_guard<std::mutex> lock(world->service->mutex);
  // SetUp emptied the token list and each request adds its token, so an empty list shows that the
  // arguments were refused on the client's side.
  EXPECT_TRUE(world->service->tokens.empty()) << "nothing reached the service";
}

// The service may answer an upload with another id than the one requested. The transfer's state
// must then report the assigned id, because that is the one under which the object can be found.
TEST_F(BlobStorageTest, UploadTakesTheUuidTheServiceAssigns) {
  const Uuid requested, assigned;
  {
    std::lock_guard<std::mutex> lock(world->service->mutex);
    world->service->collideWith = assigned.toRawString();
  }
  const std::vector<char> bytes(1000, 'c');
  const zc_sync_object object = flatObject(requested, Uuid(nullptr), {}, bytes.size(), bytes.data());
  const zc::SyncHandle h = zc::upload(5, token(), &object);
  const zc_sync_state state = finish(h);
  zc::free_handle(h);
  EXPECT_EQ(state.result, ZC_RESULT_SUCCESS);
  EXPECT_EQ(std::string(state.uuid, 16), assigned.toRawString());
  // Both ids are fresh for this run, so the line cannot stem from another test.
  EXPECT_TRUE(diagnosed("uuid collision during upload " + requested.toDashedString() + " requested, using " +
                        assigned.toDashedString() + " instead"));
}

// Both kinds of listable page in the same way: a cursor moves forward, the last page may be short,
// and after that the answer is a count of 0 with a null pointer, however often it is asked.
TEST_F(BlobStorageTest, PagesOfListingsAndLookups) {
  const Uuid type;
  {
    std::lock_guard<std::mutex> lock(world->service->mutex);
    for (int i = 0; i < 25; ++i) {
      const Uuid u;
      world->service->blobs[u.toRawString()] = storedBlob(u, type, 10 + i);
    }
  }
  zc_sync_query query{};
  std::memcpy(query.type, type.getRawData(), 16);
  const zc::SyncHandle h = zc::create_listing(6, token(), Uuid(), &query);
  auto listing = std::get<std::shared_ptr<zc::Listing>>(zc::handle2listable(h));
  EXPECT_EQ(listing->num_hits(), 25);
  // 25 hits in pages of 10 give 10, 10 and 5, and then 0.
  for (int32_t expected : {10, 10, 5, 0}) EXPECT_EQ(listing->get_page(10).first, expected);
  EXPECT_EQ(listing->get_page(10).second, nullptr);
  // Written out instead of using expectError because the error code is checked here, not the
  // message.
  for (int bad : {0, -1}) {
    try {
      listing->get_page(bad);
      ADD_FAILURE() << "page size " << bad << " accepted";
    } catch (const datamodel::InvalidArgument& e) {
      EXPECT_EQ(static_cast<int>(e.code), ZC_RESULT_INVALID_ARGUMENT);
    }
  }
  zc::free_handle(h);

  // A lookup of three objects moves its cursor forward only.
  {
    std::lock_guard<std::mutex> lock(world->service->mutex);
    // The prepared answer is returned whatever id is asked for, which is how a lookup for one
    // fresh id can yield three objects.
    for (int i = 0; i < 3; ++i) world->service->lookupAnswer.push_back(storedBlob(Uuid(), type, 5));
  }
  const zc::SyncHandle l = zc::create_lookup(6, token(), Uuid());
  auto lookup = std::get<std::shared_ptr<zc::LookupResult>>(zc::handle2listable(l));
  // The refused call must not move the cursor, since the next page still brings two of the three
  // objects.
  EXPECT_THROW(lookup->get_page(0), datamodel::InvalidArgument);
  EXPECT_EQ(lookup->get_page(2).first, 2);
  EXPECT_EQ(lookup->get_page(2).first, 1);
  EXPECT_EQ(lookup->get_page(2), (std::pair<int32_t, const zc_sync_object*>{0, nullptr}));
  zc::free_handle(l);
}

TEST_F(BlobStorageTest, InconsistentAnswersAreErrors) {
  {
    std::lock_guard<std::mutex> lock(world->service->mutex);
    world->service->lookupAnswer = {storedBlob(Uuid(), Uuid(), 5), storedBlob(Uuid(), Uuid(), 5)};
    // Two objects with a claimed total of 3 would mean that a further page exists, but a lookup
    // has to arrive complete in one answer.
    world->service->lookupTotal = 3;
  }
  expectError<datamodel::GeneralError>([] { zc::create_lookup(7, token(), Uuid()); },
                                       "expected lookup call to be non-paginated");
  {
    std::lock_guard<std::mutex> lock(world->service->mutex);
    // 2 to the power of 31 is one more than an int32_t can hold, and hits are counted in that
    // type. The two prepared objects do not match this total either, so the message also shows
    // that the range is checked first.
    world->service->lookupTotal = int64_t{1} << 31;
    world->service->listTotal = int64_t{1} << 31;
  }
  expectError<datamodel::GeneralError>([] { zc::create_lookup(7, token(), Uuid()); }, "excesive number of hits");
  zc_sync_query query{};
  expectError<datamodel::GeneralError>([&] { zc::create_listing(7, token(), Uuid(), &query); },
                                       "excesive number of hits");
}

TEST_F(BlobStorageTest, CancelAllForSessionStopsItsTransfersAndKeepsOthers) {
  // Slow sources: each chunk waits, so both uploads are still running when the session goes.
  struct Slow {
    // Atomic, because two uploads call the source at the same time while the test reads the count.
    std::atomic<int> calls{0};
  } slow;
  // No captures, so it converts to a plain function pointer; the shared counter arrives through
  // the user pointer instead.
  auto source = [](void* buffer, int count, void* user) {
    ++static_cast<Slow*>(user)->calls;
    std::memset(buffer, 's', static_cast<size_t>(count));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count;
  };
  const Uuid a, b;
  // The data pointer may be null here because a source function supplies the 64 MiB.
  const zc_sync_object objectA = flatObject(a, Uuid(nullptr), {}, 64u << 20, nullptr);
  const zc_sync_object objectB = flatObject(b, Uuid(nullptr), {}, 64u << 20, nullptr);
  const zc::SyncHandle upA = zc::upload(8, token(), &objectA, source, &slow);
  const zc::SyncHandle upB = zc::upload(8, token(), &objectB, source, &slow);
  zc_sync_query query{};
  const zc::SyncHandle listing = zc::create_listing(8, token(), Uuid(), &query);
  const zc::SyncHandle otherSession = zc::create_lookup(9, token(), Uuid());
  // The transfers are fetched before the cancellation, as their handles are refused afterwards.
  // The shared pointers keep them alive for the checks.
  std::shared_ptr<zc::Transfer> transferA = zc::handle2transfer(upA), transferB = zc::handle2transfer(upB);

  // Cancels once the source has been called twice, or after 30 seconds at the latest, so that
  // running uploads are interrupted and not ones still waiting to start.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (slow.calls < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  zc::cancel_all_for_session(8);
  for (zc::SyncHandle h : {upA, upB, listing}) EXPECT_THROW(zc::handle2sync(h), datamodel::InvalidArgument);
  EXPECT_NO_THROW(zc::handle2sync(otherSession));
  for (auto& t : {transferA, transferB}) {
    // Waiting also keeps the counter alive for long enough: the uploads call the source with a
    // pointer to this test's local.
    t->wait();
    EXPECT_TRUE(t->state().finished);
    EXPECT_EQ(t->state().result, ZC_RESULT_CANCELLATION);
  }
  zc::free_handle(otherSession);
}

TEST_F(BlobStorageTest, ConcurrentRegistrationAndSessionCancel) {
  // Four sessions make and free lookups while session 100 is cancelled again and again: only that
  // session's own thread may find its handle gone.
  const Uuid uuid;
  // One counter per session, so that expected failures of session 100 are kept apart from those of
  // the other three.
  std::atomic<int> failures[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference, which holds because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        try {
          const zc::SyncHandle h = zc::create_lookup(100 + t, token(), uuid);
          zc::handle2listable(h);
          // If the cancellation strikes between the lookup and this line, freeing merely logs, so
          // only handle2listable can count as a failure.
          zc::free_handle(h);
        } catch (const datamodel::InvalidArgument&) {
          ++failures[t];
        }
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 40; ++i) {
      // The pause of a millisecond spreads the 40 cancellations over the time in which the other
      // threads register and free.
      zc::cancel_all_for_session(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& th : threads) th.join();
  // Starts at 1, since session 100 may or may not lose a handle depending on timing.
  for (int t = 1; t < 4; ++t) EXPECT_EQ(failures[t].load(), 0) << "session " << 100 + t;
}

}  // namespace
